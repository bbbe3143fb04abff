// The one process-wide machine: which one is installed, and the choice at start-up between the
// host machine and a described one. The only file of the shared room that knows the machines.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/described/described_machine.h"
#include "platform/host/host_machine.h"
#include "platform/machine.h"

namespace hv::platform {
namespace {

std::mutex g_install_mu;
std::unique_ptr<Machine> g_owned;
std::atomic<Machine*> g_machine{nullptr};

}  // namespace

Machine& machine() {
  if (Machine* m = g_machine.load(std::memory_order_acquire)) return *m;
  std::lock_guard lock(g_install_mu);
  if (!g_owned) {
    g_owned = std::make_unique<HostMachine>();
    g_machine.store(g_owned.get(), std::memory_order_release);
  }
  return *g_owned;
}

// Each part is the installed machine itself.
Files& files() { return machine(); }
Volumes& volumes() { return machine(); }
Desktop& desktop() { return machine(); }
Devices& devices() { return machine(); }

void install_machine(std::unique_ptr<Machine> m) {
  std::lock_guard lock(g_install_mu);
  g_machine.store(m.get(), std::memory_order_release);
  g_owned = std::move(m);
}

Result<std::unique_ptr<Machine>> machine_from_environment() {
  const char* file = std::getenv("HOLVANTA_PC");
  if (!file || !*file) return std::unique_ptr<Machine>(std::make_unique<HostMachine>());
  auto described = DescribedMachine::from_file(file);
  if (!described) return fail(described.error());
  return std::unique_ptr<Machine>(std::move(*described));
}

ScopedMachine::ScopedMachine(std::unique_ptr<Machine> m) {
  std::lock_guard lock(g_install_mu);
  previous_ = std::move(g_owned);
  g_machine.store(m.get(), std::memory_order_release);
  g_owned = std::move(m);
}

ScopedMachine::~ScopedMachine() {
  std::lock_guard lock(g_install_mu);
  g_machine.store(previous_.get(), std::memory_order_release);
  g_owned = std::move(previous_);
}

}  // namespace hv::platform
