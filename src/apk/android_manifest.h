// What the verifier needs from AndroidManifest.xml in Android's binary XML:
// the minimum platform version and the target sandbox version.
//
// Binary XML is a sequence of chunks, each uint16 type ‖ uint16 header size ‖
// uint32 chunk size (little-endian). The file holds one XML chunk (0x0003)
// whose contents are again chunks: one string pool (0x0001, UTF-8 or UTF-16
// strings), one resource-id map (0x0180, the resource id of each attribute
// name by string index), start elements (0x0102) and end elements (0x0103).
// Attributes are matched by resource id, never by name, as the platform does.
#pragma once

#include <string_view>

#include "support/base/error.h"

namespace tarnwick::apk {

// The APK's minimum platform version: the largest android:minSdkVersion
// (resource id 0x0101020c) of the uses-sdk elements directly below the root,
// 1 when there are none or one states none. A codename (a string value) counts
// as the release after the last one whose codename starts with an earlier
// letter. Fails on malformed binary XML or an unsupported value type.
support::Result<int> MinSdkVersionFromManifest(std::string_view xml);

// android:targetSandboxVersion (0x0101054c) of the manifest element; 1 when
// absent or unreadable.
int TargetSandboxVersionFromManifest(std::string_view xml);

}  // namespace tarnwick::apk
