// The text format of JAR manifests and signature files.
#include "apk/jar_manifest.h"

#include "support/base/strings.h"

namespace tarnwick::apk {

std::optional<std::string> JarSection::Get(std::string_view name) const {
  for (const auto& [k, v] : attributes) {
    if (support::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// Reads one line ahead, because an attribute is known to be complete only once the next line turns
// out not to continue it. An empty string in `buffered_` is a pending section end, while nullopt
// means nothing is held back.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t offset() const { return pos_; }

  // One attribute with its continuation lines joined; "" for an empty line;
  // nullopt at the end.
  std::optional<std::string> ReadAttribute() {
    // Hands out the pending empty line without reading on, so offset() stays just past it, where
    // the next section starts.
    if (buffered_ && buffered_->empty()) {
      buffered_.reset();
      return std::string();
    }
    std::optional<std::string> line = ReadLine();
    if (!line) {
      if (buffered_) return std::exchange(buffered_, std::nullopt);
      return std::nullopt;
    }
    if (line->empty()) {
      if (buffered_) return std::exchange(buffered_, std::string());
      return std::string();
    }
    std::string attr;
    if (!buffered_) {
      attr = std::move(*line);
    } else {
      if ((*line)[0] != ' ') return std::exchange(buffered_, std::move(*line));
      attr = std::move(*buffered_);
      buffered_.reset();
      // The line just read continues the buffered one.
      attr.append(*line, 1);
    }
    for (;;) {
      line = ReadLine();
      if (!line) break;
      if (line->empty()) {
        buffered_ = std::string();
        break;
      }
      if ((*line)[0] != ' ') {
        buffered_ = std::move(*line);
        break;
      }
      attr.append(*line, 1);
    }
    return attr;
  }

 private:
  std::optional<std::string> ReadLine() {
    if (ended_) return std::nullopt;
    size_t start = pos_;
    size_t end = start;
    size_t next = data_.size();
    for (; end < data_.size(); ++end) {
      if (data_[end] == '\r') {
        // "\r\n" counts as one line end; a lone '\r' ends a line too.
        next = end + 1 < data_.size() && data_[end + 1] == '\n' ? end + 2 : end + 1;
        break;
      }
      if (data_[end] == '\n') {
        next = end + 1;
        break;
      }
    }
    pos_ = next;
    // Set together with the last line, so "a\n" yields "a" and no extra empty line after it. Empty
    // input still yields one empty line.
    if (pos_ == data_.size()) ended_ = true;
    return std::string(data_.substr(start, end - start));
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ended_ = false;
  std::optional<std::string> buffered_;
};

std::pair<std::string, std::string> SplitAttribute(const std::string& attr) {
  // Only the first ": " splits: "Name: a: b" gives "Name" and "a: b". Without one, as in "a:b",
  // the whole line becomes the name.
  size_t at = attr.find(": ");
  if (at == std::string::npos) return {attr, ""};
  return {attr.substr(0, at), attr.substr(at + 2)};
}

std::optional<JarSection> ReadSection(Reader& r) {
  size_t start;
  std::optional<std::string> attr;
  do {
    // Taken anew on each pass, so surplus empty lines before a section stay outside its range.
    start = r.offset();
    attr = r.ReadAttribute();
    if (!attr) return std::nullopt;
  } while (attr->empty());
  JarSection s;
  s.start = start;
  s.attributes.push_back(SplitAttribute(*attr));
  for (;;) {
    attr = r.ReadAttribute();
    if (!attr || attr->empty()) break;
    s.attributes.push_back(SplitAttribute(*attr));
  }
  // For "A: 1\n\nB: 2\n" the sections are start 0, size 6 and start 6, size 5.
  s.size = r.offset() - start;
  return s;
}

}  // namespace

JarManifest ParseJarManifest(std::string_view text) {
  Reader r(text);
  JarManifest m;
  m.main = ReadSection(r);
  if (!m.main) return m;
  while (auto s = ReadSection(r)) m.sections.push_back(std::move(*s));
  return m;
}

}  // namespace tarnwick::apk
