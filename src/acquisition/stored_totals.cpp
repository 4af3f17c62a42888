// What an acquisition holds so far, for the driver's module summary.
#include <filesystem>

#include "acquisition/acquisition.h"
#include "acquisition/encrypted_zip_writer.h"

namespace tarnwick::acquisition {

Acquisition::StoredTotals Acquisition::Stored() const {
  StoredTotals totals;
  if (StreamingMode && EncryptedWriter != nullptr) {
    totals.items = EncryptedWriter->EntryCount();
    totals.bytes = EncryptedWriter->ContentBytes();
    return totals;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path top(StoragePath);
  // Links are neither followed nor counted: only what the run wrote counts.
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    if (it.depth() == 0 && entry.path().filename() == "command.log") continue;
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    totals.items += 1;
    totals.bytes += size;
  }
  return totals;
}

}  // namespace tarnwick::acquisition
