// JAR signing (APK Signature Scheme v1).
#include "apk/jar_signature.h"

#include "apk/api_levels.h"

#include <algorithm>
#include <map>
#include <optional>

#include "apk/crypto.h"
#include "apk/jar_manifest.h"
#include "apk/jar_signature_block.h"
#include "apk/parallel.h"
#include "support/base/base64.h"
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

// The digest of a canonical algorithm name; the names come from the lists
// below, so no other name reaches it.
DigestAlgorithm DigestByJcaName(std::string_view name) {
  if (name == "MD5") return DigestAlgorithm::kMd5;
  if (name == "SHA-1") return DigestAlgorithm::kSha1;
  if (name == "SHA-384") return DigestAlgorithm::kSha384;
  if (name == "SHA-512") return DigestAlgorithm::kSha512;
  return DigestAlgorithm::kSha256;
}

struct NamedDigest {
  std::string algorithm;  // "SHA-256" and so on
  std::string digest;
};

// The digest a platform before API 18 checks: it walks the Digest-Algorithms
// list (default "SHA SHA1") and takes the first digest present. Appends it to
// `out`, or nothing when none of the listed algorithms has a digest. An
// undecodable digest is an error.
Status AppendListedDigest(const JarSection& section, std::string_view suffix, int min_sdk,
                          std::vector<NamedDigest>& out) {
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
    auto d = support::DecodeBase64(support::TrimSpace(*b64), support::kBase64Lenient);
    if (!d) return std::unexpected(Errorf("malformed base64 {} digest", canonical));
    out.push_back({canonical, *d});
    break;
  }
  return {};
}

// The digest a platform from API 18 checks: the strongest present of
// SHA-512, SHA-384, SHA-256 and SHA-1. Appends it to `out` unless `out`
// already holds the same digest; nothing when none is present. An
// undecodable digest is an error.
Status AppendStrongestDigest(const JarSection& section, std::string_view suffix,
                             std::vector<NamedDigest>& out) {
  static constexpr std::pair<const char*, const char*> kAlgs[] = {
      {"SHA-512", "SHA-512"}, {"SHA-384", "SHA-384"}, {"SHA-256", "SHA-256"}, {"SHA-1", "SHA1"}};
  for (auto [alg_name, attr_prefix] : kAlgs) {
    const std::string alg = alg_name;
    auto b64 = section.Get(std::string(attr_prefix) + std::string(suffix));
    if (!b64) continue;
    auto d = support::DecodeBase64(support::TrimSpace(*b64), support::kBase64Lenient);
    if (!d) return std::unexpected(Errorf("malformed base64 {} digest", alg));
    bool same = std::any_of(out.begin(), out.end(), [&](const NamedDigest& n) {
      return n.algorithm == alg && n.digest == *d;
    });
    if (!same) out.push_back({alg, *d});
    break;
  }
  return {};
}

// The digests of a section that the platforms of the range check: the listed
// one for the levels before API 18, the strongest one from API 18. When the
// range starts below API 18 and no listed digest is present, there is
// nothing to check (the result is empty). An undecodable digest is an error.
Result<std::vector<NamedDigest>> DigestsToVerify(const JarSection& section, std::string_view suffix,
                                                 int min_sdk, int max_sdk) {
  std::vector<NamedDigest> out;
  if (min_sdk < kApiJellyBeanMr2) {
    if (auto st = AppendListedDigest(section, suffix, min_sdk, out); !st) {
      return std::unexpected(st.error());
    }
    if (out.empty()) return out;
  }
  if (max_sdk >= kApiJellyBeanMr2) {
    if (auto st = AppendStrongestDigest(section, suffix, out); !st) {
      return std::unexpected(st.error());
    }
  }
  return out;
}

struct Signer {
  std::string name;
  std::string block_entry;
  std::string sf_entry;
  std::vector<std::string> chain;
  std::string sf_bytes;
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
    Signer signer;
    signer.name = n.substr(kMetaInf.size());
    signer.block_entry = n;
    signer.sf_entry = std::move(sf);
    out.push_back(std::move(signer));
  }
  return out;
}

// The manifest as the signature files see it: its bytes, its sections and
// the sections by the entry they name.
struct ManifestView {
  std::string_view bytes;
  const JarManifest& parsed;
  const std::map<std::string, const JarSection*>& by_name;
};

// The names of the zip's entries. Fails on the first name that occurs twice,
// since a second entry of a name could hide behind the one verified.
Result<std::set<std::string_view>> UniqueEntryNames(const ZipArchive& zip) {
  std::set<std::string_view> names;
  for (const ZipEntry& e : zip.entries()) {
    if (!names.insert(e.name).second) {
      return std::unexpected(Errorf("duplicate entry in the APK: {}", e.name));
    }
  }
  return names;
}

// The bytes of META-INF/MANIFEST.MF. Fails when it is missing or unreadable.
Result<std::string> ReadManifestBytes(const ZipArchive& zip) {
  const ZipEntry* manifest_entry = zip.Find(kManifestName);
  if (manifest_entry == nullptr) return Fail("JAR signature: no META-INF/MANIFEST.MF found");
  auto manifest_bytes = zip.Read(*manifest_entry);
  if (!manifest_bytes)
    return std::unexpected(support::Wrapf(
        manifest_bytes.error(), "failed to read META-INF/MANIFEST.MF: {}", manifest_bytes.error()));
  return manifest_bytes;
}

// The manifest's sections by the entry they name. Fails on a section without
// a name, on two sections for one entry and on a section for an entry the
// zip does not hold.
Result<std::map<std::string, const JarSection*>> IndexManifestSections(
    const JarManifest& manifest, const std::set<std::string_view>& entry_names) {
  std::map<std::string, const JarSection*> by_name;
  for (size_t i = 0; i < manifest.sections.size(); ++i) {
    auto name = manifest.sections[i].Name();
    if (!name) return std::unexpected(Errorf("manifest section #{} has no name", i + 1));
    if (!by_name.emplace(*name, &manifest.sections[i]).second) {
      return std::unexpected(Errorf("duplicate manifest section for {}", *name));
    }
    if (!entry_names.contains(*name)) {
      return std::unexpected(
          Errorf("JAR manifest references an entry which is not there: {}", *name));
    }
  }
  return by_name;
}

// Checks every signer's signature block against its .SF file, in signer
// order; on success each signer holds its certificate chain and the .SF
// bytes. Fails with the first block that is unreadable, unparsable or does
// not verify.
Status VerifySignatureBlocks(const ZipArchive& zip, std::vector<Signer>& signers, int min_sdk,
                             int max_sdk) {
  for (Signer& s : signers) {
    auto block = zip.Read(*zip.Find(s.block_entry));
    if (!block)
      return std::unexpected(
          support::Wrap(block.error(), fmt::format("failed to read {}", s.block_entry)));
    auto sf = zip.Read(*zip.Find(s.sf_entry));
    if (!sf)
      return std::unexpected(
          support::Wrap(sf.error(), fmt::format("failed to read {}", s.sf_entry)));
    auto parsed = JarSignatureBlock::Parse(*block);
    if (!parsed) {
      return std::unexpected(support::Wrap(
          parsed.error(), fmt::format("failed to parse JAR signature {}", s.block_entry)));
    }
    auto chain = parsed->Verify(*sf, s.block_entry, min_sdk, max_sdk);
    if (!chain)
      return std::unexpected(
          support::Wrap(chain.error(), fmt::format("JAR signature {}", s.block_entry)));
    if (!*chain) {
      return std::unexpected(
          Errorf("JAR signature {} did not verify against {}", s.block_entry, s.sf_entry));
    }
    s.chain = std::move(**chain);
    s.sf_bytes = std::move(*sf);
  }
  return {};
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

std::string DigestByJcaName(const std::string& algorithm, std::string_view bytes) {
  return support::crypto::Digest(DigestByJcaName(algorithm), bytes);
}

// Whether the .SF file's digests of the whole manifest all match (false when
// it has none for the range). Old signtool versions name that digest
// "-Digest" instead of "-Digest-Manifest". Fails on an undecodable digest.
Result<bool> WholeManifestVerifies(const JarSection& sf_main, bool signtool,
                                   std::string_view manifest_bytes, int min_sdk, int max_sdk) {
  auto whole =
      DigestsToVerify(sf_main, signtool ? "-Digest" : "-Digest-Manifest", min_sdk, max_sdk);
  if (!whole) return std::unexpected(whole.error());
  bool manifest_verified = !whole->empty();
  for (const NamedDigest& d : *whole) {
    if (DigestByJcaName(d.algorithm, manifest_bytes) != d.digest) manifest_verified = false;
  }
  return manifest_verified;
}

// Checks the .SF file's digests of the manifest's main section. Fails on the
// first that does not match, or on an undecodable digest.
Status VerifyMainAttributesDigest(const Signer& s, const JarSection& sf_main,
                                  const ManifestView& manifest, int min_sdk, int max_sdk) {
  auto main_digests =
      DigestsToVerify(sf_main, "-Digest-Manifest-Main-Attributes", min_sdk, max_sdk);
  if (!main_digests) return std::unexpected(main_digests.error());
  std::string_view main_bytes =
      manifest.bytes.substr(manifest.parsed.main->start, manifest.parsed.main->size);
  for (const NamedDigest& d : *main_digests) {
    if (DigestByJcaName(d.algorithm, main_bytes) != d.digest) {
      return std::unexpected(
          Errorf("{}: manifest main section {} digest did not verify", s.sf_entry, d.algorithm));
    }
  }
  return {};
}

// Checks the .SF file's digest of the manifest section for `name`. Fails
// when the manifest has no such section, when the .SF section has no digest
// for the range or when a digest does not match.
Status VerifySectionDigest(const Signer& s, const std::string& name, const JarSection& sf_section,
                           bool signtool, const ManifestView& manifest, int min_sdk, int max_sdk) {
  auto it = manifest.by_name.find(name);
  if (it == manifest.by_name.end()) {
    return std::unexpected(Errorf("{} has no digest for {} in the manifest", s.sf_entry, name));
  }
  auto digests = DigestsToVerify(sf_section, "-Digest", min_sdk, max_sdk);
  if (!digests) return std::unexpected(digests.error());
  if (digests->empty()) {
    return std::unexpected(Errorf("no digest for {} in {}", name, s.sf_entry));
  }
  size_t start = it->second->start;
  size_t size = it->second->size;
  // Old signtool versions left out the empty line that ends a section.
  if (signtool && size >= 2 && manifest.bytes[start + size - 1] == '\n' &&
      manifest.bytes[start + size - 2] == '\n') {
    --size;
  }
  for (const NamedDigest& d : *digests) {
    if (DigestByJcaName(d.algorithm, manifest.bytes.substr(start, size)) != d.digest) {
      return std::unexpected(
          Errorf("{} digest of META-INF/MANIFEST.MF section for {} does not match the digest "
                 "specified in {}",
                 d.algorithm, name, s.sf_entry));
    }
  }
  return {};
}

// Records the entry names the .SF file's sections cover; unless the whole
// manifest verified, checks each section's digest against the manifest. A
// section without a name, or a name twice, makes the platform skip the
// signer: it is marked ignored and the check succeeds.
Status VerifySfSections(Signer& s, const JarManifest& sf, bool manifest_verified, bool signtool,
                        const ManifestView& manifest, int min_sdk, int max_sdk) {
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
    if (auto st = VerifySectionDigest(s, *name, section, signtool, manifest, min_sdk, max_sdk); !st)
      return st;
  }
  return {};
}

// Checks the signer's .SF file against the manifest; on success records the
// entry names the .SF file covers. A .SF file without a main section or a
// Signature-Version makes the platform skip the signer: it is marked ignored.
Status VerifySfAgainstManifest(Signer& s, const ManifestView& manifest, int min_sdk, int max_sdk,
                               const std::set<int>& found) {
  JarManifest sf = ParseJarManifest(s.sf_bytes);
  if (!sf.main || !sf.main->Get("Signature-Version")) {
    s.ignored = true;  // the platform skips such a signer
    return {};
  }
  if (max_sdk >= kApiN) {
    if (auto st = CheckStrippedSchemes(*sf.main, found); !st) return st;
  }
  bool signtool = sf.main->Get("Created-By").value_or("").find("signtool") != std::string::npos;
  auto manifest_verified =
      WholeManifestVerifies(*sf.main, signtool, manifest.bytes, min_sdk, max_sdk);
  if (!manifest_verified) return std::unexpected(manifest_verified.error());
  if (!signtool && manifest.parsed.main) {
    if (auto st = VerifyMainAttributesDigest(s, *sf.main, manifest, min_sdk, max_sdk); !st)
      return st;
  }
  return VerifySfSections(s, sf, *manifest_verified, signtool, manifest, min_sdk, max_sdk);
}

// The signers whose .SF files verify against the manifest, in signer order;
// the signers the platform skips are left out. Fails with the first .SF
// problem.
Result<std::vector<Signer*>> VerifySignatureFiles(std::vector<Signer>& signers,
                                                  const ManifestView& manifest, int min_sdk,
                                                  int max_sdk, const std::set<int>& found) {
  std::vector<Signer*> remaining;
  for (Signer& s : signers) {
    if (auto st = VerifySfAgainstManifest(s, manifest, min_sdk, max_sdk, found); !st)
      return std::unexpected(st.error());
    if (!s.ignored) remaining.push_back(&s);
  }
  return remaining;
}

// One entry whose bytes are digested and compared with the manifest.
struct EntryJob {
  const ZipEntry* entry;
  std::vector<NamedDigest> expected;
  std::vector<std::string> actual;
  std::optional<support::Error> error;
};

// What the checks that need no entry data found: the entries to digest, the
// first problem (after which no entry was planned), the signers of the first
// covered entry and the bytes to digest.
struct EntryPlan {
  std::vector<EntryJob> jobs;
  std::optional<support::Error> stop;
  std::optional<std::vector<Signer*>> signers;
  size_t work_bytes = 0;
};

// The entries in file order, for locality when they are read.
std::vector<const ZipEntry*> EntriesInFileOrder(const ZipArchive& zip) {
  std::vector<const ZipEntry*> by_offset;
  for (const ZipEntry& e : zip.entries()) by_offset.push_back(&e);
  std::stable_sort(by_offset.begin(), by_offset.end(), [](auto* a, auto* b) {
    return a->local_header_offset < b->local_header_offset;
  });
  return by_offset;
}

// Walks the entries in file order and checks what needs no entry data: every
// entry outside META-INF has a manifest section with a digest for the range
// and is signed by the same set of signers as the first one. Stops at the
// first problem; the entries before it are planned for digesting.
EntryPlan PlanEntryChecks(const ZipArchive& zip, const ManifestView& manifest,
                          const std::vector<Signer*>& remaining, int min_sdk, int max_sdk) {
  EntryPlan plan;
  std::string first_name;
  for (const ZipEntry* e : EntriesInFileOrder(zip)) {
    if (!DigestNeededInManifest(e->name)) continue;
    std::string name(e->name);
    auto it = manifest.by_name.find(name);
    if (it == manifest.by_name.end()) {
      plan.stop = Errorf("no digest for {} in META-INF/MANIFEST.MF", name);
      break;
    }
    std::vector<Signer*> entry_signers;
    for (Signer* s : remaining) {
      if (s->sf_entry_names.contains(name)) entry_signers.push_back(s);
    }
    if (entry_signers.empty()) {
      plan.stop = Errorf("entry not signed: {}", name);
      break;
    }
    if (!plan.signers) {
      plan.signers = entry_signers;
      first_name = name;
    } else if (entry_signers != *plan.signers) {
      plan.stop =
          Errorf("entries {} and {} are signed with different sets of signers", first_name, name);
      break;
    }
    auto digests = DigestsToVerify(*it->second, "-Digest", min_sdk, max_sdk);
    if (!digests) {
      plan.stop = digests.error();
      break;
    }
    if (digests->empty()) {
      plan.stop = Errorf("no digest for {} in META-INF/MANIFEST.MF", name);
      break;
    }
    plan.jobs.push_back({e, std::move(*digests), {}, std::nullopt});
    plan.work_bytes += e->uncompressed_size;
  }
  return plan;
}

// Digests the planned entries' uncompressed bytes, in parallel when there is
// enough to digest. Each job gets its digests, or its read error.
void DigestEntries(const ZipArchive& zip, EntryPlan& plan) {
  ParallelFor(plan.jobs.size(), plan.work_bytes, [&](size_t i) {
    EntryJob& job = plan.jobs[i];
    std::vector<support::crypto::Hasher> hashers;
    for (const NamedDigest& d : job.expected) hashers.emplace_back(DigestByJcaName(d.algorithm));
    auto st = zip.Stream(*job.entry, [&](std::string_view piece) {
      for (support::crypto::Hasher& h : hashers) h.Update(piece);
    });
    for (support::crypto::Hasher& h : hashers) job.actual.push_back(h.Finish().value_or(""));
    if (!st)
      job.error =
          support::Wrap(st.error(), fmt::format("malformed ZIP entry: {}", job.entry->name));
  });
}

// Compares the digested entries with the manifest in file order, so the
// first error is the one a sequential walk would meet. Fails on the first
// read error or mismatch.
Status CompareEntryDigests(const std::vector<EntryJob>& jobs) {
  for (const EntryJob& job : jobs) {
    if (job.error) return std::unexpected(*job.error);
    for (size_t i = 0; i < job.expected.size(); ++i) {
      if (job.actual[i] != job.expected[i].digest) {
        return std::unexpected(
            Errorf("{} digest of {} does not match the digest specified in META-INF/MANIFEST.MF",
                   job.expected[i].algorithm, job.entry->name));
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
  auto names = UniqueEntryNames(zip);
  if (!names) return std::unexpected(names.error());
  auto manifest_bytes = ReadManifestBytes(zip);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  JarManifest parsed = ParseJarManifest(*manifest_bytes);
  auto by_name = IndexManifestSections(parsed, *names);
  if (!by_name) return std::unexpected(by_name.error());
  const ManifestView manifest{*manifest_bytes, parsed, *by_name};

  std::vector<Signer> signers = FindSigners(zip);
  if (signers.empty()) return Fail("no JAR signatures");
  if (auto st = VerifySignatureBlocks(zip, signers, min_sdk, max_sdk); !st)
    return std::unexpected(st.error());
  auto remaining = VerifySignatureFiles(signers, manifest, min_sdk, max_sdk, found);
  if (!remaining) return std::unexpected(remaining.error());
  if (remaining->empty()) return Fail("no JAR signatures");

  // Every entry must be signed by the same set of signers, and its bytes must
  // match the manifest. The checks that need no entry data run first and
  // stop at the first problem; the entries before it are then digested in
  // parallel and compared in file order, so the first error is the one a
  // sequential walk would meet.
  EntryPlan plan = PlanEntryChecks(zip, manifest, *remaining, min_sdk, max_sdk);
  DigestEntries(zip, plan);
  if (auto st = CompareEntryDigests(plan.jobs); !st) return std::unexpected(st.error());
  if (plan.stop) return std::unexpected(*plan.stop);
  if (!plan.signers) return Fail("no JAR entries covered by JAR signatures");
  std::vector<JarSigner> out;
  for (Signer* s : *plan.signers) out.push_back({s->name, s->chain});
  return out;
}

}  // namespace tarnwick::apk
