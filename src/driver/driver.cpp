#include "driver/driver.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "adb/carried_collector.h"
#include "adb/phone.h"
#include "driver/banner.h"
#include "driver/interruption.h"
#include "driver/module_summary.h"
#include "driver/phone_clock.h"
#include "driver/verify_command.h"
#include "log/logger.h"
#include "modules/module.h"
#include "modules/registry.h"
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
  std::string verify;
  std::string identity;
  bool json = false;
};

// Returns -1 to go on, or the exit status to end with; `message` receives
// what is for standard error (the usage list, an option error).
int ParseOptions(int argc, char** argv, Options& options, std::string& message) {
  support::options::OptionSet set("tarnwick");
  set.Switch(&options.verbose, {"verbose", "v"}, "Verbose mode");
  set.Switch(&options.fast, {"fast", "f"}, "Fast mode");
  set.Switch(&options.list, {"list", "l"}, "List modules and exit");
  set.Text(&options.module, {"module", "m"}, "Only execute a specific module");
  set.Text(&options.output, {"output", "o"}, "Output folder");
  set.Text(&options.serial, {"serial", "s"}, "Phone serial number");
  set.Text(&options.connect, {"connect", "c"}, "Connect to device over network using ip:port");
  set.Switch(&options.version, {"version"}, "Show version");
  set.Text(&options.verify, {"verify"},
           "Verify an acquisition folder, archive (.zip.age) or zip against its digests, and exit");
  set.Text(&options.identity, {"identity"},
           "With -verify: age identity file that decrypts the archive, to check every entry");
  set.Switch(&options.json, {"json"}, "With -verify: print the report as JSON");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  switch (set.Parse(args, &error)) {
    case support::options::ParseOutcome::kOk:
      if (options.verify.empty() && (!options.identity.empty() || options.json)) {
        message = "-identity and -json go with -verify\n" + set.Usage();
        return kExitUsage;
      }
      return -1;
    case support::options::ParseOutcome::kHelp:
      message = set.Usage();
      return 0;
    case support::options::ParseOutcome::kError:
      message = error + "\n" + set.Usage();
      return kExitUsage;
  }
  return kExitUsage;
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

// The module loop: each selected module in run order, each with its own
// watch for a lost phone. After an interruption the modules left are listed
// as not run.
struct ModuleLoop {
  std::vector<ModuleOutcome> outcomes;
  // Whether the last module that ran added to the store (a cut copy then
  // may be its last artefact).
  bool last_added_items = false;
};

ModuleLoop RunModules(const Options& options, acquisition::Acquisition& acq,
                      const std::function<bool()>& interrupted) {
  ModuleLoop loop;
  modules::RunContext context{.phone = acq.Phone(), .store = acq.GetStore(), .fast = options.fast};
  bool stopped = false;
  for (const modules::Registration& registration : modules::Registry()) {
    if (interrupted()) stopped = true;
    if (!options.module.empty() && options.module != registration.name) continue;
    const std::string name(registration.name);
    if (stopped) {
      // Listed in the summary, so that the investigator sees what is missing.
      loop.outcomes.push_back({.name = name, .ran = false});
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    context.note.clear();
    const acquisition::StoredTotals before = acq.Stored();
    bool ok = false;
    std::optional<support::Error> lost;
    {
      adb::LostPhoneWatch watch;
      std::unique_ptr<modules::Module> module = registration.make();
      if (auto init = module->InitStorage(acq.GetStore()); !init) {
        log::Logf(log::ERROR, {.label = log::ERROR, .label_on_console_only = true},
                  "failed to initialize storage for module {}: {}", name, init.error());
      } else if (auto run = module->Run(context); !run) {
        log::Logf(log::ERROR, {.label = log::ERROR, .label_on_console_only = true},
                  "failed to run module {}: {}", name, run.error());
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
      log::Logf(log::ERROR, {.label = log::ERROR, .label_on_console_only = true},
                "failed to run module {}: {}", name, *lost);
      ok = false;
    }
    if (!ok) acq.MarkFailed();
    const acquisition::StoredTotals after = acq.Stored();
    loop.last_added_items = after.items > before.items;
    // A module may also remove what it had stored on the way.
    loop.outcomes.push_back({name, ok, std::chrono::steady_clock::now() - started,
                             loop.last_added_items ? after.items - before.items : 0,
                             after.bytes > before.bytes ? after.bytes - before.bytes : 0, true,
                             context.note});
  }
  return loop;
}

// The finishing steps after the module loop, to the final prompt; returns
// the exit status. An interruption stopped the loop when `interruption` has
// received a signal; a second one now ends the process at once.
int Finish(acquisition::Acquisition& acq, Interruption* interruption, const ModuleLoop& loop) {
  int signal = 0;
  if (interruption != nullptr) {
    signal = interruption->Received();
    if (signal != 0) {
      interruption->End();
    } else {
      interruption->Finishing();
    }
  }
  if (signal != 0) {
    log::Warning(kInterruptedMessage);
    acq.MarkFailed();
    // The interrupted module's last artefact may still be open; when the
    // copy into it was cut, it holds only what had arrived.
    const std::string open = acq.GetStore().OpenArtefact();
    if (loop.last_added_items && interruption->CutAStream() && !open.empty()) {
      log::Warningf("{} was being written when the acquisition was interrupted and is incomplete",
                    support::Quote(open));
    }
  }

  int status = acq.Seal() ? kExitOk : kExitFatal;
  LogPhoneClock(acq.Phone().Adb());
  acq.Complete();
  if (acq.ManifestMendFailed()) status = kExitFatal;
  if (status == kExitOk && acq.Failed()) status = kExitIncomplete;
  if (signal == 0 && interruption != nullptr) {
    // A signal while the run was being finished asked for what was done
    // anyway; it still ends the run without the final prompt.
    signal = interruption->Received();
    interruption->End();
    if (signal != 0) log::Warning("Acquisition interrupted while it was being finished");
  }
  for (const std::string& line : SummaryLines(loop.outcomes, acq.StreamingMode)) log::Info(line);
  if (signal != 0) {
    // Nobody may be left to press Enter (a closed terminal, a SIGTERM).
    log::Info("Acquisition finished after an interruption.");
    return InterruptedExitStatus(signal);
  }
  log::Info("Acquisition completed.");
  systemPause();
  return status;
}

// From the acquisition's creation to the final prompt.
int Acquire(const Options& options, adb::Phone& phone) {
  // From here on a signal ends the module loop instead of the process, so
  // what was collected can still be finished. The watch starts before the
  // acquisition is made: in streaming mode its archive exists from then on
  // and must be closed whatever comes.
  auto interruption = Interruption::Start();
  if (!interruption) {
    log::Warningf("Ctrl+C would end the run without finishing it: {}", interruption.error());
  }
  auto interrupted = [&] { return interruption && (*interruption)->Received() != 0; };

  auto created = acquisition::Acquisition::New(options.output, phone);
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
  LogPhoneClock(phone.Adb());

  const ModuleLoop loop = RunModules(options, acq, interrupted);
  return Finish(acq, interruption ? interruption->get() : nullptr, loop);
}

}  // namespace

void SetRetryPauseForTesting(std::chrono::milliseconds pause) {
  g_retry_pause = pause;
}

int Run(int argc, char** argv) {
  log::Get();  // the logger exists, with its defaults, before anything is printed
  Options options;
  std::string message;
  const int parsed = ParseOptions(argc, argv, options, message);
  // A JSON report owns standard output.
  const bool json_report = parsed < 0 && !options.verify.empty() && options.json;
  if (!json_report) support::console::WriteStdout(Banner());
  if (!message.empty()) support::console::WriteStderr(message);
  if (parsed >= 0) return parsed;
  // Verification reads what is on the host; it runs no adb and touches no phone.
  if (!options.verify.empty()) return RunVerify(options.verify, options.identity, options.json);

  if (options.verbose) log::Get().SetLogLevel(log::DEBUG);
  if (options.version) {
    log::Infof("Tarnwick version: {}", kVersion);
    const std::vector<std::string_view> builds = adb::CarriedCollectorNames();
    log::Infof("Carried collector builds: {}",
               builds.empty() ? std::string("none") : fmt::format("{}", fmt::join(builds, ", ")));
    return 0;
  }
  if (options.list) {
    log::Info("List of modules:");
    for (const modules::Registration& registration : modules::Registry()) {
      log::Infof("- {}", registration.name);
    }
    return 0;
  }
  if (!options.module.empty() && !modules::IsModule(options.module)) {
    // A misspelt name would otherwise run nothing and still look like a success.
    support::console::WriteStderr(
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
  adb::Phone phone(client);
  return Acquire(options, phone);
}

}  // namespace tarnwick::driver
