// Backups and restores through the engine onto real volumes: an ext4 folder, and NTFS and exFAT
// images mounted through FUSE as a Linux PC mounts USB drives. The PC's files carry names
// Windows cannot hold and names differing only in letter case. Each test says why it skips
// when this machine cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "engine/backup_run.h"
#include "engine/older_copies.h"
#include "engine/restore_run.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/mapped/host_names.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/backup_runs.h"
#include "testing/forwarding_machine.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"
#include "util/unicode.h"

namespace hv {
namespace {

using testing::back_up;

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";
constexpr char kCopies[] = "E:\\Ann's Backup\\Documents";
// 2023-06-01 12:34:56.7891234 UTC as a Windows file time: odd seconds and 100 ns digits.
constexpr uint64_t kTime = 133'300'000'000'000'000ULL + 567'891'234ULL;
constexpr uint64_t kUnixEpoch = 116'444'736'000'000'000ULL;

// Host-relative paths ('/' between folders) of the PC's files; each holds its own name.
const char* const kFiles[] = {
    "report\\2023.txt", "..\\..\\x",  "c:d.txt",    "what?.txt", "star*",           "dot.",
    "space ",           "index.html", "Index.html", "plain.txt", "Caf\xC3\xA9.doc", "ok/deep.txt",
    "Tax: 2023./in.txt"};

std::string bytes_of(std::string_view rel) { return "bytes of " + std::string(rel); }

// The Windows path text of a host-relative path, each name mapped as the machine maps it.
std::string win_rel(std::string_view rel) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    if (!out.empty()) out += '\\';
    out += platform::windows_name(rel.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

void host_write(const std::string& host, std::string_view bytes, uint64_t file_time) {
  fs::create_directories(fs::path(host).parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  uint64_t since = file_time - kUnixEpoch;
  timespec t{static_cast<time_t>(since / 10'000'000), static_cast<long>(since % 10'000'000) * 100};
  timespec both[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), both, 0), 0) << host;
}

std::string host_read(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every folder and file under a host folder with the bytes of each file, leaving out the top
// names given.
std::map<std::string, std::string> snapshot(const std::string& dir,
                                            const std::set<std::string>& leave_out = {}) {
  std::map<std::string, std::string> all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it.depth() == 0 && leave_out.count(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    all[rel] = it->is_directory() ? "(folder)" : host_read(it->path().string());
  }
  return all;
}

std::set<std::string> host_names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void save_usb() { testing::save_usb_place("pick", {"Documents"}); }

// A backup that loses its drive on the way stops, saying so, and is recorded as failed.
void expect_run_stops_unplugged() {
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {});
  EXPECT_EQ(state.job->copy().error.value_or("(none)"),
            "The backup drive was unplugged or can't be reached.");
  EXPECT_FALSE(load_history().at(0).ok);
}

// The drive kinds a backup goes onto, with the last-write resolution each keeps.
struct DriveKind {
  const char* name;
  std::optional<testing::FuseVolume::Kind> image;  // none: an ext4 folder
  uint64_t resolution;                             // in 100 ns units
  bool holds_case_twins;
};

const DriveKind kDrives[] = {
    {"Ext4Folder", std::nullopt, 1, true},
    {"Ntfs", testing::FuseVolume::Kind::kNtfs, 1, false},
    {"Exfat", testing::FuseVolume::Kind::kExfat, 10'000'000, false},
};

class UsbBackup : public ::testing::TestWithParam<DriveKind> {
 protected:
  void SetUp() override {
    const DriveKind& kind = GetParam();
    dir_ = testing::temp_folder("hv-engine-usb");
    json e = {{"letter", "E"},
              {"kind", "removable"},
              {"label", "Backup"},
              // Small images; the run's safety margin asks for more room than they have.
              {"total", 64'000'000'000ULL},
              {"free", 60'000'000'000ULL}};
    if (kind.image) {
      if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
      if (auto why = volume_.mount(*kind.image, dir_ + "/volume")) GTEST_SKIP() << *why;
      e["host"] = volume_.at();
      e["windows_names"] = true;  // as this PC takes a volume that ignores case
    } else {
      e["host"] = "E";
      e["case_sensitive"] = true;
    }
    pc_.emplace(
        json{{"drives",
              {{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}, {"case_sensitive", true}}, e}},
             // The program's records stay out of the backed-up profile.
             {"known_folders", {{"RoamingAppData", "C:\\Roaming"}}}});
    drive_ = pc_->host("E:\\");
  }
  void TearDown() override { pc_.reset(); }  // its handles on the volume go first

  std::string docs() const { return pc_->host(kDocs); }
  // The host names in Documents the backup can keep: on a drive that cannot hold both case
  // twins, the first one listed stays and the other gets a note.
  std::set<std::string> kept(const std::set<std::string>& names) const {
    std::set<std::string> out = names;
    if (!GetParam().holds_case_twins) out.erase(missing_twin_);
    return out;
  }
  std::string twin_note() const {
    return std::string(kDocs) + "\\" + missing_twin_ +
           ": a file whose name differs only in letter case is already in the backup folder, "
           "and this one cannot be kept beside it there.";
  }

  struct Folder {
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string path;
  } folder_;  // the volume's folder is inside; it goes last
  std::string& dir_ = folder_.path;
  testing::FuseVolume volume_;  // unmounted after the machine has gone
  std::optional<testing::TempPc> pc_;
  std::string drive_;
  std::string missing_twin_;
};

TEST_P(UsbBackup, AwkwardNamesBackedUpThriceChangedAndRestored) {
  const DriveKind& kind = GetParam();
  save_usb();
  std::set<std::string> source;
  for (const char* rel : kFiles) {
    host_write(docs() + "/" + rel, bytes_of(rel), kTime);
    source.insert(rel);
  }
  // Decoys where a name climbing out of its folder would land, on the PC and on the drive.
  host_write(pc_->host("C:\\Users") + "/x", "the PC's own x", kTime);
  host_write(drive_ + "/x", "the drive's own x", kTime);
  const std::set<std::string> top = host_names_in(drive_);
  const std::set<std::string> records = {"Roaming"};
  const auto pc_before = snapshot(pc_->dir() + "/C", records);

  auto expect_backup_holds = [&](const std::set<std::string>& files) {
    for (const auto& rel : files) {
      auto copy = platform::read_whole_file(std::string(kCopies) + "\\" + win_rel(rel));
      ASSERT_TRUE(copy) << rel << ": " << copy.error().message();
      EXPECT_EQ(*copy, bytes_of(rel)) << rel;
    }
    size_t stored = 0;
    for (const auto& e : fs::recursive_directory_iterator(pc_->host(kCopies))) {
      stored += e.is_regular_file();
    }
    EXPECT_EQ(stored, files.size());  // no partial copy, no file under another's name
  };
  auto expect_nothing_else_changed = [&] {
    EXPECT_EQ(host_read(drive_ + "/x"), "the drive's own x");
    std::set<std::string> now = top;
    now.insert("Ann's Backup");
    EXPECT_EQ(host_names_in(drive_), now);
    EXPECT_EQ(snapshot(pc_->dir() + "/C", records), pc_before);
  };

  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    hv::Run r = back_up();
    if (run == 1 && !kind.holds_case_twins) {
      bool upper = host_names_in(pc_->host(kCopies)).count("Index.html");
      missing_twin_ = upper ? "index.html" : "Index.html";
    }
    const auto files = kept(source);
    EXPECT_EQ(r.files_new, run == 1 ? files.size() : 0u);
    EXPECT_EQ(r.files_changed, 0u);
    EXPECT_EQ(r.problems, kind.holds_case_twins ? std::vector<std::string>{}
                                                : std::vector<std::string>{twin_note()});
    EXPECT_TRUE(list_older_copies(kBackup).empty());
    expect_backup_holds(files);
    expect_nothing_else_changed();
    // Each copy keeps its file's last-write time, to what the file system can hold.
    for (const auto& rel : files) {
      auto info = platform::machine().metadata(std::string(kCopies) + "\\" + win_rel(rel), false);
      ASSERT_TRUE(info) << rel;
      EXPECT_EQ(info->last_write, kTime - kTime % kind.resolution) << rel;
    }
  }

  // One file changes and one goes: their old copies move into one set of older copies.
  const std::string changed = "what?.txt", gone = "..\\..\\x";
  host_write(docs() + "/" + changed, "changed bytes", kTime + 20'000'000);
  fs::remove(docs() + "/" + gone);
  hv::Run r = back_up();
  EXPECT_EQ(r.files_changed, 1u);
  EXPECT_EQ(r.files_new, 0u);
  auto sets = list_older_copies(kBackup);
  ASSERT_EQ(sets.size(), 1u);
  const std::string set_docs = sets[0].path + "\\Documents\\";
  EXPECT_EQ(*platform::read_whole_file(set_docs + win_rel(changed)), bytes_of(changed));
  EXPECT_EQ(*platform::read_whole_file(set_docs + win_rel(gone)), bytes_of(gone));
  EXPECT_EQ(host_names_in(pc_->host(sets[0].path + "\\Documents")),
            (std::set<std::string>{fs::path(pc_->host(set_docs + win_rel(changed))).filename(),
                                   fs::path(pc_->host(set_docs + win_rel(gone))).filename()}));
  EXPECT_EQ(*platform::read_whole_file(std::string(kCopies) + "\\" + win_rel(changed)),
            "changed bytes");
  EXPECT_FALSE(platform::machine().metadata(std::string(kCopies) + "\\" + win_rel(gone), false));
  EXPECT_EQ(host_read(drive_ + "/x"), "the drive's own x");
  EXPECT_EQ(host_read(pc_->host("C:\\Users") + "/x"), "the PC's own x");

  // The whole backup comes back into a new folder on the PC, every name in its own form.
  const auto pc_now = snapshot(pc_->dir() + "/C", records);
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_restore(state, kCopies, "Documents", "C:\\Restores");
  Job job = state.job->copy();
  ASSERT_TRUE(job.result) << job.error.value_or("");
  EXPECT_EQ(state.progress->copy().errors, std::vector<std::string>{});
  const std::string restored = pc_->host((*job.result)["dest"].get<std::string>());
  auto want = snapshot(docs());
  want.erase(changed);
  want[changed] = "changed bytes";
  if (!kind.holds_case_twins) want.erase(missing_twin_);
  EXPECT_EQ(snapshot(restored), want);
  auto after = snapshot(pc_->dir() + "/C", records);
  for (auto it = after.begin(); it != after.end();) {
    it = it->first.rfind("Restores/", 0) == 0 ? after.erase(it) : std::next(it);
  }
  after.erase("Restores");
  EXPECT_EQ(after, pc_now);
  EXPECT_EQ(host_names_in(pc_->host("C:\\Restores")).size(), 1u);
}

// Names Linux allows that Windows text cannot hold as they are: bytes that are no UTF-8 (two
// lone ones, an overlong form, a lone surrogate), a private-use character the name itself holds
// beside the name it would stand for, and names Windows keeps for its devices beside names that
// only look like them. Each file holds its own name.
const char* const kLinuxOnlyNames[] = {"caf\xE9.txt",
                                       "\xFF",
                                       "\xFE",
                                       "\xC0\xAF",
                                       "\xED\xA0\x80",
                                       "a\xEF\x80\xBA"
                                       "b.txt",
                                       "a:b.txt",
                                       "con.txt",
                                       "aux",
                                       "nul.md",
                                       "Com1.log",
                                       "console.txt",
                                       "com10",
                                       "lpt",
                                       "NUL.tar.gz"};

// A name whose part before the first dot Windows keeps for a device.
bool is_device_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

TEST_P(UsbBackup, EveryLinuxNameComesBackByteForByte) {
  save_usb();
  for (const char* name : kLinuxOnlyNames) host_write(docs() + "/" + name, bytes_of(name), kTime);
  const auto source = snapshot(docs());
  ASSERT_EQ(source.size(), std::size(kLinuxOnlyNames));

  hv::Run first = back_up();
  EXPECT_EQ(first.problems, std::vector<std::string>{});
  EXPECT_EQ(first.files_new, std::size(kLinuxOnlyNames));
  const std::set<std::string> stored = host_names_in(pc_->host(kCopies));
  EXPECT_EQ(stored.size(), std::size(kLinuxOnlyNames));  // no two names became one
  if (GetParam().image) {
    // A drive made for Windows holds names Windows can open.
    for (const std::string& name : stored) {
      EXPECT_TRUE(is_valid_utf8(name)) << name;
      EXPECT_FALSE(is_device_stem(name)) << name;
    }
  }
  // The next run finds every copy under the name it was made with.
  hv::Run again = back_up();
  EXPECT_EQ(again.files_new + again.files_changed, 0u);
  EXPECT_EQ(again.problems, std::vector<std::string>{});
  EXPECT_TRUE(list_older_copies(kBackup).empty());

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_restore(state, kCopies, "Documents", "C:\\Restores");
  Job job = state.job->copy();
  ASSERT_TRUE(job.result) << job.error.value_or("");
  EXPECT_EQ(state.progress->copy().errors, std::vector<std::string>{});
  EXPECT_EQ(snapshot(pc_->host((*job.result)["dest"].get<std::string>())), source);
}

TEST_P(UsbBackup, ABackupMadeBeforeOnADriveForWindowsReadsAsItDid) {
  const DriveKind& kind = GetParam();
  if (!kind.image) GTEST_SKIP() << "an ext4 folder holds the PC's own names";
  save_usb();
  // Copies as an earlier version stored them: names Windows cannot hold in their mapped form,
  // and on exFAT (which took it) a device name as it is.
  std::map<std::string, std::string> stored = {{"a:b.txt",
                                                "a\xEF\x80\xBA"
                                                "b.txt"},
                                               {"dot.", "dot\xEF\x80\xAE"},
                                               {"plain.txt", "plain.txt"}};
  if (kind.image == testing::FuseVolume::Kind::kExfat) stored["con.txt"] = "con.txt";
  for (const auto& [name, as] : stored) {
    host_write(docs() + "/" + name, bytes_of(name), kTime);
    host_write(drive_ + "/Ann's Backup/Documents/" + as, bytes_of(name), kTime);
  }
  const auto source = snapshot(docs());

  hv::Run r = back_up();
  EXPECT_EQ(r.files_new + r.files_changed, 0u);
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_TRUE(list_older_copies(kBackup).empty());

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_restore(state, kCopies, "Documents", "C:\\Restores");
  Job job = state.job->copy();
  ASSERT_TRUE(job.result) << job.error.value_or("");
  EXPECT_EQ(snapshot(pc_->host((*job.result)["dest"].get<std::string>())), source);
}

INSTANTIATE_TEST_SUITE_P(Drives, UsbBackup, ::testing::ValuesIn(kDrives),
                         [](const auto& info) { return std::string(info.param.name); });

// Forwards to the PC's machine and, at the given call that creates a file on drive E, ends
// the FUSE driver of E's volume, as when a stick is pulled out during a backup.
class DriverEndingMachine : public testing::ForwardingMachine {
 public:
  DriverEndingMachine(platform::Machine& inner, testing::FuseVolume& volume, int strike_at)
      : ForwardingMachine(inner), volume_(volume), left_(strike_at) {}

  // Called by every copy worker at once: exactly one of them meets the count.
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    if (testing::copy_on_e(p) && left_.fetch_sub(1) == 1) volume_.end_driver();
    return inner_.create_new_file(p);
  }

 private:
  testing::FuseVolume& volume_;
  std::atomic<int> left_;
};

TEST_P(UsbBackup, ADriverThatEndsMidRunFailsTheRunAndLeavesNoWrongFile) {
  if (!GetParam().image) GTEST_SKIP() << "an ext4 folder has no driver of its own to end";
  save_usb();
  std::map<std::string, std::string> sources;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    sources[std::string(name) + ".txt"] = std::string(4096, *name);
    pc_->write(std::string(kDocs) + "\\" + name + ".txt", sources[std::string(name) + ".txt"]);
  }
  {
    platform::ScopedMachine ending(
        std::make_unique<DriverEndingMachine>(pc_->machine(), volume_, 4));
    expect_run_stops_unplugged();
  }
  // What reached the stick: every file under its real name is its source, byte for byte.
  ASSERT_EQ(volume_.mount_again(), std::nullopt);
  std::string copied = volume_.at() + "/Ann's Backup/Documents";
  size_t whole = 0;
  // A folder the ended driver left unreadable shows no file at all, so no wrong one.
  std::error_code ec;
  if (fs::exists(copied, ec)) {
    for (auto it = fs::directory_iterator(copied, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const fs::directory_entry& e = *it;
      std::string name = e.path().filename().string();
      if (name.ends_with(".holvanta-copy")) continue;
      ASSERT_TRUE(sources.count(name)) << name;
      EXPECT_EQ(host_read(e.path().string()), sources[name]) << name;
      ++whole;
    }
  }
  EXPECT_LT(whole, sources.size());
}

TEST_P(UsbBackup, FilesDatedWhereTheDriveKeepsNoTimeAreCopiedOnce) {
  save_usb();
  // 1960, 1975 and 2200: FAT and exFAT keep the nearest time they can hold in their place.
  const int64_t seconds[] = {-315'619'200, 157'766'400, 7'258'118'400};
  for (size_t i = 0; i < std::size(seconds); ++i) {
    std::string name = "dated" + std::to_string(i) + ".txt";
    pc_->write(std::string(kDocs) + "\\" + name, name);
    const struct timespec times[2] = {{seconds[i], 0}, {seconds[i], 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (docs() + "/" + name).c_str(), times, 0), 0);
  }
  ASSERT_TRUE(back_up().ok);
  hv::Run again = back_up();
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_EQ(again.files_new + again.files_changed, 0u);
  EXPECT_TRUE(list_older_copies("E:\\Ann's Backup").empty());
}

// Forwards to the PC's machine and, the first time the backup makes a file in `folder` (a new
// folder by then), first has another program write files into it on the host: `planted`, each
// name with what it holds.
class PlantingMachine : public testing::ForwardingMachine {
 public:
  PlantingMachine(platform::Machine& inner, std::string folder, std::string host_dir,
                  std::map<std::string, std::string> planted)
      : ForwardingMachine(inner),
        folder_(std::move(folder)),
        host_dir_(std::move(host_dir)),
        planted_(std::move(planted)) {}

  R<std::unique_ptr<platform::Folder>> open_folder(std::string_view p, bool make,
                                                   const platform::FolderModes& modes) override {
    auto opened = inner_.open_folder(p, make, modes);
    if (!opened || p != folder_) return opened;
    return std::unique_ptr<platform::Folder>(
        std::make_unique<PlantingFolder>(*this, std::move(*opened)));
  }

 private:
  class PlantingFolder final : public platform::Folder {
   public:
    PlantingFolder(PlantingMachine& machine, std::unique_ptr<platform::Folder> inner)
        : machine_(machine), inner_(std::move(inner)) {}
    const std::string& path() const override { return inner_->path(); }
    R<std::unique_ptr<platform::File>> open_read(std::string_view n) override {
      return inner_->open_read(n);
    }
    R<std::unique_ptr<platform::File>> create_file(std::string_view n) override {
      return inner_->create_file(n);
    }
    R<std::unique_ptr<platform::File>> create_new_file(std::string_view n) override {
      return inner_->create_new_file(n);
    }
    R<std::unique_ptr<platform::File>> create_new_file(std::string_view n, uint32_t b) override {
      return inner_->create_new_file(n, b);
    }
    R<void> rename(std::string_view from, std::string_view to, bool replace) override {
      return inner_->rename(from, to, replace);
    }
    R<void> remove_file(std::string_view n) override { return inner_->remove_file(n); }
    R<void> flush_volume(std::string_view n) override { return inner_->flush_volume(n); }
    R<void> flush(std::string_view n) override { return inner_->flush(n); }
    using Folder::create_unnamed;
    R<std::unique_ptr<platform::NewFile>> create_unnamed(std::string_view name,
                                                         std::string_view partial,
                                                         PartialThere there,
                                                         uint32_t bits) override {
      machine_.plant();
      return inner_->create_unnamed(name, partial, there, bits);
    }
    void read_names() override { inner_->read_names(); }

   private:
    PlantingMachine& machine_;
    std::unique_ptr<platform::Folder> inner_;
  };

  // Called by every copy worker at once: exactly one of them writes, the others wait for it.
  void plant() {
    std::call_once(planted_once_, [&] {
      for (const auto& [name, bytes] : planted_) {
        std::ofstream(host_dir_ + "/" + name, std::ios::binary) << bytes;
      }
    });
  }

  const std::string folder_, host_dir_;
  const std::map<std::string, std::string> planted_;
  std::once_flag planted_once_;
};

// Another program writes files into the backup's new folder while the run copies into it, at
// the names of copies (the very names, and names differing only in letter case) and at a name
// of its own. Every such file is kept: in Older copies where it stood at a copy's name (on any
// drive that ignores case, the other spelling too), else where it was written.
TEST_P(UsbBackup, FilesAnotherProgramPutsInANewFolderMidRunAreKept) {
  const DriveKind& kind = GetParam();
  save_usb();
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(i / 10) + std::to_string(i % 10) + ".txt";
    pc_->write(std::string(kDocs) + "\\" + name, bytes_of(name));
  }
  struct Planted {
    const char* name;
    bool at_copy_name;  // on this drive
  };
  const Planted planted[] = {{"f01.txt", true},
                             {"f04.txt", true},
                             {"F07.TXT", !kind.holds_case_twins},
                             {"f10.TXT", !kind.holds_case_twins},
                             {"notes.txt", false}};
  std::map<std::string, std::string> writes;
  for (const Planted& p : planted) writes[p.name] = std::string("another program's ") + p.name;
  {
    platform::ScopedMachine planting(std::make_unique<PlantingMachine>(
        pc_->machine(), kCopies, drive_ + "/Ann's Backup/Documents", writes));
    hv::Run run = back_up();
    ASSERT_TRUE(run.ok) << run.message;
    EXPECT_EQ(run.files_new, 12u);
  }
  const auto backup = snapshot(drive_ + "/Ann's Backup");
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(i / 10) + std::to_string(i % 10) + ".txt";
    auto copy = backup.find("Documents/" + name);
    ASSERT_NE(copy, backup.end()) << name;
    EXPECT_EQ(copy->second, bytes_of(name));
  }
  for (const Planted& p : planted) {
    std::vector<std::string> found;
    for (const auto& [rel, bytes] : backup) {
      if (bytes == writes[p.name]) found.push_back(rel);
    }
    ASSERT_EQ(found.size(), 1u) << p.name;
    if (p.at_copy_name) {
      EXPECT_TRUE(found[0].starts_with("Older copies/")) << found[0];
      EXPECT_EQ(to_lower(fs::path(found[0]).filename().string()), to_lower(p.name));
    } else {
      EXPECT_EQ(found[0], std::string("Documents/") + p.name);
    }
  }
}

// Forwards to the PC's machine and, at the given call that creates a file on drive E, lazily
// unmounts E's volume and mounts another in its place, as when a stick is pulled and another
// plugged in while a backup runs.
class UnpluggingMachine : public testing::ForwardingMachine {
 public:
  UnpluggingMachine(platform::Machine& inner, testing::Tmpfs& volume, testing::Tmpfs& next,
                    int strike_at)
      : ForwardingMachine(inner), volume_(volume), next_(next), left_(strike_at) {}

  // Called by every copy worker at once: exactly one of them meets the count.
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    if (testing::copy_on_e(p) && left_.fetch_sub(1) == 1) {
      testing::unmount(volume_.dir);
      volume_.mounted = false;
      if (auto why = next_.mount()) ADD_FAILURE() << *why;
    }
    return inner_.create_new_file(p);
  }

 private:
  testing::Tmpfs& volume_;
  testing::Tmpfs& next_;
  std::atomic<int> left_;
};

TEST(UnpluggedBackup, StopsAndWritesNothingIntoTheBareFolderOrOntoAnotherDrive) {
  const json drive = {
      {"kind", "removable"}, {"total", 64'000'000'000ULL}, {"free", 60'000'000'000ULL}};
  json e = drive, f = drive;
  e["letter"] = e["host"] = "E";
  f["letter"] = f["host"] = "F";
  testing::TempPc pc(json{{"drives", {{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}}, e, f}},
                          {"known_folders", {{"RoamingAppData", "C:\\Roaming"}}}});
  testing::Tmpfs volume(pc.host("E:\\")), next(pc.host("E:\\")), other(pc.host("F:\\"));
  if (auto why = volume.mount()) GTEST_SKIP() << *why;
  if (auto why = other.mount()) GTEST_SKIP() << *why;
  pc.write("F:\\Ann's Backup\\Documents\\a.txt", "F's own copy");
  const auto f_before = snapshot(other.dir);
  save_usb();
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    pc.write(std::string(kDocs) + "\\" + name + ".txt", name);
  }
  platform::ScopedMachine unplugging(
      std::make_unique<UnpluggingMachine>(pc.machine(), volume, next, 3));
  expect_run_stops_unplugged();
  EXPECT_TRUE(next.mounted);
  EXPECT_TRUE(fs::is_empty(next.dir));
  EXPECT_EQ(snapshot(other.dir), f_before);
}

}  // namespace
}  // namespace hv
