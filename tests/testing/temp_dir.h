// Test helpers: a temporary folder per test (kept and printed when the test
// fails), capture of standard output, and small file helpers.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// wingdi.h's ERROR macro would rename log::ERROR in the tests that use both.
#undef ERROR

#include <random>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A fresh folder for one test: removed with everything in it when the test
// passed, kept and its path printed on standard error when it failed.
class TempDir {
 public:
#ifdef _WIN32
  TempDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "tarnwick-test-%08x", static_cast<unsigned>(random()));
      std::error_code error;
      if (std::filesystem::create_directory(base / name, error)) path_ = base / name;
    }
    if (path_.empty()) std::abort();
  }
#else
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
#endif
  ~TempDir() {
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "test folder kept: %s\n", path_.string().c_str());
      return;
    }
    Remove(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const {
    return path_;
  }
  std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  // Writes `content` into the file `name` of the folder; returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string full = *this / name;
    WriteFile(full, content);
    return full;
  }

  // Removes the folder `path` with everything in it, read-only folders too.
#ifdef _WIN32
  static void Remove(const std::filesystem::path& path) {
    // A read-only file or folder cannot be removed until the attribute is
    // cleared; links are removed, never followed.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(path, error);
  }
#else
  static void Remove(const std::filesystem::path& path) {
    ::chmod(path.c_str(), 0700);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      RemoveBelow(fd);
      ::close(fd);
    }
    ::rmdir(path.c_str());
  }
#endif

 private:
#ifndef _WIN32
  // Removes everything below the open folder `fd` by names relative to it,
  // so that read-only folders and trees deeper than PATH_MAX go too.
  static void RemoveBelow(int fd) {
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
      while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    for (const std::string& name : names) {
      if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
      ::fchmodat(fd, name.c_str(), 0700, 0);  // a folder: make it readable and writable
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      RemoveBelow(child);
      ::close(child);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
  }
#endif

  std::filesystem::path path_;
};

// Runs `body` with standard output redirected into a file, and returns what it printed.
#ifdef _WIN32
inline std::string CaptureStdout(const std::function<void()>& body) {
  TempDir dir;
  std::string file = dir / "stdout";
  std::fflush(stdout);
  int saved = ::_dup(1);
  int fd = ::_open(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  ::_dup2(fd, 1);
  ::_close(fd);
  body();
  std::fflush(stdout);
  ::_dup2(saved, 1);
  ::_close(saved);
  return ReadFile(file);
}
#else
inline std::string CaptureStdout(const std::function<void()>& body) {
  TempDir dir;
  std::string file = dir / "stdout";
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return ReadFile(file);
}
#endif

}  // namespace testing_support
