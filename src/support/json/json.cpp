// The JSON writer: layout bookkeeping, string escaping and the value forms.
#include "support/json/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "support/base/strings.h"

namespace support::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int64_t kSecondsPerDay = 86400;

void AppendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// The two-character escape of an ASCII byte, or nullptr when it has none.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days), valid far beyond the years that can be written.
struct Date {
  int64_t year;
  unsigned month;
  unsigned day;
};
Date CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool ValidBigInt(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Time Time::FromSystemClock(std::chrono::system_clock::time_point t) {
  using std::chrono::duration_cast;
  using std::chrono::floor;
  auto ns = duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = floor<std::chrono::seconds>(ns);
  return Time{secs.count(), static_cast<uint32_t>((ns - secs).count())};
}

Result<std::string> FormatTime(Time t) {
  int64_t days = t.unix_seconds / kSecondsPerDay;
  int64_t rest = t.unix_seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const Date date = CivilFromDays(days);
  if (date.year < 0 || date.year > 9999) {
    return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  if (t.nanos > 999999999) return Fail("Time.MarshalJSON: fraction of a second out of range");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nanos != 0) {
    std::string fraction = fmt::format("{:09}", t.nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

namespace {

// Whether each byte stands for itself inside a JSON string: printable ASCII
// other than the quotation mark, the backslash and <, > and &. A table,
// because every byte of every record file passes this test.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// Appends `text` as a JSON string literal. Runs of plain bytes are copied at
// once: record files are mostly paths and names.
void AppendQuoted(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size() && kPlain[static_cast<unsigned char>(text[i])]) ++i;
  if (i == text.size()) {
    // The usual case, in one write.
    const size_t at = out.size();
    const size_t total = at + text.size() + 2;
    // The size is taken from `total`, not from the callback's argument:
    // GCC 12's library passes the grown capacity there.
    out.resize_and_overwrite(total, [&](char* p, size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, text.data(), text.size());
      p[total - 1] = '"';
      return total;
    });
    return;
  }
  out += '"';
  out.append(text.data(), i);
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* escape = ShortEscape(c)) {
        out += escape;
      } else {
        // <, > and & are escaped so that the text can be embedded in HTML unharmed.
        AppendUnicodeEscape(out, c);
      }
      ++i;
      continue;
    }
    const CodePoint cp = DecodeUtf8(text, i);
    if (cp.value < 0) {
      // One replacement character per bad byte, written as an escape so the
      // output stays plain ASCII wherever the input was not text.
      out += "\\ufffd";
    } else if (cp.value == 0x2028 || cp.value == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      AppendUnicodeEscape(out, static_cast<unsigned>(cp.value));
    } else {
      out.append(text.substr(i, static_cast<size_t>(cp.length)));
    }
    i += static_cast<size_t>(cp.length);
  }
  out += '"';
}

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, end);
}

}  // namespace

std::string QuoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

void Writer::SetError(std::string message) {
  SetError(Error(std::move(message)));
}

void Writer::SetError(Error error) {
  if (!error_) error_ = std::move(error);
}

void Writer::NewLine(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_spaces_), ' ');
}

bool Writer::BeforeValue() {
  if (stack_.empty()) {
    if (done_) {
      SetError("json: more than one top-level value");
      return false;
    }
    return true;
  }
  Level& level = stack_.back();
  if (level.object) {
    if (!key_pending_) {
      SetError("json: object member without a key");
      return false;
    }
    key_pending_ = false;
    return true;
  }
  if (level.members++ > 0) out_ += ',';
  NewLine(stack_.size());
  return true;
}

void Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || key_pending_) {
    SetError("json: key outside an object or without a value");
    return;
  }
  Level& level = stack_.back();
  const bool comma = level.members++ > 0;
  key_pending_ = true;
  if (std::all_of(key.begin(), key.end(),
                  [](char c) { return kPlain[static_cast<unsigned char>(c)]; })) {
    // [","] "\n" indentation "\"" key "\": " in one write: records repeat
    // their keys hundreds of thousands of times.
    const size_t spaces = stack_.size() * static_cast<size_t>(indent_spaces_);
    const size_t at = out_.size();
    const size_t total = at + comma + 1 + spaces + key.size() + 4;
    out_.resize_and_overwrite(total, [&](char* p, size_t) {
      char* w = p + at;
      if (comma) *w++ = ',';
      *w++ = '\n';
      std::memset(w, ' ', spaces);
      w += spaces;
      *w++ = '"';
      std::memcpy(w, key.data(), key.size());
      w += key.size();
      std::memcpy(w, "\": ", 3);
      return total;
    });
    return;
  }
  if (comma) out_ += ',';
  NewLine(stack_.size());
  AppendQuoted(out_, key);
  out_ += ": ";
}

void Writer::BeginObject() {
  if (!BeforeValue()) return;
  out_ += '{';
  stack_.push_back(Level{true});
}

void Writer::BeginArray() {
  if (!BeforeValue()) return;
  out_ += '[';
  stack_.push_back(Level{false});
}

void Writer::End(bool object) {
  if (stack_.empty() || stack_.back().object != object || key_pending_) {
    SetError(object ? "json: unbalanced end of object" : "json: unbalanced end of array");
    return;
  }
  // Empty containers stay on one line: [] and {}.
  if (stack_.back().members > 0) NewLine(stack_.size() - 1);
  out_ += object ? '}' : ']';
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
}

void Writer::EndObject() {
  End(true);
}
void Writer::EndArray() {
  End(false);
}

void Writer::AfterScalar() {
  if (stack_.empty()) done_ = true;
}

void Writer::String(std::string_view text) {
  if (!BeforeValue()) return;
  AppendQuoted(out_, text);
  AfterScalar();
}

void Writer::Bool(bool value) {
  if (!BeforeValue()) return;
  out_ += value ? "true" : "false";
  AfterScalar();
}

void Writer::Null() {
  if (!BeforeValue()) return;
  out_ += "null";
  AfterScalar();
}

void Writer::Int(int64_t value) {
  if (!BeforeValue()) return;
  AppendInteger(out_, value);
  AfterScalar();
}

void Writer::Uint(uint64_t value) {
  if (!BeforeValue()) return;
  AppendInteger(out_, value);
  AfterScalar();
}

void Writer::Integer(const BigInt& value) {
  if (!ValidBigInt(value.decimal)) {
    SetError(fmt::format("json: invalid number literal \"{}\"", value.decimal));
    return;
  }
  if (!BeforeValue()) return;
  out_ += value.decimal;
  AfterScalar();
}

void Writer::Timestamp(Time value) {
  Result<std::string> text = FormatTime(value);
  if (!text) {
    SetError(text.error());
    return;
  }
  if (!BeforeValue()) return;
  out_ += '"';
  out_ += *text;
  out_ += '"';
  AfterScalar();
}

Writer::Mark Writer::Now() const {
  Mark mark;
  mark.bytes_ = out_.size();
  mark.stack_ = stack_;
  mark.key_pending_ = key_pending_;
  mark.done_ = done_;
  mark.failed_ = error_.has_value();
  return mark;
}

void Writer::RewindTo(const Mark& mark) {
  if (mark.bytes_ < out_.size()) out_.resize(mark.bytes_);
  stack_ = mark.stack_;
  key_pending_ = mark.key_pending_;
  done_ = mark.done_;
  if (!mark.failed_) error_.reset();
}

Result<std::string_view> Writer::Pending() const {
  if (error_) return std::unexpected(*error_);
  return std::string_view(out_);
}

Result<std::string> Writer::Finish() {
  if (error_) return std::unexpected(*error_);
  if (!done_) return Fail("json: unfinished value");
  return std::move(out_);
}

}  // namespace support::json
