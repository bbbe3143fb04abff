/*
 * Checks that work done through a folder held open gives the same error codes and leaves the same
 * host files as calls by full path. Each test sets up a TempPc first, because machine() then acts
 * on the drives, files and injected faults it holds. The early tests run a table of calls both
 * ways and compare codes and folder contents. Later ones cover files written under a partial name
 * and then named, what a freshly made folder knows of its names, and many threads in one folder.
 * The last two compare the tree walk with the base class's walk by path, and check how it stops
 * when a callback throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/machine.h"
#include "platform/mapped/host_names.h"
#include "platform/os_code.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempPc;

// One call by name. An open reads the file, a create writes it, so faults on reads and
// writes show too.
struct Call {
  // `b` is the new name and is read by renames alone; for other calls it stays empty and only
  // shows in the trace text.
  std::string op, a, b = "";
  bool replace = false;
  uint32_t code_on_c = 0;  // what the call gives on C:, which ignores case as Windows does
};

// Turns one table row into one error code, 0 meaning success. The four callables are template
// parameters, so the same steps run through a held folder or through full paths, and a difference
// in the codes comes from the calls and not from the test.
template <class Open, class Create, class Rename, class Remove>
uint32_t make_call(const Call& c, Open open, Create create, Rename rename, Remove remove) {
  // An open that succeeds is not the end: bad.bin opens without error and gives its 1117 only on
  // the read.
  if (c.op == "open") {
    auto file = open(c.a);
    if (!file) return file.error().code;
    char buf[16];
    return code_of((*file)->read(buf, sizeof(buf)));
  }
  // Write and close are both checked, since an error can come at either step. When the write fails
  // its code is returned at once and the file is let go without an explicit close.
  if (c.op == "create") {
    auto file = create(c.a);
    if (!file) return file.error().code;
    if (auto wrote = (*file)->write("new", 3); !wrote) return wrote.error().code;
    return code_of((*file)->close());
  }
  if (c.op == "rename") return code_of(rename(c.a, c.b, c.replace));
  // Any `op` that is not one of the three above ends up here, so a misspelt one in the table would
  // remove `a`.
  return code_of(remove(c.a));
}

// Names go to the folder as they stand, without a directory in front. This is the side under test;
// through_paths gives the answer it has to match.
uint32_t through_folder(Folder& f, const Call& c) {
  return make_call(
      c, [&](const std::string& n) { return f.open_read(n); },
      [&](const std::string& n) { return f.create_file(n); },
      [&](const std::string& a, const std::string& b, bool r) { return f.rename(a, b, r); },
      [&](const std::string& n) { return f.remove_file(n); });
}

// The reference side: each name is joined to `dir` and handed to the machine's path calls. Both
// names of a rename are joined, so the file stays within the one folder.
uint32_t through_paths(const std::string& dir, const Call& c) {
  auto& m = machine();
  return make_call(
      c, [&](const std::string& n) { return m.open_read(join_path(dir, n)); },
      [&](const std::string& n) { return m.create_file(join_path(dir, n)); },
      [&](const std::string& a, const std::string& b, bool r) {
        return m.rename(join_path(dir, a), join_path(dir, b), r);
      },
      [&](const std::string& n) { return m.remove_file(join_path(dir, n)); });
}

// What a host folder holds: each name with its content, or what else it is.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // A map sorts by name, so two snapshots compare equal whatever order the host lists its entries
  // in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string& v = out[e.path().filename().string()];
    // The entry's own status is taken, not that of a link's target; otherwise `out` would show as
    // a folder.
    auto st = e.symlink_status();
    if (fs::is_symlink(st)) {
      v = "link";
    } else if (fs::is_directory(st)) {
      v = "folder";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // A file without the owner's write permission gets a mark after its content, so ro.txt reads
      // "ro (ro)". A call that changed only that permission would still make two snapshots differ.
      v = ss.str() +
          ((st.permissions() & fs::perms::owner_write) == fs::perms::none ? " (ro)" : "");
    }
  }
  return out;
}

// The same entries in each folder the calls are tried on, written by the host.
void fill(const std::string& dir, const std::string& outside) {
  // Starts from nothing, as an earlier call may have renamed, replaced or removed entries. A
  // folder opened before this runs would hold a directory that is gone, so open it afterwards.
  fs::remove_all(dir);
  fs::create_directories(dir + "/sub");
  // Each file holds its own name, so a snapshot shows which file's content ended up under which
  // name after a rename.
  for (const char* name : {"a.txt", "B.txt", "what?.txt", "locked.txt", "bad.bin"}) {
    std::ofstream(dir + "/" + name) << name;
  }
  std::ofstream(dir + "/ro.txt") << "ro";
  // The permissions are narrowed after the content is written, since a file the owner may not
  // write could not be opened for writing by an ordinary user.
  fs::permissions(dir + "/ro.txt", fs::perms::owner_read | fs::perms::group_read);
  fs::create_symlink(outside, dir + "/out");
}

// Four drives that differ in their rules: C as the plain fixed one, E keeping letter case apart, F
// with `windows_names` set and R read-only. A test that loops over them by letter relies on these
// settings.
const char* const kDrives = R"({"drives": [
    {"letter": "C", "host": "C", "kind": "fixed"},
    {"letter": "E", "host": "E", "kind": "removable", "case_sensitive": true},
    {"letter": "F", "host": "F", "kind": "removable", "windows_names": true},
    {"letter": "R", "host": "R", "kind": "fixed", "read_only": true}]})";

// The faults of `name` in folders p and f of every drive.
json faults_on(const std::string& name, const std::vector<std::pair<std::string, int>>& ops) {
  // One fault for each drive, folder and operation: four operations on locked.txt give 4 x 2 x 4 =
  // 32 entries, such as C:\p\locked.txt for "open". Both folders need them, or the two ways of
  // calling would meet different faults.
  json faults = json::array();
  for (char drive : std::string("CEFR")) {
    for (const char* folder : {"p", "f"}) {
      for (const auto& [op, code] : ops) {
        std::string path = std::string(1, drive) + ":\\" + folder + "\\" + name;
        faults.push_back({{"path", path}, {"op", op}, {"code", code}});
      }
    }
  }
  return faults;
}

// Runs each row twice on identical folders, by path in p and through a held folder in f, then
// compares the codes and what is left on the host.
TEST(Folders, CallsByNameAnswerAsThePathCalls) {
  json d = json::parse(kDrives);
  // A fault on "open" or "create" stops the call before any data moves, while the "read" and
  // "write" faults on bad.bin let the file open first. The two names together cover both steps of
  // make_call.
  d["faults"] =
      faults_on("locked.txt", {{"open", 32}, {"create", 5}, {"rename", 5}, {"remove", 32}});
  for (auto& f : faults_on("bad.bin", {{"read", 1117}, {"write", 112}})) d["faults"].push_back(f);
  TempPc pc(d);
  const std::string outside = pc.dir() + "/elsewhere";
  fs::create_directories(outside);
  // The host's star* in the spelling the Windows side accepts. A raw sign of that kind is refused,
  // as the row for bad?.txt shows with kInvalidName.
  const std::string star = windows_name("star*");
  const std::vector<Call> calls = {
      {"create", "new.txt"},
      {"create", "A.TXT"},
      {"create", "ro.txt", "", false, win::kAccessDenied},
      {"create", "SUB", "", false, win::kAccessDenied},
      {"create", "bad?.txt", "", false, win::kInvalidName},
      {"create", "out", "", false, win::kAccessDenied},  // a link out of the drive
      {"create", star},
      {"create", "locked.txt", "", false, 5},
      {"create", "bad.bin", "", false, 112},
      {"create", "sub\\deeper.txt"},
      {"open", "a.txt"},
      {"open", "A.TXT"},
      {"open", windows_name("what?.txt")},
      {"open", "missing.txt", "", false, win::kFileNotFound},
      {"open", "sub", "", false, win::kAccessDenied},
      {"open", "out", "", false, win::kAccessDenied},
      {"open", "locked.txt", "", false, 32},
      {"open", "bad.bin", "", false, 1117},
      {"rename", "a.txt", "c.txt"},
      {"rename", "a.txt", "B.txt", false, win::kAlreadyExists},
      {"rename", "a.txt", "b.TXT", false, win::kAlreadyExists},
      {"rename", "a.txt", "b.TXT", true},
      {"rename", "a.txt", "A.TXT"},
      {"rename", "A.TXT", star},
      {"rename", "a.txt", "sub", true, win::kAccessDenied},
      {"rename", "a.txt", "ro.txt", true, win::kAccessDenied},
      {"rename", "missing.txt", "x.txt", false, win::kFileNotFound},
      {"rename", "locked.txt", "x.txt", false, 5},
      {"rename", "a.txt", "x?.txt", false, win::kInvalidName},
      {"remove", "a.txt"},
      {"remove", "A.TXT"},
      {"remove", "out"},
      {"remove", "ro.txt", "", false, win::kAccessDenied},
      {"remove", "sub", "", false, win::kAccessDenied},
      {"remove", "missing.txt", "", false, win::kFileNotFound},
      {"remove", "locked.txt", "", false, 32},
  };
  // The table's codes are fixed for C alone. On E, F and R the rules differ, so there the two ways
  // only have to agree with each other.
  for (std::string drive : {"C", "E", "F", "R"}) {
    const std::string p = drive + ":\\p", f = drive + ":\\f";
    for (const Call& c : calls) {
      SCOPED_TRACE(drive + ": " + c.op + " " + c.a + " " + c.b + (c.replace ? " (replace)" : ""));
      // Both folders are refilled before each row, so no row depends on what an earlier one did.
      fill(pc.dir() + "/" + drive + "/p", outside);
      fill(pc.dir() + "/" + drive + "/f", outside);
      // Opened after the refill, which removes and remakes the directory, and without leave to
      // make it.
      auto folder = machine().open_folder(f, false);
      ASSERT_TRUE(folder);
      uint32_t by_path = through_paths(p, c);
      EXPECT_EQ(through_folder(**folder, c), by_path);
      // Equal codes are not enough: a call could answer rightly and still leave a stray file or a
      // changed spelling behind.
      EXPECT_EQ(snapshot(pc.host(f)), snapshot(pc.host(p)));
      if (drive == "C") {
        EXPECT_EQ(by_path, c.code_on_c);
      }
    }
  }
}

// A new file written through create_unnamed, then given its name; nothing of it shows before.
uint32_t write_new(Folder& folder, const std::string& name, const std::string& content,
                   std::unique_ptr<NewFile>& file) {
  // The second name is the partial one the file may carry until it is named, so "new.txt" goes
  // with "new.txt.holvanta-copy". Tests that inject faults or filter snapshots rely on this
  // suffix.
  auto made = folder.create_unnamed(name, name + ".holvanta-copy");
  if (!made) return made.error().code;
  // The caller owns the file from here on, even if the write below fails. It has to outlive this
  // function because give_name comes later, and any file `file` held before is dropped by this
  // assignment.
  file = std::move(*made);
  if (auto wrote = file->write(content.data(), content.size()); !wrote) return wrote.error().code;
  return code_of(file->close());
}

// Takes each drive through a folder made by the open and one that was there before, since the two
// may know their names in different ways. Both must end with the same files.
TEST(Folders, NewFilesTakeTheirNameOnlyWhenWrittenAndNeverInPlaceOfAnother) {
  TempPc pc(json::parse(kDrives));
  using Names = std::map<std::string, std::string>;
  for (std::string drive : {"C", "E", "F", "R"}) {
    for (bool fresh : {true, false}) {
      SCOPED_TRACE(drive + (fresh ? " fresh" : " existing"));
      const std::string path = drive + ":\\" + (fresh ? "new" : "old");
      // The existing folder and its Old.txt are put there by the host before the open, so the
      // folder has to find that name by itself.
      if (!fresh) {
        fs::create_directories(pc.host(drive + ":\\") + "/old");
        std::ofstream(pc.host(path) + "/Old.txt") << "old";
      }
      // `fresh` doubles as the leave to make the folder: the "new" path does not exist yet, the
      // "old" one does.
      auto held = machine().open_folder(path, fresh);
      if (drive == "R") {
        // A read-only drive: nothing is made.
        if (fresh) {
          EXPECT_FALSE(held);
          continue;
        }
        // An existing folder on a read-only drive can still be opened; the refusal comes when a
        // file is to be made in it, and the old content stays as it was.
        std::unique_ptr<NewFile> file;
        EXPECT_EQ(write_new(**held, "new.txt", "new", file), win::kAccessDenied);
        EXPECT_EQ(snapshot(pc.host(path)), (Names{{"Old.txt", "old"}}));
        continue;
      }
      ASSERT_TRUE(held);
      Folder& folder = **held;
      // In the fresh folder Old.txt is made through the folder itself, so both cases go on from
      // the same single file.
      if (fresh) {
        auto old = folder.create_file("Old.txt");
        ASSERT_TRUE(old && (*old)->write("old", 3) && (*old)->close());
      }
      std::unique_ptr<NewFile> file;
      ASSERT_EQ(write_new(folder, "new.txt", "new", file), 0u);
      // The file is fully written and closed by now, yet its final name must not show until
      // give_name.
      EXPECT_EQ(snapshot(pc.host(path)).count("new.txt"), 0u);
      ASSERT_TRUE(file->give_name(false));
      // The name that is taken: in another spelling where the drive ignores case.
      const std::string taken = drive == "E" ? "Old.txt" : "OLD.txt";
      // A refused give_name must not use the file up: the same object is asked again below, this
      // time with leave to replace.
      std::unique_ptr<NewFile> second;
      ASSERT_EQ(write_new(folder, taken, "newer", second), 0u);
      EXPECT_EQ(code_of(second->give_name(false)), win::kAlreadyExists);
      // Where it is made as a partial file, that stays while it is kept.
      Names now = snapshot(pc.host(path));
      std::erase_if(now, [](const auto& e) { return e.first.ends_with(".holvanta-copy"); });
      EXPECT_EQ(now, (Names{{"Old.txt", "old"}, {"new.txt", "new"}}));
      // Kept, it may still replace the file when told to.
      ASSERT_TRUE(second->give_name(true));
      // The replaced file keeps the spelling it had. On C and F the new one was called OLD.txt,
      // yet the key is still Old.txt, now with the content "newer".
      EXPECT_EQ(snapshot(pc.host(path)), (Names{{"Old.txt", "newer"}, {"new.txt", "new"}}));
      // One never named leaves nothing.
      std::unique_ptr<NewFile> dropped;
      ASSERT_EQ(write_new(folder, "gone.txt", "gone", dropped), 0u);
      // Destroying a file that was never named has to clean up whatever it had on the host.
      dropped.reset();
      EXPECT_EQ(snapshot(pc.host(path)), (Names{{"Old.txt", "newer"}, {"new.txt", "new"}}));
    }
  }
}

// The faults are set on the partial names and not on the final ones, so a file made in some other
// way that skips the partial name would still have to answer with these codes.
TEST(Folders, NewFilesMeetTheFaultsOfTheirPartialName) {
  TempPc pc(json::parse(R"({"faults": [
      {"path": "C:\\f\\c.txt.holvanta-copy", "op": "create", "code": 5},
      {"path": "C:\\f\\r.txt.holvanta-copy", "op": "rename", "code": 32},
      {"path": "C:\\f\\w.txt.holvanta-copy", "op": "write", "code": 112}]})"));
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh" : "existing");
    // Clears what the pass before left, so the first open really makes the folder and the second
    // finds an empty one.
    fs::remove_all(pc.host("C:\\f"));
    if (!fresh) fs::create_directories(pc.host("C:\\f"));
    auto held = machine().open_folder("C:\\f", fresh);
    ASSERT_TRUE(held);
    std::unique_ptr<NewFile> file;
    // Three stages fail in turn: c.txt when it is made, w.txt when written, r.txt only when named.
    // That is why write_new must return 0 for the last one.
    EXPECT_EQ(write_new(**held, "c.txt", "c", file), 5u);
    EXPECT_EQ(write_new(**held, "w.txt", "w", file), 112u);
    ASSERT_EQ(write_new(**held, "r.txt", "r", file), 0u);
    EXPECT_EQ(code_of(file->give_name(false)), 32u);
    // Dropping r.txt's file comes before the check for emptiness, as a file whose naming failed
    // may keep its partial until then. The file of w.txt was already dropped when r.txt's took its
    // place.
    file.reset();
    EXPECT_TRUE(fs::is_empty(pc.host("C:\\f")));
  }
}

// Lists how an open can be refused, with and without leave to make the folder, and holds the
// machine's own open_folder and the base class's to the same codes.
TEST(Folders, OpeningAFolderRefusesAsThePathCallsDo) {
  TempPc pc(json::parse(R"({"faults": [
      {"path": "C:\\watched", "op": "metadata", "code": 5},
      {"path": "C:\\new\\guarded", "op": "create_dir", "code": 5}]})"));
  pc.write("C:\\file.txt", "x");
  pc.mkdir("C:\\watched");
  pc.mkdir("C:\\Existing");
  // `make` changes the answer for the same path: C:\file.txt gives kDirectory when it is only
  // opened and kAlreadyExists when a folder is to be made there.
  struct Case {
    const char* path;
    bool make;
    uint32_t code;
  } cases[] = {
      {"C:\\existing", false, 0},
      {"C:\\Existing\\made\\deeper", true, 0},
      {"C:\\missing", false, win::kFileNotFound},
      {"C:\\missing\\below", false, win::kPathNotFound},
      {"C:\\file.txt", false, win::kDirectory},
      {"C:\\file.txt", true, win::kAlreadyExists},
      {"C:\\file.txt\\below", true, win::kAlreadyExists},
      {"C:\\bad?", true, win::kInvalidName},
      {"relative", false, win::kInvalidName},
      {"C:\\watched", false, 5},
      {"C:\\new\\guarded", true, 5},
      {"E:\\", false, 0},
      {"X:\\nowhere", true, win::kPathNotFound},
  };
  // Each path is opened twice, the second time by a qualified call that bypasses any override. The
  // first open may already have made the folder, so the rows that make one must also succeed when
  // it exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = machine().open_folder(c.path, c.make);
    EXPECT_EQ(code_of(held), c.code);
    if (held) {
      // The path comes back as it was asked for: "C:\existing" stays in lower case although the
      // folder on the host is called Existing.
      EXPECT_EQ((*held)->path(), c.path);
    }
    // The machine's path calls, as every machine without folders of its own answers.
    EXPECT_EQ(code_of(pc.machine().Machine::open_folder(c.path, c.make)), c.code);
  }
  // E opened without error in the table above. Once it is taken out, the answer is kNotReady
  // whether or not a folder may be made.
  pc.machine().set_present('E', false);
  EXPECT_EQ(code_of(machine().open_folder("E:\\", false)), win::kNotReady);
  EXPECT_EQ(code_of(machine().open_folder("E:\\made", true)), win::kNotReady);
}

TEST(Folders, AFolderHeldOpenAnswersForItsVolumeAsItIsNow) {
  TempPc pc;
  pc.write("E:\\f\\a.txt", "a");
  auto held = machine().open_folder("E:\\f", false);
  ASSERT_TRUE(held);
  // The volume goes away while the folder is still held, so an answer taken from the open handle
  // alone would wrongly succeed.
  pc.machine().set_present('E', false);
  EXPECT_EQ(code_of((*held)->open_read("a.txt")), win::kNotReady);
  EXPECT_EQ(code_of((*held)->create_file("b.txt")), win::kNotReady);
  // The same held folder works again once the volume is back; it does not have to be reopened.
  pc.machine().set_present('E', true);
  EXPECT_TRUE((*held)->open_read("a.txt"));
}

// A folder just made can start from an empty set of names, but has to add those made later,
// through itself or by path. C shows names compared without letter case, E with it.
TEST(Folders, AFreshFolderKnowsTheNamesMadeInIt) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable", "case_sensitive": true}]})"));
  for (std::string drive : {"C", "E"}) {
    SCOPED_TRACE(drive);
    const bool one_spelling = drive == "C";
    const std::string path = drive + ":\\Backup\\new";  // its parent is made too
    auto f = machine().open_folder(path, true);
    ASSERT_TRUE(f);
    auto& folder = **f;
    ASSERT_TRUE(folder.create_file("A.txt"));
    // A folder made there by a path call is one of its names too.
    ASSERT_TRUE(machine().create_dirs(path + "\\Sub\\deeper"));
    // On C this is the folder Sub made by path a moment ago, hence the refusal. On E, SUB is a
    // name of its own and becomes a file.
    EXPECT_EQ(code_of(folder.create_file("SUB")), one_spelling ? win::kAccessDenied : 0);
    // The partial's name differs from A.txt on both drives, so making it succeeds; the clash on C
    // comes with the rename to a.txt.
    ASSERT_TRUE(folder.create_file("a.txt.holvanta-copy"));
    auto moved = folder.rename("a.txt.holvanta-copy", "a.txt", false);
    EXPECT_EQ(code_of(moved), one_spelling ? win::kAlreadyExists : 0);
    if (one_spelling) {
      // Told to replace, the rename succeeds on C and leaves one file, still spelt A.txt. Its
      // content is empty because nothing was written to either file.
      ASSERT_TRUE(folder.rename("a.txt.holvanta-copy", "a.txt", true));
      EXPECT_EQ(snapshot(pc.host(path)),
                (std::map<std::string, std::string>{{"A.txt", ""}, {"Sub", "folder"}}));
    } else {
      EXPECT_EQ(snapshot(pc.host(path)).size(), 4u);  // A.txt, a.txt, Sub, SUB
    }
  }
}

// Shows where the knowledge of a fresh folder ends: it holds for the object returned by the open
// that made the folder, not for a later open of the same path.
TEST(Folders, OnlyAFolderThatWasMadeIsFresh) {
  TempPc pc;
  const std::string path = "C:\\Backup\\new";
  auto fresh = machine().open_folder(path, true);
  ASSERT_TRUE(fresh);
  // The host puts a file there behind the machine's back: the fresh folder does not read the
  // folder, so it does not see that name in another spelling.
  std::ofstream(pc.host(path) + "/X.txt") << "x";
  ASSERT_TRUE((*fresh)->create_file("x.txt.holvanta-copy"));
  EXPECT_TRUE((*fresh)->rename("x.txt.holvanta-copy", "x.txt", false));
  // Lets the fresh folder go before the path is opened again, so the checks below rest on what a
  // new open finds.
  fresh->reset();
  // Opened again, the folder was there before: its names are read.
  for (bool make : {true, false}) {
    // `make` is true in the first pass although the folder exists. Leave to make it must not be
    // taken for having made it, or X.TXT would be given beside a name already there.
    auto again = machine().open_folder(path, make);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->create_file("y.holvanta-copy"));
    EXPECT_EQ(code_of((*again)->rename("y.holvanta-copy", "X.TXT", false)), win::kAlreadyExists);
    // Removes the partial the refused rename left, so the second pass starts with the same names
    // as the first.
    ASSERT_TRUE((*again)->remove_file("y.holvanta-copy"));
  }
}

// Eight threads make files in one folder at once: some names belong to one thread, others are
// asked for by all. Each shared name must go to exactly one thread.
TEST(Folders, ThreadsMakingNamesInOneFreshFolderEachGetTheirOwn) {
  TempPc pc;
  auto held = machine().open_folder("C:\\Backup\\many", true);
  ASSERT_TRUE(held);
  Folder& folder = **held;
  constexpr int kThreads = 8, kFiles = 200;
  // One slot for each thread in `won` and `failures`, so the threads write without a lock; the
  // main thread reads them after the joins.
  std::vector<std::vector<int>> won(kThreads);
  std::vector<std::string> failures(kThreads);
  std::barrier at_once(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread also asks for each shared name, in its own spelling: one gets it.
      std::string shared = "shared";
      // The three low bits of `t` choose which of the first three letters are upper case, giving
      // eight threads eight spellings. Thread 5 is binary 101, so letters 0 and 2 change and it
      // asks for "ShAred".
      for (int j = 0; j < 3; ++j) {
        if (t & (1 << j)) shared[j] = static_cast<char>(std::toupper(shared[j]));
      }
      // Keeps only a thread's first failure, as later ones may just follow from it.
      auto note = [&](const std::string& what) {
        if (failures[t].empty()) failures[t] = what;
      };
      auto made = [&](const std::string& partial, const std::string& content) {
        auto file = folder.create_file(partial);
        if (file && (*file)->write(content.data(), content.size()) && (*file)->close()) {
          return true;
        }
        note("create " + partial);
        return false;
      };
      // The thread's number keeps the partial names apart. Without it the spellings of one shared
      // name would clash on C when the partials are made, before the rename under test.
      const std::string tag = "." + std::to_string(t) + ".holvanta-copy";
      for (int i = 0; i < kFiles; ++i) {
        std::string own = "t" + std::to_string(t) + "-" + std::to_string(i) + ".txt";
        if (made(own + tag, own) && !folder.rename(own + tag, own, false)) note("rename " + own);
        std::string name = shared + std::to_string(i) + ".txt";
        // The outcome is kept until after the barrier. A thread that skipped the wait because its
        // file failed would leave the other seven waiting forever.
        bool ready = made(name + tag, name);
        // All threads ask for the shared name at once.
        at_once.arrive_and_wait();
        if (!ready) continue;
        // Without leave to replace, one rename wins and the others get kAlreadyExists, the
        // expected answer for a loser, which then removes its partial. Any other code is noted as
        // a failure.
        auto moved = folder.rename(name + tag, name, false);
        if (moved) {
          won[t].push_back(i);
        } else if (moved.error().code != win::kAlreadyExists) {
          note("rename " + name + ": " + moved.error().message());
        } else if (!folder.remove_file(name + tag)) {
          note("remove " + name + tag);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // Counts the wins for each shared number. A 0 would mean that nobody got the name, a 2 that two
  // threads were both told they had.
  std::vector<int> winners(kFiles, 0);
  for (const auto& list : won) {
    for (int i : list) ++winners[i];
  }
  EXPECT_EQ(winners, std::vector<int>(kFiles, 1));
  auto names = snapshot(pc.host("C:\\Backup\\many"));
  // 8 x 200 names of the threads' own and 200 shared ones make 1800. A partial left behind would
  // raise the count.
  EXPECT_EQ(names.size(), size_t{kThreads * kFiles + kFiles});
  std::set<std::string> lowered;
  for (const auto& [name, content] : names) {
    // Each file was written with its intended name as content, in that thread's spelling, so a
    // mismatch means one thread's content ended under another's name.
    EXPECT_EQ(name, content);
    lowered.insert(to_lower(name));
  }
  // Lowering the names must not merge any two, or the folder would hold two spellings of what C
  // takes for one name.
  EXPECT_EQ(lowered.size(), names.size());
}

// What a walk gave: each folder listed, in order, with its entries' names ("/" after a folder's),
// or the error code of one it could not read.
using Walked = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Records a walk as plain data, so two walks can be compared whole, order included. `by_folders`
// picks the machine's own walk; otherwise the qualified call runs the base class's.
Walked walk_of(const std::string& root, bool by_folders,
               const std::function<bool(const std::string&)>& enter) {
  Walked walked;
  auto visit = [&](const std::string& path, std::vector<FileInfo>& entries) {
    std::vector<std::string> names;
    for (const FileInfo& e : entries) names.push_back(e.name + (e.is_dir() ? "/" : ""));
    walked.emplace_back(path, names);
  };
  // An unreadable folder becomes a record in its place in the order, and the walk goes on, as the
  // listing after "error 5" in the expected result shows.
  auto trouble = [&](const std::string& path, const OsError& error) {
    walked.emplace_back(path, std::vector<std::string>{"error " + std::to_string(error.code)});
  };
  auto take = [&](const std::string& path, const FileInfo&) { return enter(path); };
  auto walked_ok = by_folders ? machine().walk(root, take, visit, trouble)
                              : machine().Machine::walk(root, take, visit, trouble);
  // A walk that fails as a whole adds a last record, which keeps it apart from one that merely
  // found nothing.
  if (!walked_ok) walked.emplace_back("failed", std::vector<std::string>{});
  return walked;
}

// Holds both ways of walking to one expected list, then changes the tree in the middle of a walk
// to see that it does not leave it.
TEST(Folders, AWalkListsAsTheListingsDoAndKeepsToItsTree) {
  TempPc pc(json::parse(R"({"faults": [{"path": "C:\\t\\a\\deny", "op": "list", "code": 5}]})"));
  for (const char* f : {"C:\\t\\top.txt", "C:\\t\\a\\x.txt", "C:\\t\\a\\b\\y.txt",
                        "C:\\t\\a\\deny\\no.txt", "C:\\t\\skip\\no.txt", "C:\\out\\secret.txt"}) {
    pc.write(f);
  }
  std::string t = pc.host("C:\\t");
  std::ofstream(t + "/a/q?.txt") << "a name Windows cannot hold";
  // The link shows up in the listing as a folder, "to-a/", but has no listing of its own: a walk
  // that followed it would go through `a` twice.
  ASSERT_EQ(::symlink("a", (t + "/to-a").c_str()), 0);
  ASSERT_EQ(::mkfifo((t + "/pipe").c_str(), 0600), 0);
  // Two spellings differing only in case, and the longest name the host holds.
  const std::string longest = std::string(251, 'n') + ".txt";
  // The long name is 251 + 4 = 255 bytes. Twin.txt and twin.txt must both come out as the host
  // spells them, though C ignores letter case.
  for (const std::string& name : {std::string("Twin.txt"), std::string("twin.txt"), longest}) {
    std::ofstream(t + "/a/b/" + name) << name;
  }
  // A refused folder is still named in its parent's listing; only its own listing is missing.
  auto all_but_skip = [](const std::string& path) { return path != "C:\\t\\skip"; };

  // Parents come before what is below them, and names are in byte order, with upper case before
  // lower. C:\t\a\b is last, which the swaps below rely on when they cut the list after three
  // records.
  Walked expected = {
      {"C:\\t", {"a/", "pipe", "skip/", "to-a/", "top.txt"}},
      {"C:\\t\\a", {"b/", "deny/", windows_name("q?.txt"), "x.txt"}},
      {"C:\\t\\a\\deny", {"error 5"}},
      {"C:\\t\\a\\b", {"Twin.txt", longest, "twin.txt", "y.txt"}},
  };
  for (bool by_folders : {false, true}) {
    SCOPED_TRACE(by_folders ? "from each parent" : "by path");
    EXPECT_EQ(walk_of("C:\\t", by_folders, all_but_skip), expected);
    EXPECT_EQ(walk_of("C:\\missing", by_folders, all_but_skip),
              (Walked{{"failed", std::vector<std::string>{}}}));
  }

  // A folder put in place of a listed one before it is entered is passed over, a link to
  // outside the tree above all.
  struct Swap {
    const char* what;
    std::function<void(const std::string& host)> put;
  } swaps[] = {
      {"link",
       [&](const std::string& host) { fs::create_directory_symlink(pc.host("C:\\out"), host); }},
      {"other folder", [&](const std::string& host) { fs::create_directory(host); }},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    std::string b = t + "/a/b";
    // `enter` is asked after the parent was listed and before the folder is opened, so the swap
    // falls exactly between the two. The moved folder goes into C:\t, which has been listed
    // already, so it does not show up.
    auto walked = walk_of("C:\\t", true, [&](const std::string& path) {
      if (path == "C:\\t\\a\\b") {
        fs::rename(b, t + "/b-moved");
        swap.put(b);
      }
      return all_but_skip(path);
    });
    // The first three records stay and the one for C:\t\a\b is gone: neither secret.txt behind the
    // link nor an empty listing of the new folder may appear.
    EXPECT_EQ(walked, Walked(expected.begin(), expected.begin() + 3));
    // Takes away the link itself or the empty folder, not what a link points to, then puts the
    // real folder back for the next swap.
    fs::remove(b);
    fs::rename(t + "/b-moved", b);
  }
}

TEST(Folders, AWalkThatThrowsEndsItsThreadsAndPassesTheErrorOn) {
  // Enough entries that the reading is held up waiting for room when the walk stops.
  TempPc pc;
  // 600 folders, ten under each of 60 top ones, with ten files each: number 137 becomes d13\e137.
  for (int d = 0; d < 600; ++d) {
    fs::path folder = pc.host("C:\\t") + "/d" + std::to_string(d / 10) + "/e" + std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < 10; ++f) std::ofstream(folder / ("f" + std::to_string(f)));
  }
  struct Case {
    const char* what;
    bool in_enter;
  } cases[] = {{"visit", false}, {"enter", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folders below the top ones are asked about on the walk's reading thread.
    auto enter = [&](const std::string& path, const FileInfo&) {
      // Only the lower folders have "\e" in their path, so the throw waits until the walk is past
      // the top ones.
      if (c.in_enter && path.find("\\e") != std::string::npos) throw std::runtime_error("stop");
      return true;
    };
    int visits = 0;
    auto visit = [&](const std::string&, std::vector<FileInfo>&) {
      // Throws at the second listing, so the walk has already handed one over and is under way.
      if (!c.in_enter && ++visits == 2) throw std::runtime_error("stop");
    };
    std::string thrown;
    // Run under a time limit, so a thread left waiting for room shows as a failed check. The
    // exception is caught inside, and its text proves it came through the walk unchanged.
    EXPECT_TRUE(testing::ends_within([&] {
      try {
        (void)machine().walk("C:\\t", enter, visit, [](const std::string&, const OsError&) {});
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
    }));
    EXPECT_EQ(thrown, "stop");
  }
}

}  // namespace
}  // namespace hv::platform
