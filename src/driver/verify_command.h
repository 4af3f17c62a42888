// tarnwick -verify PATH [-identity FILE] [-json]: the report of a
// verification on the console, or as one JSON document.
#pragma once

#include <string>

namespace tarnwick::driver {

// RunVerify verifies the acquisition at `path` and returns the exit status:
// 0 when every item is OK, 1 when a problem was found, 2 when `path` is not
// an acquisition or the identity file cannot be used. Without `json`, one
// line per problem and a summary go to standard output ("Verified 24 files:
// 24 OK"), colours only on a terminal; with it, standard output receives
// the JSON document and nothing else. Errors go to standard error.
int RunVerify(const std::string& path, const std::string& identity_file, bool json);

}  // namespace tarnwick::driver
