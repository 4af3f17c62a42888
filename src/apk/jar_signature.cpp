// JAR signing (APK Signature Scheme v1).
#include "apk/jar_signature.h"

#include "apk/api_levels.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <optional>

#include "apk/crypto.h"
#include "apk/jar_manifest.h"
#include "apk/jar_signature_block.h"
#include "apk/parallel.h"
#include "support/base/strings.h"

namespace tarnwick::apk {

using support::Errorf;
using support::Fail;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kMetaInf = "META-INF/";
constexpr std::string_view kManifestName = "META-INF/MANIFEST.MF";

// Whether an entry's digest must be in the manifest: every file outside
// META-INF. The platform exempts all of META-INF, not only the signature
// files the JAR format exempts, so an unlisted META-INF file does not
// fail verification (it is simply not protected).
bool DigestNeededInManifest(std::string_view name) {
  return !name.starts_with(kMetaInf) && !name.ends_with('/');
}

const EVP_MD* MdByJcaName(std::string_view name) {
  if (name == "MD5") return EVP_md5();
  if (name == "SHA-1") return EVP_sha1();
  if (name == "SHA-256") return EVP_sha256();
  if (name == "SHA-384") return EVP_sha384();
  if (name == "SHA-512") return EVP_sha512();
  return nullptr;
}

struct NamedDigest {
  std::string algorithm;  // "SHA-256" and so on
  std::string digest;
};

// The digests of a section that the platforms of the range check. Before API
// 18 the platform walks the Digest-Algorithms list (default "SHA SHA1") and
// takes the first digest present; from API 18 it takes the strongest of
// SHA-512, SHA-384, SHA-256 and SHA-1. An undecodable digest is an error.
Result<std::vector<NamedDigest>> DigestsToVerify(const JarSection& section, std::string_view suffix,
                                                 int min_sdk, int max_sdk) {
  std::vector<NamedDigest> out;
  if (min_sdk < kApiJellyBeanMr2) {
    std::string algs = section.Get("Digest-Algorithms").value_or("SHA SHA1");
    for (std::string_view tok : support::Split(algs, " ")) {
      tok = support::TrimSpace(tok);
      if (tok.empty()) continue;
      auto b64 = section.Get(std::string(tok) + std::string(suffix));
      if (!b64) continue;
      std::string upper(tok);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string canonical;
      if (upper == "MD5")
        canonical = "MD5";
      else if (upper == "SHA" || upper == "SHA1" || upper == "SHA-1")
        canonical = "SHA-1";
      else if (upper == "SHA-256")
        canonical = "SHA-256";
      else if (upper == "SHA-384" && min_sdk >= kApiGingerbread)
        canonical = "SHA-384";
      else if (upper == "SHA-512" && min_sdk >= kApiGingerbread)
        canonical = "SHA-512";
      else
        continue;
      auto d = DecodeBase64(support::TrimSpace(*b64));
      if (!d) return std::unexpected(Errorf("malformed base64 {} digest", canonical));
      out.push_back({canonical, *d});
      break;
    }
    if (out.empty()) return out;
  }
  if (max_sdk >= kApiJellyBeanMr2) {
    static constexpr std::pair<const char*, const char*> kAlgs[] = {
        {"SHA-512", "SHA-512"}, {"SHA-384", "SHA-384"}, {"SHA-256", "SHA-256"}, {"SHA-1", "SHA1"}};
    for (auto [alg_name, attr_prefix] : kAlgs) {
      const std::string alg = alg_name;
      auto b64 = section.Get(std::string(attr_prefix) + std::string(suffix));
      if (!b64) continue;
      auto d = DecodeBase64(support::TrimSpace(*b64));
      if (!d) return std::unexpected(Errorf("malformed base64 {} digest", alg));
      bool same = std::any_of(out.begin(), out.end(), [&](const NamedDigest& n) {
        return n.algorithm == alg && n.digest == *d;
      });
      if (!same) out.push_back({alg, *d});
      break;
    }
  }
  return out;
}

struct Signer {
  std::string name;
  std::string block_entry;
  std::string sf_entry;
  std::vector<std::string> chain;
  std::set<std::string> sf_entry_names;
  bool ignored = false;
};

// The signers: each signature block whose .SF file exists.
std::vector<Signer> FindSigners(const ZipArchive& zip) {
  std::map<std::string_view, const ZipEntry*> sf_files;
  for (const ZipEntry& e : zip.entries()) {
    if (e.name.starts_with(kMetaInf) && e.name.ends_with(".SF")) sf_files.emplace(e.name, &e);
  }
  std::vector<Signer> out;
  for (const ZipEntry& e : zip.entries()) {
    std::string_view n = e.name;
    if (!n.starts_with(kMetaInf) || n == kManifestName) continue;
    if (!(n.ends_with(".RSA") || n.ends_with(".DSA") || n.ends_with(".EC"))) continue;
    std::string sf = std::string(n.substr(0, n.rfind('.'))) + ".SF";
    if (!sf_files.contains(sf)) continue;
    out.push_back({std::string(n.substr(kMetaInf.size())), std::string(n), sf, {}, {}, false});
  }
  return out;
}

Status CheckStrippedSchemes(const JarSection& main, const std::set<int>& found) {
  auto signed_with = main.Get("X-Android-APK-Signed");
  if (!signed_with) return {};
  for (std::string_view tok : support::Split(*signed_with, ",")) {
    tok = support::TrimSpace(tok);
    int id = 0;
    if (tok == "2")
      id = 2;
    else if (tok == "3")
      id = 3;
    else
      continue;  // unknown or future schemes cannot be checked
    if (!found.contains(id)) {
      return std::unexpected(
          Errorf("JAR signature indicates APK is signed using APK Signature Scheme v{} but no such "
                 "signature was found. Signature stripped?",
                 id));
    }
  }
  return {};
}

// Checks the .SF file against the manifest; on success records the entry
// names the .SF file covers.
Status VerifySfAgainstManifest(Signer& s, std::string_view sf_bytes,
                               std::string_view manifest_bytes, const JarManifest& manifest,
                               const std::map<std::string, const JarSection*>& by_name, int min_sdk,
                               int max_sdk, const std::set<int>& found) {
  JarManifest sf = ParseJarManifest(sf_bytes);
  if (!sf.main || !sf.main->Get("Signature-Version")) {
    s.ignored = true;  // the platform skips such a signer
    return {};
  }
  if (max_sdk >= kApiN) {
    if (auto st = CheckStrippedSchemes(*sf.main, found); !st) return st;
  }
  bool signtool = sf.main->Get("Created-By").value_or("").find("signtool") != std::string::npos;
  auto digest_of = [](const std::string& alg, std::string_view bytes) {
    return Digest(MdByJcaName(alg), bytes);
  };
  auto whole =
      DigestsToVerify(*sf.main, signtool ? "-Digest" : "-Digest-Manifest", min_sdk, max_sdk);
  if (!whole) return std::unexpected(whole.error());
  bool manifest_verified = !whole->empty();
  for (const NamedDigest& d : *whole) {
    if (digest_of(d.algorithm, manifest_bytes) != d.digest) manifest_verified = false;
  }
  if (!signtool && manifest.main) {
    auto main_digests =
        DigestsToVerify(*sf.main, "-Digest-Manifest-Main-Attributes", min_sdk, max_sdk);
    if (!main_digests) return std::unexpected(main_digests.error());
    std::string_view main_bytes = manifest_bytes.substr(manifest.main->start, manifest.main->size);
    for (const NamedDigest& d : *main_digests) {
      if (digest_of(d.algorithm, main_bytes) != d.digest) {
        return std::unexpected(
            Errorf("{}: manifest main section {} digest did not verify", s.sf_entry, d.algorithm));
      }
    }
  }
  for (const JarSection& section : sf.sections) {
    auto name = section.Name();
    if (!name) {
      s.ignored = true;
      return {};
    }
    if (!s.sf_entry_names.insert(*name).second) {
      s.ignored = true;
      return {};
    }
    if (manifest_verified) continue;
    auto it = by_name.find(*name);
    if (it == by_name.end()) {
      return std::unexpected(Errorf("{} has no digest for {} in the manifest", s.sf_entry, *name));
    }
    auto digests = DigestsToVerify(section, "-Digest", min_sdk, max_sdk);
    if (!digests) return std::unexpected(digests.error());
    if (digests->empty()) {
      return std::unexpected(Errorf("no digest for {} in {}", *name, s.sf_entry));
    }
    size_t start = it->second->start;
    size_t size = it->second->size;
    // Old signtool versions left out the empty line that ends a section.
    if (signtool && size >= 2 && manifest_bytes[start + size - 1] == '\n' &&
        manifest_bytes[start + size - 2] == '\n') {
      --size;
    }
    for (const NamedDigest& d : *digests) {
      if (digest_of(d.algorithm, manifest_bytes.substr(start, size)) != d.digest) {
        return std::unexpected(
            Errorf("{} digest of META-INF/MANIFEST.MF section for {} does not match the digest "
                   "specified in {}",
                   d.algorithm, *name, s.sf_entry));
      }
    }
  }
  return {};
}

}  // namespace

std::vector<JarSigner> ReadJarSigners(const ZipArchive& zip) {
  std::vector<JarSigner> out;
  for (const Signer& s : FindSigners(zip)) {
    const ZipEntry* e = zip.Find(s.block_entry);
    auto bytes = zip.Read(*e);
    if (!bytes) continue;
    auto block = JarSignatureBlock::Parse(*bytes);
    if (!block) continue;
    auto chain = block->FirstSignerChain();
    if (!chain) continue;
    out.push_back({s.name, std::move(*chain)});
  }
  return out;
}

Result<std::vector<JarSigner>> VerifyJarSignature(const ZipArchive& zip, int min_sdk, int max_sdk,
                                                  const std::set<int>& found) {
  std::set<std::string_view> names;
  for (const ZipEntry& e : zip.entries()) {
    if (!names.insert(e.name).second) {
      return std::unexpected(Errorf("duplicate entry in the APK: {}", e.name));
    }
  }
  const ZipEntry* manifest_entry = zip.Find(kManifestName);
  if (manifest_entry == nullptr) return Fail("JAR signature: no META-INF/MANIFEST.MF found");
  auto manifest_bytes = zip.Read(*manifest_entry);
  if (!manifest_bytes)
    return std::unexpected(support::Wrapf(
        manifest_bytes.error(), "failed to read META-INF/MANIFEST.MF: {}", manifest_bytes.error()));
  JarManifest manifest = ParseJarManifest(*manifest_bytes);
  std::map<std::string, const JarSection*> by_name;
  for (size_t i = 0; i < manifest.sections.size(); ++i) {
    auto name = manifest.sections[i].Name();
    if (!name) return std::unexpected(Errorf("manifest section #{} has no name", i + 1));
    if (!by_name.emplace(*name, &manifest.sections[i]).second) {
      return std::unexpected(Errorf("duplicate manifest section for {}", *name));
    }
    if (!names.contains(*name)) {
      return std::unexpected(
          Errorf("JAR manifest references an entry which is not there: {}", *name));
    }
  }

  std::vector<Signer> signers = FindSigners(zip);
  if (signers.empty()) return Fail("no JAR signatures");
  std::map<std::string, std::string> sf_bytes;
  for (Signer& s : signers) {
    auto block = zip.Read(*zip.Find(s.block_entry));
    if (!block)
      return std::unexpected(Errorf("failed to read {}: {}", s.block_entry, block.error()));
    auto sf = zip.Read(*zip.Find(s.sf_entry));
    if (!sf) return std::unexpected(Errorf("failed to read {}: {}", s.sf_entry, sf.error()));
    auto parsed = JarSignatureBlock::Parse(*block);
    if (!parsed) {
      return std::unexpected(
          Errorf("failed to parse JAR signature {}: {}", s.block_entry, parsed.error()));
    }
    auto chain = parsed->Verify(*sf, s.block_entry, min_sdk, max_sdk);
    if (!chain)
      return std::unexpected(Errorf("JAR signature {}: {}", s.block_entry, chain.error()));
    if (!*chain) {
      return std::unexpected(
          Errorf("JAR signature {} did not verify against {}", s.block_entry, s.sf_entry));
    }
    s.chain = std::move(**chain);
    sf_bytes[s.name] = std::move(*sf);
  }

  std::vector<Signer*> remaining;
  for (Signer& s : signers) {
    auto st = VerifySfAgainstManifest(s, sf_bytes[s.name], *manifest_bytes, manifest, by_name,
                                      min_sdk, max_sdk, found);
    if (!st) return std::unexpected(st.error());
    if (!s.ignored) remaining.push_back(&s);
  }
  if (remaining.empty()) return Fail("no JAR signatures");

  // Every entry must be signed by the same set of signers, and its bytes must
  // match the manifest. Entries are read in file order for locality.
  std::vector<const ZipEntry*> by_offset;
  for (const ZipEntry& e : zip.entries()) by_offset.push_back(&e);
  std::stable_sort(by_offset.begin(), by_offset.end(), [](auto* a, auto* b) {
    return a->local_header_offset < b->local_header_offset;
  });
  // Checks that need no entry data run first, in file order, and stop at the
  // first problem; the digests of the entries before it are then computed in
  // parallel and compared in file order, so the first error is the one a
  // sequential walk would meet.
  struct Job {
    const ZipEntry* entry;
    std::vector<NamedDigest> expected;
    std::vector<std::string> actual;
    std::optional<support::Error> error;
  };
  std::vector<Job> jobs;
  std::optional<support::Error> stop;
  std::optional<std::vector<Signer*>> first_signers;
  std::string first_name;
  size_t work_bytes = 0;
  for (const ZipEntry* e : by_offset) {
    if (!DigestNeededInManifest(e->name)) continue;
    std::string name(e->name);
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      stop = Errorf("no digest for {} in META-INF/MANIFEST.MF", name);
      break;
    }
    std::vector<Signer*> entry_signers;
    for (Signer* s : remaining) {
      if (s->sf_entry_names.contains(name)) entry_signers.push_back(s);
    }
    if (entry_signers.empty()) {
      stop = Errorf("entry not signed: {}", name);
      break;
    }
    if (!first_signers) {
      first_signers = entry_signers;
      first_name = name;
    } else if (entry_signers != *first_signers) {
      stop =
          Errorf("entries {} and {} are signed with different sets of signers", first_name, name);
      break;
    }
    auto digests = DigestsToVerify(*it->second, "-Digest", min_sdk, max_sdk);
    if (!digests) {
      stop = digests.error();
      break;
    }
    if (digests->empty()) {
      stop = Errorf("no digest for {} in META-INF/MANIFEST.MF", name);
      break;
    }
    jobs.push_back({e, std::move(*digests), {}, std::nullopt});
    work_bytes += e->uncompressed_size;
  }
  ParallelFor(jobs.size(), work_bytes, [&](size_t i) {
    Job& job = jobs[i];
    std::vector<EVP_MD_CTX*> ctxs;
    for (const NamedDigest& d : job.expected) {
      ctxs.push_back(EVP_MD_CTX_new());
      EVP_DigestInit_ex(ctxs.back(), MdByJcaName(d.algorithm), nullptr);
    }
    auto st = zip.Stream(*job.entry, [&](std::string_view piece) {
      for (EVP_MD_CTX* c : ctxs) EVP_DigestUpdate(c, piece.data(), piece.size());
    });
    for (EVP_MD_CTX* c : ctxs) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(c, out, &len);
      job.actual.emplace_back(reinterpret_cast<char*>(out), len);
      EVP_MD_CTX_free(c);
    }
    if (!st) job.error = Errorf("malformed ZIP entry: {}: {}", job.entry->name, st.error());
  });
  for (const Job& job : jobs) {
    if (job.error) return std::unexpected(*job.error);
    for (size_t i = 0; i < job.expected.size(); ++i) {
      if (job.actual[i] != job.expected[i].digest) {
        return std::unexpected(
            Errorf("{} digest of {} does not match the digest specified in META-INF/MANIFEST.MF",
                   job.expected[i].algorithm, job.entry->name));
      }
    }
  }
  if (stop) return std::unexpected(*stop);
  if (!first_signers) return Fail("no JAR entries covered by JAR signatures");
  std::vector<JarSigner> out;
  for (Signer* s : *first_signers) out.push_back({s->name, s->chain});
  return out;
}

}  // namespace tarnwick::apk
