#include "driver/driver.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/hash_manifest.h"
#include "adb/adb.h"
#include "driver/banner.h"
#include "driver/interruption.h"
#include "driver/module_summary.h"
#include "driver/phone_clock.h"
#include "log/logger.h"
#include "modules/registry.h"
#include "support/base/fd.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/console/console.h"
#include "support/options/options.h"
#include "version.h"

namespace tarnwick::driver {

namespace {

std::chrono::milliseconds g_retry_pause = kRetryPause;

struct Options {
  bool verbose = false;
  bool fast = false;
  bool list = false;
  bool version = false;
  std::string module;
  std::string output;
  std::string serial;
  std::string connect;
};

void WriteStderr(std::string_view text) {
  (void)support::WriteAll(STDERR_FILENO, text, "standard error");
}

// Returns -1 to go on, or the exit status to end with.
int ParseOptions(int argc, char** argv, Options& options) {
  support::options::OptionSet set("tarnwick");
  set.Switch(&options.verbose, {"verbose", "v"}, "Verbose mode");
  set.Switch(&options.fast, {"fast", "f"}, "Fast mode");
  set.Switch(&options.list, {"list", "l"}, "List modules and exit");
  set.Text(&options.module, {"module", "m"}, "Only execute a specific module");
  set.Text(&options.output, {"output", "o"}, "Output folder");
  set.Text(&options.serial, {"serial", "s"}, "Phone serial number");
  set.Text(&options.connect, {"connect", "c"}, "Connect to device over network using ip:port");
  set.Switch(&options.version, {"version"}, "Show version");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  switch (set.Parse(args, &error)) {
    case support::options::ParseOutcome::kOk:
      return -1;
    case support::options::ParseOutcome::kHelp:
      WriteStderr(set.Usage());
      return 0;
    case support::options::ParseOutcome::kError:
      WriteStderr(error + "\n" + set.Usage());
      return kExitUsage;
  }
  return kExitUsage;
}

bool KnownModule(const std::string& name) {
  for (const auto& module : modules::List()) {
    if (module->Name() == name) return true;
  }
  return false;
}

// Loops until exactly one device is selected and answers get-state.
void SelectDevice(adb::ADB& client, const std::string& requested) {
  for (;;) {
    auto selected = client.SetSerial(requested);
    if (!selected) {
      log::Errorf("Error trying to connect over ADB: {}", selected.error());
      std::this_thread::sleep_for(g_retry_pause);
      continue;
    }
    auto state = client.GetState();
    if (!state) {
      log::Debug(state.error().message());
      log::Error(
          "Unable to get device state. Please make sure it is connected and authorized. "
          "Trying again in 5 seconds...");
      std::this_thread::sleep_for(g_retry_pause);
      continue;
    }
    return;
  }
}

// Steps from the acquisition's creation to the final prompt.
int Acquire(const Options& options) {
  // From here on a signal ends the module loop instead of the process, so
  // what was collected can still be finished. The watch starts before the
  // acquisition is made: in streaming mode its archive exists from then on
  // and must be closed whatever comes.
  auto interruption = Interruption::Start();
  if (!interruption) {
    log::Warningf("Ctrl+C would end the run without finishing it: {}", interruption.error());
  }
  auto interrupted = [&] { return interruption && (*interruption)->Received() != 0; };

  auto created = acquisition::Acquisition::New(options.output);
  if (!created) {
    log::Debug(created.error().message());
    if (interrupted()) {
      // The signal ended an adb call of the set-up; nothing was collected yet.
      const int signal = (*interruption)->Received();
      log::Errorf("Acquisition interrupted before it started: {}", created.error());
      return InterruptedExitStatus(signal);
    }
    log::FatalExc("Impossible to initialise the acquisition", created.error());
  }
  acquisition::Acquisition& acq = **created;
  log::Infof("Started new acquisition in {}", acq.StoragePath);
  LogPhoneClock();

  std::vector<ModuleOutcome> outcomes;
  bool last_added_items = false;
  bool stopped = false;
  for (const auto& module : modules::List()) {
    if (interrupted()) stopped = true;
    if (!options.module.empty() && options.module != module->Name()) continue;
    if (stopped) {
      // Listed in the summary, so that the investigator sees what is missing.
      outcomes.push_back({.name = module->Name(), .ran = false});
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const acquisition::Acquisition::StoredTotals before = acq.Stored();
    bool ok = false;
    std::optional<support::Error> lost;
    {
      adb::LostPhoneWatch watch;
      if (auto init = module->InitStorage(acq.StoragePath); !init) {
        log::Infof("ERROR: failed to initialize storage for module {}: {}", module->Name(),
                   init.error());
      } else if (auto run = module->Run(acq, options.fast); !run) {
        log::Infof("ERROR: failed to run module {}: {}", module->Name(), run.error());
      } else {
        ok = true;
      }
      lost = watch.Lost();
    }
    if (ok && lost) {
      // Modules take a failed phone command for an empty answer (a folder
      // that lists nothing, a tool that is not there); with the phone gone
      // that is no answer at all, and what the module stored is not what the
      // phone holds.
      log::Infof("ERROR: failed to run module {}: {}", module->Name(), *lost);
      ok = false;
    }
    if (!ok) acq.MarkFailed();
    const acquisition::Acquisition::StoredTotals after = acq.Stored();
    last_added_items = after.items > before.items;
    // A module may also remove what it had stored on the way.
    outcomes.push_back({module->Name(), ok, std::chrono::steady_clock::now() - started,
                        last_added_items ? after.items - before.items : 0,
                        after.bytes > before.bytes ? after.bytes - before.bytes : 0});
  }

  int signal = 0;
  if (interruption) {
    signal = (*interruption)->Received();
    // A second signal while the run finishes ends the process at once.
    if (signal != 0) {
      (*interruption)->End();
    } else {
      (*interruption)->Finishing();
    }
  }
  if (signal != 0) {
    log::Warning(kInterruptedMessage);
    acq.MarkFailed();
    // The interrupted module's last entry is still open; when the copy into
    // it was cut, it holds only what had arrived.
    if (acq.EncryptedWriter && last_added_items && (*interruption)->CutAStream() &&
        !acq.EncryptedWriter->OpenEntryName().empty()) {
      log::Warningf("{} was being written when the acquisition was interrupted and is incomplete",
                    support::Quote(acq.EncryptedWriter->OpenEntryName()));
    }
  }

  int status = kExitOk;
  if (acq.StreamingMode) {
    log::Info("Finalizing encrypted acquisition...");
  } else {
    if (auto hashed = acquisition::HashFiles(acq.StoragePath, acquisition::StorageMode::kNormal);
        !hashed) {
      // Without a manifest the acquisition cannot be verified later. The run
      // still records its description, secures the folder and cleans up the
      // phone, and the exit status says that it failed.
      log::ErrorExc("Failed to generate list of file hashes", hashed.error());
      status = kExitFatal;
    }
    if (auto stored = acq.StoreInfo(); !stored) {
      log::ErrorExc("Failed to save the acquisition details", stored.error());
      acq.MarkFailed();
    }
    if (auto secured = acquisition::StoreSecurely(acq); !secured) {
      log::ErrorExc("Something failed while encrypting the acquisition", secured.error());
      log::Warning(
          "WARNING: The secure storage of the acquisition folder failed! The data is unencrypted!");
      acq.MarkFailed();
    }
  }
  LogPhoneClock();
  acq.Complete();
  if (acq.ManifestMendFailed()) status = kExitFatal;
  if (status == kExitOk && acq.Failed()) status = kExitIncomplete;
  if (signal == 0 && interruption) {
    // A signal while the run was being finished asked for what was done
    // anyway; it still ends the run without the final prompt.
    signal = (*interruption)->Received();
    (*interruption)->End();
    if (signal != 0) log::Warning("Acquisition interrupted while it was being finished");
  }
  for (const std::string& line : SummaryLines(outcomes, acq.StreamingMode)) log::Info(line);
  if (signal != 0) {
    // Nobody may be left to press Enter (a closed terminal, a SIGTERM).
    log::Info("Acquisition finished after an interruption.");
    return InterruptedExitStatus(signal);
  }
  log::Info("Acquisition completed.");
  systemPause();
  return status;
}

}  // namespace

void SetRetryPauseForTesting(std::chrono::milliseconds pause) {
  g_retry_pause = pause;
}

int Run(int argc, char** argv) {
  log::Get();  // the logger exists, with its defaults, before anything is printed
  support::console::WriteStdout(Banner());

  Options options;
  if (int status = ParseOptions(argc, argv, options); status >= 0) return status;

  if (options.verbose) log::Get().SetLogLevel(log::DEBUG);
  if (options.version) {
    log::Infof("Tarnwick version: {}", kVersion);
    return 0;
  }
  if (options.list) {
    log::Info("List of modules:");
    for (const auto& module : modules::List()) log::Infof("- {}", module->Name());
    return 0;
  }
  if (!options.module.empty() && !KnownModule(options.module)) {
    // A misspelt name would otherwise run nothing and still look like a success.
    WriteStderr(
        fmt::format("unknown module {} (-list shows the names)\n", support::Quote(options.module)));
    return kExitUsage;
  }

  // Everything from here on belongs to the acquisition's trace, also what is
  // logged before the acquisition (and so its log) exists.
  log::Get().BufferUntilCapture();
  log::Debug("Starting tarnwick");
  auto created = adb::ADB::New();
  if (!created) log::Fatal("Impossible to initialize ADB: ", created.error());
  adb::SetClient(std::move(*created));
  adb::ADB& client = adb::Client();

  std::string requested = options.serial;
  if (!options.connect.empty()) {
    log::Infof("Attempting to connect to {} over network...", options.connect);
    adb::CommandOutput out = client.Exec({"connect", options.connect});
    if (!out.ok()) {
      log::Errorf("Failed to connect to {}: {}", options.connect, out.status.error());
    } else {
      log::Infof("ADB connect output: {}", support::TrimSpace(out.text));
      if (requested.empty()) requested = options.connect;
    }
  }

  SelectDevice(client, requested);
  return Acquire(options);
}

}  // namespace tarnwick::driver
