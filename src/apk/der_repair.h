// Re-encoding of the one DER flaw that old signing tools left in
// certificates: INTEGERs (serial numbers, mostly) with redundant leading
// 0x00 or 0xff bytes. OpenSSL refuses such an encoding, while the platform
// and apksigner accept the certificate, so the verifier parses a repaired
// copy; digests are always taken over the bytes as stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::apk {

// A copy of `der` with every INTEGER minimally encoded and every length
// re-encoded, or nullopt when `der` has no such INTEGER or is not a tree of
// definite-length elements. Recursion is bounded by the input length.
std::optional<std::string> RepairDerIntegers(std::string_view der);

}  // namespace tarnwick::apk
