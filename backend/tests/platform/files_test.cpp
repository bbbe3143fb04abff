#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/mapped_machine.h"
#include "testing/temp_pc.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

using testing::TempPc;

TEST(Files, LooksUpNamesWithoutRegardToCaseExactNameFirst) {
  TempPc pc;
  pc.write("C:\\Users\\Ann\\Documents\\Report.TXT", "report");
  auto info = machine().metadata("c:\\USERS\\ann\\documents\\report.txt", false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Report.TXT");
  EXPECT_EQ(info->size, 6u);

  // Linux can hold two names differing only in case; the exact one wins.
  std::string docs = pc.host("C:\\Users\\Ann\\Documents");
  std::ofstream(docs + "/a.txt") << "lower";
  std::ofstream(docs + "/A.txt") << "upper";
  EXPECT_EQ(*read_whole_file("C:\\Users\\Ann\\Documents\\A.txt"), "upper");
  EXPECT_EQ(*read_whole_file("C:\\Users\\Ann\\Documents\\a.txt"), "lower");

  // A new file in a folder spelled in another case lands in the existing folder.
  ASSERT_TRUE(replace_file("C:\\USERS\\ANN\\documents\\new.txt", "x"));
  EXPECT_EQ(pc.read("C:\\Users\\Ann\\Documents\\new.txt"), "x");
}

TEST(Files, ListsHostLinkAsNameSurrogateReparsePoint) {
  TempPc pc;
  pc.write("C:\\Data\\target\\inside.txt", "1");
  ASSERT_EQ(::symlink("target", (pc.host("C:\\Data") + "/link").c_str()), 0);
  auto list = machine().list_dir("C:\\Data");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const FileInfo& link = (*list)[0];
  EXPECT_EQ(link.name, "link");
  EXPECT_TRUE(link.is_reparse());
  EXPECT_TRUE(link.is_dir());
  EXPECT_EQ(link.reparse_tag, kReparseTagSymlink);
  EXPECT_TRUE(is_name_surrogate(link.reparse_tag));
  auto followed = machine().metadata("C:\\Data\\link", true);
  ASSERT_TRUE(followed);
  EXPECT_FALSE(followed->is_reparse());
  EXPECT_TRUE(followed->is_dir());
}

TEST(Files, RenameFollowsWindowsRules) {
  TempPc pc;
  pc.write("C:\\d\\a.txt", "a");
  pc.write("C:\\d\\b.txt", "b");
  pc.mkdir("C:\\d\\folder");
  auto& m = machine();
  struct Case {
    const char *from, *to;
    bool replace;
    uint32_t code;  // 0: succeeds
  } cases[] = {
      {"C:\\d\\a.txt", "C:\\d\\folder", true, win::kAccessDenied},
      {"C:\\d\\a.txt", "C:\\d\\b.txt", false, win::kAlreadyExists},
      {"C:\\d\\a.txt", "E:\\a.txt", true, win::kNotSameDevice},
      {"C:\\d\\missing.txt", "C:\\d\\c.txt", false, win::kFileNotFound},
      {"C:\\d\\a.txt", "C:\\nowhere\\a.txt", false, win::kPathNotFound},
      {"C:\\d\\a.txt", "C:\\d\\A.TXT", false, 0},  // a change of case only
      {"C:\\d\\A.TXT", "C:\\d\\b.txt", true, 0},
  };
  for (const auto& c : cases) {
    auto r = m.rename(c.from, c.to, c.replace);
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    if (c.code == 0) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  EXPECT_EQ(pc.read("C:\\d\\b.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists(pc.dir() + "/C/d/a.txt"));
}

TEST(Files, RemoveRulesAndTreesDoNotFollowLinks) {
  TempPc pc;
  pc.write("C:\\outside\\keep.txt", "keep");
  pc.write("C:\\tree\\sub\\f.txt", "f");
  ASSERT_EQ(::symlink(pc.host("C:\\outside").c_str(), (pc.host("C:\\tree\\sub") + "/ln").c_str()),
            0);
  auto& m = machine();
  EXPECT_EQ(m.remove_file("C:\\tree\\sub").error().code, win::kAccessDenied);
  EXPECT_EQ(m.remove_dir("C:\\tree").error().code, win::kDirNotEmpty);
  pc.write("C:\\ro.txt", "r");
  ASSERT_TRUE(m.set_attributes("C:\\ro.txt", attr::kReadOnly));
  EXPECT_EQ(m.remove_file("C:\\ro.txt").error().code, win::kAccessDenied);
  ASSERT_TRUE(m.remove_tree("C:\\tree"));
  EXPECT_FALSE(pc.exists("C:\\tree"));
  EXPECT_EQ(pc.read("C:\\outside\\keep.txt"), "keep");
}

TEST(Files, PathsStayInsideTheirDrive) {
  TempPc pc;
  pc.write("E:\\Backup\\a.txt", "a");
  pc.write("C:\\Windows\\secret.txt", "s");
  auto& m = machine();
  // ".." never climbs above the drive root, whichever separator is used.
  EXPECT_FALSE(m.metadata("E:\\Backup\\..\\..\\Windows\\secret.txt", false));
  EXPECT_FALSE(m.metadata("E:\\Backup/../../Windows/secret.txt", false));
  EXPECT_TRUE(m.metadata("E:\\Backup\\..\\Backup\\a.txt", false));
  // A link out of the drive's folder is not a way out either.
  ASSERT_EQ(::symlink(pc.host("C:\\Windows").c_str(), (pc.host("E:\\Backup") + "/out").c_str()),
            0);
  auto through = m.open_read("E:\\Backup\\out\\secret.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, win::kAccessDenied);
  auto listed = m.metadata("E:\\Backup\\out", false);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->is_reparse());
}

TEST(Files, AttributesTheHostCannotHoldAreKept) {
  TempPc pc;
  pc.write("C:\\cloud\\photo.jpg", "x");
  auto& m = machine();
  EXPECT_EQ(*m.get_attributes("C:\\cloud\\photo.jpg"), attr::kNormal);
  uint32_t online_only = attr::kOffline | attr::kRecallOnDataAccess | attr::kArchive;
  ASSERT_TRUE(m.set_attributes("C:\\cloud\\photo.jpg", online_only));
  EXPECT_EQ(*m.get_attributes("C:\\cloud\\photo.jpg"), online_only);
  auto list = m.list_dir("C:\\cloud");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].attributes, online_only);
  ASSERT_TRUE(m.set_attributes("C:\\cloud\\photo.jpg", attr::kNormal));
  EXPECT_EQ(*m.get_attributes("C:\\cloud\\photo.jpg"), attr::kNormal);
  EXPECT_EQ(*m.get_attributes("C:\\cloud"), attr::kDirectory);
}

TEST(Files, LastWriteTimeRoundTrips) {
  TempPc pc;
  pc.write("C:\\t.txt", "t");
  uint64_t ft = 133'000'000'000'000'000ULL + 1234567;  // 2022, with 100 ns digits
  ASSERT_TRUE(machine().set_last_write("C:\\t.txt", ft));
  EXPECT_EQ(machine().metadata("C:\\t.txt", false)->last_write, ft);
}

TEST(Files, InjectedFaultsAnswerWithTheirCode) {
  TempPc pc(nlohmann::json::parse(R"({"faults": [
      {"path": "C:\\Users\\Ann\\Documents\\locked.docx", "op": "open", "code": 32},
      {"path": "C:\\bad.bin", "op": "read", "code": 1117}]})"));
  pc.write("C:\\Users\\Ann\\Documents\\locked.docx", "x");
  pc.write("C:\\bad.bin", "x");
  auto opened = machine().open_read("c:\\users\\ann\\documents\\LOCKED.docx");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "The process cannot access the file because it is being used by another process. "
            "(os error 32)");
  auto bad = read_whole_file("C:\\bad.bin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 1117u);
}

TEST(Files, ReplaceFileLeavesNoTemporaryBehind) {
  TempPc pc;
  pc.mkdir("C:\\data");
  ASSERT_TRUE(replace_file("C:\\data\\s.json", "one"));
  ASSERT_TRUE(replace_file("C:\\data\\s.json", "two"));
  EXPECT_EQ(pc.read("C:\\data\\s.json"), "two");
  EXPECT_EQ(machine().list_dir("C:\\data")->size(), 1u);
  auto missing = replace_file("C:\\nowhere\\s.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win::kPathNotFound);
}

// Drive C: on a host folder; records the calls that decide what reaches the disk.
class FlushWatch final : public MappedMachine {
 public:
  explicit FlushWatch(std::string host) : host_(std::move(host)) {}
  std::vector<std::string> calls;

  OsResult<void> flush(std::string_view path) override {
    calls.push_back("flush " + std::string(path));
    return MappedMachine::flush(path);
  }
  OsResult<void> rename(std::string_view from, std::string_view to, bool replace) override {
    calls.push_back("rename " + std::string(from) + " " + std::string(to));
    return MappedMachine::rename(from, to, replace);
  }

  uint32_t logical_drives() override { return 1u << 2; }
  DriveType drive_type(std::string_view) override { return DriveType::kFixed; }
  OsResult<std::string> volume_label(std::string_view) override { return ""; }
  std::optional<std::string> env(std::string_view) override { return {}; }
  std::optional<std::string> known_folder(KnownFolder) override { return {}; }
  std::optional<RegValue> read_registry(std::string_view, std::string_view) override { return {}; }
  std::optional<std::vector<std::string>> running_programs() override { return {}; }
  uint32_t add_connection(std::string_view, const std::optional<std::string>&,
                          const std::optional<std::string>&) override {
    return 0;
  }
  void store_credential(std::string_view, std::string_view, std::string_view) override {}
  void eject(char) override {}
  void shell_open(std::string_view) override {}
  std::optional<std::string> pick_folder(const std::optional<std::string>&,
                                         const std::optional<std::string>&) override {
    return {};
  }

 protected:
  OsResult<Mount> mount_for(std::string_view) override {
    Mount mount;
    mount.host = host_;
    return mount;
  }

 private:
  std::string host_;
};

TEST(Files, ReplaceFileFlushesTheContentBeforeItsNameAndTheFolderAfter) {
  TempPc pc;
  pc.mkdir("C:\\data");
  auto owned = std::make_unique<FlushWatch>(std::filesystem::canonical(pc.host("C:\\")).string());
  FlushWatch* m = owned.get();
  ScopedMachine installed(std::move(owned));
  ASSERT_TRUE(replace_file("C:\\data\\s.json", "one"));
  EXPECT_EQ(*read_whole_file("C:\\data\\s.json"), "one");
  ASSERT_EQ(m->calls.size(), 3u);
  const std::string temp = m->calls[0].substr(std::string("flush ").size());
  EXPECT_TRUE(is_replace_temp(path_file_name(temp))) << temp;
  EXPECT_EQ(m->calls[1], "rename " + temp + " C:\\data\\s.json");
  EXPECT_EQ(m->calls[2], "flush C:\\data");
  // The real flush answers like any other call on a path.
  EXPECT_EQ(m->flush("C:\\nowhere").error().code, win::kFileNotFound);
}

TEST(Files, TellsReplaceTemporariesByName) {
  for (const char* name : {"settings.json.4711-0.tmp", "a.1-2.tmp"}) {
    EXPECT_TRUE(is_replace_temp(name)) << name;
  }
  for (const char* name : {"settings.json", "settings.json.tmp", "s.json.1-.tmp", "s.json.-1.tmp",
                           "s.json.1-2x.tmp", ".1-2.tmp", "s.json.1-2.TMP.bak", "s.json.12.tmp"}) {
    EXPECT_FALSE(is_replace_temp(name)) << name;
  }
}

TEST(Files, DiskFullGivesCode112) {
  TempPc pc;
  std::string e = pc.host("E:\\");
  if (auto why = testing::mount_tmpfs(e, 256 * 1024)) GTEST_SKIP() << *why;
  auto file = machine().create_file("E:\\big.bin");
  ASSERT_TRUE(file);
  std::string block(64 * 1024, 'x');
  OsResult<void> wrote;
  for (int i = 0; i < 16 && wrote; ++i) wrote = (*file)->write(block.data(), block.size());
  (void)(*file)->close();
  testing::unmount(e);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, win::kDiskFull);
  EXPECT_EQ(wrote.error().message(), "There is not enough space on the disk. (os error 112)");
}

}  // namespace
}  // namespace hv::platform
