// Runs a program for an end-to-end test: argument vector, extra environment,
// standard input from /dev/null (or a given text), and both output streams
// captured separately.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct RunResult {
  int exit_status = -1;  // exit code, or 128 + signal number
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A signal sent to the program itself (not its group) as soon as its standard
// output holds `text`; signal 0 sends nothing and only marks the place.
struct SignalWhen {
  std::string text;
  int signal;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set or replace
  std::string cwd;                                       // empty: inherit
  std::string stdin_text;                                // fed, then closed
  bool stdin_null = true;                                // /dev/null when no text
  int timeout_ms = 0;  // > 0: the program is killed (SIGKILL) after this long
  // Sent one after another: each text is looked for after the place where
  // the one before it was found.
  std::vector<SignalWhen> signals;
  // Standard input stays open after stdin_text until the program ends, so a
  // read past the text waits instead of seeing the end of input.
  bool keep_stdin_open = false;
};

RunResult RunBinary(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

}  // namespace testing_support
