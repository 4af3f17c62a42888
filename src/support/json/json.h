// A streaming JSON writer with the exact byte layout of the tool's record files.
//
// Layout (indent of N spaces per level, no prefix):
//   {
//   <N spaces>"key": value,
//   <N spaces>"list": [
//   <2N spaces>1
//   <N spaces>],
//   <N spaces>"empty": []
//   }
// A key is followed by ":" and one space; an empty array or object is written
// as [] or {} on one line; the text ends with the last bracket, without a line
// break. Strings escape " and \, use \b \f \n \r \t, write other control
// characters, <, >, &, U+2028 and U+2029 as \u00xx-style escapes with
// lower-case hex, and replace each byte that is not valid UTF-8 by U+FFFD
// (written as the escape \ufffd).
//
// Records describe themselves: a type with a member
//   void WriteJson(support::json::Writer& w) const;
// is written by calling it, so records, lists of records, optional lists and
// maps of records compose through Writer::Value and Writer::Field.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "support/base/error.h"

namespace support::json {

// An instant in UTC with nanosecond precision. The default value is the zero
// time, 0001-01-01T00:00:00Z, which stands for "not set".
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  uint32_t nanos = 0;  // 0 to 999,999,999

  // The instant that `t` names.
  static Time FromSystemClock(std::chrono::system_clock::time_point t);
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// FormatTime returns `t` in RFC 3339 form in UTC with the zone "Z" and up to
// nine fraction digits, trailing zeros and a bare point removed, for instance
// 2025-03-01T09:41:07.506123Z. Years outside 0..9999 have no such form and fail.
Result<std::string> FormatTime(Time t);

// An integer of any size as decimal text (for instance a certificate serial
// number): an optional "-", then digits without leading zeros.
struct BigInt {
  std::string decimal;
};

// QuoteString returns `text` as a JSON string literal with the escapes above.
std::string QuoteString(std::string_view text);

class Writer;

template <typename T>
concept SelfWriting = requires(const T& value, Writer& w) {
  value.WriteJson(w);
};

// Writer builds one JSON value. Misuse (a value where a key is due, an
// unbalanced End, a second top-level value) and values that have no JSON form
// are remembered, and Finish reports the first of them.
class Writer {
 public:
  explicit Writer(int indent_spaces) : indent_spaces_(indent_spaces) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the current object.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Bool(bool value);
  void Null();
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Integer(const BigInt& value);
  void Timestamp(Time value);

  // Value writes any supported value: texts, booleans, integers, BigInt, Time,
  // self-writing records, std::optional and pointers (null when absent),
  // vectors (as arrays) and maps with text keys (as objects sorted by key).
  template <typename T>
  void Value(const T& value);

  // Field writes one object member: Key(key), then Value(value).
  template <typename T>
  void Field(std::string_view key, const T& value) {
    Key(key);
    Value(value);
  }

  // Finish returns the whole text (after Drain: the text written since),
  // or the first misuse or invalid value.
  Result<std::string> Finish();

  // For a document written out in pieces: the text written so far (since
  // the last Drain), or the first misuse or invalid value found so far.
  Result<std::string_view> Pending() const;
  // How many bytes Pending would give.
  size_t PendingBytes() const { return out_.size(); }
  // Forgets the text written so far, which the caller has written out; the
  // writer keeps its place in the document and the text's memory. Marks
  // taken before no longer apply.
  void Drain() { out_.clear(); }

 private:
  struct Level {
    bool object;
    size_t members = 0;
  };

 public:
  // The writer as it is now, for RewindTo.
  class Mark {
    friend class Writer;
    size_t bytes_ = 0;
    std::vector<Level> stack_;
    bool key_pending_ = false;
    bool done_ = false;
    bool failed_ = false;
  };
  Mark Now() const;
  // Takes back everything written since `mark` was taken, as if it had never
  // been written (misuse found since then included); the text keeps its memory.
  void RewindTo(const Mark& mark);

 private:
  // Everything that starts a value: separator, line break and indentation.
  bool BeforeValue();
  void AfterScalar();
  void End(bool object);
  void NewLine(size_t depth);
  void SetError(std::string message);
  void SetError(Error error);

  int indent_spaces_;
  std::string out_;
  std::vector<Level> stack_;
  bool key_pending_ = false;
  bool done_ = false;
  std::optional<Error> error_;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsPointer : std::is_pointer<T> {};
template <typename T, typename D>
struct IsPointer<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename T>
struct IsUnorderedMap : std::false_type {};
template <typename V, typename H, typename E, typename A>
struct IsUnorderedMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <typename T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

template <typename T>
void Writer::Value(const T& value) {
  if constexpr (SelfWriting<T>) {
    value.WriteJson(*this);
  } else if constexpr (std::is_same_v<T, bool>) {
    Bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(value);
  } else if constexpr (std::is_integral_v<T>) {
    Uint(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    String(value);
  } else if constexpr (std::is_same_v<T, BigInt>) {
    Integer(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    Timestamp(value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    Null();
  } else if constexpr (detail::IsOptional<T>::value || detail::IsPointer<T>::value) {
    // An absent list or reference is null; a present but empty list is [].
    if (value) {
      Value(*value);
    } else {
      Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& element : value) Value(element);
    EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    // std::map<std::string, ...> already iterates in byte order of its keys.
    BeginObject();
    for (const auto& [key, element] : value) Field(key, element);
    EndObject();
  } else if constexpr (detail::IsUnorderedMap<T>::value) {
    std::vector<const typename T::value_type*> sorted;
    sorted.reserve(value.size());
    for (const auto& entry : value) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    BeginObject();
    for (const auto* entry : sorted) Field(entry->first, entry->second);
    EndObject();
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no JSON form for this type");
  }
}

// Marshal writes `value` with `indent_spaces` spaces per nesting level.
template <typename T>
Result<std::string> Marshal(const T& value, int indent_spaces) {
  Writer w(indent_spaces);
  w.Value(value);
  return w.Finish();
}

}  // namespace support::json
