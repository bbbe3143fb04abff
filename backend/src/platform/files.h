// Files and folders of the machine, reached through Windows path text. Every failure is a
// Windows error code (OsError).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_result.h"

namespace hv::platform {

// Windows file attribute bits.
namespace attr {
inline constexpr uint32_t kReadOnly = 0x1;
inline constexpr uint32_t kHidden = 0x2;
inline constexpr uint32_t kSystem = 0x4;
inline constexpr uint32_t kDirectory = 0x10;
inline constexpr uint32_t kArchive = 0x20;
// Not a file of bytes: a named pipe, a socket or a device.
inline constexpr uint32_t kDevice = 0x40;
inline constexpr uint32_t kNormal = 0x80;
inline constexpr uint32_t kTemporary = 0x100;
inline constexpr uint32_t kReparsePoint = 0x400;
inline constexpr uint32_t kOffline = 0x1000;
inline constexpr uint32_t kRecallOnOpen = 0x40000;
inline constexpr uint32_t kPinned = 0x80000;
inline constexpr uint32_t kUnpinned = 0x100000;
inline constexpr uint32_t kRecallOnDataAccess = 0x400000;
// Any of these: a cloud drive keeps the file online only.
inline constexpr uint32_t kOnlineOnly = kOffline | kRecallOnOpen | kRecallOnDataAccess;
}  // namespace attr

inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr bool is_name_surrogate(uint32_t tag) { return (tag & 0x20000000) != 0; }

// One entry of a folder listing, or the metadata of one path.
struct FileInfo {
  std::string name;          // the entry's name as stored (not the name asked for)
  uint32_t attributes = 0;   // attr:: bits
  uint32_t reparse_tag = 0;  // set when attributes has kReparsePoint
  uint64_t size = 0;         // 0 for folders
  uint64_t last_write = 0;   // Windows file time: 100 ns units since 1601-01-01 UTC
  // Its permission bits (within kPermissionBits), where its file system keeps them.
  std::optional<uint32_t> permissions;

  bool is_dir() const { return attributes & attr::kDirectory; }
  bool is_reparse() const { return attributes & attr::kReparsePoint; }
  // A symbolic link or a junction: walks neither follow nor copy it.
  bool is_link() const { return is_reparse() && (reparse_tag & 0x20000000) != 0; }
  // A named pipe, socket or device: never opened, copied or counted as a file.
  bool is_special() const { return attributes & attr::kDevice; }
};

// An open file. Reads and writes block; close() reports a late failure (such as a full disk).
class File {
 public:
  virtual ~File() = default;
  // Up to n bytes; 0 at the end of the file.
  virtual OsResult<size_t> read(char* buf, size_t n) = 0;
  // All n bytes or a failure.
  virtual OsResult<void> write(const char* buf, size_t n) = 0;
  // The open file's last-write time, and setting it (as the handle's own time calls do).
  virtual OsResult<uint64_t> last_write() = 0;
  virtual OsResult<void> set_last_write(uint64_t file_time) = 0;
  virtual OsResult<void> close() = 0;
  // For a file opened for reading: whether its size, last-write time or change time moved since
  // it was opened, so what was read may mix two versions. False where the machine cannot tell.
  virtual OsResult<bool> changed_since_open() { return false; }
  // For a file opened for reading: its permission bits (read, write and run for its owner, its
  // group and others; kPermissionBits), where its file system keeps them.
  virtual std::optional<uint32_t> permissions() { return std::nullopt; }
  // Gives the file exactly these permission bits (within kPermissionBits), where its file system
  // keeps them; a file system that keeps none is left as it is. True when the file had other bits
  // and they were changed.
  virtual OsResult<bool> set_permissions(uint32_t /*bits*/) { return false; }
  // Moves up to n bytes from this file's position to `to` inside the system, without passing
  // them through the caller: the bytes moved, 0 at the end of this file. Gives kNotSupported
  // (50), having moved nothing, where the system cannot between these two files; the caller
  // then reads and writes. On any other failure `*to_failed` tells whether writing `to` failed.
  virtual OsResult<size_t> copy_to(File& /*to*/, size_t /*n*/, bool* /*to_failed*/) {
    return fail(OsError{win::kNotSupported});
  }
  // The file that bytes moved by copy_to land in: this one or, for a wrapper with no need to
  // see them, the file it wraps.
  virtual File& copy_target() { return *this; }
  // Starts writing what was written so far out to the disk and returns without waiting, so a
  // later flush of the file finds it there or on its way. Does nothing where the machine has
  // no disk of its own.
  virtual void start_write_out() {}
  // For a file that takes another name in its folder once closed (NewFile::give_name): where
  // its time is set through its name after it is closed, close() leaves the time to
  // took_name(), which sets it through the new name once the file has it. A volume that
  // finishes writing a closed file later (GVfs's FUSE folder) has done so by the time the file
  // is renamed, and would otherwise stamp it after the time was set. The defaults do nothing.
  virtual void name_follows(std::string_view /*name*/) {}
  virtual void took_name() {}
  // Takes a write lock on the whole file for this open of it, held until it is closed: every
  // other open of the file on this machine, in any process and whatever process ids it sees,
  // finds it held (Files::lock_held), and the system lets it go when its holder ends. True when
  // held; false where the file system keeps no such locks (a network share may not); 33 when
  // another open holds it. Never waits. The default keeps none.
  virtual OsResult<bool> hold_lock() { return false; }
};

// Read, write and run for owner, group and others: never set-id or sticky bits.
inline constexpr uint32_t kPermissionBits = 0777;
inline constexpr uint32_t kOwnerReadWrite = 0600;
// The bits a new file is made with when none are asked for (before the process's mask).
inline constexpr uint32_t kNewFilePermissions = 0666;

// The permission bits each folder a call makes is to have, by the folder's path: it is made
// with no more than those from the start and then given exactly those, where its file system
// keeps them. Nothing (or no function) for a folder made as the system makes one: 0777 less the
// process's mask.
using FolderModes = std::function<std::optional<uint32_t>(std::string_view path)>;

// A file made to take a name once it is written (Folder::create_unnamed): until then no one sees
// it under that name, and naming it never replaces what has the name. Dropped when destroyed
// without a name.
class NewFile : public File {
 public:
  // Gives the file its name; call once close() has succeeded. Without `replace`, 183 when the name
  // is taken (in any spelling, where the volume ignores case), the file kept for another try; with
  // it, as Folder::rename with `replace`.
  virtual OsResult<void> give_name(bool replace) = 0;
  // Writes everything the system holds for this file's volume, this file's bytes among them,
  // to its disk and returns once the disk has it, so that names given afterwards stand over
  // bytes that are there. On a volume shared with the system (Files::volume_shared) only this
  // file is written out. Call once close() has succeeded.
  virtual OsResult<void> flush_volume() = 0;
  // Makes this file's bytes and size durable ahead of the name given afterwards, so that name
  // never stands over bytes the disk does not have; nothing else of the volume is written out.
  // The file is flushed alone, or where the volume's journal commits in order behind the disk's
  // cache flush, its write-out is awaited. Call once close() or set_aside() has succeeded.
  // Blocks on the disk; any thread.
  virtual OsResult<void> flush_file() = 0;
  // Puts the whole file aside to wait for its name without holding a handle: an unnamed file
  // takes its partial name. Call once close() has succeeded; many files may then wait at once.
  virtual OsResult<void> set_aside() { return {}; }
  // For work that may no longer change the folder: once the file goes, it is left as a power
  // cut leaves it. Its handle is closed and nothing is named or removed, so a file under its
  // partial name stays there and an unnamed one goes with its handle.
  virtual void let_go() = 0;
};

// A folder held open, so the files of one folder are opened, made and renamed by name alone,
// with no walk of the whole path for each. Each name is one component; every call means what
// the machine's path call of the same name means for the folder's path joined with the name.
// One Folder may be used from several threads at once.
class Folder {
 public:
  virtual ~Folder() = default;
  // The folder's path as it was opened.
  virtual const std::string& path() const = 0;
  // As Machine::open_read, except that on a volume of this PC a name that is not a file of
  // bytes may be opened, without waiting, before it is refused: only its administrator can
  // make a device there, and a walk hands over names it found to be files.
  virtual OsResult<std::unique_ptr<File>> open_read(std::string_view name) = 0;
  virtual OsResult<std::unique_ptr<File>> create_file(std::string_view name) = 0;
  virtual OsResult<std::unique_ptr<File>> create_new_file(std::string_view name) = 0;
  // As create_new_file, the file made with no more than `permissions` (the process's mask may
  // take some away) from the start, where the file system keeps them. The default ignores them.
  virtual OsResult<std::unique_ptr<File>> create_new_file(std::string_view name,
                                                          uint32_t /*permissions*/) {
    return create_new_file(name);
  }
  // As Machine::make_new_file, made as create_new_file with `permissions` makes it.
  OsResult<std::unique_ptr<File>> make_new_file(std::string_view name,
                                                uint32_t permissions = kNewFilePermissions);
  virtual OsResult<void> rename(std::string_view from, std::string_view to, bool replace) = 0;
  virtual OsResult<void> remove_file(std::string_view name) = 0;
  // Writes everything the system holds for this folder's volume to its disk, as
  // Machine::flush_volume does for the path of entry `name`.
  virtual OsResult<void> flush_volume(std::string_view name) = 0;
  // Makes the file `name` (its bytes and size) durable ahead of a name given to it afterwards,
  // as NewFile::flush_file; blocks on the disk. The default flushes it through the installed
  // machine's path call.
  virtual OsResult<void> flush(std::string_view name);
  // A new file that is to take `name`: made without a name where the system can (one change to
  // the folder, when it is named), else as `partial` renamed to `name`. What is already named
  // `partial` is removed and the file made new (make_new_file) or, with kKeep, left as it is and
  // the call fails with 80. Faults injected on `partial` apply. The default makes `partial`. The
  // file is made with no more than `permissions` from the start (see create_new_file). The
  // NewFile works through this Folder, which must outlive it.
  enum class PartialThere { kEmpty, kKeep };
  OsResult<std::unique_ptr<NewFile>> create_unnamed(std::string_view name,
                                                    std::string_view partial) {
    return create_unnamed(name, partial, PartialThere::kEmpty, kNewFilePermissions);
  }
  virtual OsResult<std::unique_ptr<NewFile>> create_unnamed(std::string_view name,
                                                            std::string_view partial,
                                                            PartialThere there,
                                                            uint32_t permissions);
  // Reads the names the folder holds now (one listing), so that a rename onto a name it did not
  // show, nor made since, needs no look of its own where the volume cannot refuse a taken name
  // itself. A name another program makes after this call is not seen by such renames: call it
  // right before a run of renames. Never fails: a folder that cannot be listed is looked at
  // name by name. Blocks on the volume. The default does nothing.
  virtual void read_names() {}
};

// Held by work that writes beneath one folder; see Machine::fence.
class Fence {
 public:
  virtual ~Fence() = default;
};

// A lock on a file, held while the object lives; see Machine::lock_file.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// The files and folders of every drive and network share the machine has.
class Files {
 public:
  virtual ~Files() = default;

  // Files and folders. Names are looked up without regard to case (an exact match first).
  // With `stored_attributes` false the entries carry only what the host file system holds
  // (folder, link, read-only): cheaper, for listings that look at type, size and time alone.
  virtual OsResult<std::vector<FileInfo>> list_dir(std::string_view path,
                                                   bool stored_attributes = true) = 0;
  virtual OsResult<FileInfo> metadata(std::string_view path, bool follow_links) = 0;
  // Lists the folder `path`, then each folder below it that `enter` takes, depth first:
  // `visit` gets each folder's path and its entries as list_dir(path, false) gives them, and
  // may take them. Links and other volumes' folders are never entered. A folder below `path`
  // that cannot be opened, or whose listing failed part way, is handed to `trouble` with the
  // error, in the place of `visit` (on the same thread), and nothing below it is walked. Fails
  // only where `path` itself cannot be listed. The default lists each folder by its path; the
  // mapped machines open each one from its parent, and may call `enter` on a thread of their
  // own, ahead of `visit`. At most a bounded number of folders are held open at once.
  using WalkEnter = std::function<bool(const std::string& path, const FileInfo& folder)>;
  using WalkVisit = std::function<void(const std::string& path, std::vector<FileInfo>& entries)>;
  using WalkTrouble = std::function<void(const std::string& path, const OsError& error)>;
  virtual OsResult<void> walk(std::string_view path, const WalkEnter& enter, const WalkVisit& visit,
                              const WalkTrouble& trouble);
  // Opens a file for reading; anything that is not a file of bytes (a folder, a named pipe, a
  // socket, a device) gives 5 and is never opened, so the call never waits on it. Reads end
  // at the size the file had when opened (where it gave one): its last-write time is then's.
  virtual OsResult<std::unique_ptr<File>> open_read(std::string_view path) = 0;
  // Creates the file or truncates an existing one.
  virtual OsResult<std::unique_ptr<File>> create_file(std::string_view path) = 0;
  // Makes a new, empty file and never touches one that is there: 80 when the name is taken
  // (in any spelling, where the volume ignores case). The default looks first; the mapped
  // machines make it in one step, so a file that appears meanwhile is not emptied either.
  virtual OsResult<std::unique_ptr<File>> create_new_file(std::string_view path);
  // As create_new_file, the file made with no more than `permissions` (the process's mask may
  // take some away) from the start, where the file system keeps them. The default ignores them.
  virtual OsResult<std::unique_ptr<File>> create_new_file(std::string_view path,
                                                          uint32_t /*permissions*/) {
    return create_new_file(path);
  }
  // How the program makes every file of its own on a drive: whatever other than a folder has
  // the name (its own leftover, or a link, hard link or pipe someone put there) is removed, and
  // the file is made new, so what stood there is never opened, emptied, followed or waited on,
  // with no more than `permissions` (see create_new_file). 80 when something takes the name
  // again meanwhile.
  OsResult<std::unique_ptr<File>> make_new_file(std::string_view path,
                                                uint32_t permissions = kNewFilePermissions);
  // Windows move rules: never onto a folder (5); onto an existing file only with `replace`
  // (else 183); not across volumes (17).
  virtual OsResult<void> rename(std::string_view from, std::string_view to, bool replace) = 0;
  // A file or a link; a folder gives 5, a read-only file 5.
  virtual OsResult<void> remove_file(std::string_view path) = 0;
  // An empty folder (145 when it is not empty).
  virtual OsResult<void> remove_dir(std::string_view path) = 0;
  // A folder and everything in it; links are removed, never followed.
  virtual OsResult<void> remove_tree(std::string_view path) = 0;
  // One folder, with `permissions` as FolderModes gives them; 183 when something already has
  // the name.
  virtual OsResult<void> create_dir(std::string_view path,
                                    std::optional<uint32_t> permissions = std::nullopt) = 0;
  // A folder with its missing parents, each one made with the bits `modes` gives for it;
  // success when the folder exists (its bits then left as they are).
  virtual OsResult<void> create_dirs(std::string_view path, const FolderModes& modes = {}) = 0;
  // Opens a folder for calls by name; with `make`, makes it first with its missing parents
  // (as create_dirs with `modes`). A folder this call made holds only what its Folder puts
  // there, so names in it need no look for other spellings. The default goes through the path
  // calls.
  virtual OsResult<std::unique_ptr<Folder>> open_folder(std::string_view path, bool make,
                                                        const FolderModes& modes = {});
  // Fences in an existing folder (a backup folder, a phone's folder, a restore's target)
  // while the Fence lives: a path that spells the folder's path and then more parts cannot
  // lead out of it, by ".." or a link, whatever its caller checked. The default fences
  // nothing.
  virtual OsResult<std::unique_ptr<Fence>> fence(std::string_view folder);
  // Blocks until the file at `path` is locked for this FileLock alone, against every other
  // holder on this PC, of this program or another, and keeps it locked while the FileLock
  // lives. The file is made empty when missing; what it holds is never read or written.
  virtual OsResult<std::unique_ptr<FileLock>> lock_file(std::string_view path) = 0;
  // Whether an open of the file at `path` holds the lock of File::hold_lock now, looked at
  // through an open of this call's own that never follows a link nor waits: a link, folder,
  // pipe or anything else that is not a file of bytes at the name gives 5 and is never opened.
  // Only that write lock counts: a read lock, which anyone allowed to read the file may take,
  // leaves it kFree. kNotKept where the file system keeps no such locks, as the default.
  enum class HeldLock { kNotKept, kFree, kHeld };
  virtual OsResult<HeldLock> lock_held(std::string_view /*path*/) { return HeldLock::kNotKept; }
  // Gives the file at `from` the name `to`, in one step that never replaces what has `to` (in any
  // spelling): 183 when `to` is taken; 50 where the volume cannot refuse a taken name in that
  // step itself (a look before it would let another program's name in between). rename_new
  // moves the name, as renameat2 with RENAME_NOREPLACE does; link_new adds a hard link, where a
  // FUSE volume may give the new name a file of its own to the kernel, whose locks
  // (File::hold_lock) are then not seen through it. The defaults can do neither.
  virtual OsResult<void> rename_new(std::string_view /*from*/, std::string_view /*to*/) {
    return fail(OsError{win::kNotSupported});
  }
  virtual OsResult<void> link_new(std::string_view /*from*/, std::string_view /*to*/) {
    return fail(OsError{win::kNotSupported});
  }
  // Sets the last-write time of a file or a folder.
  virtual OsResult<void> set_last_write(std::string_view path, uint64_t file_time) = 0;
  // Gives the file or folder at `path` exactly these permission bits (within kPermissionBits),
  // where its file system keeps them; elsewhere, and for a link, nothing is changed. A change
  // the system refuses to the caller (not its owner) is passed over, as a copy's bits are.
  virtual OsResult<void> set_permissions(std::string_view path, uint32_t bits) = 0;
  virtual OsResult<uint32_t> get_attributes(std::string_view path) = 0;
  // Sets the settable bits (read-only, hidden, system, archive, offline, pinned, ...).
  virtual OsResult<void> set_attributes(std::string_view path, uint32_t attributes) = 0;
  // Writes what the system still holds of the file or folder at `path` to the disk (for a
  // folder, its entries); blocks until the disk has it. Machines without a disk of their own
  // have nothing to flush.
  virtual OsResult<void> flush(std::string_view /*path*/) { return {}; }
  // Writes everything the system holds for the whole volume of `path` to its disk and blocks
  // until the disk has it: `path`, a file or folder on it, is flushed first, which is how a
  // file system driven by a program (FUSE) is asked to write out what it keeps. A failure (the
  // disk's error, a full disk, a volume gone) means what was written may not be there. On a
  // volume shared with the system (volume_shared) only `path` is written out: the rest is other
  // programs' data, theirs to write.
  virtual OsResult<void> flush_volume(std::string_view /*path*/) { return {}; }
  // Whether the volume holding `path` is shared with the system and the programs of this PC
  // (the system's own drive): a flush of the whole volume would write their data out as well,
  // so work there flushes its own files and folders one by one. False elsewhere, and where it
  // cannot be told.
  virtual bool volume_shared(std::string_view /*path*/) { return false; }
  // Whether a copy on the volume holding `path` is durable ahead of its name once its own
  // write-out has reached the disk (NewFile::flush_file then only awaits it): a shared volume
  // whose journal commits in order behind the disk's cache flush. False where it cannot be told.
  virtual bool write_out_suffices(std::string_view /*path*/) { return false; }
  // Whether the volume holding `path` tells names apart by letter case, so one folder can
  // hold "index.html" and "Index.html". False when it cannot be told (as on Windows).
  virtual bool names_differ_by_case(std::string_view /*path*/) { return false; }
  // Whether `path` and the volume holding it are still there: the volume in the system's
  // table of mounts as the one it was, and answering. Asked afresh, past every cache, so a
  // run asks it after a failure to tell a pulled drive from one file's trouble.
  virtual bool volume_reachable(std::string_view path) { return bool(metadata(path, true)); }

  // The host path a Windows path stands for (for handing a file to another program).
  virtual OsResult<std::string> host_path(std::string_view path) = 0;
};

// The installed machine's files and folders (see machine()).
Files& files();

}  // namespace hv::platform
