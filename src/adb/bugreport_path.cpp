// The check of a bugreportz answer's path.
#include "adb/bugreport_path.h"

#include <vector>

#include "support/base/quote.h"
#include "support/base/strings.h"

namespace tarnwick::adb {

support::Result<std::string> BugreportPathOnPhone(std::string_view answered) {
  auto refuse = [answered] {
    return std::unexpected(
        support::Errorf("bugreportz named a file outside the phone's bugreport folders: {}",
                        support::Quote(answered)));
  };
  if (!answered.starts_with('/')) return refuse();
  for (char c : answered) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse();
  }
  std::string normal;
  for (std::string_view piece : support::Split(answered, "/")) {
    if (piece.empty() || piece == ".") continue;
    // No piece climbs: the phone's shell would resolve ".." through links
    // this side cannot see.
    if (piece == "..") return refuse();
    normal += '/';
    normal += piece;
  }
  for (std::string_view folder : kBugreportFolders) {
    if (normal.size() > folder.size() + 1 && normal.starts_with(folder) &&
        normal[folder.size()] == '/') {
      return normal;
    }
  }
  return refuse();
}

}  // namespace tarnwick::adb
