// The file system API: what is at a path, opening without following links,
// and the errors that name the path and carry the kind.
#include "support/paths/file_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace support::paths {
namespace {

namespace fs = std::filesystem;

// The host's text for "nothing is there".
std::string NotThere() {
#ifdef _WIN32
  return Error::FromWin32("", 2).message();  // ERROR_FILE_NOT_FOUND
#else
  return "no such file or directory";
#endif
}

class FileSystemTest : public ::testing::Test {
 protected:
  // The path of a name inside this test's own folder; the folder object is made anew for each
  // test, so names can be reused between tests.
  std::string P(const std::string& name) const { return dir_ / name; }

  testing_support::TempDir dir_;
};

#ifndef _WIN32
// Linux only: wine cannot make Windows links, and Windows has no FIFO at a name.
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
// file systems that punch no hole past the end of a file (Linux only: it
// counts the file's blocks).
TEST_F(FileSystemTest, ReleaseAheadHandsBackWhatWasAllocatedPastTheEnd) {
  auto fd = Open(P("file"), OpenFlags::kReadWrite | OpenFlags::kCreate, 0600);
  ASSERT_TRUE(fd);
  constexpr std::uint64_t kAhead = 16 * 1024 * 1024;
  if (AllocateAhead(fd->get(), 0, kAhead) != Allocation::kDone) {
    GTEST_SKIP() << "this file system cannot allocate ahead";
  }
  ASSERT_EQ(::write(fd->get(), "hello", 5), 5);
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  ASSERT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kAhead);
  ReleaseAhead(fd->get(), 5, kAhead - 5);
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 64u * 1024);
  (void)fd->close();
  std::ifstream in(P("file"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hello");
}
#endif

TEST_F(FileSystemTest, TellsFilesFoldersAndHardLinksApart) {
  std::ofstream(P("file")) << "12345";
  fs::create_directory(P("folder"));
  fs::create_hard_link(P("file"), P("hard"));
  for (const char* name : {"file", "hard"}) {
    auto l = Lstat(P(name));
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->type, FileType::kRegular);
    EXPECT_EQ(l->size, 5u);
  }
  auto folder = Stat(P("folder"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, FileType::kFolder);
  EXPECT_TRUE(Stat(P("file"))->SameFileAs(*Stat(P("hard"))));
  EXPECT_FALSE(Stat(P("file"))->SameFileAs(*folder));
  auto fd = Open(P("file"), OpenFlags::kRead);
  ASSERT_TRUE(fd);
  auto by_fd = StatFd(fd->get(), "file");
  ASSERT_TRUE(by_fd);
  EXPECT_TRUE(by_fd->SameFileAs(*Stat(P("file"))));
  EXPECT_EQ(by_fd->size, 5u);
}

TEST_F(FileSystemTest, ErrorsNameThePathAndCarryTheKind) {
  std::ofstream(P("file")) << "x";
#ifndef _WIN32
  fs::create_symlink(P("file"), P("link"));
#endif
  const std::string missing = P("missing");
  auto lstat = Lstat(missing);
  ASSERT_FALSE(lstat);
  EXPECT_EQ(lstat.error().message(), "lstat " + missing + ": " + NotThere());
  EXPECT_EQ(lstat.error().kind(), ErrorKind::kNotFound);
  auto removed = Remove(missing);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "remove " + missing + ": " + NotThere());
  EXPECT_EQ(removed.error().kind(), ErrorKind::kNotFound);

#ifndef _WIN32
  auto link = Open(P("link"), OpenFlags::kNoFollow);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "open " + P("link") + ": too many levels of symbolic links");
  EXPECT_EQ(link.error().kind(), ErrorKind::kIsLink);
#else
  // Wine cannot make a link: the same calls on a file.
  std::ofstream(P("link")) << "y";
#endif
  auto not_folder = Open(P("file"), OpenFlags::kFolder);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message(), "open " + P("file") + ": not a directory");
  EXPECT_EQ(not_folder.error().kind(), ErrorKind::kNotAFolder);

  auto folder = Open(dir_.path().string(), OpenFlags::kFolder);
  ASSERT_TRUE(folder);
  auto at = LstatAt(folder->get(), "link", "shown");
  ASSERT_TRUE(at);
#ifndef _WIN32
  EXPECT_EQ(at->type, FileType::kLink);
#endif
  ASSERT_TRUE(RemoveAt(folder->get(), "link", Entry::kFile, "shown"));
  auto gone = RemoveAt(folder->get(), "link", Entry::kFile, "shown");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "unlinkat shown: " + NotThere());

  fs::create_directory(P("full"));
  std::ofstream(P("full/inside")) << "z";
  auto full = RemoveAt(folder->get(), "full", Entry::kFolder, "shown");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::kNotEmpty);
  EXPECT_TRUE(fs::exists(P("full/inside")));
}

#ifdef _WIN32
// The mode without the owner's write bit is the read-only attribute, which
// keeps the file from being written but not from being removed by us.
TEST_F(FileSystemTest, ReadOnlyIsTheAttribute) {
  std::ofstream(P("hashes.csv")) << "x";
  auto folder = Open(dir_.path().string(), OpenFlags::kFolder);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(ChangeModeAt(folder->get(), "hashes.csv", 0400, Links::kNoFollow, "shown"));
  EXPECT_NE(GetFileAttributesA(P("hashes.csv").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(Stat(P("hashes.csv"))->mode & 07777, 0400u);
  ASSERT_TRUE(ChangeModeAt(folder->get(), "hashes.csv", 0644, Links::kNoFollow, "shown"));
  EXPECT_EQ(GetFileAttributesA(P("hashes.csv").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(Stat(P("hashes.csv"))->mode & 07777, 0644u);

  auto fd = Open(P("hashes.csv"), OpenFlags::kRead);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(ChangeMode(fd->get(), 0400, "hashes.csv"));
  EXPECT_NE(GetFileAttributesA(P("hashes.csv").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  (void)fd->close();
  ASSERT_TRUE(Remove(P("hashes.csv")));
  EXPECT_FALSE(fs::exists(P("hashes.csv")));
}

// Names that Windows would not take as they are written are refused, never
// opened or made.
TEST_F(FileSystemTest, RefusesWhatWindowsWouldNotTakeAsWritten) {
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {P("NUL"), "names a Windows device"},
      {P("out\\con.txt"), "names a Windows device"},
      {P("out."), "has a name that ends in a dot or a space"},
      {P("out "), "has a name that ends in a dot or a space"},
      {P("out:stream"), "holds a colon outside a drive letter"},
      {"\\\\.\\PhysicalDrive0", "names a device path"},
  };
  for (const Case& c : cases) {
    auto opened = Open(c.path, OpenFlags::kReadWrite | OpenFlags::kCreate, 0644);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().message(), "open " + c.path + ": " + c.why);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// A long path works: it is given to Windows in its "\\?\" form.
TEST_F(FileSystemTest, LongPathsWork) {
  std::string path = dir_.path().string();
  while (path.size() < 400) {
    path += "\\" + std::string(60, 'd');
    ASSERT_TRUE(CreateDirectoryW(
        std::filesystem::path(path).wstring().insert(0, L"\\\\?\\").c_str(), nullptr));
  }
  const std::string file = path + "\\file.txt";
  auto fd = Open(file, OpenFlags::kReadWrite | OpenFlags::kCreate, 0644);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), "deep", file));
  auto st = Stat(file);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 4u);
}
#endif

}  // namespace
}  // namespace support::paths
