// The machine as the back end sees it: a Windows PC reached through Windows path text.
// One process-wide Machine is installed at start-up; tests install their own with
// ScopedMachine. Callers reach the part they need (files(), volumes(), desktop(), devices());
// each is the installed machine. Every failure is a Windows error code (OsError).
#pragma once

#include <memory>

#include "platform/desktop.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "util/result.h"

namespace hv::platform {

// A whole machine: one object for all its parts.
class Machine : public Files, public Volumes, public Desktop, public Devices {};

// The installed machine; the host machine (or HOLVANTA_PC's) until another is installed.
Machine& machine();

// Replaces the process-wide machine; call before other threads use it.
void install_machine(std::unique_ptr<Machine> m);

// The machine this process runs on: a described machine when HOLVANTA_PC names a readable
// description, else the host. A bad description is a failure with its reason.
Result<std::unique_ptr<Machine>> machine_from_environment();

// Installs a machine for one scope and puts the previous one back afterwards.
class ScopedMachine {
 public:
  explicit ScopedMachine(std::unique_ptr<Machine> m);
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  std::unique_ptr<Machine> previous_;
};

}  // namespace hv::platform
