// Decoding of collector output: find lines one by one, the ps listing whole,
// with hostile input.
#include <string>

#include <gtest/gtest.h>

#include "adb/collector.h"

namespace tarnwick::adb {
namespace {

// One record as the collector prints it, without a line feed; tests add that themselves. The
// mime_type key has no counterpart among the values expected below.
const std::string kLine =
    R"({"path":"/sdcard/a b","size":12,"mode":"-rw-rw----","user_id":10123,"group_id":9997,)"
    R"("changed_time":1700000000,"modified_time":1700000001,"access_time":1700000002,)"
    R"("error":"","context":"u:object_r:fuse:s0","md5":"m","sha1":"s1","sha256":"s256",)"
    R"("sha512":"s512","mime_type":"text/plain; charset=utf-8"})";

// The record kLine must decode to. Fields not set here keep their defaults, which fits the empty
// "error" of the line.
FileInfo LineRecord() {
  FileInfo f;
  f.Path = "/sdcard/a b";
  f.Size = 12;
  f.Mode = "-rw-rw----";
  f.UserId = 10123;
  f.GroupId = 9997;
  f.ChangeTime = 1700000000;
  f.ModifiedTime = 1700000001;
  f.AccessTime = 1700000002;
  f.Context = "u:object_r:fuse:s0";
  f.MD5 = "m";
  f.SHA1 = "s1";
  f.SHA256 = "s256";
  f.SHA512 = "s512";
  return f;
}

TEST(DecodeFileInfo, FullLine) {
  EXPECT_EQ(DecodeFileInfo(kLine), LineRecord());
}

TEST(DecodeFileInfo, Table) {
  // Limits are tried on both sides: 4294967295 is the largest 32-bit user id and one more is
  // refused; 9223372036854775808 is one more than a signed 64-bit size can hold. Numbers must be
  // written as integers, so 1.0 and 1e3 fail although their values are whole. One bad value
  // rejects the whole line.
  struct Case {
    const char* name;
    std::string line;
    bool decodes;
  } cases[] = {
      {"empty object", "{}", true},
      {"unknown keys, nested", R"({"x":{"y":[1,{"z":null}]},"path":"/p"})", true},
      {"null keeps the default", R"({"path":null,"size":null})", true},
      {"user_name is the host's", R"({"user_name":"shell","group_name":"shell"})", true},
      {"negative size is allowed", R"({"size":-1})", true},
      {"largest uint32", R"({"user_id":4294967295})", true},
      {"surrounding white space", " \t{\"path\":\"/p\"}\r", true},
      {"empty line", "", false},
      {"plain text", "find: permission denied", false},
      {"null line", "null", false},
      {"array line", R"([{"path":"/p"}])", false},
      {"truncated", R"({"path":"/p","size":1)", false},
      {"trailing garbage", R"({"path":"/p"} x)", false},
      {"two objects", R"({"path":"/p"}{"path":"/q"})", false},
      {"negative uid", R"({"user_id":-1})", false},
      {"uid too large", R"({"user_id":4294967296})", false},
      {"uid as text", R"({"user_id":"0"})", false},
      {"uid as float", R"({"user_id":1.0})", false},
      {"size beyond int64", R"({"size":9223372036854775808})", false},
      {"size beyond uint64", R"({"size":123456789012345678901234567890})", false},
      {"size exponent", R"({"size":1e3})", false},
      {"path as number", R"({"path":5})", false},
      {"path as object", R"({"path":{"a":1}})", false},
      {"mode as bool", R"({"mode":true})", false},
      {"invalid utf-8", "{\"path\":\"\xFF\"}", false},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), false},
      {"deep nesting under a key",
       "{\"x\":" + std::string(3000, '[') + std::string(3000, ']') + "}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeFileInfo(c.line).has_value(), c.decodes) << c.name;
  }
  // The table only tells whether a line decodes; these look at the values. A size of -1 stays -1,
  // and the largest user id is not turned negative.
  EXPECT_EQ(DecodeFileInfo(R"({"size":-1})")->Size, -1);
  EXPECT_EQ(DecodeFileInfo(R"({"user_id":4294967295})")->UserId, 4294967295u);
  // With a key given twice, the later value wins.
  EXPECT_EQ(DecodeFileInfo(R"({"path":"a","path":"b"})")->Path, "b");
  EXPECT_EQ(DecodeFileInfo(R"({"path":"a\u00e9\n"})")->Path, "a\xC3\xA9\n");
}

TEST(DecodeFindOutput, SkipsBadLinesKeepsOrder) {
  // Five lines with text and an empty one, of which three survive. "/3" is dropped whole for its
  // negative user id, not kept with a default, and "/4" counts although no line feed follows it.
  const std::string text = R"({"path":"/1","sha256":"aa"})"
                           "\nWARNING: linker: something\n"
                           R"({"path":"/2"})"
                           "\n\n"
                           R"({"path":"/3","user_id":-5})"
                           "\n"
                           R"({"path":"/4"})";
  const std::vector<FileInfo> got = DecodeFindOutput(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Path, "/1");
  EXPECT_EQ(got[0].SHA256, "aa");
  EXPECT_EQ(got[1].Path, "/2");
  EXPECT_EQ(got[1].SHA256, "");  // a fresh record per line
  EXPECT_EQ(got[2].Path, "/4");
  EXPECT_TRUE(DecodeFindOutput("").empty());
}

// Every prefix of a valid listing: only whole lines decode, nothing crashes.
TEST(DecodeFindOutput, EveryTruncation) {
  const std::string text = kLine + "\n" + kLine;
  for (size_t n = 0; n <= text.size(); ++n) {
    // A line counts as soon as its closing brace is there, even without the line feed, so one
    // record is due from kLine.size() on. The second needs the full text: one byte less leaves it
    // without its brace.
    const size_t want = n == text.size() ? 2 : (n >= kLine.size() ? 1 : 0);
    EXPECT_EQ(DecodeFindOutput(text.substr(0, n)).size(), want) << n;
  }
}

// Output that arrives in pieces decodes as the whole text does, wherever the
// pieces end: inside a line, at its line feed, or within the parser's padding.
TEST(FindLineDecoder, PiecesOfEverySizeDecodeAsTheWholeText) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += kLine + "\n";
    // The noise and the short lines come at different intervals, so the places where pieces end
    // fall on changing mixtures of good, bad and empty lines.
    if (i % 7 == 0) text += "WARNING: linker: something\n\n";
    if (i % 5 == 0)
      text += R"({"path":"/short"})"
              "\n";
  }
  text += R"({"path":"/last","user_id":-1})"
          "\n"
          R"({"path":"/no-line-feed"})";
  const std::vector<FileInfo> whole = DecodeFindOutput(text);
  // 40 full lines, 8 short ones for i = 0, 5 up to 35, and the last one without a line feed. The
  // line with the negative user id gives nothing.
  ASSERT_EQ(whole.size(), 40u + 8u + 1u);
  // Each size from 1 to 80 is tried, then steps of 37 up to 672, which is more than two full lines
  // in one piece.
  for (size_t piece = 1; piece <= 700; piece += piece < 80 ? 1 : 37) {
    std::vector<FileInfo> got;
    FindLineDecoder decoder([&](const FileInfo& record) { got.push_back(record); });
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_TRUE(decoder.Write(std::string_view(text).substr(at, piece)));
    }
    // The last line has no line feed, so the decoder cannot know that it is complete until Finish.
    // Without this call got would be one record short.
    decoder.Finish();
    ASSERT_EQ(got, whole) << piece;
  }
}

// The first part needs the delimiter j because "(init)" contains the characters )" that would end
// a plain raw string.
const std::string kProcess =
    R"j({"pid":1,"uid":0,"ppid":0,"pgroup":0,"psid":0,"filename":"(init)","priority":120,)j"
    R"("state":"S","user_time":3,"kernel_time":4,"path":"","context":"u:r:init:s0",)"
    R"("previous_context":"u:r:kernel:s0","command_line":["/init","second_stage"],)"
    R"("env":null,"cwd":"/"})";

TEST(DecodeProcesses, FullListing) {
  const auto got = DecodeProcesses("[" + kProcess + "]");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two levels are checked: the outer result says that the text decoded, the inner optional that
  // there was a list and not null.
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ((*got)->size(), 1u);
  // Only what differs from a fresh ProcessInfo is set. The zero ids and the empty path equal the
  // defaults, and the null "env" must leave the environment unset.
  ProcessInfo want;
  want.Pid = 1;
  want.Filename = "(init)";
  want.Priority = 120;
  want.State = "S";
  want.UserTime = 3;
  want.KernelTime = 4;
  want.Context = "u:r:init:s0";
  want.PreviousContext = "u:r:kernel:s0";
  want.CommandLine = std::vector<std::string>{"/init", "second_stage"};
  want.WorkingDirectory = "/";
  EXPECT_EQ((*got)->front(), want);
}

TEST(DecodeProcesses, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {"empty list", "[]", ""},
      {"unknown keys", R"([{"pid":2,"mime":{"a":[1]}}])", ""},
      {"empty command line", R"([{"command_line":[]}])", ""},
      {"null", "null", ""},
#ifdef _WIN32  // the Windows build's simdjson (the single-file release) names the error so
      {"empty text", "", "invalid process listing: EMPTY: no JSON found"},
#else
      {"empty text", "", "invalid process listing: Empty: no JSON found"},
#endif
      {"not an array", R"({"pid":1})", "invalid process listing: not a JSON array"},
      {"element not an object", R"([{"pid":1},3])",
       "invalid process listing: entry 1 is not a JSON object"},
      {"null element", R"([null])", "invalid process listing: entry 0 is not a JSON object"},
      {"negative pid", R"([{"pid":-1}])",
       "invalid process listing: entry 0: bad value for \"pid\""},
      {"priority too large", R"([{"pid":1},{"priority":4294967296}])",
       "invalid process listing: entry 1: bad value for \"priority\""},
      {"time as float", R"([{"user_time":1.5}])",
       "invalid process listing: entry 0: bad value for \"user_time\""},
      {"command line of numbers", R"([{"command_line":[1]}])",
       "invalid process listing: entry 0: bad value for \"command_line\""},
      {"env as text", R"([{"env":"A=1"}])",
       "invalid process listing: entry 0: bad value for \"env\""},
      {"trailing garbage", "[] []", "*"},
      {"truncated", "[" + kProcess.substr(0, 40), "*"},
      {"huge number", R"([{"pid":123456789012345678901234567890}])", "*"},
      {"uid of -1", R"([{"pid":1,"uid":-1}])",
       "invalid process listing: entry 0: bad value for \"uid\""},
      {"invalid UTF-8", "[{\"filename\":\"(a\xFF)\"}]", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = DecodeProcesses(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else if (c.error == "*") {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_FALSE(DecodeProcesses("null")->has_value());  // absent, not empty
  EXPECT_TRUE(DecodeProcesses("[]")->has_value());
  EXPECT_FALSE((*DecodeProcesses(R"([{"env":null}])"))->front().Environment.has_value());
  EXPECT_EQ((*DecodeProcesses(R"([{"env":[]}])"))->front().Environment, std::vector<std::string>{});
}

TEST(DecodeProcesses, EveryTruncationIsRejected) {
  const std::string text = "[" + kProcess + "," + kProcess + "]";
  // A listing is one JSON value, so no cut leaves a usable part: even without just the final
  // bracket it is refused. The loop stops before the full length, which is checked after it.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(DecodeProcesses(text.substr(0, n)).has_value()) << n;
  }
  EXPECT_TRUE(DecodeProcesses(text).has_value());
}

TEST(CollectorBuildFor, Table) {
  struct Case {
    const char* abi;
    const char* build;  // nullptr: unsupported
  } cases[] = {
      {"armeabi-v7a", "collector_arm"},
      {"arm64-v8a", "collector_arm64"},
      {"arm64-v8", "collector_arm64"},
      {"x86", "collector_x86"},
      {"x86_64", "collector_x86_64"},
      {"armeabi", nullptr},
      {"riscv64", nullptr},
      {"mips", nullptr},
      {"i686", nullptr},
      {"amd64", nullptr},
      {"X86_64", nullptr},
      {"", nullptr},
      {"ARM64-V8A", nullptr},
  };
  for (const Case& c : cases) {
    const support::Result<std::string> got = CollectorBuildFor(c.abi);
    if (c.build) {
      EXPECT_EQ(got.value(), c.build) << c.abi;
    } else {
      // Checked before the error is read. The message ends with the name as given, so for an empty
      // one it ends after the colon and blank.
      ASSERT_FALSE(got.has_value()) << c.abi;
      EXPECT_EQ(got.error().message(),
                std::string("unsupported architecture for collector: ") + c.abi);
    }
  }
}

}  // namespace
}  // namespace tarnwick::adb

namespace tarnwick::adb {
namespace {

// Every byte of valid output replaced by characters that break JSON in
// different ways: decoding never crashes, a find line either decodes or is
// skipped, a listing either decodes or is rejected.
TEST(DecodeHostile, EveryByteMutated) {
  const std::string listing = "[" + kProcess + "]";
  // The set holds characters that end a string early, start an escape, unbalance brackets or
  // change a number, and also a zero byte, a byte that is not valid UTF-8 and a line feed.
  for (const char replacement : {'"', '\\', '{', ']', '-', '9', '\0', '\xFF', 'e', '\n'}) {
    for (size_t i = 0; i < kLine.size(); ++i) {
      std::string line = kLine;
      line[i] = replacement;
      // One record gives at most two, because a line feed put in the middle can split the text
      // into two lines but no more.
      EXPECT_LE(DecodeFindOutput(line).size(), 2u);
    }
    for (size_t i = 0; i < listing.size(); ++i) {
      std::string text = listing;
      text[i] = replacement;
      const auto got = DecodeProcesses(text);
      // A mutated listing may be refused or, in principle, be absent, so both levels are tested
      // before the size is read.
      if (got.has_value() && got->has_value()) {
        EXPECT_LE((*got)->size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::adb
