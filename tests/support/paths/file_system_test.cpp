// The file system API: what is at a path, opening without following links,
// and the errors that name the path and carry the kind.
#include "support/paths/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace support::paths {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  // The path of a name inside this test's own folder; the folder object is made anew for each
  // test, so names can be reused between tests.
  std::string P(const std::string& name) const { return dir_ / name; }

  testing_support::TempDir dir_;
};

TEST_F(FileSystemTest, TellsWhatIsAtAPath) {
  // The stream is a temporary that closes at the end of the statement, so the five bytes are in
  // the file before its size is read below.
  std::ofstream(P("file")) << "12345";
  fs::create_directory(P("folder"));
  fs::create_symlink(P("file"), P("link"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    FileType lstat;
    FileType stat;
  };
  // Only the link tells the two calls apart: Lstat describes the link itself, Stat what it leads
  // to. The fifo has no writer, so a call that opened it to find its type could block.
  const Case cases[] = {
      {"file", FileType::kRegular, FileType::kRegular},
      {"folder", FileType::kFolder, FileType::kFolder},
      {"link", FileType::kLink, FileType::kRegular},
      {"fifo", FileType::kFifo, FileType::kFifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Lstat(P(c.name));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->type, c.lstat);
    auto s = Stat(P(c.name));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, c.stat);
  }
  auto file = Stat(P("file"));
  EXPECT_EQ(file->size, 5u);
  // Identity is that of the file, not of the path: through Stat the link is the same file as its
  // target, through Lstat it is a file of its own.
  EXPECT_TRUE(file->SameFileAs(*Stat(P("link"))));
  EXPECT_FALSE(file->SameFileAs(*Lstat(P("link"))));
}

// What is allocated past the end is handed back, the content kept, also on
// file systems that punch no hole past the end of a file.
TEST_F(FileSystemTest, ReleaseAheadHandsBackWhatWasAllocatedPastTheEnd) {
  auto fd = Open(P("file"), OpenFlags::kReadWrite | OpenFlags::kCreate, 0600);
  ASSERT_TRUE(fd);
  // Large enough that its blocks cannot be mistaken for the 64 KiB still allowed after the
  // release.
  constexpr std::uint64_t kAhead = 16 * 1024 * 1024;
  if (AllocateAhead(fd->get(), 0, kAhead) != Allocation::kDone) {
    GTEST_SKIP() << "this file system cannot allocate ahead";
  }
  // The text goes into the start of the allocated range, so the release has to keep the block that
  // holds it.
  ASSERT_EQ(::write(fd->get(), "hello", 5), 5);
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system. This makes
  // sure that the space was really taken, or the release would have nothing to prove.
  ASSERT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kAhead);
  // From offset 5, a length of kAhead - 5 ends exactly where the allocation ended.
  ReleaseAhead(fd->get(), 5, kAhead - 5);
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  // Not zero, because the block with the text stays, and file systems round up by different
  // amounts.
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 64u * 1024);
  (void)fd->close();
  std::ifstream in(P("file"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hello");
}

TEST_F(FileSystemTest, ErrorsNameThePathAndCarryTheKind) {
  std::ofstream(P("file")) << "x";
  fs::create_symlink(P("file"), P("link"));
  const std::string missing = P("missing");
  auto lstat = Lstat(missing);
  ASSERT_FALSE(lstat);
  EXPECT_EQ(lstat.error().message(), "lstat " + missing + ": no such file or directory");
  EXPECT_EQ(lstat.error().kind(), ErrorKind::kNotFound);
  auto removed = Remove(missing);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "remove " + missing + ": no such file or directory");

  // With kNoFollow the link itself is the obstacle, though its target exists and could be opened.
  auto link = Open(P("link"), OpenFlags::kNoFollow);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "open " + P("link") + ": too many levels of symbolic links");
  auto not_folder = Open(P("file"), OpenFlags::kFolder);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message(), "open " + P("file") + ": not a directory");

  auto folder = Open(dir_.path().string(), OpenFlags::kFolder);
  ASSERT_TRUE(folder);
  // The name is looked up from the open folder, and the last argument serves the messages only:
  // the error below says "shown", not "link".
  auto at = LstatAt(folder->get(), "link", "shown");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->type, FileType::kLink);
  // Removes the link and not the file it leads to, so the second call finds nothing under that
  // name.
  ASSERT_TRUE(RemoveAt(folder->get(), "link", Entry::kFile, "shown"));
  auto gone = RemoveAt(folder->get(), "link", Entry::kFile, "shown");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "unlinkat shown: no such file or directory");
}

}  // namespace
}  // namespace support::paths
