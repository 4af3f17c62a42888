// APK certificate trust.
#include "apk/verify_certificate.h"

#include <algorithm>

#include "apk/apk_verifier.h"
#include "support/files/mapped_file.h"

namespace tarnwick::apk {

namespace {

// Generated at build time from trusted_certificates.txt.
constexpr const char* kTrustedCertificates[] = {
#include "apk/trusted_certificates.inc"
};

// The list is created on first use and shared by ValidCertificates and every
// ScopedTrustedCertificate. Callers get a reference, so their changes persist.
std::vector<std::string>& ExtraTrusted() {
  static std::vector<std::string> extra;
  return extra;
}

}  // namespace

CertificateCheck VerifyCertificateBytes(std::string_view apk) {
  CertificateCheck check;
  auto certs = ReadSignerCertificates(apk);
  if (!certs) {
    check.error = certs.error();
    return check;
  }
  // Takes the first certificate, in order of preference, that can be described; those that cannot
  // are skipped. It is stored before verification, so a failed check still reports which
  // certificate the APK carries.
  for (const std::string& der : PreferredCertificates(*certs)) {
    if (auto info = DescribeCertificate(der)) {
      check.certificate = std::move(*info);
      break;
    }
  }
  if (!check.certificate) {
    check.error = support::Error("no certificate found");
    return check;
  }
  // The -1 leaves the lowest platform to the APK's manifest.
  auto verified = VerifyApk(apk, -1, kMaxSdkVersion);
  if (!verified) {
    check.error = verified.error();
    return check;
  }
  check.verified = true;
  return check;
}

CertificateCheck VerifyCertificate(const std::string& path) {
  auto file = support::files::MappedFile::Open(path);
  if (!file) {
    CertificateCheck check;
    check.error = file.error();
    return check;
  }
  return VerifyCertificateBytes(file->bytes());
}

std::vector<std::string> ValidCertificates() {
  std::vector<std::string> out(std::begin(kTrustedCertificates), std::end(kTrustedCertificates));
  out.insert(out.end(), ExtraTrusted().begin(), ExtraTrusted().end());
  return out;
}

bool IsTrustedCertificate(const CertificateInfo& info) {
  std::vector<std::string> list = ValidCertificates();
  return std::find(list.begin(), list.end(), info.Sha1) != list.end();
}

bool IsTrustedCertificate(const CertificateCheck& check) {
  // A check can hold a certificate although verification failed, so both are tested, and the
  // optional is dereferenced only once it is known to be set.
  return check.verified && check.certificate && IsTrustedCertificate(*check.certificate);
}

ScopedTrustedCertificate::ScopedTrustedCertificate(std::string sha1) : sha1_(std::move(sha1)) {
  ExtraTrusted().push_back(sha1_);
}

ScopedTrustedCertificate::~ScopedTrustedCertificate() {
  auto& extra = ExtraTrusted();
  // Searching from the back removes a single, latest equal entry, so another live object with the
  // same fingerprint keeps its own.
  auto it = std::find(extra.rbegin(), extra.rend(), sha1_);
  // A reverse iterator's base() is one past its element, hence the step. With {a, b, a} the match
  // is index 2, base() is 3, and std::next(it).base() is 2.
  if (it != extra.rend()) extra.erase(std::next(it).base());
}

}  // namespace tarnwick::apk
