/*
 * Runs the real installer through manifest check, download, signature check, replacement of the
 * program and restart, against a local HTTPS server and real signatures. The server's handlers
 * answer from two strings that publish() sets together under a lock, and further routes serve
 * downloads that break off, pause or grow too large. The installer works on a script in a
 * temporary folder, and after a refusal that folder must hold the old script and nothing else. Two
 * tests fork, one to give up root and one to become the new program, and both end the server's
 * threads first.
 */
#include "updates/update_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/fake_updates.h"
#include "updates/update_fixtures.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::MinisignSigner;
using testing::TempDir;

// The tests do not run this script; its bytes show whether the program file was replaced.
constexpr std::string_view kOldProgram = "#!/bin/sh\nexit 7\n";
// The trusted comment that install() demands: the program's name, a space and the exact version.
// It has to agree with program_name in config() and with the version the tests publish.
constexpr std::string_view kSignedAs = "holvanta-backup 1.4.0";
constexpr fs::perms kRunnable = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;  // 0755

std::string read_file(const std::string& path) { return testing::read_host_file(path); }

// The mode is set once the file is written and closed, so it does not depend on the umask and may
// be read-only.
void write_file(const std::string& path, std::string_view bytes, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Built as JSON so that the line breaks inside a signature are escaped.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  nlohmann::json j = {{"version", version}, {"url", url}, {"signature", signature}};
  return j.dump();
}

// Hidden files and folders are listed too. Sorted because a directory is read in no particular
// order.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class UpdateInstallerTest : public ::testing::Test {
 protected:
  UpdateInstallerTest() {
    testing::make_tls_files(tls_);
    // Made only now, because its constructor loads the certificate files written on the line
    // before; that is why server_ is optional.
    server_.emplace(tls_.file("server.pem"), tls_.file("server.key"));
    auto& routes = server_->routes();
    routes.Get("/backup/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run in the server's threads while a test may be changing the strings.
      std::lock_guard lock(mu_);
      res.set_content(manifest_, "application/json");
    });
    routes.Get("/pkg/holvanta-backup", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(package_, "application/octet-stream");
    });
    // Declares 1000 bytes, sends 10 and then gives up when called again at offset 10, so the
    // client sees the connection end early.
    routes.Get("/pkg/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 return offset == 0 && sink.write(std::string(10, 'x').data(), 10);
                               });
    });
    // The first half of the package, then the rest once the test lets it go.
    routes.Get("/pkg/halves", [this](const httplib::Request&, httplib::Response& res) {
      // Copied once under the lock, so both halves come from the same package whatever is
      // published in between.
      std::string package = [this] {
        std::lock_guard lock(mu_);
        return package_;
      }();
      res.set_content_provider(package.size(), "application/octet-stream",
                               [this, package](size_t offset, size_t, httplib::DataSink& sink) {
                                 // With an odd size the second half is one byte longer, since it
                                 // is taken as the size less this half.
                                 const size_t half = package.size() / 2;
                                 if (offset == 0) return sink.write(package.data(), half);
                                 std::unique_lock lock(mu_);
                                 // The condition is tested before waiting, so a release that came
                                 // earlier is not missed. The lock is free during the wait, which
                                 // lets send_second_half() take it.
                                 let_go_.wait(lock, [this] { return second_half_; });
                                 return sink.write(package.data() + half, package.size() - half);
                               });
    });
    // Sent without a length, and never ends by itself.
    routes.Get("/pkg/endless", [](const httplib::Request&, httplib::Response& res) {
      // Ends only when writing fails because the client has gone. With the 1 MiB cap, 16 chunks of
      // 64 KiB fill it exactly and the 17th goes over.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         static const std::string chunk(64 * 1024, 'z');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    routes.Get("/pkg/declared-big", [](const httplib::Request&, httplib::Response& res) {
      // One byte over the cap, this time with a length the client is told in advance.
      res.set_content(std::string(kSmallCap + 1, 'b'), "application/octet-stream");
    });
    write_file(program_path(), kOldProgram, kRunnable);
  }

  // A handler may still be waiting for the second half, and stopping the server waits for its
  // handlers, so they are let go first. The server is ended here because mu_, let_go_ and the
  // strings are declared after it and would otherwise be destroyed while handlers still use them.
  ~UpdateInstallerTest() override {
    send_second_half();
    server_.reset();
  }

  std::string program_path() const { return app_.file("holvanta-backup"); }

  // Trusts only the test authority and the fixture's signing key. The last restart argument
  // contains a space, to show that arguments reach the new program whole.
  InstallerConfig config(std::string current = "1.3.0") const {
    return {.manifest_url = server_->url("/backup/latest.json"),
            .public_key = signer_.stored_public_key(),
            .current_version = std::move(current),
            .program_name = "holvanta-backup",
            .program_path = program_path(),
            .restart_args = {program_path(), "--from-update", "two words"},
            .ca_file = tls_.file("ca.pem")};
  }

  // Publishes `package` as version `version`, signed with `signature`.
  Release publish(std::string package, std::string version, std::string signature) {
    Release release{std::move(version), server_->url("/pkg/holvanta-backup"), std::move(signature)};
    std::lock_guard lock(mu_);
    package_ = std::move(package);
    manifest_ = manifest(release.version, release.url, release.signature);
    return release;
  }

  void set_manifest(std::string text) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(text);
  }

  void send_second_half() {
    std::lock_guard lock(mu_);
    second_half_ = true;
    let_go_.notify_all();
  }

  // The folder holds the old program and nothing else.
  void expect_untouched() const {
    EXPECT_EQ(read_file(program_path()), kOldProgram);
    EXPECT_EQ(names_in(app_.path()), std::vector<std::string>{"holvanta-backup"});
  }

  // 1048576 bytes, the number that the expected error texts name.
  static constexpr uint64_t kSmallCap = 1 << 20;
  TempDir tls_;
  TempDir app_;
  MinisignSigner signer_;
  std::optional<HttpsTestServer> server_;
  // Guards the four members that follow it here, apart from let_go_, which waits on it.
  std::mutex mu_;
  std::condition_variable let_go_;
  bool second_half_ = false;
  std::string manifest_;
  std::string package_;
};

TEST_F(UpdateInstallerTest, OnlyANumericallyHigherVersionIsNewer) {
  struct Case {
    const char* current;
    const char* offered;
    bool newer;
  } cases[] = {
      {"1.3.0", "1.4.0", true},   {"1.9.3", "1.10.0", true}, {"1.4.0", "1.4.0.1", true},
      {"2.0.0", "10.0.0", true},  {"1.4.0", "1.4.0", false}, {"1.4.0", "1.3.9", false},
      {"1.10.0", "1.9.9", false}, {"1.4", "1.4.0", false},
  };
  for (const Case& c : cases) {
    // The signature is not a real one, and check() still succeeds: it compares versions and leaves
    // the signature to install().
    Release offered = publish("pkg", c.offered, "sig");
    auto found = make_update_installer(config(c.current))->check();
    ASSERT_TRUE(found) << c.offered << ": " << found.error();
    if (c.newer) {
      EXPECT_EQ(*found, offered) << c.current << " -> " << c.offered;
    } else {
      // "Nothing newer" is a success holding no release, not an error.
      EXPECT_EQ(*found, std::nullopt) << c.current << " -> " << c.offered;
    }
  }
}

TEST_F(UpdateInstallerTest, RefusesAManifestThatIsNotValid) {
  const std::string pkg = server_->url("/pkg/holvanta-backup");
  const std::string invalid = "The update information from the server is not valid";
  // In order: no JSON, a missing signature, a version that is a number, a version with a suffix,
  // an empty version part, a URL without TLS, and a repeated key, which would leave open which
  // version counts. The last is 1048577 blanks, one byte over the limit, and is refused for its
  // size rather than its contents.
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {"not json", invalid},
      {R"({"version": "1.4.0", "url": ")" + pkg + R"("})", invalid},
      {R"({"version": 140, "url": ")" + pkg + R"(", "signature": "s"})", invalid},
      {manifest("1.4.0-beta", pkg, "s"), invalid},
      {manifest("1..4", pkg, "s"), invalid},
      {manifest("1.4.0", "http://127.0.0.1/pkg", "s"), invalid},
      {R"({"version": "1.4.0", "version": "1.5.0", "url": ")" + pkg + R"(", "signature": "s"})",
       invalid},
      {std::string((1 << 20) + 1, ' '), "The download is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    set_manifest(c.manifest);
    auto found = make_update_installer(config())->check();
    ASSERT_FALSE(found) << c.manifest.substr(0, 80);
    EXPECT_EQ(found.error(), c.error) << c.manifest.substr(0, 80);
  }
}

// The program's mode stays what it was, whatever the umask or the download's own file had.
TEST_F(UpdateInstallerTest, InstallsASignedPackageInPlaceOfTheProgramKeepingItsMode) {
  // 0750; with kRunnable and owner_all the loop covers 0755, 0750 and 0700.
  const fs::perms group_only = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  for (fs::perms mode : {kRunnable, group_only, fs::perms::owner_all}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::permissions(program_path(), mode);
    // The mode's decimal value makes each round's package different (0755 gives "exit 493"), so
    // reading it back proves that this round replaced the file.
    const std::string package = "#!/bin/sh\nexit " + std::to_string(static_cast<int>(mode)) + "\n";
    publish(package, "1.4.0", signer_.sign(package, true, kSignedAs));
    // The current version comes from config() and not from the program file, so 1.4.0 counts as
    // newer in every round.
    auto installer = make_update_installer(config());
    auto release = installer->check();
    // Two layers to test: the check must have succeeded, and it must have found a release.
    ASSERT_TRUE(release && *release) << (release ? "none" : release.error());
    auto downloaded = installer->download(**release);
    ASSERT_TRUE(downloaded) << downloaded.error();
    // The package waits beside the program, not runnable, until it is installed.
    EXPECT_EQ(fs::path(*downloaded).parent_path(), fs::path(app_.path()));
    EXPECT_TRUE(fs::path(*downloaded).filename().string().starts_with(".holvanta-backup.update-"));
    EXPECT_EQ(read_file(*downloaded), package);
    EXPECT_EQ(fs::status(*downloaded).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    auto installed = installer->install(**release, *downloaded);
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(read_file(program_path()), package);
    EXPECT_EQ(fs::status(program_path()).permissions(), mode);
    // The waiting package file is gone as well, since only the program's name is left.
    EXPECT_EQ(names_in(app_.path()), std::vector<std::string>{"holvanta-backup"});
  }
}

// A server, or anyone holding a trusted certificate, chooses the manifest: only what the key
// signed counts, the program's name and the exact version included.
TEST_F(UpdateInstallerTest, NeverInstallsAPackageNotSignedAsThisProgramAndVersion) {
  const std::string package = "#!/bin/sh\necho new\n";
  const std::string good = signer_.sign(package, true, kSignedAs);
  MinisignSigner other;
  // The last byte, a line break, becomes a space, so the size stays the same and only the contents
  // differ.
  std::string tampered = package;
  tampered.back() = ' ';
  std::string comment_changed = good;
  // Base64 has no dots, so the first "1.4.0" in the text is the one in the trusted comment. The
  // package's own signature still fits; the second one, over the comment, does not.
  comment_changed.replace(comment_changed.find("1.4.0"), 5, "1.4.1");
  std::string garbage = good;
  // The base64 text starts after the first line break. "!" is not in its alphabet, and the length
  // is unchanged.
  garbage.replace(garbage.find('\n') + 1, 8, "!!not64!");
  const std::string not_signed_as = "The update is not signed as holvanta-backup 1.4.0";
  // The last four cases carry valid signatures by the right key and fail only on the comment. They
  // stop an older release or another program from being offered as 1.4.0, and the trailing blank
  // shows that the whole comment must match, not just its beginning.
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string error;
  } cases[] = {
      {"tampered byte", tampered, good, "The update's signature does not match its contents"},
      {"other key", package, other.sign(package, true, kSignedAs),
       "The update is signed with a different key"},
      {"trusted comment changed", package, comment_changed,
       "The update signature's trusted comment has been changed"},
      {"garbage base64", package, garbage, "The update signature is not readable"},
      {"no signature", package, "", "The update signature is not readable"},
      {"legacy form", package, signer_.sign(package, false, kSignedAs),
       "The update signature is in minisign's legacy form, which is not accepted"},
      {"an older release", package, signer_.sign(package, true, "holvanta-backup 1.3.0"),
       not_signed_as},
      {"another program", package, signer_.sign(package, true, "other-program 1.4.0"),
       not_signed_as},
      {"more after the version", package, signer_.sign(package, true, "holvanta-backup 1.4.0 "),
       not_signed_as},
      {"minisign's own comment", package,
       signer_.sign(package, true, "timestamp:1700000000\tfile:holvanta-backup\thashed"),
       not_signed_as},
  };
  // One installer serves all cases, so a refusal must also leave it able to go on.
  auto installer = make_update_installer(config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release release = publish(c.bytes, "1.4.0", c.signature);
    auto downloaded = installer->download(release);
    // Downloading succeeds even with a bad signature; the package is judged in install().
    ASSERT_TRUE(downloaded) << downloaded.error();
    auto installed = installer->install(release, *downloaded);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    expect_untouched();
  }
}

TEST_F(UpdateInstallerTest, ThePackageGoesToItsFileAsItArrives) {
  // 262162 bytes in all, so 131081 are on disk at the halfway point.
  const std::string package = "#!/bin/sh\n" + std::string(256 * 1024, '#') + "\nexit 0\n";
  Release release = publish(package, "1.4.0", signer_.sign(package, true, kSignedAs));
  // Changed only in the release: download() follows the URL it is given and does not read the
  // manifest again.
  release.url = server_->url("/pkg/halves");
  auto installer = make_update_installer(config());
  // Written by the download thread and read only after join().
  Result<std::string> downloaded = fail("not done");
  std::thread downloading([&] { downloaded = installer->download(release); });
  // Half the package is on disk while the server holds back the rest.
  EXPECT_TRUE(testing::eventually([&] {
    for (const std::string& name : names_in(app_.path())) {
      if (name.starts_with(".holvanta-backup.update-") &&
          fs::file_size(app_.file(name)) == package.size() / 2) {
        return true;
      }
    }
    return false;
  }));
  send_second_half();
  downloading.join();
  ASSERT_TRUE(downloaded) << downloaded.error();
  // A package that arrived in two parts still passes the signature check.
  ASSERT_TRUE(installer->install(release, *downloaded));
  EXPECT_EQ(read_file(program_path()), package);
}

TEST_F(UpdateInstallerTest, ADownloadThatFailsLeavesNothingBehind) {
  // Lowers the package limit to 1 MiB, so that the oversized routes reach it quickly.
  InstallerConfig small = config();
  small.max_package_bytes = kSmallCap;
  auto installer = make_update_installer(small);
  const std::string too_large = "The download is larger than 1048576 bytes";
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"/pkg/cut", "The download ended before it was complete"},
      // Stopped at the cap while it streams: nothing tells its length beforehand.
      {"/pkg/endless", too_large},
      {"/pkg/declared-big", too_large},
  };
  for (const Case& c : cases) {
    // The release is made by hand because nothing is published here; its signature plays no part,
    // since the download fails first.
    auto downloaded = installer->download({"1.4.0", server_->url(c.path), "sig"});
    ASSERT_FALSE(downloaded) << c.path;
    EXPECT_EQ(downloaded.error(), c.error) << c.path;
    expect_untouched();
  }
}

TEST_F(UpdateInstallerTest, AFolderThatCannotBeWrittenGivesTheSystemText) {
  const std::string package = "#!/bin/sh\necho new\n";
  Release release = publish(package, "1.4.0", signer_.sign(package, true, kSignedAs));
  // Owner and others may list and enter the folder but not create files in it. The bits for others
  // are what count for a child that has given up root.
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(app_.path(), read_only);
  // Root writes anywhere; a child that has given up root meets the folder as a user would.
  int pipe_fds[2];
  // Carries the child's error text back to the parent, which cannot see the child's variables.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A child forked while another thread holds a lock (the allocator's among them) can wait on
  // it forever, so the server's threads end first.
  server_.reset();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit on each path: returning from the test would run the fixture's
  // destructor and remove folders the parent still needs.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, because after giving up root the process may no longer change it.
    // Status 2 marks a failure here, and 3 below a text not fully written.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto downloaded = make_update_installer(config())->download(release);
    std::string text = downloaded ? "downloaded" : downloaded.error();
    ssize_t n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[256];
  // Ends when the child exits, because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Put back before the child's result is judged, so that the folder can be removed even if an
  // ASSERT ends the test here.
  fs::permissions(app_.path(), fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "Access is denied. (os error 5)");
  expect_untouched();
}

// What kill -9 leaves is removed at start; a package that another running copy of the program
// holds (downloaded, waiting for a backup to end) is not, nor anything not named as ours.
TEST_F(UpdateInstallerTest, StartRemovesLeftoverPackagesButNotOneInUse) {
  const std::string package = "#!/bin/sh\necho new\n";
  Release release = publish(package, "1.4.0", signer_.sign(package, true, kSignedAs));
  // Stays alive through the removal below, in the part of the other running copy that holds its
  // package.
  auto waiting = make_update_installer(config());
  auto held = waiting->download(release);
  ASSERT_TRUE(held) << held.error();
  // Only the first two are leftovers: the program's hidden prefix followed by nothing but digits.
  // The others have no digits, a letter among them, another program's name or no leading dot, and
  // must stay.
  for (const char* name : {".holvanta-backup.update-123", ".holvanta-backup.update-4294967295",
                           ".holvanta-backup.update-", ".holvanta-backup.update-12x",
                           ".other.update-5", "holvanta-backup.update-7"}) {
    write_file(app_.file(name), "part of a package", fs::perms::owner_read);
  }
  // Its name fits the pattern, but it is a folder and not a package file, so it stays.
  fs::create_directory(app_.file(".holvanta-backup.update-9"));

  remove_leftover_packages(program_path());

  std::vector<std::string> kept = {".holvanta-backup.update-",  ".holvanta-backup.update-12x",
                                   ".holvanta-backup.update-9", fs::path(*held).filename().string(),
                                   ".other.update-5",           "holvanta-backup",
                                   "holvanta-backup.update-7"};
  // Sorted here because the place of the held package's name is not known beforehand.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(app_.path()), kept);
  // The held package is not just still listed: it can be installed as well.
  ASSERT_TRUE(waiting->install(release, *held));
  EXPECT_EQ(read_file(program_path()), package);
}

// The real thing: the program file is replaced, and the restart runs the new one with the same
// arguments. The child becomes the new program, which leaves a note of how it was started.
TEST_F(UpdateInstallerTest, InstallsAndRestartsAsTheNewProgram) {
  const std::string marker = app_.file("started-with");
  // The script writes its own path and then each argument on a line of its own to the marker file.
  const std::string package = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker + "'\n";
  publish(package, "1.4.0", signer_.sign(package, true, kSignedAs));
  auto installer = make_update_installer(config());
  auto release = installer->check();
  ASSERT_TRUE(release && *release);
  auto downloaded = installer->download(**release);
  ASSERT_TRUE(downloaded) << downloaded.error();
  auto installed = installer->install(**release, *downloaded);
  ASSERT_TRUE(installed) << installed.error();

  // A child forked while another thread holds a lock (the allocator's among them) can wait on
  // it forever, so the server's threads end first.
  server_.reset();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // restart() comes back only when it fails, and status 3 then shows that. On success the exit
  // status is that of the new script.
  if (child == 0) {
    (void)installer->restart();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // the same process, now the new program
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Three lines: the space in "two words" has not split the last argument into two.
  EXPECT_EQ(read_file(marker), program_path() + "\n--from-update\ntwo words\n");
  EXPECT_EQ(read_file(program_path()), package);
  EXPECT_EQ(fs::status(program_path()).permissions(), kRunnable);
}

}  // namespace
}  // namespace hv
