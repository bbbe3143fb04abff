/*
 * Checks how an iPhone query fills the stored facts for one phone, against a fake Apple service on
 * loopback, a closed port, a relay that hangs one connection, and a machine whose address look-up
 * throws. A test first points the described machine at a service with serve_at(), then sets up
 * what the fake answers, and then runs query(), which claims the key, runs the query on the same
 * thread and reads the entry back. The facts live outside the fixture under one shared key, so its
 * constructor forgets them. Time comes from a manual clock, which lets the stored check time be
 * compared exactly.
 */
#include "phones/iphone_facts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apple_fake.h"
#include "platform/clock.h"
#include "testing/closed_port.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::FakeApple;
using testing::kFactsKey;
using testing::kListedUdid;

// A loopback relay to the fake service that takes one connection (by its number, from 1) and
// never answers on it: a step that hangs while the others go through.
class StallingRelay {
 public:
  // Binding to port 0 lets the system pick a free port, and getsockname() reads back which one.
  // The accept thread starts last because it uses listener_ from its first step.
  StallingRelay(uint16_t upstream, int stalled) : upstream_(upstream), stalled_(stalled) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Shutting the listener down wakes accept(), and once that thread is joined
  // nothing can add to fds_ or pumps_. Shutting the sockets down then wakes the pumps out of
  // poll(). The descriptors are closed after the pumps are joined, so no pump can use a number the
  // system has handed out again.
  ~StallingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  // Runs on acceptor_ until the destructor shuts the listener down and accept() fails. n counts
  // accepted connections from 1, the same way stalled_ does.
  void accept_loop() {
    for (int n = 1;; ++n) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      // The stalled client stays open in fds_ but gets no upstream socket and no pump: its connect
      // succeeds, its bytes are taken by the system, and no answer comes until the destructor
      // shuts it down.
      if (n == stalled_) continue;
      int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(upstream_);
      ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds_.push_back(up);
      pumps_.emplace_back([client, up] { pump(client, up); });
    }
  }
  // Carries bytes both ways on one thread and waits without a limit. The end of either side, a
  // read error or a short write shuts both sockets down, so the other peer sees the end as well.
  // Closing them is left to the destructor.
  static void pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    while (::poll(p, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        // Tests for any event, not just POLLIN: a hang-up or an error must reach read() too, whose
        // result then ends the pump.
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, n) != n) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  uint16_t upstream_;
  int stalled_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  // Both ends of the relayed connections and the stalled client. The accept thread adds to it
  // under mu_, and the destructor closes what it holds.
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

class IphoneFactsTest : public ::testing::Test {
 protected:
  IphoneFactsTest() { forget_iphone_facts(); }

  // Points the described machine at `address` (the fake's, unless a test puts a relay between).
  void serve_at(const std::string& address) {
    pc_.reset();
    pc_.emplace(json{{"apple_service", address}});
  }
  // Runs one whole query on this thread and checks the life of its claim: free before, released
  // after. If no entry was stored, the expectation fails and empty details come back, so the
  // caller's comparison still runs without reading an empty optional.
  IphoneDetails query() {
    EXPECT_TRUE(claim_iphone_query(kFactsKey));
    query_iphone(kFactsKey);
    EXPECT_FALSE(iphone_query_running(kFactsKey));
    auto facts = iphone_facts(kFactsKey);
    EXPECT_TRUE(facts);
    return facts ? facts->details : IphoneDetails{};
  }

  FakeApple apple_;
  platform::ManualClock clock_;
  // Refers to clock_, so it has to be declared after it: members are destroyed in reverse order,
  // and the clock must outlive its installation.
  platform::ScopedClock clock_installed_{clock_};
  std::optional<testing::TempPc> pc_;
};

TEST_F(IphoneFactsTest, AReachedTrustingPhoneGivesItsModelSystemAndName) {
  serve_at(apple_.address());
  // Listed with a dash and in lower case; the key has neither.
  apple_.list({{"other-udid"}, {kListedUdid}});
  apple_.trust(kListedUdid);
  apple_.answer("iPhone17,5", "18.3", "Ann's iPhone");

  // The wanted phone is second in the list, so a query that simply took the first one would ask
  // for the wrong pair record.
  IphoneDetails facts = query();
  EXPECT_EQ(facts, (IphoneDetails{"iPhone17,5", "iPhone 16e", "18.3", "Ann's iPhone", true, true}));
  // The clock counts milliseconds and the entry stores whole seconds.
  EXPECT_EQ(iphone_facts(kFactsKey)->checked_at, clock_.unix_ms() / 1000);
  auto pair = apple_.requests("ReadPairRecord");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].values["PairRecordID"].second, kListedUdid);  // as listed
  EXPECT_EQ(apple_.asked(),
            (std::vector<std::string>{"ProductType", "ProductVersion", "DeviceName"}));
}

// Each case gives the set-up of the fake, the details that must be left, and the traffic that must
// have been seen. The last two details are flags: the first says the phone was reached, and the
// second stays false when there is no pair record.
TEST_F(IphoneFactsTest, WhatEachFailingStepLeaves) {
  struct Case {
    const char* what;
    std::function<void(FakeApple&)> set_up;
    IphoneDetails facts;
    bool waits;  // for a limit to pass
    size_t pair_requests;
    std::vector<std::string> asked;
  };
  // The order is part of the check, since the vectors are compared element by element.
  const std::vector<std::string> all = {"ProductType", "ProductVersion", "DeviceName"};
  const Case cases[] = {
      {"listed only over the network",
       [](FakeApple& a) {
         // The false marks this phone as not attached by cable. It is trusted, yet no pair record
         // may be asked for, so it ends like a phone that is not listed.
         a.list({{kListedUdid, false}});
         a.trust(kListedUdid);
       },
       {},
       false,
       0,
       {}},
      {"not listed", [](FakeApple& a) { a.list({}); }, {}, false, 0, {}},
      {"no pair record",
       [](FakeApple& a) { a.list({{kListedUdid}}); },
       {"iPhone15,4", "iPhone 15", "17.5", "Ann's iPhone", true, false},
       false,
       1,
       all},
      {"values of other types",
       [](FakeApple& a) {
         a.list({{kListedUdid}});
         a.trust(kListedUdid);
         // A model without a known product name stands for its own name, so iPad13,1 appears in
         // both fields. The version arrives as an integer instead of a string and is left empty.
         a.lockdown.set_value("ProductType", "<string>iPad13,1</string>");
         a.lockdown.set_value("ProductVersion", "<integer>17</integer>");
       },
       {"iPad13,1", "iPad13,1", "", "Ann's iPhone", true, true},
       false,
       1,
       all},
      {"a late ProductType: the next keys are asked on a new connection",
       [](FakeApple& a) {
         a.list({{kListedUdid}});
         a.trust(kListedUdid);
         // The product name is worked out from ProductType, so losing that one value empties two
         // fields, while the version and the device name still arrive.
         a.lockdown.set_late("ProductType");
       },
       {"", "", "17.5", "Ann's iPhone", true, true},
       true,
       1,
       all},
      {"a late middle key costs only itself",
       [](FakeApple& a) {
         a.list({{kListedUdid}});
         a.trust(kListedUdid);
         a.lockdown.set_late("ProductVersion");
       },
       {"iPhone15,4", "iPhone 15", "", "Ann's iPhone", true, true},
       true,
       1,
       all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each case, in place of the fixture's, so that the request counts start from
    // zero.
    FakeApple apple;
    serve_at(apple.address());
    // Comes before set_up so that a case can replace single values, as the one with other types
    // does.
    apple.answer("iPhone15,4", "17.5", "Ann's iPhone");
    c.set_up(apple);
    // Shorter limits are installed just for the cases that have to sit one out, and they go away
    // at the end of this pass.
    std::optional<ScopedAppleLimits> scaled;
    if (c.waits) scaled.emplace(testing::scaled_limits());
    EXPECT_EQ(query(), c.facts);
    EXPECT_EQ(apple.requests("ReadPairRecord").size(), c.pair_requests);
    EXPECT_EQ(apple.asked(), c.asked);
  }
}

TEST_F(IphoneFactsTest, ServiceDownStoresAnEmptyEntryWithItsTime) {
  testing::ClosedPort closed;
  serve_at(closed.address());
  // query() also expects an entry to exist, so this shows that a failure is stored as empty
  // details and not left out.
  EXPECT_EQ(query(), IphoneDetails{});
  EXPECT_EQ(iphone_facts(kFactsKey)->checked_at, clock_.unix_ms() / 1000);
}

TEST_F(IphoneFactsTest, SilentServiceOrSlowLockdownEndWithinTheirLimits) {
  ScopedAppleLimits scaled(testing::scaled_limits());
  apple_.list({{kListedUdid}});
  apple_.trust(kListedUdid);
  apple_.answer("iPhone15,4", "17.5", "Ann's iPhone");
  {
    // The third connection is the lockdown one: no value is asked, the flags stay.
    StallingRelay relay(apple_.usbmuxd.port(), 3);
    serve_at(relay.address());
    EXPECT_EQ(query(), (IphoneDetails{"", "", "", "", true, true}));
    EXPECT_TRUE(apple_.asked().empty());
  }
  {
    // With the very first connection hanging, not even the reached flag can be learned, unlike the
    // block above, where two connections were answered first.
    StallingRelay relay(apple_.usbmuxd.port(), 1);
    serve_at(relay.address());
    EXPECT_EQ(query(), IphoneDetails{});
  }
}

// Fails every look-up of the service's address, so the query throws midway.
class ThrowingMachine : public testing::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;
  std::string apple_service_address() override { throw std::runtime_error("broken"); }
};

TEST_F(IphoneFactsTest, AThrowingQueryStillStoresAndReleasesItsKey) {
  serve_at(apple_.address());
  // Wraps the machine serve_at() installed and takes its place. It is a local, so it is gone
  // before the fixture destroys pc_, whose machine it forwards to.
  platform::ScopedMachine broken(std::make_unique<ThrowingMachine>(pc_->machine()));
  EXPECT_EQ(query(), IphoneDetails{});
  EXPECT_TRUE(claim_iphone_query(kFactsKey));   // free again
  EXPECT_FALSE(claim_iphone_query(kFactsKey));  // one query per key at a time
  // Running the query is what gives a claim back, so this ends the one taken two lines above.
  query_iphone(kFactsKey);
}

TEST_F(IphoneFactsTest, SpawnedQueriesRunThroughTheInstalledSpawner) {
  serve_at(apple_.address());
  apple_.list({{kListedUdid}});
  testing::QueryThreads threads;
  // Spawning expects the key to be claimed already, just as query() claims it before a direct run.
  ASSERT_TRUE(claim_iphone_query(kFactsKey));
  spawn_iphone_query(kFactsKey);
  // The query runs on another thread, so its result may be read only after this wait.
  threads.wait();
  EXPECT_EQ(threads.started(), 1);
  EXPECT_FALSE(iphone_query_running(kFactsKey));
  EXPECT_TRUE(iphone_facts(kFactsKey)->details.reached);
}

}  // namespace
}  // namespace hv
