// Runs a program for the collector tests and captures what it prints.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace collector_test {

struct ChildResult {
  pid_t pid = -1;
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, standard input from /dev/null, and waits
// for it to end.
ChildResult RunChild(const std::vector<std::string>& argv);

// A fresh temporary folder for one test, removed with its content on
// destruction; its path is printed when the test fails.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` into path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The first line of `haystack` whose "path" key equals `path`, or empty.
std::string LineFor(const std::string& output, const std::string& path);

// Whether `program` can be found on PATH.
bool OnPath(const std::string& program);

}  // namespace collector_test
