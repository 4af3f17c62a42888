// Planting symbolic links in tests on both systems.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace testing_support {

// Makes a symbolic link at `at` to `target` (a folder link when `folder`)
// and says whether there is one. Linux always makes it (a failure fails the
// test); Windows only with the right to, and wine makes none: a test then
// skips what needs the link.
inline bool MakeLink(const std::filesystem::path& target, const std::filesystem::path& at,
                     bool folder = false) {
  std::error_code ec;
  if (folder) {
    std::filesystem::create_directory_symlink(target, at, ec);
  } else {
    std::filesystem::create_symlink(target, at, ec);
  }
  const bool made = !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec));
#ifndef _WIN32
  if (!made) ADD_FAILURE() << "cannot link " << at << " to " << target;
#endif
  return made;
}

}  // namespace testing_support
