// Runs a program for the collector tests and captures what it prints; the
// temporary folder of a test is testing_support's (testing/temp_dir.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace collector_test {

using testing_support::TempDir;

struct ChildResult {
  pid_t pid = -1;
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, standard input from /dev/null, and waits
// for it to end.
ChildResult RunChild(const std::vector<std::string>& argv);

// The first line of `haystack` whose "path" key equals `path`, or empty.
std::string LineFor(const std::string& output, const std::string& path);

// Whether `program` can be found on PATH.
bool OnPath(const std::string& program);

}  // namespace collector_test
