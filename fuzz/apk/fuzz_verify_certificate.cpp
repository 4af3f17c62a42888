// libFuzzer target: VerifyCertificate's whole path over arbitrary file bytes.
// Besides crashes, hangs and sanitizer reports it checks that the outcome is
// one of the four allowed combinations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apk/verify_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view apk(reinterpret_cast<const char*>(data), size);
  tarnwick::apk::CertificateCheck check = tarnwick::apk::VerifyCertificateBytes(apk);
  if (check.verified && (!check.certificate || check.error)) __builtin_trap();
  if (!check.verified && !check.error) __builtin_trap();
  return 0;
}
