// The store's name check and list of artefacts cut short, shared by both stores.
#include "acquisition/store.h"

#include <algorithm>

#include "support/base/quote.h"
#include "support/paths/local.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

support::Status CheckArtefactName(std::string_view name) {
  if (name.empty()) return support::Fail("file name cannot be empty");
  if (support::paths::Clean(name) == "." || !support::paths::IsLocal(name)) {
    return std::unexpected(support::Errorf("unsafe zip entry name: {}", support::Quote(name)));
  }
  return {};
}

void Store::NoteCut(std::string_view name, std::uint64_t bytes, std::string why) {
  auto known = std::find_if(cuts_.begin(), cuts_.end(),
                            [&](const CutArtefact& cut) { return cut.name == name; });
  if (known != cuts_.end()) {
    if (known->why.empty()) known->why = std::move(why);
    return;
  }
  cuts_.push_back({std::string(name), bytes, std::move(why)});
  OnCut(name);
}

}  // namespace tarnwick::acquisition
