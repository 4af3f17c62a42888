// Verification of a finished acquisition against its own digests, as the
// receiver of a folder or an archive runs it. Nothing is written anywhere,
// no symbolic link is followed, and no archive is held whole or copied in
// the clear.
//
// Three forms are recognised by their content:
//   a folder     hashes.csv re-hashed row by row; every other file in the
//                folder must be listed (acquisition.json and hashes.csv
//                excepted, the artefacts run.json names as cut short, which
//                are reported CUT, and what it names as in a reused folder
//                before the run, reported NOT_OURS); acquisition.json must
//                parse and name the folder's UUID when the folder bears one.
//   <UUID>.zip.age  checked against its "<name>.sha256" sidecar; with an
//                identity also decrypted as a stream and read as a zip.
//   a clear zip  (secure storage's intermediate, a decrypted archive).
// Inside a zip every entry's content is hashed and its CRC-32 checked, and
// the entries are compared, by their names exactly as stored, with
// entries.sha256 (streaming archives) or with hashes.csv (archives of a
// folder), the cut artefacts of run.json reported CUT; acquisition.json and
// command.log must be there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"

namespace tarnwick::acquisition {

// What one check found. Every status but kOk, kCut and kNotOurs is a problem.
enum class Verdict {
  kOk,
  kAltered,     // the content differs from its digest
  kMissing,     // listed, or required, and not there
  kUnlisted,    // there, and listed nowhere
  kUnsafe,      // a name that leads outside the acquisition; never opened
  kLink,        // a symbolic link; never followed
  kDuplicate,   // listed twice
  kTruncated,   // the archive ends early
  kCorrupt,     // a record or the data breaks its format or its checks
  kWrongKey,    // the identity opens no stanza of the archive
  kUnreadable,  // the host refused to read it
  // Named in run.json as cut short and listed nowhere, as the run meant it:
  // not a problem, and not a whole artefact either.
  kCut,
  // Named in run.json as in a reused folder before the run, and listed
  // nowhere: the investigator's own, which the acquisition never vouched for.
  kNotOurs,
};

// The status word printed and written to JSON: "OK", "ALTERED", ...
std::string_view VerdictName(Verdict verdict);

struct CheckedItem {
  std::string name;  // as listed or stored, raw bytes
  Verdict verdict = Verdict::kOk;
  std::string expected;  // the listed SHA-256, when there is one
  std::string actual;    // the SHA-256 found, when it could be computed
  std::string detail;    // why, for a problem
};

enum class Form { kFolder, kArchive, kZip };

struct Verification {
  Form form = Form::kFolder;
  std::string path;
  // Whether the content of an archive was checked (a key was given, or the
  // zip is clear).
  bool content_checked = false;
  std::vector<CheckedItem> items;
  bool Verified() const;
};

// Verify checks the acquisition at `path`; `identity_file` (may be empty)
// names an age identity file for an encrypted archive. Problems found are
// items; it fails only when `path` is not an acquisition (saying why, the
// host error wrapped where there is one) or the identity file cannot be
// used (wrapping the error, kind kept), which the driver reports as a usage
// error.
support::Result<Verification> Verify(const std::string& path, const std::string& identity_file);

}  // namespace tarnwick::acquisition
