// The phone that leaves during a run. adb would wait for a phone that has
// gone (a bugreport waits "for device") without end, and every command left
// could only fail too; so while a LostPhoneWatch lives, the client notes the
// first answer that says the phone is gone and fails every later command at
// once, without running adb.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "support/base/error.h"

namespace tarnwick::adb {

class ADB;

// Whether adb's reason for a failed command (its first standard error line,
// or a transfer's "adb: error: " line) says that the phone cannot be reached
// any more: no device, the device offline or not found, and the other states
// of a device that left (unauthorized, still connecting, still authorizing),
// also as a transfer's failure to get the feature set. adb's printed words
// are its only signal for this, so they are read here, once, into
// ErrorKind::kPhoneLost.
bool SaysPhoneGone(std::string_view reason);

// While a LostPhoneWatch lives, an adb child that has run this long has the
// phone's state asked (`adb get-state`) every kPhonePollInterval: once the
// phone is seen gone, progress lines say "waiting for the phone, which is
// not connected"; seen gone twice in a row, the child is ended and fails
// with the lost-phone error, as if adb itself had said so.
inline constexpr std::chrono::milliseconds kPhonePollAfter = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kPhonePollInterval = std::chrono::seconds(3);

// Watches, while it lives, the commands of `client` for adb reporting the
// phone gone (SaysPhoneGone, or a copy after which the phone no longer
// answers). From the first such answer on, every further operation of the
// client fails at once with the lost-phone error (ErrorKind::kPhoneLost,
// naming adb's reason) without running adb. The driver holds one around
// each module, so that a module that lost the phone is known to have failed
// and the next module tries the phone again. One watch at a time per
// client; the client must outlive it.
class LostPhoneWatch {
 public:
  explicit LostPhoneWatch(const ADB& client);
  ~LostPhoneWatch();
  LostPhoneWatch(const LostPhoneWatch&) = delete;
  LostPhoneWatch& operator=(const LostPhoneWatch&) = delete;

  // The lost-phone error once adb reported the phone gone, else nothing.
  std::optional<support::Error> Lost() const;

 private:
  const ADB& client_;
};

}  // namespace tarnwick::adb
