// Command-line parsing and the help texts.
//
//   android-agent find [path] [-H|--hash]   list files below path ("/" by default)
//   android-agent ps                        list processes
//   android-agent help [command], -h, --help
//
// Flags may stand before or after the path; "--" ends the flags; a long flag
// may carry "=true" or "=false". Arguments after the path are ignored.
#include "cmd/root.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/find.h"
#include "cmd/ps.h"
#include "lib/sys.h"

namespace collector {
namespace {

// Turns the command line into one action and an exit status. RunCommandLine picks a branch by the
// first argument, lets ParseFlags read the rest for find and ps, then checks the result in a fixed
// order: error, help, run. Usage and Fail print and return the status, so a branch can return
// their result directly. Nothing ties the help texts to the parser, so a new flag has to be added
// in both.
constexpr std::string_view kRootHelp =
    "Extract information from an Android device.\n"
    "\n"
    "Usage:\n"
    "  android-agent [command]\n"
    "\n"
    "Available Commands:\n"
    "  find        List files in a given folder\n"
    "  help        Help about any command\n"
    "  ps          List processes running on the phone\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for android-agent\n"
    "\n"
    "Use \"android-agent [command] --help\" for more information about a command.\n";

constexpr std::string_view kFindHelp =
    "List files in a given folder\n"
    "\n"
    "Usage:\n"
    "  android-agent find [path] [flags]\n"
    "\n"
    "Flags:\n"
    "  -H, --hash   Check the file hash\n"
    "  -h, --help   help for find\n";

constexpr std::string_view kPsHelp =
    "List processes running on the phone.\n"
    "\n"
    "Usage:\n"
    "  android-agent ps [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for ps\n";

int Usage(std::string_view text) {
  WriteAll(STDOUT_FILENO, text);
  return 0;
}

// An empty command gives the hint "Run 'android-agent --help' for usage."; "find" puts its name
// before --help.
int Fail(std::string_view command, const std::string& message) {
  std::string text = "Error: " + message + "\nRun 'android-agent";
  if (!command.empty()) text.append(" ").append(command);
  text.append(" --help' for usage.\n");
  WriteAll(STDERR_FILENO, text);
  return 1;
}

// Parsing stops at the first error, so the other fields then hold only what came before it; test
// error first.
struct Parsed {
  bool help = false;
  bool hash = false;
  std::vector<std::string> args;
  std::string error;  // empty when the flags were understood
};

// Parses the flags of one sub-command; `hash_flag` tells whether -H/--hash
// exists for it.
Parsed ParseFlags(char** first, char** last, bool hash_flag) {
  Parsed p;
  bool flags_done = false;
  for (char** it = first; it != last; ++it) {
    const std::string_view arg = *it;
    // A lone "-" and an empty argument are too short to be flags and count as positional.
    if (flags_done || arg.size() < 2 || arg[0] != '-') {
      p.args.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flags_done = true;
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      std::string_view value;
      // The cut is at the first '=', so "--hash=a=b" has the value "a=b" and is rejected. The
      // value is checked before the name, so "--foo=x" reports the value, not an unknown flag.
      const bool has_value = name.find('=') != std::string_view::npos;
      if (has_value) {
        value = name.substr(name.find('=') + 1);
        name = name.substr(0, name.find('='));
      }
      bool on = true;
      if (has_value) {
        if (value == "true" || value == "1") {
          on = true;
        } else if (value == "false" || value == "0") {
          on = false;
        } else {
          p.error = "invalid argument \"" + std::string(value) + "\" for \"--" + std::string(name) +
                    "\" flag";
          return p;
        }
      }
      if (name == "help") {
        p.help = on;
      } else if (name == "hash" && hash_flag) {
        // A later flag overrides an earlier one: "-H --hash=false" leaves hashing off.
        p.hash = on;
      } else {
        p.error = "unknown flag: --" + std::string(name);
        return p;
      }
      continue;
    }
    // A group of short flags: -H, -h, -Hh.
    for (char c : arg.substr(1)) {
      if (c == 'h') {
        p.help = true;
      } else if (c == 'H' && hash_flag) {
        p.hash = true;
      } else {
        p.error = std::string("unknown shorthand flag: '") + c + "' in " + std::string(arg);
        return p;
      }
    }
  }
  return p;
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  char** first = argv + 1;
  char** last = argv + argc;
  // Also covers an argc of 0, where first lies beyond last.
  if (first >= last) return Usage(kRootHelp);
  const std::string_view command = *first;

  if (command == "find") {
    Parsed p = ParseFlags(first + 1, last, /*hash_flag=*/true);
    // The error is tested before help, so "find -h --bogus" fails with status 1 instead of
    // printing help.
    if (!p.error.empty()) return Fail("find", p.error);
    if (p.help) return Usage(kFindHelp);
    const std::string start = p.args.empty() ? "/" : p.args.front();
    const int status = RunFind(start, p.hash ? Hashing::kOn : Hashing::kOff);
    if (status != 0) WriteAll(STDERR_FILENO, "Error: cannot write to standard output\n");
    return status;
  }
  if (command == "ps") {
    Parsed p = ParseFlags(first + 1, last, /*hash_flag=*/false);
    if (!p.error.empty()) return Fail("ps", p.error);
    if (p.help) return Usage(kPsHelp);
    // RunPs reports its own failure on standard error, so no message is added here.
    return RunPs();
  }
  if (command == "help") {
    // The bounds test keeps first[1] from being argv[argc], a null pointer, from which no
    // string_view may be built.
    const std::string_view topic = first + 1 < last ? std::string_view(first[1]) : "";
    if (topic == "find") return Usage(kFindHelp);
    if (topic == "ps") return Usage(kPsHelp);
    if (topic.empty()) return Usage(kRootHelp);
    return Fail("", "unknown help topic \"" + std::string(topic) + "\"");
  }
  if (command.starts_with('-')) {
    // Parsing starts at first, not first + 1, because the leading argument is itself a flag. In
    // "-h find" the command name is merely collected as an argument.
    Parsed p = ParseFlags(first, last, /*hash_flag=*/false);
    if (!p.error.empty()) return Fail("", p.error);
    if (p.help) return Usage(kRootHelp);
    // Only flags were given, no command.
    return Usage(kRootHelp);
  }
  return Fail("", "unknown command \"" + std::string(command) + "\" for \"android-agent\"");
}

}  // namespace collector
