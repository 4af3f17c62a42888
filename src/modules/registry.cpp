/*
 * Pairs each module name with the function that builds it, in one constant table that both the
 * listing and the name check read, so neither ever builds a module.
 */
#include "modules/registry.h"

#include <algorithm>

#include "modules/modules.h"

namespace tarnwick::modules {

namespace {

// Run order.
constexpr Registration kRegistry[] = {
    {"backup", NewBackup},
    {"intrusion_logs", NewIntrusionLogs},
    {"packages", NewPackages},
    {"getprop", NewGetProp},
    {"dumpsys", NewDumpsys},
    {"processes", NewProcesses},
    {"services", NewServices},
    {"bugreport", NewBugreport},
    {"files", NewFiles},
    {"settings", NewSettings},
    {"selinux", NewSELinux},
    {"environment", NewEnvironment},
    {"root_binaries", NewRootBinaries},
    {"mounts", NewMounts},
    {"logcat", NewLogcat},
    {"logs", NewLogs},
    {"temp", NewTemp},
};

}  // namespace

// The span stays valid for the whole run, because the table has static storage.
std::span<const Registration> Registry() {
  return kRegistry;
}

// Names match exactly, case included: "getprop" is found, "GetProp" is not.
bool IsModule(std::string_view name) {
  return std::ranges::any_of(kRegistry, [&](const Registration& r) { return r.name == name; });
}

}  // namespace tarnwick::modules
