// APK certificate trust: which certificate signed an APK copied from the
// phone, whether its signature verifies, and whether the certificate is on
// the built-in trusted list.
//
// Preferred certificate when an APK carries several signers: the signer of
// APK Signature Scheme v3.1, else v3 (in both, the signer serving the newest
// platforms), else the first v2 signer, else the first JAR (v1) signer. This
// is the certificate the newest platforms see as the APK's signer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/certificate_info.h"
#include "support/base/error.h"

namespace tarnwick::apk {

// The outcome of VerifyCertificate; exactly one of four combinations:
//   signer certificates unreadable: {false, nullopt, that error}
//   no signer certificate:          {false, nullopt, "no certificate found"}
//   signature does not verify:      {false, certificate, the verifier's error}
//   signature verifies:             {true, certificate, nullopt}
struct CertificateCheck {
  bool verified = false;
  std::optional<CertificateInfo> certificate;
  std::optional<support::Error> error;
};

// Reads the signer certificates of the APK at the host path `path`, picks the
// preferred one and verifies the APK's signatures over the platforms from the
// minimum its manifest declares to 2147483647. Never throws, never logs.
CertificateCheck VerifyCertificate(const std::string& path);

// The same over APK bytes already in memory.
CertificateCheck VerifyCertificateBytes(std::string_view apk);

// The trusted list: SHA-1 fingerprints (40 lower-case hexadecimal digits) of
// trusted signing certificates, in their fixed order, as a new list on every
// call; extended by any ScopedTrustedCertificate alive at the time.
std::vector<std::string> ValidCertificates();

// Whether `info` is trusted: its Sha1 equals an entry of ValidCertificates()
// byte for byte. Apply it only to a certificate whose APK verified.
bool IsTrustedCertificate(const CertificateInfo& info);
// The same rule applied to a whole check: trusted only when the APK verified
// and its certificate is on the list.
bool IsTrustedCertificate(const CertificateCheck& check);

// Test seam: while alive, `sha1` is appended to ValidCertificates(), so a test
// can trust a fixture certificate without touching the built-in list.
class ScopedTrustedCertificate {
 public:
  explicit ScopedTrustedCertificate(std::string sha1);
  ~ScopedTrustedCertificate();
  ScopedTrustedCertificate(const ScopedTrustedCertificate&) = delete;
  ScopedTrustedCertificate& operator=(const ScopedTrustedCertificate&) = delete;

 private:
  std::string sha1_;
};

}  // namespace tarnwick::apk
