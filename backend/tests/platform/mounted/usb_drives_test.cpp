// The machine over real volumes: NTFS and exFAT images mounted through FUSE (as a Linux PC
// mounts USB drives), and small tmpfs volumes. Each test says why it skips when this machine
// cannot mount.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/mapped/host_names.h"
#include "testing/fence_check.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"
#include "util/win_path.h"

// Every link and no-replace rename of this program, counted where the volume refuses it: the
// machine's own calls resolve to these, which pass each call on to the kernel.
std::atomic<int> g_refused_links{0}, g_refused_renames{0};

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to,
                      int flags) noexcept {
  long rc = ::syscall(SYS_linkat, from_dir, from, to_dir, to, flags);
  if (rc != 0 && errno != EEXIST) ++g_refused_links;
  return static_cast<int>(rc);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) noexcept {
  long rc = ::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
  if (rc != 0 && errno == EINVAL) ++g_refused_renames;
  return static_cast<int>(rc);
}

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::FuseVolume;
using testing::Tmpfs;

// Host names Windows cannot hold, and ordinary ones; each file holds its own name.
const char* const kNames[] = {
    "report\\2023.txt", "..\\..\\x", "c:d.txt", "what?.txt", "star*",     "quote\".txt",
    "pipe|<>",          "ctl\x01",   "dot.",    "space ",    "plain.txt", "Caf\xC3\xA9.doc",
};

std::set<std::string> host_names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

size_t files_under(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

std::string host_read(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2023-06-01 12:34:56.7891234 UTC: odd seconds and 100 ns digits.
constexpr uint64_t kTime = 133'300'000'000'000'000ULL + 567'891'234ULL;

// Copies every file of a folder as the backup does: a partial file, its time, then a rename
// that replaces nothing.
void copy_folder(std::string_view from, std::string_view to) {
  auto& m = machine();
  ASSERT_TRUE(m.create_dirs(to));
  auto list = m.list_dir(from);
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    SCOPED_TRACE(e.name);
    auto data = read_whole_file(join_path(from, e.name));
    ASSERT_TRUE(data);
    std::string partial = join_path(to, e.name + ".partial");
    auto file = m.create_file(partial);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->write(data->data(), data->size()));
    ASSERT_TRUE((*file)->set_last_write(e.last_write));
    ASSERT_TRUE((*file)->close());
    auto renamed = m.rename(partial, join_path(to, e.name), false);
    ASSERT_TRUE(renamed) << renamed.error().message();
  }
}

// copy_folder through folders held open, moving the bytes inside the system where it can.
void copy_folder_held(std::string_view from, std::string_view to) {
  auto& m = machine();
  auto source = m.open_folder(from, false);
  auto target = m.open_folder(to, true);
  ASSERT_TRUE(source && target);
  auto list = m.list_dir(from);
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    SCOPED_TRACE(e.name);
    auto in = (*source)->open_read(e.name);
    ASSERT_TRUE(in);
    std::string partial = e.name + ".partial";
    auto out = (*target)->create_file(partial);
    ASSERT_TRUE(out) << out.error().message();
    bool to_failed = false;
    auto moved = (*in)->copy_to(**out, 1 << 20, &to_failed);
    while (moved && *moved > 0) moved = (*in)->copy_to(**out, 1 << 20, &to_failed);
    if (!moved) {
      ASSERT_EQ(moved.error().code, win::kNotSupported) << moved.error().message();
      std::string data(e.size, '\0');
      ASSERT_EQ(*(*in)->read(data.data(), data.size()), e.size);
      ASSERT_TRUE((*out)->write(data.data(), data.size()));
    }
    ASSERT_TRUE((*out)->set_last_write(e.last_write));
    ASSERT_TRUE((*out)->close());
    auto renamed = (*target)->rename(partial, e.name, false);
    ASSERT_TRUE(renamed) << renamed.error().message();
  }
}

class UsbDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
    dir_ = testing::temp_folder("hv-usb");
    if (auto why = ntfs_.mount(FuseVolume::Kind::kNtfs, dir_ + "/ntfs")) GTEST_SKIP() << *why;
    if (auto why = exfat_.mount(FuseVolume::Kind::kExfat, dir_ + "/exfat")) GTEST_SKIP() << *why;
    // Drives made for Windows, as this PC takes volumes that ignore case.
    json d = json::parse(R"({"drives": [
        {"letter": "C", "host": "C", "kind": "fixed", "case_sensitive": true},
        {"letter": "N", "kind": "removable", "label": "NTFS", "windows_names": true},
        {"letter": "X", "kind": "removable", "label": "EXFAT", "windows_names": true,
         "fat_times": true}]})");
    d["drives"][1]["host"] = ntfs_.at();
    d["drives"][2]["host"] = exfat_.at();
    pc_.emplace(d);
  }
  void TearDown() override {
    pc_.reset();  // its handles on the volumes go first, so they unmount cleanly
  }
  std::string host_of(char drive) { return drive == 'N' ? ntfs_.at() : exfat_.at(); }

  struct Folder {
    ~Folder() {
      if (path.empty()) return;
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    std::string path;
  } folder_;  // the volumes' folders are inside; it goes last
  std::string& dir_ = folder_.path;
  // Declared before the machine, so they unmount after it has gone.
  FuseVolume ntfs_, exfat_;
  std::optional<testing::TempPc> pc_;
};

TEST_F(UsbDrives, AwkwardNamesAreStoredListedAndRestoredByteExact) {
  pc_->mkdir("C:\\src");
  std::string src = pc_->host("C:\\src");
  std::set<std::string> originals, listed_names;
  for (const char* name : kNames) {
    std::ofstream(src + "/" + name, std::ios::binary) << name;
    originals.insert(name);
    listed_names.insert(windows_name(name));
  }
  for (char drive : {'N', 'X'}) {
    SCOPED_TRACE(drive);
    std::string to = std::string(1, drive) + ":\\Backup";
    copy_folder("C:\\src", to);
    auto listed = machine().list_dir(to);
    ASSERT_TRUE(listed);
    std::set<std::string> names;
    for (const auto& e : *listed) {
      names.insert(e.name);
      EXPECT_EQ(*read_whole_file(to + "\\" + e.name), host_name(e.name)) << e.name;
    }
    EXPECT_EQ(names, listed_names);
    EXPECT_EQ(files_under(host_of(drive)), std::size(kNames));

    std::string back = std::string("C:\\back") + drive;
    copy_folder(to, back);
    EXPECT_EQ(host_names_in(pc_->host(back)), originals);
    for (const char* name : kNames) {
      EXPECT_EQ(host_read(pc_->host(back) + "/" + name), name);
    }
  }
  // Nothing climbed out of a folder: the drive folders hold the copies and nothing else.
  EXPECT_EQ(files_under(pc_->dir()), 3 * std::size(kNames));
  EXPECT_EQ(host_names_in(dir_ + "/ntfs"), (std::set<std::string>{"at", "image"}));
  EXPECT_EQ(host_names_in(dir_ + "/exfat"), (std::set<std::string>{"at", "image"}));
}

TEST_F(UsbDrives, AWalkListsWhatTheListingsByPathList) {
  // The folders are opened from their parents and their entries looked at apart, whatever
  // entry types the file system gives with the names.
  pc_->mkdir("C:\\src\\names");
  pc_->write("C:\\src\\last\\last.txt", "last");
  std::string src = pc_->host("C:\\src");
  for (const char* name : kNames) std::ofstream(src + "/names/" + name, std::ios::binary) << name;
  using Walked = std::vector<std::pair<std::string, std::vector<std::string>>>;
  auto walk_of = [](const std::string& root, bool by_path) {
    Walked walked;
    auto visit = [&](const std::string& path, std::vector<FileInfo>& entries) {
      std::vector<std::string> names;
      for (const FileInfo& e : entries) {
        names.push_back(e.name + (e.is_dir() ? "/" : " ") + std::to_string(e.size));
      }
      walked.emplace_back(path, names);
    };
    auto all = [](const std::string&, const FileInfo&) { return true; };
    auto trouble = [&](const std::string& path, const OsError& error) {
      walked.emplace_back(path, std::vector<std::string>{"error " + std::to_string(error.code)});
    };
    EXPECT_TRUE(by_path ? machine().Machine::walk(root, all, visit, trouble)
                        : machine().walk(root, all, visit, trouble));
    return walked;
  };
  for (char drive : {'N', 'X'}) {
    SCOPED_TRACE(drive);
    std::string to = std::string(1, drive) + ":\\Walked";
    copy_folder("C:\\src\\names", to + "\\names");
    copy_folder("C:\\src\\last", to + "\\below\\last");
    Walked walked = walk_of(to, false);
    EXPECT_EQ(walked.size(), 4u);
    EXPECT_EQ(walked, walk_of(to, true));
  }
}

TEST_F(UsbDrives, WritesBelowAFencedFolderStayInIt) {
  for (const char* drive : {"N:", "X:"}) {
    SCOPED_TRACE(drive);
    testing::expect_fence_holds(*pc_, drive);
  }
}

TEST_F(UsbDrives, CopiesThroughFoldersHeldOpenLandUnderTheirNames) {
  pc_->mkdir("C:\\src");
  std::string src = pc_->host("C:\\src");
  std::set<std::string> listed_names;
  for (const char* name : kNames) {
    std::ofstream(src + "/" + name, std::ios::binary) << name;
    listed_names.insert(windows_name(name));
  }
  for (char drive : {'N', 'X'}) {
    SCOPED_TRACE(drive);
    std::string d(1, drive);
    copy_folder_held("C:\\src", d + ":\\Held");       // made here: a fresh folder
    copy_folder_held(d + ":\\Held", d + ":\\Again");  // on one volume
    for (const char* folder : {":\\Held", ":\\Again"}) {
      auto listed = machine().list_dir(d + folder);
      ASSERT_TRUE(listed);
      std::set<std::string> names;
      for (const auto& e : *listed) {
        names.insert(e.name);
        EXPECT_EQ(*read_whole_file(d + folder + "\\" + e.name), host_name(e.name));
      }
      EXPECT_EQ(names, listed_names);
    }
    // The volume ignores case: a fresh folder still refuses a second spelling.
    auto held = machine().open_folder(d + ":\\Fresh", true);
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->create_file("Plain.txt"));
    ASSERT_TRUE((*held)->create_file("p.partial"));
    EXPECT_EQ((*held)->rename("p.partial", "PLAIN.TXT", false).error().code, win::kAlreadyExists);
  }
}

TEST_F(UsbDrives, FileTimesSurviveToTheFileSystemsResolution) {
  auto& m = machine();
  struct Case {
    char drive;
    uint64_t resolution;  // in 100 ns units
  } cases[] = {{'N', 1}, {'X', 10'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    std::string d(1, c.drive);
    std::string partial = d + ":\\t.partial", final_name = d + ":\\t.txt";
    auto file = m.create_file(partial);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write("data", 4));
    ASSERT_TRUE((*file)->set_last_write(kTime));
    ASSERT_TRUE((*file)->close());
    ASSERT_TRUE(m.rename(partial, final_name, false));
    uint64_t want = kTime - kTime % c.resolution;
    EXPECT_EQ(m.metadata(final_name, false)->last_write, want);
    // Reading it leaves its time alone; so does setting it by path.
    EXPECT_EQ(*read_whole_file(final_name), "data");
    ASSERT_TRUE(m.set_last_write(final_name, kTime + 30'000'000));
    EXPECT_EQ(m.metadata(final_name, false)->last_write, want + 30'000'000);
    EXPECT_EQ(m.list_dir(d + ":\\")->at(0).last_write, want + 30'000'000);
  }
}

TEST_F(UsbDrives, ATimeExfatCannotHoldIsSetAsTheNearestItHolds) {
  constexpr int64_t kFirst = 315'532'800, kAfter = 4'354'819'200;  // 1980 and 2108 in UTC
  constexpr int64_t kHour = 3600;
  struct Case {
    const char* name;
    int64_t given, held;  // Unix seconds
  } cases[] = {{"1960.txt", -300'000'000, kFirst + 15 * kHour},
               {"1970.txt", 0, kFirst + 15 * kHour},
               {"2500.txt", 16'736'000'000, kAfter - 15 * kHour},
               {"2024.txt", 1'710'000'000, 1'710'000'000}};
  auto& m = machine();
  auto file_time = [](int64_t unix) {
    return static_cast<uint64_t>(unix + 11'644'473'600) * 10'000'000;
  };
  for (const Case& c : cases) {
    std::string path = std::string("X:\\") + c.name;
    auto file = m.create_file(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->set_last_write(file_time(c.given)));
    ASSERT_TRUE((*file)->close());
  }
  // What reached the image, read after it was mounted again.
  pc_.reset();
  exfat_.unmount();
  if (auto why = exfat_.mount_again()) FAIL() << *why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(::stat((exfat_.at() + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.held);
  }
}

TEST_F(UsbDrives, RenamingWithoutReplacingWorksAndReplacesNothing) {
  auto& m = machine();
  for (char drive : {'N', 'X'}) {
    SCOPED_TRACE(drive);
    std::string d = std::string(1, drive) + ":\\";
    ASSERT_TRUE(replace_file(d + "a.txt", "a"));
    ASSERT_TRUE(replace_file(d + "b.txt", "b"));
    ASSERT_TRUE(m.create_dirs(d + "Folder\\inner"));
    ASSERT_TRUE(m.create_dir(d + "Other"));
    EXPECT_EQ(m.rename(d + "a.txt", d + "b.txt", false).error().code, win::kAlreadyExists);
    EXPECT_EQ(m.rename(d + "a.txt", d + "B.TXT", false).error().code, win::kAlreadyExists);
    EXPECT_EQ(m.rename(d + "Folder", d + "Other", false).error().code, win::kAccessDenied);
    ASSERT_TRUE(m.rename(d + "a.txt", d + "Folder\\moved.txt", false));
    ASSERT_TRUE(m.rename(d + "Folder", d + "Renamed", false));
    // A change of case only, and a name the drive cannot hold (kept in its mapped form).
    ASSERT_TRUE(m.rename(d + "b.txt", d + "B.txt", false));
    ASSERT_TRUE(m.rename(d + "B.txt", d + "b" + windows_name(":") + "c", false));
    EXPECT_EQ(*read_whole_file(d + "Renamed\\moved.txt"), "a");
    EXPECT_EQ(*read_whole_file(d + "b" + windows_name(":") + "c"), "b");
    EXPECT_EQ(host_names_in(host_of(drive)),
              (std::set<std::string>{"Other", "Renamed", "b" + windows_name(":") + "c"}));
    // A replacing rename onto an existing file still replaces it.
    ASSERT_TRUE(replace_file(d + "Other\\s.json", "one"));
    ASSERT_TRUE(replace_file(d + "Other\\s.json", "two"));
    EXPECT_EQ(*read_whole_file(d + "Other\\s.json"), "two");
  }
}

TEST_F(UsbDrives, WhatExfatRefusesIsTriedOnceAndNotForEachFile) {
  auto held = machine().open_folder("X:\\Many", true);
  ASSERT_TRUE(held);
  g_refused_links = g_refused_renames = 0;
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    auto made = (*held)->create_unnamed(name, name + ".partial");
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE((*made)->write(name.data(), name.size()));
    ASSERT_TRUE((*made)->close());
    ASSERT_TRUE((*made)->give_name(false));
  }
  EXPECT_EQ(g_refused_links.load(), 1);
  EXPECT_EQ(g_refused_renames.load(), 1);
  EXPECT_EQ(host_names_in(exfat_.at() + "/Many").size(), size_t{kFiles});
  // What it learned takes nothing away: a name that is there is still not replaced.
  auto twin = (*held)->create_unnamed("F0.TXT", "twin.partial");
  ASSERT_TRUE(twin);
  ASSERT_TRUE((*twin)->close());
  EXPECT_EQ((*twin)->give_name(false).error().code, win::kAlreadyExists);
  EXPECT_EQ(*read_whole_file("X:\\Many\\f0.txt"), "f0.txt");
}

// A new name that never replaces one: neither FUSE volume refuses a taken name in a rename
// itself (50); NTFS makes a hard link, which the kernel takes for another file, whose lock
// nobody holds, and exFAT none (50). The lock an open file holds is seen on both through the
// name it was opened by.
TEST_F(UsbDrives, ANewNameNeverReplacesAndAnOpenFilesLockIsSeenThroughItsOwnName) {
  auto& m = machine();
  for (char drive : {'N', 'X'}) {
    SCOPED_TRACE(drive);
    const std::string d = std::string(1, drive) + ":\\";
    auto file = m.create_new_file(d + "a.partial");
    ASSERT_TRUE(file);
    auto held = (*file)->hold_lock();
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(*held);
    ASSERT_TRUE((*file)->write("a", 1));
    EXPECT_EQ(*m.lock_held(d + "a.partial"), Files::HeldLock::kHeld);
    ASSERT_TRUE(replace_file(d + "taken", "taken"));
    EXPECT_EQ(m.rename_new(d + "a.partial", d + "TAKEN").error().code, win::kAlreadyExists);
    EXPECT_EQ(m.link_new(d + "a.partial", d + "TAKEN").error().code, win::kAlreadyExists);
    EXPECT_EQ(m.rename_new(d + "a.partial", d + "lock").error().code, win::kNotSupported);
    auto linked = m.link_new(d + "a.partial", d + "lock");
    if (drive == 'N') {
      ASSERT_TRUE(linked) << linked.error().message();
      EXPECT_EQ(*read_whole_file(d + "lock"), "a");
      EXPECT_EQ(*m.lock_held(d + "lock"), Files::HeldLock::kFree);
    } else {
      EXPECT_EQ(linked.error().code, win::kNotSupported);
      EXPECT_FALSE(m.metadata(d + "lock", false));
    }
    EXPECT_EQ(*read_whole_file(d + "taken"), "taken");
    file->reset();
    EXPECT_EQ(*m.lock_held(d + "a.partial"), Files::HeldLock::kFree);
  }
}

// On a volume of the kernel's own both steps serve, and the lock is seen through every name.
TEST(MountedVolumes, ANewNameOnTmpfsIsRenamedOrLinkedAndItsLockSeenThroughIt) {
  testing::TempPc pc;
  Tmpfs volume(pc.host("E:\\"));
  if (auto why = volume.mount()) GTEST_SKIP() << *why;
  auto& m = machine();
  auto file = m.create_new_file("E:\\a.partial");
  ASSERT_TRUE(file);
  ASSERT_TRUE(*(*file)->hold_lock());
  ASSERT_TRUE(m.link_new("E:\\a.partial", "E:\\linked"));
  ASSERT_TRUE(m.rename_new("E:\\a.partial", "E:\\renamed"));
  EXPECT_FALSE(m.metadata("E:\\a.partial", false));
  EXPECT_EQ(m.rename_new("E:\\renamed", "E:\\linked").error().code, win::kAlreadyExists);
  EXPECT_EQ(*m.lock_held("E:\\linked"), Files::HeldLock::kHeld);
  EXPECT_EQ(*m.lock_held("E:\\renamed"), Files::HeldLock::kHeld);
  file->reset();
  EXPECT_EQ(*m.lock_held("E:\\renamed"), Files::HeldLock::kFree);
}

// A folder just made holds what another program writes there too: no file is named over one of
// its files, looked for name by name or, once the folder's names were read, in that listing
// (in any letter case: both drives ignore it here).
TEST_F(UsbDrives, ANewFolderNamesNoFileOverOneAnotherProgramPutThere) {
  for (char drive : {'N', 'X'}) {
    SCOPED_TRACE(drive);
    std::string fresh = std::string(1, drive) + ":\\Fresh";
    auto held = machine().open_folder(fresh, true);
    ASSERT_TRUE(held);
    // 0 when named, else the error's code.
    auto name_new_file = [&](const std::string& name) {
      auto made = (*held)->create_unnamed(name, name + ".partial");
      if (!made) return made.error().code;
      if (auto closed = (*made)->close(); !closed) return closed.error().code;
      auto named = (*made)->give_name(false);
      return named ? 0u : named.error().code;
    };
    ASSERT_EQ(name_new_file("mine.txt"), 0u);
    std::string host = host_of(drive) + "/Fresh";
    std::ofstream(host + "/taken.txt") << "theirs";
    EXPECT_EQ(name_new_file("taken.txt"), win::kAlreadyExists);
    std::ofstream(host + "/TWIN.TXT") << "theirs too";
    (*held)->read_names();
    EXPECT_EQ(name_new_file("taken.txt"), win::kAlreadyExists);
    EXPECT_EQ(name_new_file("twin.txt"), win::kAlreadyExists);
    EXPECT_EQ(name_new_file("free.txt"), 0u);
    EXPECT_EQ(*read_whole_file(fresh + "\\taken.txt"), "theirs");
    EXPECT_EQ(*read_whole_file(fresh + "\\TWIN.TXT"), "theirs too");
    EXPECT_EQ(host_names_in(host),
              (std::set<std::string>{"mine.txt", "taken.txt", "TWIN.TXT", "free.txt"}));
  }
}

TEST_F(UsbDrives, ExfatHoldsOneOfTwoNamesDifferingInCase) {
  auto& m = machine();
  EXPECT_FALSE(m.names_differ_by_case("X:\\"));
  EXPECT_TRUE(m.names_differ_by_case("C:\\"));
  ASSERT_TRUE(replace_file("X:\\Index.html", "upper"));
  ASSERT_TRUE(replace_file("X:\\index.html", "lower"));
  auto list = m.list_dir("X:\\");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(*read_whole_file("X:\\INDEX.HTML"), "lower");
  EXPECT_EQ(m.metadata("X:\\INDEX.HTML", false)->name, (*list)[0].name);
}

TEST(MountedVolumes, ADriveUnmountedMidRunIsNotPresentAndNothingLandsInItsFolder) {
  testing::TempPc pc;
  std::string e = pc.host("E:\\");
  Tmpfs volume(e), next(e);
  if (auto why = volume.mount()) GTEST_SKIP() << *why;
  auto& m = machine();
  ASSERT_TRUE(m.create_dirs("E:\\Backups\\Docs"));
  ASSERT_TRUE(replace_file("E:\\Backups\\Docs\\a.txt", "a"));
  auto open = m.create_file("E:\\Backups\\Docs\\b.txt");
  ASSERT_TRUE(open);

  ASSERT_EQ(::umount2(e.c_str(), MNT_DETACH), 0);
  volume.mounted = false;
  auto expect_not_present = [&] {
    EXPECT_EQ(m.metadata("E:\\", false).error().code, win::kNotReady);
    EXPECT_EQ(m.list_dir("E:\\Backups").error().code, win::kNotReady);
    EXPECT_EQ(m.create_dirs("E:\\Backups\\Docs").error().code, win::kNotReady);
    EXPECT_EQ(m.create_file("E:\\Backups\\Docs\\c.txt").error().code, win::kNotReady);
    EXPECT_EQ(replace_file("E:\\Backups\\Docs\\a.txt", "x").error().code, win::kNotReady);
    EXPECT_FALSE(m.disk_space("E:\\"));
  };
  expect_not_present();
  // A file opened before still writes to its own volume, never to the bare folder.
  (void)(*open)->write("b", 1);
  (void)(*open)->close();
  EXPECT_TRUE(fs::is_empty(e));

  // Another volume mounted in its place is not the drive either.
  if (auto why = next.mount()) GTEST_SKIP() << *why;
  expect_not_present();
  EXPECT_TRUE(fs::is_empty(e));
}

TEST(MountedVolumes, AVolumeMountedInsideADriveIsAMountPointThatWalksPassOver) {
  testing::TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "D", "host": "C/mnt/stick", "kind": "removable"}]})"));
  pc.mkdir("C:\\mnt\\plain");
  Tmpfs stick(pc.host("C:\\mnt\\stick"));
  if (auto why = stick.mount()) GTEST_SKIP() << *why;
  auto& m = machine();
  ASSERT_TRUE(replace_file("D:\\on-stick.txt", "s"));
  auto list = m.list_dir("C:\\mnt");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "plain");
  EXPECT_FALSE((*list)[0].is_reparse());
  EXPECT_EQ((*list)[1].name, "stick");
  EXPECT_TRUE((*list)[1].is_dir());
  EXPECT_TRUE((*list)[1].is_link());
  EXPECT_EQ((*list)[1].reparse_tag, kReparseTagMountPoint);
  EXPECT_EQ(m.metadata("C:\\mnt\\stick", false)->reparse_tag, kReparseTagMountPoint);
  // Asked for by path, it is still reachable.
  EXPECT_FALSE(m.metadata("C:\\mnt\\stick", true)->is_reparse());
  EXPECT_EQ(*read_whole_file("C:\\mnt\\stick\\on-stick.txt"), "s");
  // A walk lists the folder and its plain folder, and never enters the stick.
  std::vector<std::string> walked;
  ASSERT_TRUE(m.walk(
      "C:\\mnt", [](const std::string&, const FileInfo&) { return true; },
      [&](const std::string& path, std::vector<FileInfo>&) { walked.push_back(path); },
      [&](const std::string& path, const OsError&) { walked.push_back("error " + path); }));
  EXPECT_EQ(walked, (std::vector<std::string>{"C:\\mnt", "C:\\mnt\\plain"}));
}

}  // namespace
}  // namespace hv::platform
