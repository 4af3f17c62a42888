#include "driver/driver.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "adb/carried_collector.h"
#include "adb/phone.h"
#include "driver/banner.h"
#include "driver/device_selection.h"
#include "driver/interruption.h"
#include "driver/module_summary.h"
#include "driver/phone_clock.h"
#include "driver/report/run_report.h"
#include "driver/run_record.h"
#include "driver/timeout_option.h"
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
  std::string timeout;
  std::string verify;
  std::string identity;
  bool json = false;
  // The case, recorded exactly as given (the last of each single option).
  std::vector<std::string> case_id, examiner, evidence, notes, phone_changes;
  std::vector<std::string> arguments;  // the command line after the program name
};

report::CaseRecord CaseOf(const Options& options) {
  auto last = [](const std::vector<std::string>& given) {
    return given.empty() ? std::nullopt : std::optional<std::string>(given.back());
  };
  return {.case_id = last(options.case_id),
          .examiner = last(options.examiner),
          .evidence = last(options.evidence),
          .notes = options.notes,
          .phone_changes = options.phone_changes};
}

// Returns -1 to go on, or the exit status to end with; `message` receives
// what is to be printed: the usage list asked for (standard output, status
// 0), or an option error with the usage list (standard error).
int ParseOptions(int argc, char** argv, Options& options, std::string& message) {
  support::options::OptionSet set("tarnwick");
  set.Switch(&options.verbose, {"verbose", "v"}, "Verbose mode");
  set.Switch(&options.fast, {"fast", "f"}, "Fast mode");
  set.Switch(&options.list, {"list", "l"}, "List modules and exit");
  set.Text(&options.module, {"module", "m"}, "Only execute a specific module");
  set.Text(&options.output, {"output", "o"}, "Output folder");
  set.Text(&options.serial, {"serial", "s"}, "Phone serial number");
  set.Text(&options.connect, {"connect", "c"}, "Connect to device over network using ip:port");
  set.Text(&options.timeout, {"timeout"},
           "Minutes an adb command may go without an answer from the phone (default 10; also "
           "90s, 2m, 1h; 0: no limit)");
  set.Switch(&options.version, {"version"}, "Show version");
  set.Text(&options.verify, {"verify"},
           "Verify an acquisition folder, archive (.zip.age) or zip against its digests, and exit");
  set.Text(&options.identity, {"identity"},
           "With -verify: age identity file that decrypts the archive, to check every entry");
  set.Switch(&options.json, {"json"}, "With -verify: print the report as JSON");
  set.List(&options.case_id, {"case"}, "Case identifier, recorded in case.json and the report");
  set.List(&options.examiner, {"examiner"},
           "Examiner's name, recorded in case.json and the report");
  set.List(&options.evidence, {"evidence"},
           "Exhibit or seal number of the phone, recorded in case.json and the report");
  set.List(&options.notes, {"notes"}, "A note on the case (may be given several times)");
  set.List(&options.phone_changes, {"phone-change"},
           "What was done to the phone before or during the run, e.g. \"enabled USB debugging\" "
           "(may be given several times)");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  options.arguments = args;
  std::string error;
  switch (set.Parse(args, error)) {
    case support::options::ParseOutcome::kOk:
      // A word that is no option (tarnwick getprop) would otherwise be
      // dropped, and the run would not be the one asked for.
      if (!set.Rest().empty()) {
        message = fmt::format("unexpected argument: {}\n{}", support::Quote(set.Rest().front()),
                              set.Usage());
        return kExitUsage;
      }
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

// The module loop: each selected module in run order, each with its own
// watch for a lost phone. After an interruption the modules left are listed
// as not run.
struct ModuleLoop {
  std::vector<ModuleOutcome> outcomes;
  // Whether the last module that ran added to the store (a cut copy then
  // may be its last artefact).
  bool last_added_items = false;
};

// The menu on the console, its answers logged and kept in the run's record.
modules::Chooser RecordingChooser(RunRecord& record) {
  return [&record, console = modules::ConsoleChooser()](std::string_view label,
                                                        const std::vector<std::string>& items) {
    auto chosen = console(label, items);
    if (chosen) {
      log::Infof("{}: {}", label, *chosen);
      record.menu_answers.push_back({std::string(label), *chosen});
    }
    return chosen;
  };
}

ModuleLoop RunModules(const Options& options, acquisition::Acquisition& acq,
                      report::MemoStore& store, const std::function<bool()>& interrupted,
                      RunRecord& record) {
  ModuleLoop loop;
  modules::RunContext context{.phone = acq.Phone(),
                              .store = store,
                              .fast = options.fast,
                              .choose = RecordingChooser(record)};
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
    store.BeginModule(name);
    context.note.clear();
    const acquisition::StoredTotals before = acq.Stored();
    bool ok = false;
    std::string error;
    std::optional<support::Error> lost;
    {
      adb::LostPhoneWatch watch(acq.Phone().Adb());
      std::unique_ptr<modules::Module> module = registration.make();
      if (auto init = module->InitStorage(acq.GetStore()); !init) {
        log::Logf(log::ERROR, {.label = log::ERROR, .label_on_console_only = true},
                  "failed to initialize storage for module {}: {}", name, init.error());
        error = fmt::format("failed to initialize storage: {}", init.error().message());
      } else if (auto run = module->Run(context); !run) {
        log::Logf(log::ERROR, {.label = log::ERROR, .label_on_console_only = true},
                  "failed to run module {}: {}", name, run.error());
        error = run.error().message();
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
      error = lost->message();
    }
    if (lost && !record.phone_lost) record.phone_lost = lost->message();
    if (!ok) acq.MarkFailed();
    const acquisition::StoredTotals after = acq.Stored();
    loop.last_added_items = after.items > before.items;
    // A module may also remove what it had stored on the way.
    loop.outcomes.push_back({name, ok, std::chrono::steady_clock::now() - started,
                             loop.last_added_items ? after.items - before.items : 0,
                             after.bytes > before.bytes ? after.bytes - before.bytes : 0, true,
                             context.note, error});
  }
  return loop;
}

// After an interrupt, each finishing step that talks to the phone may take
// this long: the investigator asked for the run to end.
constexpr std::chrono::seconds kInterruptedStepLimit{5};

// The phone's part of finishing: the closing clock reading and the clean-up
// on the phone (collector, a phone-made file left behind, the adb server).
void FinishOnPhone(acquisition::Acquisition& acq, bool interrupted, const ModuleLoop& loop,
                   RunRecord& record, report::RunReport& run_report) {
  std::optional<adb::CallTimeLimit> limit;
  if (interrupted) limit.emplace(acq.Phone().Adb(), kInterruptedStepLimit);
  record.clock_end = ReadPhoneClock(acq.Phone().Adb());
  // The end snapshot asks the phone too, so it comes before the clean-up;
  // the report it completes is stored before the manifest lists the store.
  run_report.Finish(loop.outcomes, interrupted, *record.clock_end, acq.GetStore().Cuts());
  adb::PhoneCleanup cleanup = acq.Phone().Finish();
  for (const adb::PhoneCleanup::Leftover& left : cleanup.left) {
    log::Warningf("{} is still on the phone: {}", support::Quote(left.path), left.why);
  }
  record.left_on_phone = std::move(cleanup.left);
  record.adb_server_stopped = cleanup.server_stopped;
}

// The finishing steps after the module loop, to the final prompt; returns
// the exit status, which the store's Seal decides and run.json states. An
// interruption stopped the loop when `interruption` has received a signal;
// during the phone's part a further signal skips what is left of it. A first
// signal during the phone's part counts as an interruption; one that comes
// once the store is being sealed changes nothing that is stored, and only
// keeps the final prompt away.
int Finish(acquisition::Acquisition& acq, Interruption* interruption, const ModuleLoop& loop,
           RunRecord& record, report::RunReport& run_report) {
  int signal = 0;
  if (interruption != nullptr) {
    signal = interruption->Received();
    interruption->Finishing();
  }
  if (signal != 0) {
    log::Warning(kInterruptedMessage);
    log::Info("finishing, please wait (Ctrl+C again to stop at once)");
    acq.MarkFailed();
    // The interrupted module's last artefact may still be open; when the
    // copy into it was cut, it holds only what had arrived.
    if (loop.last_added_items && interruption->CutAStream()) {
      const std::string open = acq.GetStore().CutOpenArtefact(
          fmt::format("the run was interrupted by {}", SignalName(signal)));
      if (!open.empty()) {
        log::Warningf("{} was being written when the acquisition was interrupted and is incomplete",
                      support::Quote(open));
      }
    }
  }

  acq.BeginEnding();
  FinishOnPhone(acq, signal != 0, loop, record, run_report);
  const int late = signal == 0 && interruption != nullptr ? interruption->Received() : 0;
  record.modules = loop.outcomes;
  record.streaming = acq.StreamingMode;
  // The last lines of command.log: how each module ended, and the verdict.
  std::vector<std::string> summary = SummaryLines(loop.outcomes, acq.StreamingMode);
  summary.push_back(run_report.LocationLine());
  const int status = acq.Seal(
      {.signal = signal != 0 ? signal : late,
       .signal_while_finishing = late != 0,
       .failed = false,  // the acquisition adds its own
       .summary = std::move(summary),
       .description = {},  // the acquisition's own
       .record = [&record](const acquisition::RunEnd& end) { return record.ToJson(end); }});
  const bool signalled = interruption != nullptr && interruption->Received() != 0;
  if (interruption != nullptr) interruption->End();
  // Nobody may be left to press Enter (a closed terminal, a SIGTERM).
  if (signalled) return status;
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
  log::Infof("Started new acquisition in {}", acq.Destination());
  RunRecord record;
  record.tarnwick_version = acq.TarnwickVersion;
  record.uuid = acq.UUID;
  record.started = acq.Started;
  record.options = {.verbose = options.verbose,
                    .fast = options.fast,
                    .module = options.module,
                    .output = options.output,
                    .serial = options.serial,
                    .connect = options.connect};
  record.collector = phone.Pushed();
  record.clock_start = ReadPhoneClock(phone.Adb());
  report::RunReport run_report(acq, CaseOf(options), options.arguments, *record.clock_start);

  const ModuleLoop loop = RunModules(options, acq, run_report.memo(), interrupted, record);
  return Finish(acq, interruption ? interruption->get() : nullptr, loop, record, run_report);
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
  if (!message.empty()) {
    if (parsed == 0) {
      support::console::WriteStdout(message);
    } else {
      support::console::WriteStderr(message);
    }
  }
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

  std::chrono::milliseconds no_answer_limit = adb::kDefaultNoAnswerLimit;
  if (!options.timeout.empty()) {
    auto limit = ParseTimeout(options.timeout);
    if (!limit) {
      support::console::WriteStderr(limit.error().message() + "\n");
      return kExitUsage;
    }
    no_answer_limit = *limit;
  }

  // Everything from here on belongs to the acquisition's trace, also what is
  // logged before the acquisition (and so its log) exists.
  log::Get().BufferUntilCapture();
  log::Debug("Starting tarnwick");
  // The run's one adb client: the phone session and everything it reaches use it.
  auto created = adb::ADB::New(no_answer_limit);
  if (!created) log::Fatal("Impossible to initialize ADB: ", created.error());
  adb::ADB& client = *created;

  SelectDevice(client, options.serial, options.connect, g_retry_pause);
  adb::Phone phone(client);
  return Acquire(options, phone);
}

}  // namespace tarnwick::driver
