// adb's own words for why a command failed, read once into an error kind.
// adb prints its reasons as text, the only signal it gives, so they are
// parsed here, at the seam, and nowhere above. Internal to src/adb.
#pragma once

#include <string_view>

#include "support/base/error.h"

namespace tarnwick::adb {

// adb's reason for a failure: the first non-empty line of its standard
// error, skipping the server's start-up notices ("* daemon ..."), which come
// before the reason when a command had to start the server. Empty when adb
// gave none.
std::string_view FailureReason(std::string_view error_head);

// The first "adb: error: " line of a transfer's standard output (adb's file
// transfers print their errors there), or empty.
std::string_view TransferError(std::string_view output);

// A failed `status` with adb's reason (FailureReason of `error_head`) added,
// the status kept as the cause; the reason gives the error its kind: the
// phone gone (kPhoneLost), access refused (kPermissionDenied), the host disk
// refusing the bytes (kWriteRefused) or no such file (kNotFound). A success,
// or a failure without a reason, is returned as it is.
support::Status WithReason(support::Status status, std::string_view error_head);

}  // namespace tarnwick::adb
