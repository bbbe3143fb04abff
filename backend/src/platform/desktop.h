// The machine as the user's desktop: the system it is, environment, known folders, the registry,
// running programs, the folder dialog and handing things to other programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/system_texts.h"

namespace hv::platform {

enum class KnownFolder {
  kProfile,
  kDesktop,
  kDocuments,
  kPictures,
  kMusic,
  kVideos,
  kDownloads,
  kRoamingAppData,
  kLocalAppData,
};

struct RegValue {
  enum class Kind { kString, kExpandString, kDword, kQword };
  Kind kind = Kind::kString;
  std::string text;     // for the string kinds, unexpanded
  uint64_t number = 0;  // for the number kinds
};

// Where the program looks for its updates on a machine.
struct UpdateServer {
  // The program's own server and key; no server at all (a machine that must never reach one);
  // or the server the machine names.
  enum class Kind { kProgramsOwn, kNone, kNamed };
  Kind kind = Kind::kProgramsOwn;
  // For kNamed: the server's address, a certificate authority file to trust (empty for the
  // system's) and the key releases are signed with (empty for the program's own).
  std::string base;
  std::string ca_file;
  std::string public_key;
};

// What the system and the user's session tell the program, and what it asks of them.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // The system this machine is or stands for, whose words the user reads: Windows unless the
  // machine says otherwise.
  virtual SystemKind system() { return SystemKind::kWindows; }

  // Environment, known folders and the registry; nothing when absent.
  virtual std::optional<std::string> env(std::string_view name) = 0;
  virtual std::optional<std::string> known_folder(KnownFolder folder) = 0;
  // Folders of this machine's own that play the parts of those the skip rules leave out on
  // Windows (local application data, caches, the recycle bin) where it keeps them elsewhere:
  // lower-cased Windows path text, "\" between parts, no trailing "\". Empty on Windows.
  virtual const std::vector<std::string>& left_out_folders() {
    static const std::vector<std::string> kNone;
    return kNone;
  }
  // `key` starts with its hive: "HKCU\Software\..." or "HKLM\...".
  virtual std::optional<RegValue> read_registry(std::string_view key,
                                                std::string_view value_name) = 0;

  // The executable file names of the running processes, one per process (duplicates kept);
  // nothing when the process list cannot be taken.
  virtual std::optional<std::vector<std::string>> running_programs() = 0;
  // This program's process id, and whether a process of that id runs on this PC now.
  virtual uint32_t process_id() = 0;
  virtual bool process_running(uint32_t pid) = 0;
  // When the process `pid` started, in the system's clock ticks since its boot; nothing when
  // no such process runs or its start cannot be read. With boot_id, tells a process from a
  // later one that was given the same id.
  virtual std::optional<uint64_t> process_start(uint32_t pid) = 0;
  // This machine's own id and the id of its current boot; empty when the system keeps none.
  // Read from the system each time (a few bytes); never blocks on a drive.
  virtual std::string machine_id() = 0;
  virtual std::string boot_id() = 0;

  // Shows the folder-picker dialog and blocks until the user closes it: the chosen folder, or
  // nothing when the user cancels.
  virtual std::optional<std::string> pick_folder(const std::optional<std::string>& title,
                                                 const std::optional<std::string>& start) = 0;

  // Where the program looks for updates: its own server unless the machine says otherwise.
  virtual UpdateServer update_server() { return {}; }

  // Hands a folder path or a link to the desktop's own handler (the file manager, the store)
  // without waiting for it. The text is passed as one argument, never through a shell.
  virtual void shell_open(std::string_view target) = 0;
};

// The installed machine's desktop (see machine()).
Desktop& desktop();

}  // namespace hv::platform
