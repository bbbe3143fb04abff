/*
 * Checks what is told about one plugged phone: its names, the last stored look and, for an iPhone,
 * the facts Apple's service gives. Those facts arrive in two steps: phone_details answers at once
 * from what is remembered and may start a background query, and a later call shows what that query
 * learned. The iPhone tests run against a fake Apple service, a temporary PC and a clock moved by
 * hand. Looks, facts and the service probe outlive these objects, so the tests forget them by
 * name, and a facts key is claimed before it is queried.
 */
#include "phones/phone_details.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apple_fake.h"
#include "phone_test_support.h"
#include "platform/clock.h"
#include "testing/closed_port.h"
#include "testing/temp_pc.h"
#include "util/json_record.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::FakeApple;
using testing::kFactsKey;
using testing::kListedUdid;

// Both numbers count: 15,3 is Lightning while 15,4 is USB-C, and 17,1 is fast while 17,3 is not. A
// plus sign before a number is accepted, so "iPhone+16,+1" reads as 16,1. A missing number,
// trailing text, another product family or a number too big for 32 bits (4294967296 is 2^32, which
// would wrap to 0) gives an empty connector.
TEST(IphoneConnector, ByProductType) {
  const std::pair<const char*, Connector> cases[] = {
      {"iPhone15,3", {"Lightning", false}},
      {"iPhone15,4", {"USB-C", false}},
      {"iPhone16,2", {"USB-C", true}},
      {"iPhone17,1", {"USB-C", true}},
      {"iPhone17,3", {"USB-C", false}},
      {"iPhone18,2", {"USB-C", false}},
      {"iPhone10,1", {"Lightning", false}},
      {"iPhone+16,+1", {"USB-C", true}},
      {"iPad16,1", {"", false}},
      {"iPhone16", {"", false}},
      {"iPhone16,1a", {"", false}},
      {"iPhone,1", {"", false}},
      {"iPhone4294967296,1", {"", false}},
      {"", {"", false}},
  };
  for (const auto& [code, connector] : cases) EXPECT_EQ(iphone_connector(code), connector) << code;
}

PluggedPhone samsung() {
  PluggedPhone phone;
  phone.id = "\\\\?\\usb#vid_04e8&pid_6860#r58#{g}";
  phone.key = "5a5a5a5a5a5a5a5a";
  phone.name = "Galaxy S24";
  phone.manufacturer = "Samsung";
  phone.kind = PhoneKind::kAndroid;
  phone.model = "SM-S921B";
  return phone;
}

// The serial is what ties the phone to its remembered facts; passing nullopt gives an iPhone for
// which no facts can be found or queried.
PluggedPhone iphone(std::optional<std::string> serial = "00008110001a2b3c4d5e6f70") {
  PluggedPhone phone;
  phone.id = std::string(testing::kIphoneId);
  phone.key = "1111222233334444";
  phone.name = "Ann's iPhone";
  phone.manufacturer = "Apple Inc.";
  phone.kind = PhoneKind::kIphone;
  phone.usb_serial = std::move(serial);
  return phone;
}

// The first phone has no stored look, so "look" must be null and the drive counts 0. That holds
// only if looks left by an earlier test are forgotten first.
TEST(PhoneDetails, OtherPhonesShowTheirOwnNamesAndTheLastLook) {
  testing::TempPc pc;
  forget_phone_looks();
  EXPECT_EQ(to_json(phone_details(samsung())).dump(),
            R"({"brand":"samsung","model":"Galaxy S24","model_code":"SM-S921B","os":"",)"
            R"("connector":"","fast_usb":false,"apple_service":false,"apple_driver":false,)"
            R"("apple_reached":false,"trusted":-1,"look":null,"on_drive_files":0,)"
            R"("on_drive_bytes":0,"icloud_photos":""})");

  // A model equal to the friendly name adds nothing, so model_code must come out empty; in the
  // case above "SM-S921B" differs from "Galaxy S24" and is shown.
  PluggedPhone same_name = samsung();
  same_name.model = same_name.name;
  // The inner braces are the look itself, in the order of its JSON below; the 5 and 500 after them
  // are the files and bytes on the drive, reported beside the look and not inside it.
  store_phone_look(same_name.key, {{3, 300, 2, "2023-01", "2024-05", 64, 32, "", 1700}, 5, 500});
  PhoneInfo info = phone_details(same_name);
  EXPECT_EQ(info.model_code, "");
  EXPECT_EQ(to_json(info)["look"].dump(),
            R"({"files":3,"bytes":300,"media":2,"oldest":"2023-01","newest":"2024-05",)"
            R"("storage_total":64,"storage_free":32,"problem":"","at":1700})");
  EXPECT_EQ(info.on_drive_files, 5u);
  EXPECT_EQ(info.on_drive_bytes, 500u);
  forget_phone_looks();
}

// An iPhone plugged into a PC whose Apple service is the fake, which answers every step; queries
// run on threads the test waits for, and Unix time moves only when told.
class IphoneDetailsTest : public ::testing::Test {
 protected:
  // The PC's description needs the fake's address, so apple_ must stay declared before pc_:
  // members are built in the order of declaration, not of this list.
  IphoneDetailsTest() : pc_(json{{"apple_service", apple_.address()}, {"apple_driver", true}}) {
    forget_iphone_facts();
    forget_apple_probe();
    pc_.mkdir("C:\\Users\\Ann\\Pictures\\iCloud Photos");
    apple_.answer("iPhone15,4", "17.5", "Ann's iPhone");
  }
  // Waiting comes first because a query still running would use the fake, the PC and the clock,
  // which are destroyed right after this body.
  ~IphoneDetailsTest() override {
    threads_.wait();
    forget_apple_probe();
  }
  // Facts learned now by one query, as a finished background query leaves them.
  void learn_now() {
    ASSERT_TRUE(claim_iphone_query(kFactsKey));
    query_iphone(kFactsKey);
  }

  FakeApple apple_;
  testing::TempPc pc_;
  platform::ManualClock clock_;
  platform::ScopedClock clock_installed_{clock_};
  testing::QueryThreads threads_;
};

TEST_F(IphoneDetailsTest, FirstCallStartsOneQueryAndALaterCallShowsItsFacts) {
  apple_.list({{kListedUdid}});
  apple_.trust(kListedUdid);

  // The service and driver flags and the iCloud folder come from the PC and are there at once;
  // model, trust and apple_reached have to wait for the query, so they still hold their unknown
  // values.
  PhoneInfo first = phone_details(iphone());
  EXPECT_EQ(first.brand, "apple");
  EXPECT_EQ(first.trusted, -1);
  EXPECT_EQ(first.model, "");
  EXPECT_FALSE(first.apple_reached);
  EXPECT_TRUE(first.apple_service);
  EXPECT_TRUE(first.apple_driver);
  EXPECT_EQ(first.icloud_photos, "C:\\Users\\Ann\\Pictures\\iCloud Photos");
  threads_.wait();
  EXPECT_EQ(threads_.started(), 1);

  // Three seconds is well inside the 120 that facts of a reached, trusted phone stay fresh, so
  // this call reads them without a second query.
  clock_.advance_ms(3'000);
  PhoneInfo later = phone_details(iphone());
  EXPECT_EQ(later.model, "iPhone 15");
  EXPECT_EQ(later.model_code, "iPhone15,4");
  EXPECT_EQ(later.os, "iOS 17.5");
  EXPECT_EQ(later.connector, "USB-C");
  EXPECT_FALSE(later.fast_usb);
  EXPECT_TRUE(later.apple_reached);
  EXPECT_EQ(later.trusted, 1);
  EXPECT_EQ(threads_.started(), 1);  // fresh: no second query
}

// Facts of a reached and trusted phone stay fresh for 120 s, the limit included; those of an
// untrusted phone, or one seen only over the network, for 8 s. Each pair of rows sits on both
// sides of a limit. In shown_trusted, 1 is trusted, 0 is not and -1 is unknown.
TEST_F(IphoneDetailsTest, FreshnessDecidesWhenTheNextQueryStarts) {
  struct Row {
    const char* what;
    bool usb;
    bool trusted;
    int64_t age_s;
    int8_t shown_trusted;
    bool queries;
  };
  const Row rows[] = {
      {"reached and trusted, 100 s", true, true, 100, 1, false},
      {"reached and trusted, 120 s", true, true, 120, 1, false},
      {"reached and trusted, 121 s", true, true, 121, 1, true},
      {"not trusted, 8 s", true, false, 8, 0, false},
      {"not trusted, 9 s", true, false, 9, 0, true},
      {"listed over the network only, 8 s", false, true, 8, -1, false},
      {"listed over the network only, 9 s", false, true, 9, -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    forget_iphone_facts();
    apple_.list({{kListedUdid, row.usb}});
    // Trust is decided by the reply: a full pair record means trusted, a bare Number means not. In
    // the network-only rows the record is there too, yet trust stays -1 because the phone is not
    // reached by USB.
    apple_.usbmuxd.set_pair_reply(
        row.trusted ? device_link::testing::xml_reply(
                          "<key>PairRecordData</key><data>" +
                          device_link::testing::base64_of(device_link::testing::record_xml(
                              device_link::testing::standard_record())) +
                          "</data>")
                    : device_link::testing::xml_reply("<key>Number</key><integer>2</integer>"));
    learn_now();
    clock_.advance_ms(row.age_s * 1000);
    // The count runs on across rows, so only the difference belongs to this one. It is taken after
    // learn_now and compared once the threads are done, so that no query reaches into the next
    // row.
    const int before = threads_.started();
    PhoneInfo info = phone_details(iphone());
    threads_.wait();
    EXPECT_EQ(info.trusted, row.shown_trusted);
    EXPECT_EQ(info.apple_reached, row.usb);
    EXPECT_EQ(info.model, row.usb ? "iPhone 15" : "");  // a stale entry is shown all the same
    EXPECT_EQ(threads_.started() - before, row.queries ? 1 : 0);
  }
}

TEST_F(IphoneDetailsTest, NoQueryWhileTheServiceIsDownOrTheKeyIsClaimedOrEmpty) {
  apple_.list({{kListedUdid}});
  apple_.trust(kListedUdid);
  learn_now();
  clock_.advance_ms(500'000);

  // At 500 s the facts are long past their 120 s, so only the held claim keeps phone_details from
  // starting a query; the old model is still shown. The query_iphone call then refreshes the facts
  // and ends the claim.
  ASSERT_TRUE(claim_iphone_query(kFactsKey));  // a query of this key runs
  EXPECT_EQ(phone_details(iphone()).model, "iPhone 15");
  query_iphone(kFactsKey);

  PhoneInfo no_serial = phone_details(iphone(std::nullopt));
  EXPECT_EQ(no_serial.trusted, -1);
  EXPECT_EQ(no_serial.model, "");
  EXPECT_TRUE(no_serial.apple_service);
  EXPECT_TRUE(no_serial.apple_driver);
  EXPECT_NE(no_serial.icloud_photos, "");
  EXPECT_EQ(threads_.started(), 0);

  testing::ClosedPort closed;
  // This second PC takes the place of pc_ until the test ends. It has no driver and no iCloud
  // folder, so those fields turn empty while the remembered facts, which do not belong to a PC,
  // stay.
  testing::TempPc down(json{{"apple_service", closed.address()}});
  clock_.advance_ms(10'000);
  PhoneInfo info = phone_details(iphone());
  EXPECT_FALSE(info.apple_service);
  EXPECT_FALSE(info.apple_driver);
  EXPECT_EQ(info.icloud_photos, "");
  EXPECT_EQ(info.model, "iPhone 15");  // the last facts, however old
  EXPECT_EQ(info.trusted, 1);
  EXPECT_EQ(threads_.started(), 0);
}

}  // namespace
}  // namespace hv
