// Constructors of the modules, one per file of this folder.
#pragma once

#include <memory>

#include "modules/module.h"

namespace tarnwick::modules {

// The caller owns the module it gets and can delete it through Module, whose destructor is
// virtual. Callers need only the interface, so classes such as Logs, Mounts and Packages stay
// private to their source files.
std::unique_ptr<Module> NewBackup();
std::unique_ptr<Module> NewIntrusionLogs();
std::unique_ptr<Module> NewPackages();
std::unique_ptr<Module> NewGetProp();
std::unique_ptr<Module> NewDumpsys();
std::unique_ptr<Module> NewProcesses();
std::unique_ptr<Module> NewServices();
std::unique_ptr<Module> NewSettings();
std::unique_ptr<Module> NewSELinux();
std::unique_ptr<Module> NewEnvironment();
std::unique_ptr<Module> NewLogcat();
std::unique_ptr<Module> NewBugreport();
std::unique_ptr<Module> NewFiles();
std::unique_ptr<Module> NewRootBinaries();
std::unique_ptr<Module> NewMounts();
std::unique_ptr<Module> NewLogs();
std::unique_ptr<Module> NewTemp();

}  // namespace tarnwick::modules
