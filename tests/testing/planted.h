// What a test plants at a name before a file is made there, for the file
// makers that must never write through what they find: each row with the
// refusal its open reports ("" where the file is made).
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace testing_support {

struct Planted {
  const char* name;
  // Plants at `at`; `outside` is a file elsewhere that must stay as it was.
  std::function<void(const std::string& at, const std::string& outside)> plant;
  std::string refusal;  // error text after "open <path>: "; empty for success
};

inline std::vector<Planted> PlantedAtTheName() {
  namespace fs = std::filesystem;
  return {
      {"nothing", [](auto&, auto&) {}, ""},
      {"regular file", [](auto& at, auto&) { WriteFile(at, "older and longer"); }, ""},
      {"folder", [](auto& at, auto&) { fs::create_directory(at); }, "is a directory"},
#ifndef _WIN32
      // Wine cannot make Windows links, and Windows has no FIFO at a name.
      {"link to a file", [](auto& at, auto& outside) { fs::create_symlink(outside, at); },
       "symbolic link not followed"},
      {"dangling link", [](auto& at, auto&) { fs::create_symlink("/nonexistent-target", at); },
       "symbolic link not followed"},
      {"link to /dev/null", [](auto& at, auto&) { fs::create_symlink("/dev/null", at); },
       "symbolic link not followed"},
      {"FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not a regular file"},
#endif
  };
}

}  // namespace testing_support
