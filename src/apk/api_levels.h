// Android platform versions (API levels) at which verification rules change.
#pragma once

namespace tarnwick::apk {

inline constexpr int kApiGingerbread = 9;
inline constexpr int kApiJellyBeanMr2 = 18;
inline constexpr int kApiKitKat = 19;
inline constexpr int kApiN = 24;  // APK Signature Scheme v2
inline constexpr int kApiO = 26;
inline constexpr int kApiP = 28;  // v3
inline constexpr int kApiT = 33;  // v3.1

}  // namespace tarnwick::apk
