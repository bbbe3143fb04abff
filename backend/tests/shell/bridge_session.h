// The program's commands reached as the page reaches them: the bridge on a free port, its
// session cookie, POST /invoke/<command>. No browser.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/search_index.h"
#include "lib/commands.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"

namespace hv::testing {

class BridgeSession {
 public:
  static constexpr std::chrono::seconds kPatience{60};

  BridgeSession() : bridge_(context_, dispatcher_) {
    EXPECT_TRUE(bridge_.start());
    std::string origin = bridge_.origin();
    port_ = std::stoi(origin.substr(origin.rfind(':') + 1));
    auto res = client().Get(bridge_.launch_address().substr(origin.size()));
    EXPECT_TRUE(res);
    std::string set_cookie = res ? res->get_header_value("Set-Cookie") : "";
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  }

  // No index build asked for by the session's calls outlives it, walking a machine that is gone.
  ~BridgeSession() { EXPECT_TRUE(wait_for_index_builds(kPatience)); }

  // The reply of one call; an error reply as {"error": text}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    auto res =
        client().Post("/invoke/" + command, {{"Cookie", cookie_}}, args.dump(), "application/json");
    EXPECT_TRUE(res) << command;
    if (!res) return nullptr;
    EXPECT_TRUE(res->status == 200 || res->status == 422) << res->status << " " << res->body;
    return nlohmann::json::parse(res->body);
  }

  // The program's state the session's calls reach: a job started on it is the page's job.
  AppState& state() { return state_; }

  // job_status once the job has ended (polled), or as it stood when patience ran out.
  nlohmann::json ended_job() {
    nlohmann::json status;
    auto give_up = std::chrono::steady_clock::now() + kPatience;
    do {
      status = invoke("job_status", nlohmann::json::object());
      if (!status["job"]["running"].get<bool>()) break;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < give_up);
    return status["job"];
  }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(kPatience);
    return c;
  }

  AppState state_ = new_app_state();
  AppContext context_ = build_app_context(built_page());
  Dispatcher dispatcher_{app_commands(state_)};
  Bridge bridge_;
  int port_ = 0;
  std::string cookie_;
};

}  // namespace hv::testing
