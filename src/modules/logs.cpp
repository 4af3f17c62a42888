// The logs module: four fixed log files and everything in three log folders,
// each copied under its phone path into logs/ (or archive entries "logs/...").
// Files the phone refuses to give are skipped without a word.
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

constexpr const char* kLogFiles[] = {
    "/data/system/uiderrors.txt",
    "/proc/kmsg",
    "/proc/last_kmsg",
    "/sys/fs/pstore/console-ramoops",
};
constexpr const char* kLogFolders[] = {"/data/anr/", "/data/log/", "/sdcard/log/"};

std::string Bracketed(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i];
  }
  return out + "]";
}

std::string ParentOf(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

class Logs final : public Module {
 public:
  std::string StoragePath;
  std::string LogsPath;

  std::string Name() const override { return "logs"; }

  support::Status InitStorage(const std::string& storage_path) override {
    StoragePath = storage_path;
    auto path = InitSubfolder(storage_path, "logs", "logs");
    if (!path) return std::unexpected(path.error());
    LogsPath = *path;
    return {};
  }

  support::Status Run(acquisition::Acquisition& acquisition, bool /*fast*/) override {
    log::Info("Collecting system logs...");
    std::vector<std::string> work(std::begin(kLogFiles), std::end(kLogFiles));
    for (const char* folder : kLogFolders) {
      auto entries = adb::Client().ListFiles(folder);
      if (!entries || entries->empty()) continue;
      log::Debugf("Files in {}: {}", folder, Bracketed(*entries));
      work.insert(work.end(), entries->begin(), entries->end());
    }
    const bool streaming = Streaming(acquisition);
    const std::set<std::string> folders = streaming ? ListedFolders(work) : std::set<std::string>();
    for (const std::string& path : work) {
      auto relative = LocalName(path);
      if (!relative) {
        log::Errorf("Skipping log file with path traversal: {}", path);
        continue;
      }
      if (streaming) {
        if (folders.contains(path)) {
          log::Debugf("{} is a folder; its files are copied one by one", path);
          continue;
        }
        stream(acquisition, path);
      } else {
        copy(path, *relative);
      }
    }
    return {};
  }

 private:
  void stream(acquisition::Acquisition& acquisition, const std::string& path) {
    log::Debugf("From: {}", path);
    log::Debugf("To encrypted archive as: logs{}", path);
    // A file the phone refuses or does not have leaves no entry, as in
    // normal mode.
    auto [refused, pulled] = acquisition.StreamFileToZip(path, "logs" + path);
    if (refused) {
      log::Errorf("Failed to create zip entry for log {}: {}\n", path, *refused);
    } else if (pulled) {
      log::Debugf("Streamed log file {} directly to encrypted archive", path);
    } else if (!SaysPermissionDenied(pulled.error().message())) {
      log::Errorf("Failed to stream log file {}: {}\n", path, pulled.error());
    }
  }

  void copy(const std::string& path, const std::string& relative) {
    std::string local = support::paths::Join(LogsPath, relative);
    std::string folder = support::paths::Join(LogsPath, ParentOf(relative));
    log::Debugf("From: {}", path);
    log::Debugf("To: {}", local);
    if (auto made = MakeFolders(LogsPath, ParentOf(relative)); !made) {
      log::Errorf("Failed to create folders for logs {}: {}\n", folder, made.error());
      return;
    }
    if (auto failed = PullFile(path, local); failed && !SaysPermissionDenied(*failed)) {
      log::Errorf("Failed to pull log file {}: {}\n", path, *failed);
    }
  }
};

}  // namespace

std::unique_ptr<Module> NewLogs() {
  return std::make_unique<Logs>();
}

}  // namespace tarnwick::modules
