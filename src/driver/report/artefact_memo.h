// A store that passes every operation to the run's store and keeps, on the
// way, what the report needs to know of the run: the name of every artefact
// and the module that stored it, the whole text of the few small artefacts
// the findings read and the files copied from the phone's temporary
// folder (the artefacts cut short are the run's store's own list, `Cuts`). In streaming mode the
// archive cannot be read back, so this is the only way the report learns what was stored.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/store.h"
#include "driver/report/report_input.h"

namespace tarnwick::report {

// The artefacts whose text the memo keeps whole.
bool IsMemoText(std::string_view name);

class MemoStore : public acquisition::Store {
 public:
  // `inner` must outlive the memo.
  explicit MemoStore(acquisition::Store& inner) : inner_(inner) {}

  // Names the module whose artefacts follow.
  void BeginModule(std::string_view module) { module_ = module; }

  const std::vector<StoredArtefact>& stored() const { return stored_; }
  const std::map<std::string, std::string>& texts() const { return texts_; }
  const std::vector<std::string>& temp_files() const { return temp_files_; }

  // Records that `name` was stored by the current module (once per name).
  void NoteStored(std::string_view name);

  support::Status MakePlace(std::string_view folder) override { return inner_.MakePlace(folder); }
  support::Status Save(std::string_view name, std::string_view text) override;
  support::Result<std::unique_ptr<acquisition::IncomingArtefact>> Open(
      std::string_view name) override;
  acquisition::PhoneCopy CopyPhoneFile(const std::string& remote, std::string_view name,
                                       acquisition::CopyProgress progress,
                                       const adb::ReadLimits& limits,
                                       std::string_view phone_sha256 = {}) override;
  support::Result<acquisition::TakenFile> TakePhoneMadeFile(
      const acquisition::PhoneMadeFile& file) override;
  support::Result<bool> Holds(std::string_view name) const override { return inner_.Holds(name); }
  bool CanRemove() const override { return inner_.CanRemove(); }
  support::Status Remove(std::string_view name) override;
  acquisition::StoredTotals Stored() const override { return inner_.Stored(); }
  std::string CutOpenArtefact(std::string why) override {
    return inner_.CutOpenArtefact(std::move(why));
  }
  std::vector<acquisition::CutArtefact> Cuts() const override { return inner_.Cuts(); }

 private:
  acquisition::Store& inner_;
  std::string module_;
  std::vector<StoredArtefact> stored_;
  std::set<std::string, std::less<>> known_;
  std::map<std::string, std::string> texts_;
  std::vector<std::string> temp_files_;
};

}  // namespace tarnwick::report
