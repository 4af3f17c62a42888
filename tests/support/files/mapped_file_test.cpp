// MappedFile: the bytes of regular files, and the failures with their texts.
#include "support/files/mapped_file.h"

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace support::files {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(MappedFileTest, MapsTheWholeFile) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The explicit length 4 keeps the bytes after the NUL, which a plain C string would lose. The
  // empty file is a case of its own because mmap refuses a length of zero. 3 * 4096 + 17 = 12305
  // bytes end partway into a page, so a size rounded to whole pages would show.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"binary", std::string("a\0b\xff", 4)},
      {"more than a page", std::string(3 * 4096 + 17, 'q')},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    WriteFile(path, c.content);
    auto file = MappedFile::Open(path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->bytes(), c.content);
  }
}

TEST(MappedFileTest, FailuresNameThePath) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.apk").string();
  const std::string folder = (dir.path() / "folder").string();
  std::filesystem::create_directory(folder);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // Linux lets a folder be opened for reading, so its refusal is expected under "read" and not
  // "open".
  const Case cases[] = {
#ifdef _WIN32
      {"missing", missing, "open " + missing + ": " + Error::FromWin32("", 2).message()},
#else
      {"missing", missing, "open " + missing + ": no such file or directory"},
#endif
      {"folder", folder, "read " + folder + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = MappedFile::Open(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), c.message);
  }
}

TEST(MappedFileTest, MovedViewKeepsTheBytes) {
  TempDir dir;
  const std::string path = (dir.path() / "a").string();
  WriteFile(path, "first");
  const std::string other_path = (dir.path() / "b").string();
  WriteFile(other_path, "second");
  auto file = MappedFile::Open(path);
  ASSERT_TRUE(file);
  // Moving hands the view over: the source then reads as empty instead of sharing the bytes with
  // the new owner.
  MappedFile moved(std::move(*file));
  EXPECT_EQ(moved.bytes(), "first");
  EXPECT_TRUE(file->bytes().empty());
  auto other = MappedFile::Open(other_path);
  ASSERT_TRUE(other);
  // Assigns to an object that already holds "first", which the move constructor above never has to
  // deal with.
  moved = std::move(*other);
  EXPECT_EQ(moved.bytes(), "second");
}

}  // namespace
}  // namespace support::files
