// Command-line options: switches and text options, each under one or more
// names that share one value.
//
// Syntax: an option has one or two leading dashes (-v, --verbose); a text
// option takes its value from the next argument or after "=" (-o dir,
// -o=dir); a switch is set by its name alone or given an explicit value
// (-f=false). Parsing stops at the first argument that is not an option, or
// after a lone "--". -h and -help ask for the usage list.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support::options {

enum class ParseOutcome { kOk, kHelp, kError };

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Registers a switch under every name in `names` (without dashes).
  void Switch(bool* target, std::vector<std::string> names, std::string help);
  // Registers a text option under every name in `names`.
  void Text(std::string* target, std::vector<std::string> names, std::string help);
  // Registers a text option that may be given several times: each value is
  // appended to `target`, in the order given.
  void List(std::vector<std::string>* target, std::vector<std::string> names, std::string help);

  // Parses `args` (without the program name). On kError, `error` holds the
  // message (for example "flag provided but not defined: -x"). The arguments
  // left after parsing stops are available from Rest().
  ParseOutcome Parse(std::span<const std::string> args, std::string& error);
  const std::vector<std::string>& Rest() const { return rest_; }

  // The usage list: a heading line, then every name in alphabetical order
  // with its kind and help text.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    bool is_switch;
    bool* switch_target;
    std::string* text_target;
    std::string help;
    std::vector<std::string>* list_target = nullptr;
  };
  const Option* Find(std::string_view name) const;

  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

}  // namespace support::options
