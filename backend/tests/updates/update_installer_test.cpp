#include "updates/update_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "updates/update_fixtures.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::MinisignSigner;
using testing::TempDir;

constexpr std::string_view kOldProgram = "#!/bin/sh\nexit 7\n";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view bytes, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  nlohmann::json j = {{"version", version}, {"url", url}, {"signature", signature}};
  return j.dump();
}

class UpdateInstallerTest : public ::testing::Test {
 protected:
  UpdateInstallerTest() {
    testing::make_tls_files(tls_);
    server_.emplace(tls_.file("server.pem"), tls_.file("server.key"));
    server_->routes().Get("/backup/latest.json",
                          [this](const httplib::Request&, httplib::Response& res) {
                            std::lock_guard lock(mu_);
                            res.set_content(manifest_, "application/json");
                          });
    server_->routes().Get("/pkg/holvanta-backup",
                          [this](const httplib::Request&, httplib::Response& res) {
                            std::lock_guard lock(mu_);
                            res.set_content(package_, "application/octet-stream");
                          });
    server_->routes().Get("/pkg/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 return offset == 0 && sink.write(std::string(10, 'x').data(), 10);
                               });
    });
    write_file(program_path(), kOldProgram, fs::perms::owner_all);
  }

  std::string program_path() const { return app_.file("holvanta-backup"); }

  InstallerConfig config(std::string current = "1.3.0") const {
    return {server_->url("/backup/latest.json"),
            signer_.public_key(),
            std::move(current),
            program_path(),
            {program_path(), "--from-update", "two words"},
            tls_.file("ca.pem")};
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

  // The folder holds the old program and nothing else.
  void expect_untouched() const {
    EXPECT_EQ(read_file(program_path()), kOldProgram);
    EXPECT_EQ(std::distance(fs::directory_iterator(app_.path()), fs::directory_iterator()), 1);
  }

  TempDir tls_;
  TempDir app_;
  MinisignSigner signer_;
  std::optional<HttpsTestServer> server_;
  std::mutex mu_;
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
    Release offered = publish("pkg", c.offered, "sig");
    auto found = make_update_installer(config(c.current))->check();
    ASSERT_TRUE(found) << c.offered << ": " << found.error();
    if (c.newer) {
      EXPECT_EQ(*found, offered) << c.current << " -> " << c.offered;
    } else {
      EXPECT_EQ(*found, std::nullopt) << c.current << " -> " << c.offered;
    }
  }
}

TEST_F(UpdateInstallerTest, RefusesAManifestThatIsNotValid) {
  const std::string pkg = server_->url("/pkg/holvanta-backup");
  const std::string invalid = "The update information from the server is not valid";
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

TEST_F(UpdateInstallerTest, InstallsASignedPackageInPlaceOfTheProgram) {
  for (bool prehashed : {true, false}) {
    const std::string package = prehashed ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\nexit 2\n";
    publish(package, "1.4.0", signer_.sign(package, prehashed));
    auto installer = make_update_installer(config());
    auto release = installer->check();
    ASSERT_TRUE(release && *release) << (release ? "none" : release.error());
    auto bytes = installer->download(**release);
    ASSERT_TRUE(bytes) << bytes.error();
    auto installed = installer->install(**release, *bytes);
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(read_file(program_path()), package);
    EXPECT_EQ(fs::status(program_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(app_.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(UpdateInstallerTest, NeverInstallsAPackageWhoseSignatureFails) {
  const std::string package = "#!/bin/sh\necho new\n";
  const std::string good = signer_.sign(package);
  MinisignSigner other;
  std::string tampered = package;
  tampered.back() = ' ';
  std::string comment_changed = good;
  comment_changed.replace(comment_changed.find("timestamp:"), 10, "timestamp-");
  std::string garbage = good;
  garbage.replace(garbage.find('\n') + 1, 8, "!!not64!");
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
  } cases[] = {
      {"tampered byte", tampered, good},
      {"wrong key id", package, other.sign(package)},
      {"tampered trusted comment", package, comment_changed},
      {"garbage base64", package, garbage},
      {"no signature", package, ""},
  };
  auto installer = make_update_installer(config());
  for (const Case& c : cases) {
    Release release{"1.4.0", server_->url("/pkg/holvanta-backup"), c.signature};
    EXPECT_FALSE(installer->install(release, c.bytes)) << c.name;
    expect_untouched();
  }
}

TEST_F(UpdateInstallerTest, ATruncatedDownloadFails) {
  Release release{"1.4.0", server_->url("/pkg/cut"), "sig"};
  auto bytes = make_update_installer(config())->download(release);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "The download ended before it was complete");
}

TEST_F(UpdateInstallerTest, AFolderThatCannotBeWrittenGivesTheSystemText) {
  const std::string package = "#!/bin/sh\necho new\n";
  Release release{"1.4.0", server_->url("/pkg/holvanta-backup"), signer_.sign(package)};
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(app_.path(), read_only);
  // Root writes anywhere; a child that has given up root meets the folder as a user would.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto installed = make_update_installer(config())->install(release, package);
    std::string text = installed ? "installed" : installed.error();
    ssize_t n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(app_.path(), fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "Access is denied. (os error 5)");
  expect_untouched();
}

// The real thing: the program file is replaced, and the restart runs the new one with the same
// arguments. The child becomes the new program, which leaves a note of how it was started.
TEST_F(UpdateInstallerTest, InstallsAndRestartsAsTheNewProgram) {
  const std::string marker = app_.file("started-with");
  const std::string package = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker + "'\n";
  publish(package, "1.4.0", signer_.sign(package));
  auto installer = make_update_installer(config());
  auto release = installer->check();
  ASSERT_TRUE(release && *release);
  auto bytes = installer->download(**release);
  ASSERT_TRUE(bytes) << bytes.error();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!installer->install(**release, *bytes)) ::_exit(2);
    (void)installer->restart();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // the same process, now the new program
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(read_file(marker), program_path() + "\n--from-update\ntwo words\n");
  EXPECT_EQ(read_file(program_path()), package);
  EXPECT_EQ(fs::status(program_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace hv
