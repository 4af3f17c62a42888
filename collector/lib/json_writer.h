// A compact JSON writer for the collector's output: objects, arrays, strings
// and integers appended to one text, with no spaces or line breaks.
//
// Strings are escaped the standard way (\" \\ \b \f \n \r \t, other control
// characters as \u00XX). Text that is not valid UTF-8 is repaired on the way:
// every byte that does not belong to a well-formed sequence becomes U+FFFD, so
// the host can always decode what the collector prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes an object key; the next value call writes its value.
  void Key(std::string_view name);
  void String(std::string_view text);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Null();
  // Appends raw, already valid JSON text as one value (used to hand over a
  // finished array element).
  void Raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string& text() { return out_; }

 private:
  void BeforeValue();

  std::string out_;
  // True right after '{', '[' or a key: the next item needs no comma.
  bool first_ = true;
};

// AppendJsonString appends `text` as a quoted JSON string (escaped, with
// invalid UTF-8 bytes replaced by U+FFFD).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace collector
