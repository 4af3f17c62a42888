#include "support/process/command_line.h"

#include <cerrno>

namespace support::process {
namespace {

void AppendQuoted(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line.append(arg);
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and
    // one more escapes the quote itself.
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  // Before the closing quote, so that it stays one.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

Result<std::string> WindowsCommandLine(std::string_view program,
                                       const std::vector<std::string>& args) {
  const auto invalid = [&] {
    return std::unexpected(Error::FromErrno("command line of " + std::string(program), EINVAL));
  };
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos)
    return invalid();
  std::string line = "\"" + std::string(program) + "\"";
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return invalid();
    line += ' ';
    AppendQuoted(line, arg);
  }
  return line;
}

}  // namespace support::process
