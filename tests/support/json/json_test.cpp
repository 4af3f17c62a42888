/*
 * Checks the JSON text produced by one-shot Marshal calls and by a Writer driven step by step.
 * Both end in a Result, which a helper flattens to one string so that tables can expect output and
 * errors alike. A Writer takes its calls in document order, a key before each object member, and
 * gives its text or its first error at Finish. Marshal covers strings, numbers, times, containers,
 * pointers and types with a WriteJson method of their own.
 */
#include "support/json/json.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace support::json {
namespace {

// The "ERROR: " prefix keeps a failure apart from output, as no JSON text begins that way.
std::string Text(const Result<std::string>& r) {
  return r ? *r : "ERROR: " + r.error().message();
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"windows path", "C:\\x\\apks", R"("C:\\x\\apks")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"separators", "\xe2\x80\xa8-\xe2\x80\xa9", R"("\u2028-\u2029")"},
      {"utf8 kept", "caf\xc3\xa9 \xf0\x9f\x93\xb1", "\"caf\xc3\xa9 \xf0\x9f\x93\xb1\""},
      {"invalid byte",
       "a\xff"
       "b",
       "\"a\\ufffd"
       "b\""},
      {"one per bad byte", "\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteString(c.in), c.want);
    // A lone string has no nesting, so the indent must not show in it.
    EXPECT_EQ(Text(Marshal(c.in, 4)), c.want);
  }
}

// Writes {"name": ..., "tags": [...], "inner": {...}, "empty_list": [], "empty_object": {}}.
void WriteNested(Writer& w) {
  w.BeginObject();
  w.Field("name", "x");
  // Key leaves the object waiting for one value; a whole array or object counts as that value, so
  // the next key may come only after its end call.
  w.Key("tags");
  w.BeginArray();
  w.Value(1);
  w.Value("two");
  w.EndArray();
  w.Key("inner");
  w.BeginObject();
  w.Field("ok", true);
  w.Field("none", nullptr);
  w.EndObject();
  w.Key("empty_list");
  w.BeginArray();
  w.EndArray();
  w.Key("empty_object");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
}

TEST(JsonTest, Layouts) {
  struct Case {
    const char* name;
    int indent;
    std::string want;
  };
  // The indent is the number of spaces for each level: the 1 inside "tags" is two levels deep and
  // gets 8 spaces at indent 4, but 2 at indent 1. Empty arrays and objects stay on one line, and
  // no line break follows the last brace.
  const Case cases[] = {
      {"four spaces", 4,
       "{\n"
       "    \"name\": \"x\",\n"
       "    \"tags\": [\n"
       "        1,\n"
       "        \"two\"\n"
       "    ],\n"
       "    \"inner\": {\n"
       "        \"ok\": true,\n"
       "        \"none\": null\n"
       "    },\n"
       "    \"empty_list\": [],\n"
       "    \"empty_object\": {}\n"
       "}"},
      {"one space", 1,
       "{\n"
       " \"name\": \"x\",\n"
       " \"tags\": [\n"
       "  1,\n"
       "  \"two\"\n"
       " ],\n"
       " \"inner\": {\n"
       "  \"ok\": true,\n"
       "  \"none\": null\n"
       " },\n"
       " \"empty_list\": [],\n"
       " \"empty_object\": {}\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Writer for each case, since one Writer holds one top-level value.
    Writer w(c.indent);
    WriteNested(w);
    EXPECT_EQ(Text(w.Finish()), c.want);
  }
}

// Marshal writes this type through its WriteJson, also when it sits in a vector or behind a
// pointer. Members come out in the order of the Field calls, not sorted as map keys are.
struct Record {
  std::string path;
  int64_t size = 0;
  // Three states must stay apart in the output: no list is null, an empty list is [], and a filled
  // one has its items.
  std::optional<std::vector<std::string>> args;

  void WriteJson(Writer& w) const {
    w.BeginObject();
    w.Field("path", path);
    w.Field("size", size);
    w.Field("args", args);
    w.EndObject();
  }
};

TEST(JsonTest, RecordsListsAndNull) {
  using Strings = std::optional<std::vector<std::string>>;
  // Absent and empty differ: an empty optional or pointer gives null, a list without items gives
  // [].
  EXPECT_EQ(Text(Marshal(Strings(), 4)), "null");
  EXPECT_EQ(Text(Marshal(Strings(std::vector<std::string>{}), 4)), "[]");
  EXPECT_EQ(Text(Marshal(std::vector<Record>{}, 4)), "[]");
  EXPECT_EQ(Text(Marshal(std::unique_ptr<Record>(), 1)), "null");
  EXPECT_EQ(Text(Marshal(std::optional<std::vector<Record>>(), 4)), "null");

  std::vector<Record> two = {{"/a<b", 1, std::nullopt}, {"/c", -2, std::vector<std::string>{}}};
  EXPECT_EQ(Text(Marshal(two, 4)),
            "[\n"
            "    {\n"
            "        \"path\": \"/a\\u003cb\",\n"
            "        \"size\": 1,\n"
            "        \"args\": null\n"
            "    },\n"
            "    {\n"
            "        \"path\": \"/c\",\n"
            "        \"size\": -2,\n"
            "        \"args\": []\n"
            "    }\n"
            "]");
  // A pointer that is set is written as the object it points to, with no layer of its own.
  auto shared = std::make_shared<Record>(Record{"/p", 0, std::vector<std::string>{"a", "b"}});
  EXPECT_EQ(Text(Marshal(shared, 1)),
            "{\n \"path\": \"/p\",\n \"size\": 0,\n \"args\": [\n  \"a\",\n  \"b\"\n ]\n}");
}

TEST(JsonTest, MapsAreSortedByKeyBytes) {
  // The order is that of unsigned bytes: B is 42, a is 61, b is 62 and the accented letter starts
  // with C3, so it comes last. As signed chars, C3 would be negative and come first.
  std::map<std::string, int> ordered = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}};
  // This map has no order of its own, so the keys must be sorted while writing to give the same
  // text on each run.
  std::unordered_map<std::string, int> unordered(ordered.begin(), ordered.end());
  const std::string want = "{\n    \"B\": 3,\n    \"a\": 2,\n    \"b\": 1,\n    \"\xc3\xa9\": 4\n}";
  EXPECT_EQ(Text(Marshal(ordered, 4)), want);
  EXPECT_EQ(Text(Marshal(unordered, 4)), want);
  EXPECT_EQ(Text(Marshal(std::map<std::string, int>{}, 4)), "{}");
}

TEST(JsonTest, Integers) {
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string want;
  };
  // The 64-bit limits must come out in full digits, without passing through a double. BigInt
  // carries its number as text, so it is checked before it is written: an optional minus, then
  // digits, with no leading zero unless the number is 0 itself. An exponent such as 1e5 is refused
  // too.
  const Case cases[] = {
      {"int64 min", Marshal(std::numeric_limits<int64_t>::min(), 4), "-9223372036854775808"},
      {"uint64 max", Marshal(std::numeric_limits<uint64_t>::max(), 4), "18446744073709551615"},
      {"uint32", Marshal(uint32_t{4294967295u}, 4), "4294967295"},
      {"bool", Marshal(false, 4), "false"},
      {"big serial", Marshal(BigInt{"1234567890123456789012345678901234567890"}, 4),
       "1234567890123456789012345678901234567890"},
      {"negative big", Marshal(BigInt{"-98765432109876543210"}, 4), "-98765432109876543210"},
      {"zero", Marshal(BigInt{"0"}, 4), "0"},
      {"leading zero", Marshal(BigInt{"007"}, 4), "ERROR: json: invalid number literal \"007\""},
      {"empty", Marshal(BigInt{""}, 4), "ERROR: json: invalid number literal \"\""},
      {"sign only", Marshal(BigInt{"-"}, 4), "ERROR: json: invalid number literal \"-\""},
      {"not digits", Marshal(BigInt{"1e5"}, 4), "ERROR: json: invalid number literal \"1e5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.got), c.want);
  }
}

TEST(JsonTest, Times) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    Time in;
    std::string want;
  };
  // A Time is seconds from 1970 plus nanoseconds that count forward, also before 1970: {-1,
  // 250000000} is a quarter second after 23:59:59. A default Time is the start of year 1, not the
  // epoch, which is {0, 0}. The fraction loses its trailing zeros, so 500000000 becomes .5, and a
  // zero fraction loses its point too. The years 0 to 9999 are tried at both edges, one second
  // inside and one outside.
  const Case cases[] = {
      {"zero time", Time{}, "0001-01-01T00:00:00Z"},
      {"epoch", Time{0, 0}, "1970-01-01T00:00:00Z"},
      {"microseconds", Time{1740822067, 506123000}, "2025-03-01T09:41:07.506123Z"},
      {"nine digits", Time{1740822067, 1}, "2025-03-01T09:41:07.000000001Z"},
      {"trailing zeros", Time{1740822067, 500000000}, "2025-03-01T09:41:07.5Z"},
      {"leap day", Time{951782400, 0}, "2000-02-29T00:00:00Z"},
      {"before 1970", Time{-1, 250000000}, "1969-12-31T23:59:59.25Z"},
      {"last second", Time{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
      {"year 10000", Time{253402300800, 0},
       "ERROR: Time.MarshalJSON: year outside of range [0,9999]"},
      {"year 0", Time{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {"before year 0", Time{-62167219200 - 1, 0},
       "ERROR: Time.MarshalJSON: year outside of range [0,9999]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(FormatTime(c.in)), c.want);
    // Marshal puts the same text in quotes; an error has no JSON form and stays as it is.
    std::string quoted = c.want.starts_with("ERROR") ? c.want : "\"" + c.want + "\"";
    EXPECT_EQ(Text(Marshal(c.in, 1)), quoted);
  }
  EXPECT_TRUE(Time{}.IsZero());
  system_clock::time_point t = sys_days{2025y / 3 / 1} + 9h + 41min + 7s + 506123us;
  EXPECT_EQ(Text(FormatTime(Time::FromSystemClock(t))), "2025-03-01T09:41:07.506123Z");
  // This instant lies 0.75 s before the epoch. The seconds must be rounded down to -1, leaving 250
  // ms; rounding toward zero would give 0 and a negative fraction.
  system_clock::time_point before = sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 250ms;
  EXPECT_EQ(Time::FromSystemClock(before), (Time{-1, 250000000}));
}

TEST(JsonTest, MisuseIsReported) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*build)(Writer&);
    std::string want;
  };
  // The building calls go on after a mistake, and Finish reports the first one. In "wrong end" the
  // array is also still open, yet the message is about the end call and not about an unfinished
  // value. A value that cannot be written, such as the year 10000, spoils the whole document in
  // the same way.
  const Case cases[] = {
      {"nothing written", [](Writer&) {}, "json: unfinished value"},
      {"open object", [](Writer& w) { w.BeginObject(); }, "json: unfinished value"},
      {"value without key",
       [](Writer& w) {
         w.BeginObject();
         w.Value(1);
         w.EndObject();
       },
       "json: object member without a key"},
      {"key in array",
       [](Writer& w) {
         w.BeginArray();
         w.Key("k");
         w.EndArray();
       },
       "json: key outside an object or without a value"},
      {"key without value",
       [](Writer& w) {
         w.BeginObject();
         w.Key("k");
         w.EndObject();
       },
       "json: unbalanced end of object"},
      {"wrong end",
       [](Writer& w) {
         w.BeginArray();
         w.EndObject();
       },
       "json: unbalanced end of object"},
      {"two values",
       [](Writer& w) {
         w.Value(1);
         w.Value(2);
       },
       "json: more than one top-level value"},
      {"bad value inside",
       [](Writer& w) {
         w.BeginObject();
         w.Field("t", Time{253402300800, 0});
         w.EndObject();
       },
       "Time.MarshalJSON: year outside of range [0,9999]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(4);
    c.build(w);
    Result<std::string> got = w.Finish();
    // Must stop here on success, because error() below needs a failed result.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace support::json
