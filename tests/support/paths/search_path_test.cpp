#include "support/paths/search_path.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace support::paths {
namespace {

// Sets PATH (given as UTF-8) for one test and puts the old value back.
#ifdef _WIN32
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const wchar_t* old = ::_wgetenv(L"PATH")) saved_ = old;
    std::wstring wide(value.size(), L'\0');
    wide.resize(::MultiByteToWideChar(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                      wide.data(), static_cast<int>(wide.size())));
    ::_wputenv_s(L"PATH", wide.c_str());
  }
  ~ScopedPath() { ::_wputenv_s(L"PATH", saved_.value_or(L"").c_str()); }

 private:
  std::optional<std::wstring> saved_;
};
#else
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};
#endif

TEST(ProgramSearchPathTest, GivesTheFoldersInOrder) {
  struct Case {
    std::string path;
    std::vector<std::string> folders;
  };
#ifdef _WIN32
  const Case cases[] = {
      {R"(C:\a;D:\b c;;rel)", {R"(C:\a)", R"(D:\b c)", "", "rel"}},
      {R"("C:\with;semicolon";C:\x)", {R"(C:\with;semicolon)", R"(C:\x)"}},
      {"C:\\été", {"C:\\été"}},
  };
#else
  const Case cases[] = {
      {"/a:/b c::rel", {"/a", "/b c", "", "rel"}},
      {"/only", {"/only"}},
      {"/x;y", {"/x;y"}},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedPath path(c.path);
    EXPECT_EQ(ProgramSearchPath(), c.folders);
  }
}

TEST(ProgramSearchPathTest, TellsAbsolutePaths) {
  struct Case {
    const char* path;
    bool absolute;
  };
#ifdef _WIN32
  const Case cases[] = {{R"(C:\x)", true},
                        {"c:/x", true},
                        {R"(\\server\share)", true},
                        {"//server/share", true},
                        {R"(\x)", false},
                        {"C:x", false},
                        {"x", false},
                        {"", false},
                        {"C:", false}};
#else
  const Case cases[] = {{"/x", true}, {"x", false}, {"./x", false}, {"", false}, {"C:\\x", false}};
#endif
  for (const Case& c : cases) EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
}

}  // namespace
}  // namespace support::paths
