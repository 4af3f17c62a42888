// The temp module: everything in the phone's temporary folder (the collector
// included), copied under its relative path into tmp/ (or entries "tmp/...").
#include <set>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/streaming_puller.h"
#include "adb/adb.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/phone_copy.h"
#include "support/paths/paths.h"

namespace tarnwick::modules {

namespace {

class Temp final : public Module {
 public:
  std::string StoragePath;
  std::string TempPath;

  std::string Name() const override { return "temp"; }

  support::Status InitStorage(const std::string& storage_path) override {
    StoragePath = storage_path;
    auto path = InitSubfolder(storage_path, "tmp", "tmp");
    if (!path) return std::unexpected(path.error());
    TempPath = *path;
    return {};
  }

  support::Status Run(acquisition::Acquisition& acquisition, bool /*fast*/) override {
    log::Info("Collecting files in tmp folder...");
    const std::string& tmp_dir = acquisition.TmpDir;
    auto listing = adb::Client().ListFiles(tmp_dir);
    if (!listing) return {};
    const bool streaming = Streaming(acquisition);
    const std::set<std::string> folders =
        streaming ? ListedFolders(*listing) : std::set<std::string>();
    for (const std::string& path : *listing) {
      if (path == tmp_dir) continue;
      std::string relative = path.starts_with(tmp_dir) ? path.substr(tmp_dir.size()) : path;
      if (streaming) {
        if (folders.contains(path)) {
          log::Debugf("{} is a folder; its files are copied one by one", path);
          continue;
        }
        stream(acquisition, path, "tmp/" + relative);
      } else {
        copy(path, relative);
      }
    }
    return {};
  }

 private:
  void stream(acquisition::Acquisition& acquisition, const std::string& path,
              const std::string& entry) {
    auto [refused, pulled] = acquisition.StreamFileToZip(path, entry);
    if (refused) {
      log::Errorf("Failed to create zip entry for temp file {}: {}\n", path, *refused);
    } else if (!pulled) {
      log::Errorf("Failed to stream temp file {}: {}\n", path, pulled.error());
    } else {
      log::Debugf("Streamed temp file {} directly to encrypted archive as {}", path, entry);
    }
  }

  void copy(const std::string& path, const std::string& relative) {
    auto local_name = LocalName(relative);
    if (!local_name) {
      log::Errorf("Skipping temp file with path traversal: {}", path);
      return;
    }
    std::string local = support::paths::Join(TempPath, *local_name);
    size_t slash = local_name->rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : local_name->substr(0, slash);
    // The folders are made here rather than left to adb, so a file below a
    // folder whose pull stopped early still has its place.
    if (auto made = MakeFolders(TempPath, parent); !made) {
      log::Errorf("Failed to create folders for temp file {}: {}\n", path, made.error());
      return;
    }
    // A failed copy is evidence gone missing: say so, with what adb said.
    if (auto failed = PullFile(path, local)) {
      log::Errorf("Failed to pull temp file {}: {}\n", path, *failed);
    }
  }
};

}  // namespace

std::unique_ptr<Module> NewTemp() {
  return std::make_unique<Temp>();
}

}  // namespace tarnwick::modules
