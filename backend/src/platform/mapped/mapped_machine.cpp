#include "platform/mapped/mapped_machine.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <mutex>

#include "platform/mapped/path_resolution.h"
#include "util/win_path.h"

namespace hv::platform {

MappedMachine::~MappedMachine() {
  // A call left on a hung volume may end on its own thread just before the machine goes (a
  // test's machine; the program's lives as long as the process). Taking the locks it last held
  // orders its last changes before the members go.
  std::scoped_lock lock(fences_mu_, roots_mu_);
}

OsResult<void> MappedMachine::check_fault(std::string_view path, std::string_view op) {
  if (auto code = fault(path, op)) return fail(err(*code));
  return {};
}

bool MappedMachine::names_differ_by_case(std::string_view path) {
  std::string root = path_root(path);
  if (root.empty()) return false;
  auto mount = mount_for(root);
  return mount && mount->present && mount->case_sensitive;
}

bool MappedMachine::volume_reachable(std::string_view path) {
  refresh_mounts();
  // Out of open files, the program cannot look: that says nothing of the drive.
  auto p = find(path, Intent::kRead);
  if (!p) return p.error().code == win::kTooManyOpenFiles;
  if (!p->exists) return false;
  HostFd fd(p->open(O_PATH));
  if (fd.get() < 0) return errno == EMFILE || errno == ENFILE;
  struct statvfs vfs;
  return ::fstatvfs(fd.get(), &vfs) == 0;
}

OsResult<DiskSpace> MappedMachine::disk_space(std::string_view path) {
  if (auto f = check_fault(path, "space"); !f) return fail(f.error());
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  HostFd fd(p->open(O_PATH));
  if (fd.get() < 0) return fail(p->open_error(errno));
  struct statvfs vfs;
  if (::fstatvfs(fd.get(), &vfs) != 0) return fail(p->error(errno));
  DiskSpace space;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  space.free_to_caller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  space.total_free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  if (p->mount.total) {
    space.total = *p->mount.total;
    space.free_to_caller = std::min(space.free_to_caller, space.total);
    space.total_free = std::min(space.total_free, space.total);
  }
  if (p->mount.free) space.free_to_caller = space.total_free = *p->mount.free;
  return space;
}

OsResult<std::string> MappedMachine::host_path(std::string_view path) {
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  return p->host();
}

}  // namespace hv::platform
