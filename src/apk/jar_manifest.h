// The text format of META-INF/MANIFEST.MF and the .SF signature files.
//
// A file is sections separated by empty lines; a section is "Name: value"
// attribute lines. Lines end in "\r\n", "\n" or "\r"; a line starting with one
// space continues the previous line. Sections remember their byte range
// (including the empty line that ends them), since .SF files digest manifest
// sections byte for byte. This reader reproduces the line and section
// splitting of the platform's verifier, quirks included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::apk {

struct JarSection {
  size_t start = 0;
  size_t size = 0;
  std::vector<std::pair<std::string, std::string>> attributes;

  // The value of the first attribute called `name`, compared without regard
  // to ASCII case.
  std::optional<std::string> Get(std::string_view name) const;
  std::optional<std::string> Name() const { return Get("Name"); }
};

// The first section, then all others, of `text`. Never fails; bounded by the
// input length.
struct JarManifest {
  std::optional<JarSection> main;
  std::vector<JarSection> sections;
};
JarManifest ParseJarManifest(std::string_view text);

}  // namespace tarnwick::apk
