// What the program's log keeps of a command that carries a password.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "jobs/app_state.h"
#include "lib/commands.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"
#include "util/log.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kLogin[] = "kestrel-admin";
constexpr char kPassword[] = "Zq81-hunter2";
constexpr char kWrongPassword[] = "Wr0ng-Otter7";

// The credential store refuses with an exception, so the connect's body ends abnormally.
class LockedStore : public testing::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;
  bool store_credential(std::string_view, std::string_view, std::string_view) override {
    throw std::runtime_error("the credential store is locked");
  }
};

// The log in a temporary folder of its own, closed again after the test.
class LogTrace : public ::testing::Test {
 protected:
  LogTrace() {
    std::string pattern = (fs::temp_directory_path() / "hv-log-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    open_log_file(folder_.string());
  }
  ~LogTrace() override {
    close_log_file();
    fs::remove_all(folder_);
  }
  std::string log_text() const {
    std::ifstream in(folder_ / kLogFileName, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string connect(const std::string& password, bool remember) {
    json args = {{"path", "\\\\nas\\Backups"},
                 {"user", kLogin},
                 {"password", password},
                 {"remember", remember}};
    return dispatcher_.dispatch("connect_share", args.dump()).text;
  }

  fs::path folder_;
  testing::TempPc pc_{json::parse(R"({"shares": [{"root": "\\\\nas\\Backups", "host": "nas",
      "logins": [{"user": "kestrel-admin", "password": "Zq81-hunter2"}]}]})")};
  AppState state_ = new_app_state();
  Dispatcher dispatcher_{app_commands(state_)};
};

TEST_F(LogTrace, AShareConnectLeavesNeitherItsPasswordNorItsLogin) {
  EXPECT_NE(connect(kWrongPassword, false).find("wrong_login"), std::string::npos);
  EXPECT_NE(connect(kPassword, false).find("\"ok\":true"), std::string::npos);
  {
    platform::ScopedMachine locked(std::make_unique<LockedStore>(pc_.machine()));
    connect(kPassword, true);
  }

  std::string log = log_text();
  // The failed body is logged, so the log is not empty by chance.
  EXPECT_NE(log.find("(connect_share) failed"), std::string::npos) << log;
  for (const char* secret : {kPassword, kWrongPassword, kLogin}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log:\n" << log;
  }
}

}  // namespace
}  // namespace hv
