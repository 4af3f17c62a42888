#include "adb/reasons.h"

#include <algorithm>

#include "adb/lost_phone.h"
#include "support/base/strings.h"

namespace tarnwick::adb {

namespace {

// Whether adb's reason says the phone refused access, in any letter case.
bool SaysPermissionDenied(std::string_view reason) {
  constexpr std::string_view kDenied = "permission denied";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto found = std::search(reason.begin(), reason.end(), kDenied.begin(), kDenied.end(),
                           [&](char a, char b) { return lower(a) == b; });
  return found != reason.end();
}

// Whether adb's or the phone's reason says the file is not there.
bool SaysNoSuchFile(std::string_view reason) {
  return reason.find("No such file or directory") != std::string_view::npos;
}

// Whether adb's reason says the disk it wrote to refused the bytes (a pull
// onto a full or failing host disk).
bool SaysWriteRefused(std::string_view reason) {
  for (std::string_view said :
       {"No space left on device", "Disk quota exceeded", "Input/output error"}) {
    if (reason.find(said) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view FailureReason(std::string_view error_head) {
  for (std::string_view line : support::Split(error_head, "\n")) {
    line = support::TrimSpace(line);
    if (line.empty() || line.starts_with("* daemon ")) continue;
    return line;
  }
  return {};
}

std::string_view TransferError(std::string_view output) {
  for (std::string_view line : support::Split(output, "\n")) {
    line = support::TrimSpace(line);
    if (line.starts_with("adb: error: ")) return line;
  }
  return {};
}

support::Status WithReason(support::Status status, std::string_view error_head) {
  if (status) return status;
  std::string_view reason = FailureReason(error_head);
  if (reason.empty()) return status;
  support::Error error = support::Wrapf(status.error(), "{}: {}", status.error(), reason);
  if (SaysPhoneGone(reason)) {
    error = std::move(error).WithKind(support::ErrorKind::kPhoneLost);
  } else if (SaysPermissionDenied(reason)) {
    error = std::move(error).WithKind(support::ErrorKind::kPermissionDenied);
  } else if (SaysWriteRefused(reason)) {
    error = std::move(error).WithKind(support::ErrorKind::kWriteRefused);
  } else if (SaysNoSuchFile(reason)) {
    error = std::move(error).WithKind(support::ErrorKind::kNotFound);
  }
  return std::unexpected(std::move(error));
}

}  // namespace tarnwick::adb
