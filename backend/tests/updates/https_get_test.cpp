/*
 * Runs https_get against a local TLS server whose routes misbehave in one way each, and compares
 * the body or the exact error text. The fixture makes the certificates, starts the server and
 * hands out limits that trust the test CA. One route holds its response back on a condition
 * variable, so end_test has to release it before the server is torn down or a stuck client is
 * joined. The low-speed test replaces the platform clock, so it needs no real waiting for the
 * window to pass.
 */
#include "updates/https_get.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"
#include "testing/fake_updates.h"
#include "updates/update_fixtures.h"

namespace hv {
namespace {

using testing::HttpsTestServer;
using testing::TempDir;

class HttpsGet : public ::testing::Test {
 protected:
  // The certificate files must exist before the server starts, as it is given their paths.
  HttpsGet() {
    testing::make_tls_files(dir_);
    server_.emplace(dir_.file("server.pem"), dir_.file("server.key"));
    auto& routes = server_->routes();
    routes.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    routes.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // Promises 1,000 bytes, sends 500, then drops the connection.
    routes.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call has offset 0 and sends 500 bytes; the next has
                                 // offset 500 and returns false, which ends the response with half
                                 // of the promised 1,000 bytes missing.
                                 if (offset > 0) return false;
                                 return sink.write(std::string(500, 'x').data(), 500);
                               });
    });
    // Never ends by itself: only a client that stops reading ends it.
    routes.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         static const std::string chunk(64 * 1024, 'z');
                                         // The write fails once the client has gone, which ends
                                         // the provider. Sixteen chunks of 64 KiB make exactly
                                         // kCap, so the seventeenth is the one that passes it.
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    routes.Get("/declared-big", [](const httplib::Request&, httplib::Response& res) {
      // One byte over the cap, in a body whose length is known before it is sent, unlike the
      // chunked "/endless".
      res.set_content(std::string(kCap + 1, 'b'), "application/octet-stream");
    });
    // One byte, then nothing until the test ends.
    routes.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           bool sent = sink.write("x", 1);
                                           // Set from a server thread and read by the test's
                                           // thread, hence atomic; the test moves its clock only
                                           // after this.
                                           trickled_ = true;
                                           return sent;
                                         }
                                         std::unique_lock lock(mu_);
                                         ended_.wait(lock, [this] { return test_over_; });
                                         return false;
                                       });
    });
  }

  ~HttpsGet() override {
    // The order matters: a handler may still be waiting on ended_, so it is released first. The
    // server is then reset by hand because mu_ and ended_ are declared after server_ and would
    // otherwise be destroyed before it.
    end_test();
    server_.reset();
  }

  // Lets every held-back body end.
  void end_test() {
    {
      // Changed under the lock, so a handler that has just found it false cannot miss the
      // notification before it starts to wait.
      std::lock_guard lock(mu_);
      test_over_ = true;
    }
    ended_.notify_all();
  }

  // An empty `ca` means the test CA here, so a test that wants https_get to see an empty CA path
  // must build its limits itself.
  HttpsLimits limits(std::string ca = "") const {
    return {120'000, kCap, ca.empty() ? dir_.file("ca.pem") : ca};
  }

  // 1 << 20 is 1,048,576, the number spelled out in the error text the cap test expects.
  static constexpr uint64_t kCap = 1 << 20;
  TempDir dir_;
  std::optional<HttpsTestServer> server_;
  std::atomic<bool> trickled_{false};
  std::mutex mu_;
  std::condition_variable ended_;
  // Guarded by mu_.
  bool test_over_ = false;
};

TEST_F(HttpsGet, ReturnsTheBodyOfATrustedServer) {
  auto body = https_get(server_->url("/ok"), limits());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "hello");
}

TEST_F(HttpsGet, RefusesEveryOtherSchemeBeforeConnecting) {
  std::string http = server_->url("/ok");
  // The address still names the running server's port, so the refusal must come from the scheme
  // and not from a failed connection.
  http.erase(4, 1);  // "https" -> "http"
  for (std::string url :
       {http, std::string("ftp://127.0.0.1/x"), std::string("file:///etc/hostname"),
        std::string("https:/127.0.0.1/"), std::string("")}) {
    auto body = https_get(url, limits());
    ASSERT_FALSE(body) << url;
    EXPECT_EQ(body.error(), "Only https addresses are allowed") << url;
  }
}

TEST_F(HttpsGet, AnErrorStatusGivesItsCodeAndReason) {
  auto body = https_get(server_->url("/missing"), limits());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "Download request failed with status: 404 Not Found");
}

TEST_F(HttpsGet, ATruncatedBodyFails) {
  auto body = https_get(server_->url("/cut"), limits());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "The download ended before it was complete");
}

TEST_F(HttpsGet, ABodyPastTheCapIsStoppedWhileItArrives) {
  // "/endless" never ends: only stopping at the cap gives this text (not a time-out).
  for (const char* path : {"/endless", "/declared-big"}) {
    auto body = https_get(server_->url(path), limits());
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error(), "The download is larger than 1048576 bytes") << path;
  }
}

// The overall limit is two minutes here; only the low-speed window on the installed clock can
// end this transfer, however long it really takes.
TEST_F(HttpsGet, AServerThatSendsTooLittleForTheWindowIsLeft) {
  // Installed before the client thread starts, so the whole transfer is timed by this clock.
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  std::atomic<bool> done{false};
  Result<std::string> body = fail("not done");
  std::thread getting([&] {
    body = https_get(server_->url("/trickle"), limits());
    // Set after `body` is written; the test's thread reads `body` only after the join.
    done = true;
  });
  // Time stands still until the first byte has been sent, so the window is tested on a transfer
  // already under way.
  bool trickled = testing::eventually([&] { return trickled_.load(); });
  EXPECT_TRUE(trickled && testing::eventually([&] {
                // Each poll moves the clock on by one second, so the window passes in a few quick
                // polls; `eventually` still bounds the wait in real time.
                clock.advance_ms(1'000);
                return done.load();
              }));
  // Should the client not have given up, the server ends the body, so the test fails rather
  // than waits for ever.
  end_test();
  getting.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "The server sent too little for too long");
}

TEST_F(HttpsGet, AServerThatIsDownFailsToConnect) {
  // Taken while the server is up, since server_ is empty after the reset; the address then names a
  // port it no longer serves.
  std::string url = server_->url("/ok");
  server_.reset();
  auto body = https_get(url, limits());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "Could not connect to the server");
}

TEST_F(HttpsGet, RefusesCertificatesNotTrusted) {
  HttpsTestServer self_signed(dir_.file("self.pem"), dir_.file("self.key"));
  struct Case {
    std::string url;
    std::string ca;
  } cases[] = {
      {self_signed.url("/ok"), dir_.file("ca.pem")},  // signed by no one the client trusts
      {self_signed.url("/ok"), "/nonexistent-ca.pem"},
      {server_->url("/ok"), ""},  // the system does not know the test CA
  };
  for (const Case& c : cases) {
    // Built directly rather than with limits(), which would turn the empty CA of the last case
    // into the test CA.
    auto body = https_get(c.url, {120'000, kCap, c.ca});
    ASSERT_FALSE(body) << c.url << " " << c.ca;
    EXPECT_EQ(body.error(), "The server's certificate is not trusted") << c.url << " " << c.ca;
  }
}

}  // namespace
}  // namespace hv
