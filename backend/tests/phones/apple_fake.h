// Apple's service for the phones tests: the device link's fake usbmuxd with a fake lockdown
// behind it, limits scaled down, and a spawner that runs each iPhone query where tests can
// wait for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_link/lockdown.h"
#include "fake_device.h"
#include "fake_usbmuxd.h"
#include "pair_records.h"
#include "phones/apple_link.h"
#include "phones/iphone_facts.h"

namespace hv::testing {

namespace dlt = device_link::testing;

// The UDID of the described iPhone (kIphoneId's serial) as the service writes it.
inline constexpr const char* kListedUdid = "00008110-001a2b3c4d5e6f70";
inline constexpr const char* kFactsKey = "00008110001A2B3C4D5E6F70";

// For tests that wait for a limit to pass: one limit-second lasts 0.1 s, so "no answer in 8
// seconds" comes after 0.8 s. Tests where every step answers keep the product's limits, so a
// busy machine never turns an answer into a time-out.
inline AppleLimits scaled_limits() {
  AppleLimits limits;
  limits.second = std::chrono::milliseconds(100);
  return limits;
}

class FakeApple {
 public:
  FakeApple() { usbmuxd.set_service(device_link::kLockdownPort, lockdown.service()); }

  // "127.0.0.1:{port}", for the described machine's "apple_service".
  std::string address() const { return "127.0.0.1:" + std::to_string(usbmuxd.port()); }

  struct Listed {
    std::string udid;
    bool usb = true;  // else over the network
  };
  void list(const std::vector<Listed>& devices) {
    std::string items;
    uint32_t id = 1;
    for (const Listed& d : devices) {
      std::string props = "<key>ConnectionType</key><string>" +
                          std::string(d.usb ? "USB" : "Network") + "</string>";
      if (!d.usb) {
        const std::string v4 = {2, 0, 0, 0, char(192), char(168), 1, 5, 0, 0, 0, 0, 0, 0, 0, 0};
        props += "<key>NetworkAddress</key><data>" + dlt::base64_of(v4) + "</data>";
      }
      props += "<key>SerialNumber</key><string>" + d.udid + "</string>";
      items += "<dict><key>DeviceID</key><integer>" + std::to_string(id++) +
               "</integer><key>Properties</key><dict>" + props + "</dict></dict>";
    }
    usbmuxd.set_list_reply(dlt::xml_reply("<key>DeviceList</key><array>" + items + "</array>"));
  }
  void trust(const std::string& udid) {
    usbmuxd.set_pair_record(udid, dlt::record_xml(dlt::standard_record()));
  }
  void answer(const std::string& product_type, const std::string& version,
              const std::string& name) {
    lockdown.set_value("ProductType", "<string>" + product_type + "</string>");
    lockdown.set_value("ProductVersion", "<string>" + version + "</string>");
    lockdown.set_value("DeviceName", "<string>" + name + "</string>");
  }
  // The usbmuxd requests of one message type ("ListDevices", "ReadPairRecord", "Connect").
  std::vector<dlt::LoggedRequest> requests(const std::string& type) {
    std::vector<dlt::LoggedRequest> found;
    for (auto& r : usbmuxd.requests()) {
      if (r.message_type() == type) found.push_back(r);
    }
    return found;
  }
  // The keys asked of the lockdown service, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> keys;
    for (auto& r : lockdown.requests()) {
      if (r.values.count("Key")) keys.push_back(r.values["Key"].second);
    }
    return keys;
  }

  dlt::FakeLockdown lockdown;
  dlt::FakeUsbmuxd usbmuxd;
};

// Runs each started query on a thread of its own and lets the test wait for all of them.
class QueryThreads {
 public:
  QueryThreads() {
    set_iphone_query_spawner([this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      ++started_;
      threads_.emplace_back([this, task = std::move(task)] {
        task();
        std::lock_guard lock(mu_);
        ++ended_;
        cv_.notify_all();
      });
    });
  }
  ~QueryThreads() {
    wait();
    set_iphone_query_spawner(nullptr);
    for (auto& t : threads_) t.join();
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Until every started query has ended.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ == started_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int ended_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace hv::testing
