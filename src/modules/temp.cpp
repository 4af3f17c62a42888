// The temp module: everything in the phone's temporary folder, copied under
// its relative path into "tmp/...", except the tool's own collector.
#include <algorithm>
#include <string>

#include "acquisition/store.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/phone_copy.h"
#include "support/base/quote.h"
#include "support/base/strings.h"

namespace tarnwick::modules {

namespace {

constexpr std::string_view kTempPlace = "tmp";

// Whether the phone file `path` is the collector this run pushed: at the
// same path, and with the same SHA-256 by the phone's own `sha256sum`. A
// file there that differs (or whose digest the phone does not give) is the
// phone's, and is collected.
bool IsOwnCollector(const adb::Phone& phone, const adb::PushedCollector& pushed,
                    const std::string& path) {
  if (path != pushed.remote_path) return false;
  adb::CommandOutput digest = phone.Adb().Shell({"sha256sum", support::ShellQuote(path)});
  if (!digest.ok()) {
    log::Debugf("Could not have the phone digest {}: {}", path, digest.status.error());
    return false;
  }
  std::string_view text = support::TrimSpace(digest.text);
  return text.substr(0, text.find_first_of(" \t")) == pushed.sha256;
}

class Temp final : public Module {
 public:
  std::string Name() const override { return "temp"; }

  support::Status InitStorage(acquisition::Store& store) override {
    if (auto made = store.MakePlace(kTempPlace); !made) {
      return std::unexpected(support::Wrap(made.error(), "failed to create tmp folder"));
    }
    return {};
  }

  support::Status Run(RunContext& context) override {
    log::Info("Collecting files in tmp folder...");
    const std::string& tmp_dir = context.phone.TmpDir();
    auto listing = context.phone.Adb().ListFiles(tmp_dir);
    if (!listing) return {};
    if (const auto pushed = context.phone.Pushed()) {
      // The tool's own footprint is no part of what the phone holds.
      const auto own = std::ranges::find_if(*listing, [&](const std::string& path) {
        return IsOwnCollector(context.phone, *pushed, path);
      });
      if (own != listing->end()) {
        log::Infof("Leaving out {}: the collector this tool pushed (SHA-256 {})", *own,
                   pushed->sha256);
        listing->erase(own);
      }
    }
    return CopyListedFiles(context,
                           {.what = "temp file", .place = kTempPlace, .phone_folder = tmp_dir},
                           *listing)
        .Outcome();
  }
};

}  // namespace

std::unique_ptr<Module> NewTemp() {
  return std::make_unique<Temp>();
}

}  // namespace tarnwick::modules
