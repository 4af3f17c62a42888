#include "modules/registry.h"

#include "modules/modules.h"

namespace tarnwick::modules {

namespace {

using Constructor = std::unique_ptr<Module> (*)();

// Run order. Modules are added here as they are built; the full run order is
// backup, intrusion_logs, packages, getprop, dumpsys, processes, services,
// bugreport, files, settings, selinux, environment, root_binaries, mounts,
// logcat, logs, temp.
constexpr Constructor kRegistry[] = {
    NewBackup,       NewIL,        NewPackages, NewGetProp,  NewDumpsys, NewProcesses,
    NewServices,     NewBugreport, NewFiles,    NewSettings, NewSELinux, NewEnvironment,
    NewRootBinaries, NewMounts,    NewLogcat,   NewLogs,     NewTemp,
};

}  // namespace

std::vector<std::unique_ptr<Module>> List() {
  std::vector<std::unique_ptr<Module>> modules;
  for (Constructor make : kRegistry) modules.push_back(make());
  return modules;
}

}  // namespace tarnwick::modules
