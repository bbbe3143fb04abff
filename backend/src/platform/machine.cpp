/*
 * Holds the one machine the process uses and supplies default versions of some Machine calls,
 * built on its path calls. machine() creates a HostMachine on first use unless one was installed
 * before; install_machine replaces it for good, and ScopedMachine for the length of a scope.
 * g_owned keeps the object alive and changes only under g_install_mu, while g_machine is a copy of
 * its pointer that can be read without the lock.
 */
#include "platform/machine.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/described_machine.h"
#include "platform/host_machine.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

std::mutex g_install_mu;
std::unique_ptr<Machine> g_owned;
std::atomic<Machine*> g_machine{nullptr};

// A Folder over the machine's path calls: each call joins the folder's path and the name.
class PathFolder final : public Folder {
 public:
  PathFolder(Machine& machine, std::string path) : machine_(machine), path_(std::move(path)) {}
  const std::string& path() const override { return path_; }
  OsResult<std::unique_ptr<File>> open_read(std::string_view name) override {
    return machine_.open_read(join_path(path_, name));
  }
  OsResult<std::unique_ptr<File>> create_file(std::string_view name) override {
    return machine_.create_file(join_path(path_, name));
  }
  OsResult<std::unique_ptr<File>> create_new_file(std::string_view name) override {
    return machine_.create_new_file(join_path(path_, name));
  }
  OsResult<void> rename(std::string_view from, std::string_view to, bool replace) override {
    return machine_.rename(join_path(path_, from), join_path(path_, to), replace);
  }
  OsResult<void> remove_file(std::string_view name) override {
    return machine_.remove_file(join_path(path_, name));
  }

 private:
  // Held by reference, so the machine must outlive each folder opened from it.
  Machine& machine_;
  std::string path_;
};

}  // namespace

OsResult<std::unique_ptr<File>> Machine::create_new_file(std::string_view path) {
  // Only "file not found" lets the creation go ahead. A missing parent folder or a denied look is
  // passed on as its own error, and anything already there gives kFileExists.
  if (auto there = metadata(path, false); there || there.error().code != win::kFileNotFound) {
    return fail(there ? OsError{win::kFileExists} : there.error());
  }
  return create_file(path);
}

OsResult<std::unique_ptr<Fence>> Machine::fence(std::string_view folder) {
  auto info = metadata(folder, true);
  if (!info) return fail(info.error());
  if (!info->is_dir()) return fail(OsError{win::kDirectory});
  return std::make_unique<Fence>();
}

OsResult<std::unique_ptr<Folder>> Machine::open_folder(std::string_view path, bool make) {
  if (make) {
    if (auto made = create_dirs(path); !made) return fail(made.error());
  } else {
    auto info = metadata(path, true);
    if (!info) return fail(info.error());
    if (!info->is_dir()) return fail(OsError{win::kDirectory});
  }
  return std::unique_ptr<Folder>(std::make_unique<PathFolder>(*this, std::string(path)));
}

Machine& machine() {
  if (Machine* m = g_machine.load(std::memory_order_acquire)) return *m;
  std::lock_guard lock(g_install_mu);
  // Tested again under the lock, since another thread may have made the machine in the meantime;
  // only one is ever created by racing first calls.
  if (!g_owned) {
    g_owned = std::make_unique<HostMachine>();
    g_machine.store(g_owned.get(), std::memory_order_release);
  }
  return *g_owned;
}

void install_machine(std::unique_ptr<Machine> m) {
  std::lock_guard lock(g_install_mu);
  // The new pointer is published before the move, which empties `m` and destroys the old machine.
  // References got earlier from machine() must no longer be in use.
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
  // The previous machine is kept alive, not destroyed, so the destructor can put it back. Scopes
  // must end in the reverse order of their start.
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
