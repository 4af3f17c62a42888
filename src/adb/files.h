// Remote file listing with the phone's own find, for when the collector is
// not used. The three listings are operations of the ADB client (adb.h);
// this header holds their command words and their parsers.
//
// Device commands (Q is the path quoted as one word for the phone's shell):
//   ListFiles            find Q 2> /dev/null
//   FindFullCommand      find Q -type f -printf F 2> /dev/null
//   FindLimitedCommand   find Q -type f 2> /dev/null
// F is kFindPrintfFormat: "%T@ %m %s %u %g %p" and a line feed, inside single
// quotes so the phone's shell hands it to find as one argument. One line per
// file: modification time in seconds with a fraction, octal permission bits,
// size, owner, group (names, or numbers where the phone knows no name), path.
//
// Lines are separated by "\n" alone; a file name that holds a line feed
// therefore reads as two lines, and nothing in the output can tell them
// apart from two files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "adb/collector.h"

namespace tarnwick::adb {

// The -printf format word: 21 characters, the line feed and both quotes included.
inline constexpr std::string_view kFindPrintfFormat = "'%T@ %m %s %u %g %p\n'";

// ListFiles output: the lines of `text` in order, without those that begin
// with "find:" (diagnostics); nothing at all for an empty text.
std::vector<std::string> ParseListFilesOutput(std::string_view text);

// One -printf line: fields split at runs of white space; a line of fewer than
// six fields is nothing. The time is truncated toward zero to whole seconds
// and the size read as a decimal integer; a field that does not parse leaves
// its value at 0. The path is everything after the fifth field and the white
// space that follows it, unchanged, so runs of spaces inside a name survive.
std::optional<FileInfo> ParseFindFullLine(std::string_view line);
// The same into `record`, setting the six fields a line carries and no other;
// false (and `record` unspecified) for a line of fewer than six fields.
bool ParseFindFullLine(std::string_view line, FileInfo& record);

// Every "\n"-separated line of -printf output, in order, to `sink`.
void ParseFindFullOutput(std::string_view text, const FileSink& sink);

// Every non-empty line of plain find output, as a record holding only its path.
void ParseFindLimitedOutput(std::string_view text, const FileSink& sink);

}  // namespace tarnwick::adb
