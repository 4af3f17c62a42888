/*
 * Checks that the hashing writer counts and digests just the bytes its sink accepted, and that
 * checksum lines can be read back by the sha256sum tool. A sink with a small limit forces a failed
 * write in mid-stream; the second test writes real files and lets the external program judge them.
 */
#include "support/digest/sha256.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace support::digest {
namespace {

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes `limit` bytes, then fails.
class ShortSink final : public Writer {
 public:
  explicit ShortSink(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    // All or nothing: with limit 3 and "abc" held, 3 + 1 > 3 refuses "d" whole, so a failed write
    // leaves nothing behind.
    if (taken_.size() + data.size() > limit_) return Fail("disk full");
    taken_.append(data);
    return {};
  }
  std::string taken_;

 private:
  size_t limit_;
};

TEST(Sha256Test, HashesWhatTheSinkAccepted) {
  ShortSink sink(3);
  Sha256Writer w(sink);
  ASSERT_TRUE(w.Write("a"));
  ASSERT_TRUE(w.Write("bc"));
  EXPECT_FALSE(w.Write("d"));
  EXPECT_EQ(w.bytes(), 3u);
  EXPECT_EQ(*w.HexDigest(), kAbc);
  EXPECT_EQ(*w.HexDigest(), kEmpty);  // reset after the digest
}

TEST(Sha256Test, SumLinesAreWhatSha256sumChecks) {
  // The leading backslash tells sha256sum that the name is escaped and must be decoded before the
  // file is opened.
  EXPECT_EQ(SumLine(kAbc, "a\nb"), std::string("\\") + kAbc + "  a\\nb\n");
#ifdef _WIN32
  GTEST_SKIP() << "runs Linux's sha256sum, on names that Windows file names cannot be";
#else
  testing_support::TempDir dir;
  const std::string names[] = {"plain.txt", "with space", "line\nfeed", "carriage\rreturn",
                               "back\\slash"};
  std::string sums;
  for (const std::string& name : names) {
    // Same content under every name, so the one digest fits all lines.
    testing_support::WriteFile(dir.path() / name, "abc");
    sums += SumLine(kAbc, name);
  }
  testing_support::WriteFile(dir.path() / "sums", sums);
  const std::string command = "cd '" + dir.path().string() + "' && sha256sum --quiet -c sums";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sums;
#endif
}

}  // namespace
}  // namespace support::digest
