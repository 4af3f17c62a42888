#include "adb/lost_phone.h"

#include "adb/adb.h"
#include "adb/child_state.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"

namespace tarnwick::adb {

bool SaysPhoneGone(std::string_view reason) {
  if (reason.starts_with("adb: ")) reason.remove_prefix(5);
  if (!reason.starts_with("error: ")) return false;
  reason.remove_prefix(7);
  constexpr std::string_view kFeatureSet = "failed to get feature set: ";
  if (reason.starts_with(kFeatureSet)) reason.remove_prefix(kFeatureSet.size());
  // adb's own words for a device it cannot reach (its transport states).
  for (std::string_view gone :
       {"no devices/emulators found", "device offline", "device unauthorized.",
        "device still connecting", "device still authorizing"}) {
    if (reason == gone) return true;
  }
  return reason.starts_with("device '") && reason.ends_with("' not found");
}

void LostPhone::Start() {
  std::lock_guard lock(mutex_);
  watching_ = true;
  reason_.reset();
}

void LostPhone::End() {
  std::lock_guard lock(mutex_);
  watching_ = false;
  reason_.reset();
}

bool LostPhone::Watching() const {
  std::lock_guard lock(mutex_);
  return watching_ && !reason_;
}

std::optional<support::Error> LostPhone::Error() const {
  std::lock_guard lock(mutex_);
  if (!watching_ || !reason_) return std::nullopt;
  return support::Errorf("the phone was lost: {}", *reason_)
      .WithKind(support::ErrorKind::kPhoneLost);
}

void LostPhone::NoteReason(std::string_view reason) {
  if (!SaysPhoneGone(reason)) return;
  {
    std::lock_guard lock(mutex_);
    if (!watching_ || reason_) return;
    reason_ = std::string(reason);
  }
  log::Debugf("The phone is gone ({}): the module's remaining phone commands fail without adb",
              reason);
}

void LostPhone::NoteGone(std::string said) {
  std::lock_guard lock(mutex_);
  if (watching_ && !reason_) reason_ = std::move(said);
}

LostPhoneWatch::LostPhoneWatch(const ADB& client) : client_(client) {
  client_.state_->lost.Start();
}

LostPhoneWatch::~LostPhoneWatch() {
  client_.state_->lost.End();
}

std::optional<support::Error> LostPhoneWatch::Lost() const {
  return client_.state_->lost.Error();
}

std::optional<support::Error> ADB::PhoneLost() const {
  return state_->lost.Error();
}

support::Status ADB::ConfirmStillThere() const {
  CommandOutput out = Exec({"get-state"});
  std::string_view state = support::TrimSpace(out.text);
  if (out.ok() && state == "device") return {};
  const std::string said = out.ok() ? fmt::format("the phone is {}", support::Quote(state))
                                    : out.status.error().message();
  // Whatever adb answered, the phone is no longer reachable as a device:
  // a watch that lives sees it lost.
  state_->lost.NoteGone(said);
  // A new error, not a wrap: a failed question's own kind (its time limit,
  // a refusal) must not make the copy look cut at a limit or refused.
  return std::unexpected(support::Errorf("the phone went away during the copy: {}", said)
                             .WithKind(support::ErrorKind::kPhoneLost));
}

}  // namespace tarnwick::adb
