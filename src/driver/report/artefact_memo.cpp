/*
 * Wraps the run's store and notes what was stored only after that store has answered, so a failed
 * operation leaves no record unless a partial copy remains. Whole texts, phone copies and files
 * made on the phone are noted by the call that stores them. Artefacts written piece by piece are
 * handed out inside a wrapper that reports back on its first successful step. Every record goes
 * through NoteStored, which ties the name to the module set by the latest BeginModule.
 */
#include "driver/report/artefact_memo.h"

#include <algorithm>
#include <array>

namespace tarnwick::report {

namespace {

constexpr std::array<std::string_view, 9> kMemoTexts = {
    "getprop.txt",         "selinux.txt",         "settings_global.txt",
    "settings_secure.txt", "settings_system.txt", "packages.json",
    "root_binaries.json",  "users.txt",           "processes.json"};

// What the findings read of a text is in its first bytes; a text beyond
// this is kept up to it (packages.json of a phone with thousands of apps
// stays far below).
constexpr std::size_t kMemoTextLimitBytes = 64 << 20;

// An incoming artefact that tells the memo when it was cut.
class WatchedArtefact : public acquisition::IncomingArtefact {
 public:
  // The wrapper holds a reference to the memo, so the memo must outlive each artefact it opened.
  WatchedArtefact(std::unique_ptr<acquisition::IncomingArtefact> inner, MemoStore& memo,
                  std::string name)
      : inner_(std::move(inner)), memo_(memo), name_(std::move(name)) {}

  // The artefact exists from its first byte, or from Start or Finish.
  support::Status Write(std::string_view data) override { return Noted(inner_->Write(data)); }
  support::Status Start() override { return Noted(inner_->Start()); }
  support::Status Finish() override { return Noted(inner_->Finish()); }
  bool ReportCut() override { return inner_->ReportCut(); }
  const std::optional<support::Error>& CreateError() const override {
    return inner_->CreateError();
  }

 private:
  // This runs for every written piece; NoteStored ignores names it knows, so only the first
  // success leaves a record.
  support::Status Noted(support::Status status) {
    if (status) memo_.NoteStored(name_);
    return status;
  }

  std::unique_ptr<acquisition::IncomingArtefact> inner_;
  MemoStore& memo_;
  std::string name_;
};

}  // namespace

bool IsMemoText(std::string_view name) {
  return std::find(kMemoTexts.begin(), kMemoTexts.end(), name) != kMemoTexts.end();
}

void MemoStore::NoteStored(std::string_view name) {
  // A name stored again keeps its place in the list and the module that stored it first.
  if (known_.contains(name)) return;
  known_.emplace(name);
  stored_.push_back({std::string(name), module_});
}

support::Status MemoStore::Save(std::string_view name, std::string_view text) {
  support::Status saved = inner_.Save(name, text);
  if (saved) {
    NoteStored(name);
    // Only text that passes through Save is kept; an artefact written through Open is recorded by
    // name alone. Saving the same name again replaces the text.
    if (IsMemoText(name)) texts_[std::string(name)] = text.substr(0, kMemoTextLimitBytes);
  }
  return saved;
}

support::Result<std::unique_ptr<acquisition::IncomingArtefact>> MemoStore::Open(
    std::string_view name) {
  auto opened = inner_.Open(name);
  if (!opened) return opened;
  return std::make_unique<WatchedArtefact>(std::move(*opened), *this, std::string(name));
}

acquisition::PhoneCopy MemoStore::CopyPhoneFile(const std::string& remote, std::string_view name,
                                                acquisition::CopyProgress progress,
                                                const adb::ReadLimits& limits,
                                                std::string_view phone_sha256) {
  acquisition::PhoneCopy copy = inner_.CopyPhoneFile(remote, name, progress, limits, phone_sha256);
  // An incomplete copy still leaves an artefact in the store, so it is recorded like a whole one.
  if (copy.ok() || copy.incomplete) {
    NoteStored(name);
    // The path on the phone is kept here, not the artefact's name, and repeated copies are not
    // merged.
    if (name.starts_with("tmp/")) temp_files_.push_back(remote);
  }
  return copy;
}

support::Result<acquisition::TakenFile> MemoStore::TakePhoneMadeFile(
    const acquisition::PhoneMadeFile& file) {
  auto taken = inner_.TakePhoneMadeFile(file);
  if (taken) NoteStored(file.name);
  return taken;
}

support::Status MemoStore::Remove(std::string_view name) {
  support::Status removed = inner_.Remove(name);
  if (removed) {
    // The name must leave both stored_ and known_. If it stayed in known_, storing it again later
    // would leave no record.
    std::erase_if(stored_, [&](const StoredArtefact& a) { return a.name == name; });
    if (auto it = known_.find(name); it != known_.end()) known_.erase(it);
  }
  return removed;
}

}  // namespace tarnwick::report
