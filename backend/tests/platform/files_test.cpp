/*
 * Runs the machine's file calls on real host folders and checks the names, codes, attributes and
 * bytes that come back. A test that touches files first makes a TempPc, which backs the drives
 * with host folders, and then works from two sides: Windows paths go through the machine, while
 * paths from pc.host() bypass it, to plant entries or to see what really reached the disk. Calls
 * such as machine() and replace_file take no machine as argument, so the TempPc, or a
 * ScopedMachine over it, has to exist before them. The working folder and the umask belong to the
 * whole process, so the tests that change them put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/file_io.h"
#include "platform/host/host_machine.h"
#include "platform/host_errors.h"
#include "platform/machine.h"
#include "platform/mapped/host_names.h"
#include "platform/mapped/mapped_machine.h"
#include "testing/files_only_machine.h"
#include "testing/own_host.h"
#include "testing/special_files.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

using testing::TempPc;

TEST(Files, LooksUpNamesWithoutRegardToCaseExactNameFirst) {
  TempPc pc;
  pc.write("C:\\Users\\Ann\\Documents\\Report.TXT", "report");
  auto info = machine().metadata("c:\\USERS\\ann\\documents\\report.txt", false);
  ASSERT_TRUE(info);
  // The answer carries the name as stored on the disk, not the spelling that was asked for.
  EXPECT_EQ(info->name, "Report.TXT");
  EXPECT_EQ(info->size, 6u);

  // Linux can hold two names differing only in case; the exact one wins.
  std::string docs = pc.host("C:\\Users\\Ann\\Documents");
  // Both files are made straight on the host, so no lookup by the machine can fold the second name
  // into the first.
  std::ofstream(docs + "/a.txt") << "lower";
  std::ofstream(docs + "/A.txt") << "upper";
  EXPECT_EQ(*read_whole_file("C:\\Users\\Ann\\Documents\\A.txt"), "upper");
  EXPECT_EQ(*read_whole_file("C:\\Users\\Ann\\Documents\\a.txt"), "lower");

  // A new file in a folder spelled in another case lands in the existing folder.
  ASSERT_TRUE(replace_file("C:\\USERS\\ANN\\documents\\new.txt", "x"));
  EXPECT_EQ(pc.read("C:\\Users\\Ann\\Documents\\new.txt"), "x");
}

// The second argument tells whether the volume is a network one. The same errno then gives 64 on a
// network volume and 21 on any other.
TEST(Files, AFarEndGoneIsANetworkNameOnlyOnANetworkVolume) {
  for (int e : {ENOTCONN, ESTALE, EHOSTDOWN}) {
    EXPECT_EQ(windows_code_for_errno(e, true), 64u) << e;
    EXPECT_EQ(windows_code_for_errno(e, false), 21u) << e;
  }
  EXPECT_EQ(windows_code_for_errno(ENOSPC, false), 112u);
}

TEST(Files, ListsHostLinkAsNameSurrogateReparsePoint) {
  TempPc pc;
  pc.write("C:\\Data\\target\\inside.txt", "1");
  // The link's target is relative, so it resolves beside the link, inside C:\Data.
  ASSERT_EQ(::symlink("target", (pc.host("C:\\Data") + "/link").c_str()), 0);
  auto list = machine().list_dir("C:\\Data");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Index 0 relies on the listing being ordered by name: "link" comes before "target".
  const FileInfo& link = (*list)[0];
  EXPECT_EQ(link.name, "link");
  EXPECT_TRUE(link.is_reparse());
  // A link to a folder counts as a folder as well as a reparse point, so code that walks trees has
  // to test is_reparse() before it descends.
  EXPECT_TRUE(link.is_dir());
  EXPECT_EQ(link.reparse_tag, kReparseTagSymlink);
  EXPECT_TRUE(is_name_surrogate(link.reparse_tag));
  // With true the call describes what the link leads to, so the reparse mark is gone and only the
  // folder remains.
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
  // The cases share one folder and run in order. The five that fail must leave a.txt where it is,
  // the sixth turns it into A.TXT, and the last moves that over b.txt, so reordering the table
  // breaks it.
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
  // b.txt now holds the "a" that began in a.txt, which shows that the last rename replaced the
  // content and not only the name.
  EXPECT_EQ(pc.read("C:\\d\\b.txt"), "a");
  // This looks at the host path in its exact case: after the change of case the old spelling must
  // not remain as a second file.
  EXPECT_FALSE(std::filesystem::exists(pc.dir() + "/C/d/a.txt"));
}

TEST(Files, RemoveRulesAndTreesDoNotFollowLinks) {
  TempPc pc;
  pc.write("C:\\outside\\keep.txt", "keep");
  pc.write("C:\\tree\\sub\\f.txt", "f");
  // The link sits inside the tree to be removed and leads to a folder outside it, so a removal
  // that followed links would take keep.txt along.
  ASSERT_EQ(::symlink(pc.host("C:\\outside").c_str(), (pc.host("C:\\tree\\sub") + "/ln").c_str()),
            0);
  auto& m = machine();
  // The two calls are not interchangeable: remove_file refuses a folder, and remove_dir refuses a
  // folder that still has entries.
  EXPECT_EQ(m.remove_file("C:\\tree\\sub").error().code, win::kAccessDenied);
  EXPECT_EQ(m.remove_dir("C:\\tree").error().code, win::kDirNotEmpty);
  pc.write("C:\\ro.txt", "r");
  ASSERT_TRUE(m.set_attributes("C:\\ro.txt", attr::kReadOnly));
  // The read-only attribute by itself blocks the removal, as on Windows.
  EXPECT_EQ(m.remove_file("C:\\ro.txt").error().code, win::kAccessDenied);
  // Unlike remove_dir, this takes a folder with its content. Of a link it removes the link itself
  // and leaves the target alone.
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
  ASSERT_EQ(::symlink(pc.host("C:\\Windows").c_str(), (pc.host("E:\\Backup") + "/out").c_str()), 0);
  // The target exists, so the code has to be access denied: the link is refused for where it
  // leads, not reported as missing.
  auto through = m.open_read("E:\\Backup\\out\\secret.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, win::kAccessDenied);
  // Only going through the link is refused. The link itself can still be described, as a reparse
  // point.
  auto listed = m.metadata("E:\\Backup\\out", false);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->is_reparse());
}

TEST(Files, PathsThatAreNotAbsoluteWindowsPathTextAreRefused) {
  TempPc pc;
  // Run in an empty folder of our own: nothing may land in it.
  std::string here = pc.dir() + "/working";
  std::filesystem::create_directory(here);
  std::string before = std::filesystem::current_path();
  // A path wrongly passed on to the host as a relative one would create its entry here, where the
  // emptiness check below finds it.
  ASSERT_EQ(::chdir(here.c_str()), 0);
  auto& m = machine();
  // Three kinds of bad text: empty or relative paths, paths relative to a drive's current folder
  // such as "C:rel", and names with characters that Windows names cannot hold.
  for (const char* path : {"", ".", "rel\\sub", "a.txt", "C:rel", "C:..\\x", "C:\\bad:name",
                           "C:\\what?", "C:\\a\\b*"}) {
    SCOPED_TRACE(path);
    std::vector<uint32_t> codes = {
        m.create_file(path).error().code,
        m.create_dirs(path).error().code,
        m.create_dir(path).error().code,
        m.list_dir(path).error().code,
        m.metadata(path, false).error().code,
        m.open_read(path).error().code,
        m.remove_tree(path).error().code,
        m.set_last_write(path, 1).error().code,
        m.set_attributes(path, 0).error().code,
        m.disk_space(path).error().code,
        m.rename("C:\\x.txt", path, true).error().code,
    };
    // Every operation gives the same code, so the text of the path is judged before the operation
    // matters: even create_dirs and metadata do not differ.
    for (uint32_t code : codes) EXPECT_EQ(code, win::kInvalidName);
  }
  EXPECT_EQ(m.create_file("").error().message(),
            "The filename, directory name, or volume label syntax is incorrect. (os error 123)");
  // The working folder is shared by the whole process, so it goes back before later tests run.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(here));
  // "C:" alone is the drive's root, as the room of a drive is asked for.
  EXPECT_TRUE(m.disk_space("C:"));
}

// Host names Windows cannot hold, each file holding its own name.
const char* const kAwkwardNames[] = {
    "report\\2023.txt", "..\\..\\x", "c:d.txt", "what?.txt", "star*",     "quote\".txt",
    "pipe|<>",          "ctl\x01",   "dot.",    "space ",    "plain.txt",
};

// Reads the folder through the host, so the names come back exactly as stored, without the
// machine's mapping.
std::set<std::string> host_names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Counts regular files at every depth and leaves out folders. The mapping test expects 33 in all:
// 11 awkward names in each of three folders.
size_t files_under(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    n += e.is_regular_file();
  }
  return n;
}

// Copies every file of one folder into another through the machine, as a backup does.
void copy_folder(std::string_view from, std::string_view to) {
  auto& m = machine();
  // A failed ASSERT returns from this function only, which is why the function returns void. The
  // calling test goes on, and its own comparison of the folders then shows what is missing.
  ASSERT_TRUE(m.create_dirs(to));
  auto list = m.list_dir(from);
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    SCOPED_TRACE(e.name);
    auto data = read_whole_file(join_path(from, e.name));
    ASSERT_TRUE(data);
    auto file = m.create_file(join_path(to, e.name));
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->write(data->data(), data->size()));
    // The result of close counts too: a file is taken as copied only when both the write and the
    // close succeeded.
    ASSERT_TRUE((*file)->close());
  }
}

// Follows the same names over three stages: raw on C:, mapped on E:, and raw again on C:.
// windows_name and host_name must be exact inverses for these names, or the last comparison fails.
TEST(Files, NamesWindowsCannotHoldAreMappedStoredAndTurnedBack) {
  // E: refuses those names as exFAT does; C: holds any name.
  TempPc pc(nlohmann::json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable", "windows_names": true}]})"));
  pc.mkdir("C:\\src");
  std::string src = pc.host("C:\\src");
  std::set<std::string> originals, mapped;
  for (const char* name : kAwkwardNames) {
    // Each file contains its own host name, so a later read shows not only that a file was found
    // but that it was the right one.
    std::ofstream(src + "/" + name, std::ios::binary) << name;
    originals.insert(name);
    mapped.insert(windows_name(name));
  }
  auto listed = machine().list_dir("C:\\src");
  ASSERT_TRUE(listed);
  std::set<std::string> names;
  for (const auto& e : *listed) {
    names.insert(e.name);
    // The mapped name must stay a single component, giving two with "src". Left as it is,
    // "report\2023.txt" would be split at its backslash and give three.
    EXPECT_EQ(path_components("C:\\src\\" + e.name).size(), 2u) << e.name;
    EXPECT_EQ(*read_whole_file("C:\\src\\" + e.name), host_name(e.name));
    EXPECT_EQ(machine().metadata("C:\\src\\" + e.name, false)->name, e.name);
  }
  // Comparing whole sets also catches two host names that were mapped to the same Windows name,
  // since the listing would then hold fewer names or others.
  EXPECT_EQ(names, mapped);

  copy_folder("C:\\src", "E:\\copy");
  // E: holds the mapped names; the machine finds them by the same Windows names.
  EXPECT_EQ(host_names_in(pc.host("E:\\copy")), mapped);
  for (const std::string& name : mapped) {
    EXPECT_EQ(*read_whole_file("E:\\copy\\" + name), host_name(name)) << name;
  }
  // Back onto a drive that can hold them, they are the host's names again.
  copy_folder("E:\\copy", "C:\\back");
  // Copying back used only the Windows names seen on E:, so the original names can be recovered
  // from the mapped ones alone.
  EXPECT_EQ(host_names_in(pc.host("C:\\back")), originals);
  for (const char* name : kAwkwardNames) {
    std::ifstream in(pc.host("C:\\back") + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The content still matches the name after two copies, so no two files changed places on the
    // way.
    EXPECT_EQ(ss.str(), name);
  }
  // Nothing anywhere else: no ".." in a name climbed out of its folder.
  EXPECT_EQ(files_under(pc.dir()), 3 * std::size(kAwkwardNames));
}

TEST(Files, NamesDifferingInCaseOnlyAreTwoFilesWhereTheDriveCanHoldBoth) {
  TempPc pc(nlohmann::json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable", "case_sensitive": true}]})"));
  auto& m = machine();
  // The answer follows the drive's settings: C: and E: are both host folders here, and only E: is
  // declared case sensitive.
  EXPECT_TRUE(m.names_differ_by_case("E:\\site"));
  EXPECT_FALSE(m.names_differ_by_case("C:\\site"));
  // The same two writes go to both drives. On C: the second finds index.html and replaces its
  // content; on E: it makes a second file.
  for (const char* root : {"C:\\site", "E:\\site"}) {
    ASSERT_TRUE(m.create_dirs(root));
    ASSERT_TRUE(replace_file(std::string(root) + "\\index.html", "lower"));
    ASSERT_TRUE(replace_file(std::string(root) + "\\Index.html", "upper"));
  }
  // Where the drive cannot tell them apart, as on Windows, the second name is the same file.
  auto c = m.list_dir("C:\\site");
  ASSERT_EQ(c->size(), 1u);
  // The spelling of the first write stays, although the content is that of the second.
  EXPECT_EQ((*c)[0].name, "index.html");
  EXPECT_EQ(*read_whole_file("C:\\site\\INDEX.HTML"), "upper");

  auto e = m.list_dir("E:\\site");
  ASSERT_EQ(e->size(), 2u);
  EXPECT_EQ(*read_whole_file("E:\\site\\index.html"), "lower");
  EXPECT_EQ(*read_whole_file("E:\\site\\Index.html"), "upper");
  // A name in another case still finds an entry (the first in byte order); a new one is made
  // as spelled.
  EXPECT_EQ(*read_whole_file("E:\\site\\INDEX.HTML"), "upper");
  ASSERT_TRUE(m.create_dirs("E:\\site\\Sub\\deeper"));
  // The existing Sub does not satisfy a request for sub here, so a new folder is made. With the
  // two files that gives four entries.
  ASSERT_TRUE(m.create_dirs("E:\\site\\sub"));
  EXPECT_EQ(m.list_dir("E:\\site")->size(), 4u);
  // On this drive the two names are different files, so this is a collision and not the mere
  // change of case that C: allows.
  EXPECT_EQ(m.rename("E:\\site\\index.html", "E:\\site\\Index.html", false).error().code,
            win::kAlreadyExists);
  // No entry is spelled INDEX.html, so the name is free, even though a lookup of another spelling
  // would have found Index.html.
  ASSERT_TRUE(m.rename("E:\\site\\index.html", "E:\\site\\INDEX.html", false));
  EXPECT_EQ(host_names_in(pc.host("E:\\site")),
            (std::set<std::string>{"INDEX.html", "Index.html", "Sub", "sub"}));
}

TEST(Files, AttributesTheHostCannotHoldAreKept) {
  TempPc pc;
  pc.write("C:\\cloud\\photo.jpg", "x");
  auto& m = machine();
  EXPECT_EQ(*m.get_attributes("C:\\cloud\\photo.jpg"), attr::kNormal);
  // None of these bits describes content or access on the host, so they have to be kept apart from
  // the ordinary file mode and come back unchanged.
  uint32_t online_only = attr::kOffline | attr::kRecallOnDataAccess | attr::kArchive;
  ASSERT_TRUE(m.set_attributes("C:\\cloud\\photo.jpg", online_only));
  EXPECT_EQ(*m.get_attributes("C:\\cloud\\photo.jpg"), online_only);
  auto list = m.list_dir("C:\\cloud");
  ASSERT_TRUE(list);
  // A listing has to tell the same attributes as get_attributes, since both describe the same
  // file.
  EXPECT_EQ((*list)[0].attributes, online_only);
  // Setting the normal attribute clears what was kept before and leaves no remainder of the
  // earlier bits.
  ASSERT_TRUE(m.set_attributes("C:\\cloud\\photo.jpg", attr::kNormal));
  EXPECT_EQ(*m.get_attributes("C:\\cloud\\photo.jpg"), attr::kNormal);
  EXPECT_EQ(*m.get_attributes("C:\\cloud"), attr::kDirectory);
}

TEST(Files, LastWriteTimeRoundTrips) {
  TempPc pc;
  pc.write("C:\\t.txt", "t");
  // The part below one second is 1234567 units of 100 ns, or 0.1234567 s, so a time kept only to
  // the microsecond would lose its last digit.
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
  // The path is spelled in another case than in the fault's entry, and the fault must still apply.
  auto opened = machine().open_read("c:\\users\\ann\\documents\\LOCKED.docx");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "The process cannot access the file because it is being used by another process. "
            "(os error 32)");
  // This fault is set on reading, not on opening, and has to come out of read_whole_file with its
  // code unchanged.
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
  // Two replacements leave one entry, so neither the first nor the second left its temporary file
  // in the folder.
  EXPECT_EQ(machine().list_dir("C:\\data")->size(), 1u);
  // The folder is not made on the way: a missing one is an error, and the code names the path
  // rather than the file.
  auto missing = replace_file("C:\\nowhere\\s.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win::kPathNotFound);
}

// Drive C: on a host folder; records the calls that decide what reaches the disk.
class FlushWatch final : public testing::FilesOnlyMachine {
 public:
  explicit FlushWatch(std::string host) : host_(std::move(host)) {}
  std::vector<std::string> calls;

  OsResult<void> flush(std::string_view path) override {
    // The call is noted before it is passed on, so the list shows the order of the attempts,
    // including one that fails.
    calls.push_back("flush " + std::string(path));
    return MappedMachine::flush(path);
  }
  OsResult<void> rename(std::string_view from, std::string_view to, bool replace) override {
    calls.push_back("rename " + std::string(from) + " " + std::string(to));
    return MappedMachine::rename(from, to, replace);
  }

  // Bit 0 stands for A:, so bit 2 is C:, the only drive here.
  uint32_t logical_drives() override { return 1u << 2; }

 protected:
  // The root is ignored because C: is the only drive offered, and it lies on host_.
  OsResult<Mount> mount_for(std::string_view) override {
    Mount mount;
    mount.host = host_;
    return mount;
  }

 private:
  std::string host_;
};

// The order is what protects the file: if the new name reached the disk before the content, a
// crash could leave s.json cut short. The flush of the folder afterwards makes the rename itself
// last.
TEST(Files, ReplaceFileFlushesTheContentBeforeItsNameAndTheFolderAfter) {
  TempPc pc;
  pc.mkdir("C:\\data");
  auto owned = std::make_unique<FlushWatch>(std::filesystem::canonical(pc.host("C:\\")).string());
  // Ownership moves to the ScopedMachine below, so this plain pointer is kept to read the calls
  // and is good only while that object lives.
  FlushWatch* m = owned.get();
  ScopedMachine installed(std::move(owned));
  ASSERT_TRUE(replace_file("C:\\data\\s.json", "one"));
  EXPECT_EQ(*read_whole_file("C:\\data\\s.json"), "one");
  ASSERT_EQ(m->calls.size(), 3u);
  // The temporary's name is not fixed, so it is taken from the first call by cutting off "flush "
  // and then expected again in the rename.
  const std::string temp = m->calls[0].substr(std::string("flush ").size());
  EXPECT_TRUE(is_replace_temp(path_file_name(temp))) << temp;
  EXPECT_EQ(m->calls[1], "rename " + temp + " C:\\data\\s.json");
  EXPECT_EQ(m->calls[2], "flush C:\\data");
  // The real flush answers like any other call on a path.
  EXPECT_EQ(m->flush("C:\\nowhere").error().code, win::kFileNotFound);
}

TEST(Files, TellsReplaceTemporariesByName) {
  // The form is a file name, a dot, digits, a hyphen, digits and ".tmp".
  for (const char* name : {"settings.json.4711-0.tmp", "a.1-2.tmp"}) {
    EXPECT_TRUE(is_replace_temp(name)) << name;
  }
  // Each name misses the form in its own way: no ending, no numbers, an empty second or first
  // number, a letter after the digits, nothing before the numbers, text after the ending, and no
  // hyphen.
  for (const char* name : {"settings.json", "settings.json.tmp", "s.json.1-.tmp", "s.json.-1.tmp",
                           "s.json.1-2x.tmp", ".1-2.tmp", "s.json.1-2.TMP.bak", "s.json.12.tmp"}) {
    EXPECT_FALSE(is_replace_temp(name)) << name;
  }
}

// A lock on a file holds against every other open of it, this program's or another's, until it
// ends. The file is made when missing and left empty; a link at the name is never locked.
TEST(Files, ALockHoldsAgainstEveryOtherOpenOfTheFileUntilItEnds) {
  TempPc pc;
  pc.write("C:\\d\\x.txt", "x");
  const std::string d = pc.host("C:\\d");
  // The target x.txt exists, so a refusal further down is due to the link itself and not to a
  // missing file.
  ASSERT_EQ(::symlink("x.txt", (d + "/link.lock").c_str()), 0);
  HostMachine host(testing::own_host_options(pc.dir()));
  std::string host_dir = "C:" + d;
  // The host machine has "/" as C:, so a host path such as /tmp/pc/C/d becomes C:\tmp\pc\C\d.
  std::replace(host_dir.begin(), host_dir.end(), '/', '\\');
  // Another program's try at the same file.
  auto lockable = [&](const std::string& name) {
    int fd = ::open((d + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // flock belongs to the open file, not to the process, so this separate open competes just as
    // another program's would. LOCK_NB makes it answer at once instead of waiting, and the close
    // gives up a lock it did get.
    bool got = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return got;
  };
  struct Case {
    const char* what;
    Machine& m;
    std::string dir, name;
  } cases[] = {{"described", pc.machine(), "C:\\d", "described.lock"},
               {"host", host, host_dir, "host.lock"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The lock lives as long as held, so the inner block ends it before the next check.
      auto held = c.m.lock_file(join_path(c.dir, c.name));
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_FALSE(lockable(c.name));
    }
    EXPECT_TRUE(lockable(c.name));
    // The file outlasts its lock and stays empty; file_size would throw if it were gone.
    EXPECT_EQ(std::filesystem::file_size(d + "/" + c.name), 0u);
    auto linked = c.m.lock_file(join_path(c.dir, "link.lock"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, win::kAccessDenied);
  }
}

TEST(Files, DiskFullGivesCode112) {
  TempPc pc;
  std::string e = pc.host("E:\\");
  // The small volume has to be mounted before the file is made, or the file would land in the
  // folder beneath it. Where it cannot be mounted, the test is skipped.
  if (auto why = testing::mount_tmpfs(e, 256 * 1024)) GTEST_SKIP() << *why;
  auto file = machine().create_file("E:\\big.bin");
  ASSERT_TRUE(file);
  std::string block(64 * 1024, 'x');
  OsResult<void> wrote;
  // The volume holds 256 KiB, or four blocks of 64 KiB, so the fifth write must fail at the
  // latest. The loop stops at the first failure, which keeps that error in wrote.
  for (int i = 0; i < 16 && wrote; ++i) wrote = (*file)->write(block.data(), block.size());
  (void)(*file)->close();
  // The volume goes before the checks, since a failed ASSERT would return and leave it mounted.
  // The file is closed first because an open one keeps a volume busy.
  testing::unmount(e);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, win::kDiskFull);
  EXPECT_EQ(wrote.error().message(), "There is not enough space on the disk. (os error 112)");
}

// Reads the file to its end, through the system's copy where `by_copy`, else block by block.
std::string read_to_end(TempPc& pc, File& from, bool by_copy) {
  std::string text;
  if (by_copy) {
    auto to = machine().create_file("C:\\copy.bin");
    // A failure comes back as text in brackets, so the caller's comparison shows the message
    // instead of a bare mismatch.
    if (!to) return "(" + to.error().message() + ")";
    bool to_failed = false;
    // Steps of 3 bytes make a short file take several calls: "first" moves as 3, then 2, and then
    // 0 ends the loop. That way the limit has to hold across calls and not just in the first.
    while (auto moved = from.copy_to(**to, 3, &to_failed)) {
      if (*moved == 0) break;
    }
    (void)(*to)->close();
    std::ifstream in(pc.host("C:\\copy.bin"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  char buf[3];
  while (auto got = from.read(buf, sizeof buf)) {
    if (*got == 0) break;
    text.append(buf, *got);
  }
  return text;
}

TEST(Files, AFileOpenedForReadingEndsAtItsSizeWhenOpened) {
  // A file that grows meanwhile is read as it was: the copy then matches the time it carries.
  // One that said it was empty is read to its end, as some virtual files say that.
  TempPc pc;
  pc.write("C:\\d\\grows.txt");
  // One folder handle serves all the rounds, and files are opened relative to it by their bare
  // names.
  auto folder = machine().open_folder("C:\\d", false);
  ASSERT_TRUE(folder);
  for (bool by_folder : {false, true}) {
    for (bool by_copy : {false, true}) {
      SCOPED_TRACE(std::string(by_folder ? "folder" : "path") + (by_copy ? ", copy" : ", read"));
      // Each round writes both files anew, because the round before appended to them.
      pc.write("C:\\d\\grows.txt", "first");
      pc.write("C:\\d\\empty.txt", "");
      auto open = [&](const char* name) {
        return by_folder ? (*folder)->open_read(name)
                         : machine().open_read(join_path("C:\\d", name));
      };
      auto grows = open("grows.txt");
      auto empty = open("empty.txt");
      ASSERT_TRUE(grows && empty);
      for (const char* name : {"grows.txt", "empty.txt"}) {
        // The files grow after they are opened and before the first read, which is the moment the
        // limit has to cover.
        std::ofstream(pc.host(join_path("C:\\d", name)), std::ios::app) << "+more";
      }
      // The size at opening was 5, so reading stops there although the file now holds
      // "first+more".
      EXPECT_EQ(read_to_end(pc, **grows, by_copy), "first");
      // A size of 0 sets no limit, so the bytes added later are read.
      EXPECT_EQ(read_to_end(pc, **empty, by_copy), "+more");
    }
  }
}

using testing::make_socket;

// One read of up to 64 bytes is enough for these small files. A failed open gives its message in
// brackets, while a failed read gives an empty string, so the two can be told apart.
std::string read_all(Machine& m, const std::string& path) {
  auto file = m.open_read(path);
  if (!file) return "(" + file.error().message() + ")";
  std::string text(64, '\0');
  auto got = (*file)->read(text.data(), text.size());
  text.resize(got ? *got : 0);
  return text;
}

TEST(Files, PipesSocketsAndDevicesAreToldApartAndNeverOpened) {
  TempPc pc;
  pc.write("C:\\d\\plain.txt", "plain");
  std::string d = pc.host("C:\\d");
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  make_socket(d + "/sock");
  ASSERT_EQ(::symlink("pipe", (d + "/to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("plain.txt", (d + "/to-plain").c_str()), 0);
  // The same folder on this Linux PC as the program sees it, where C: is "/".
  HostMachine host(testing::own_host_options(pc.dir()));
  std::string host_dir = "C:" + d;
  std::replace(host_dir.begin(), host_dir.end(), '/', '\\');

  struct Case {
    const char* what;
    Machine& m;
    std::string dir;
    // Only the host machine sees the real /dev, so the described one has no device to try.
    std::vector<std::string> devices;
  } cases[] = {{"described", pc.machine(), "C:\\d", {}},
               {"host", host, host_dir, {"C:\\dev\\null"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listed = c.m.list_dir(c.dir);
    ASSERT_TRUE(listed);
    std::map<std::string, bool> special;
    for (const FileInfo& e : *listed) special[e.name] = e.is_special();
    // The links are not special themselves, even to-pipe, since a listing describes the link and
    // not its target. Following to-pipe below then reports the pipe.
    EXPECT_EQ(special, (std::map<std::string, bool>{{"pipe", true},
                                                    {"plain.txt", false},
                                                    {"sock", true},
                                                    {"to-pipe", false},
                                                    {"to-plain", false}}));
    auto followed = c.m.metadata(c.dir + "\\to-pipe", true);
    ASSERT_TRUE(followed);
    EXPECT_TRUE(followed->is_special());
    for (const std::string& device : c.devices) {
      auto info = c.m.metadata(device, false);
      ASSERT_TRUE(info);
      EXPECT_TRUE(info->is_special());
    }

    // Opening the pipe would wait for a writer for good: a hang fails here.
    std::vector<std::string> refused = {c.dir + "\\pipe", c.dir + "\\sock", c.dir + "\\to-pipe"};
    refused.insert(refused.end(), c.devices.begin(), c.devices.end());
    std::vector<std::string> answers;
    ASSERT_TRUE(testing::ends_within([&] {
      for (const std::string& path : refused) answers.push_back(read_all(c.m, path));
    }));
    // The bracketed text comes from a failed open, so each path has to be refused there and not
    // later at the read.
    EXPECT_EQ(answers,
              std::vector<std::string>(refused.size(), "(Access is denied. (os error 5))"));
    EXPECT_EQ(read_all(c.m, c.dir + "\\plain.txt"), "plain");
    // A link to a plain file still opens, so to-pipe was refused for its target and not for being
    // a link.
    EXPECT_EQ(read_all(c.m, c.dir + "\\to-plain"), "plain");
  }
}

// Under a mask that takes every bit but the owner's, a folder asked for with bits has exactly
// those from the start, on a drive that keeps them; one asked for with none is made as the
// system makes a folder. Only there do listings tell the bits and set_permissions change them.
TEST(Files, FoldersTakeTheBitsAskedForWhereTheDriveKeepsThem) {
  TempPc pc(nlohmann::json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "F", "host": "F", "kind": "removable", "keeps_modes": false}]})"));
  Machine& m = pc.machine();
  // The bits are chosen by the last name of each folder being made, so one call can give every
  // level its own. nullopt means that none are asked for.
  FolderModes modes = [](std::string_view path) -> std::optional<uint32_t> {
    std::string name = path_file_name(path);
    if (name == "shared") return 0755;
    if (name == "private") return 0700;
    return std::nullopt;
  };
  auto bits = [&](std::string_view path) {
    struct stat st;
    EXPECT_EQ(::stat(pc.host(path).c_str(), &st), 0) << path;
    // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  };
  // With this mask a plain mkdir asked for 0755 gives only 0700, so the wider bits on C: prove
  // they were set regardless of the mask. The mask is process-wide and is restored right after the
  // folders are made.
  mode_t before = ::umask(077);
  for (const char* drive : {"C:", "F:"}) {
    std::string d = drive;
    ASSERT_TRUE(m.create_dirs(d + "\\shared\\private\\plain", modes));
    // Here open_folder makes the missing levels itself: "more" has no bits asked for, and
    // "private" gets 0700.
    ASSERT_TRUE(m.open_folder(d + "\\shared\\more\\private", true, modes));
    ASSERT_TRUE(m.create_dir(d + "\\shared\\one", 0751));
  }
  ::umask(before);

  // F keeps no bits: its folders have what the host made of mkdir's bits and the mask.
  struct Case {
    const char* rel;
    mode_t on_c, on_f;
  } cases[] = {{"shared", 0755, 0700},
               {"shared\\private", 0700, 0700},
               {"shared\\private\\plain", 0700, 0700},
               {"shared\\more", 0700, 0700},
               {"shared\\more\\private", 0700, 0700},
               {"shared\\one", 0751, 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(bits(std::string("C:\\") + c.rel), c.on_c);
    EXPECT_EQ(bits(std::string("F:\\") + c.rel), c.on_f);
    auto on_c = m.metadata(std::string("C:\\") + c.rel, false);
    auto on_f = m.metadata(std::string("F:\\") + c.rel, false);
    ASSERT_TRUE(on_c && on_f);
    EXPECT_EQ(on_c->permissions, std::optional<uint32_t>(c.on_c));
    // No value is given where the drive keeps no bits, so a caller cannot take the host's 0700 for
    // a setting of the folder.
    EXPECT_EQ(on_f->permissions, std::nullopt);
  }
  auto listed = m.list_dir("C:\\shared", false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // The entries are more, one and private in name order, so private is at index 2.
  EXPECT_EQ(listed->at(2).name, "private");
  EXPECT_EQ(listed->at(2).permissions, std::optional<uint32_t>(0700));

  // An existing folder is given its bits where the drive keeps them, and only there.
  for (const char* drive : {"C:", "F:"}) {
    // The call succeeds on F: as well, where it changes nothing, so callers need not ask first
    // what the drive keeps.
    ASSERT_TRUE(m.set_permissions(std::string(drive) + "\\shared", 0710));
  }
  EXPECT_EQ(bits("C:\\shared"), 0710u);
  EXPECT_EQ(bits("F:\\shared"), 0700u);
  EXPECT_EQ(m.set_permissions("C:\\gone", 0700).error().code, win::kFileNotFound);
}

}  // namespace
}  // namespace hv::platform
