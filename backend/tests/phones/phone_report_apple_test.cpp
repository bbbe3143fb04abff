/*
 * Checks the text of the report on iPhones reached through Apple's phone service. The fixture runs
 * a fake usbmuxd with a fake lockdown and a fake file service behind it, and describes a PC whose
 * service address is the fake's port. apple_service_report takes the device list from there, then
 * goes phone by phone through pair record, device values and file service to the counts in DCIM. A
 * test sets the replies first and then compares the text, mostly in full, so a change of wording
 * in the report has to be made here too. Some tests call iphone_files_report alone, through
 * files_report.
 */
#include "phones/phone_report_apple.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_link/lockdown.h"
#include "fake_device.h"
#include "pair_records.h"
#include "phones/apple_link.h"
#include "phones/iphone_files_report.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using device_link::testing::FakeAfc;
using device_link::testing::FakeLockdown;
using device_link::testing::FakeUsbmuxd;
using device_link::testing::xml_reply;
using nlohmann::json;
using testing::TempPc;
namespace dl = device_link;

// Must equal the Port in the service reply set by the fixture, or the report would connect where
// no service listens.
constexpr uint16_t kAfcPort = 50000;
constexpr char kUdid[] = "00008110-001A2B3C4D5E6F70";
constexpr std::string_view kHeader = "\n== Apple phone service (the iTunes / Apple Devices way)\n";
constexpr std::string_view kIcloud =
    "   RESULT: this way also sees no photos (they may be in iCloud only: Settings, Photos, "
    "Optimize iPhone Storage).\n";

std::string device_record(int id, const std::string& udid, const std::string& type,
                          const std::string& extra = "") {
  // The id stands both in the record and in its Properties. Extra keys go inside Properties, where
  // the network address belongs.
  std::string n = std::to_string(id);
  return "<dict><key>DeviceID</key><integer>" + n +
         "</integer><key>MessageType</key><string>Attached</string><key>Properties</key><dict>"
         "<key>ConnectionType</key><string>" +
         type + "</string><key>DeviceID</key><integer>" + n +
         "</integer><key>SerialNumber</key><string>" + udid + "</string>" + extra +
         "</dict></dict>";
}

std::string usb_device(const std::string& udid = kUdid) { return device_record(9, udid, "USB"); }

// Listed over Wi-Fi at 192.168.1.20.
std::string network_device() {
  // The bytes are laid out as an IPv4 socket address: the family in the first, the address in
  // bytes 4 to 7. 192 and 168 are beyond a signed char, hence the casts, which keep the bits.
  std::string blob(16, '\0');
  blob[0] = 2;
  blob[4] = static_cast<char>(192);
  blob[5] = static_cast<char>(168);
  blob[6] = 1;
  blob[7] = 20;
  return device_record(
      12, kUdid, "Network",
      "<key>NetworkAddress</key><data>" + device_link::testing::base64_of(blob) + "</data>");
}

std::string service_line() { return std::string(kHeader) + "   service: running\n"; }

// Apple's service as a fake usbmuxd with one phone behind it that trusts the PC, on a described
// PC that points at it.
class AppleReport : public ::testing::Test {
 protected:
  AppleReport() {
    fake_.set_service(dl::kLockdownPort, lockdown_.service());
    fake_.set_service(kAfcPort, afc_.service());
    // This record is what makes the phone trust the PC, and it is held for kUdid alone; any other
    // phone in the list has none.
    fake_.set_pair_record(
        kUdid, device_link::testing::record_xml(device_link::testing::standard_record()));
    // The reply asks for TLS on the file service, so the fake is switched to TLS below; the two
    // settings have to change together.
    lockdown_.set_service_reply(
        xml_reply("<key>Port</key><integer>50000</integer><key>EnableServiceSSL</key><true/>"));
    afc_.set_tls(true);
  }

  void list(const std::string& records) {
    fake_.set_list_reply(xml_reply("<key>DeviceList</key><array>" + records + "</array>"));
  }
  void phone_answers() {
    // Values are property list fragments, and the type counts: the report shows only those that
    // come as strings.
    lockdown_.set_value("DeviceName", "<string>Ann's iPhone</string>");
    lockdown_.set_value("ProductType", "<string>iPhone15,2</string>");
    lockdown_.set_value("ProductVersion", "<string>17.5</string>");
  }
  // The file lines of a phone whose service is opened straight at the fake's port.
  std::string files_report() {
    // The connection goes straight to the port without lockdown, so nothing would start TLS on it
    // and the fake must speak plainly.
    afc_.set_tls(false);
    auto provider = provider_for(dl::UsbmuxdDevice{{}, kUdid, 9});
    // Kept as a function because the session needs it again: it opens a new client when the old
    // link can no longer be used.
    auto open = [&]() -> Result<dl::AfcClient> {
      auto connection = provider.connect(kAfcPort, dl::deadline_in(20s));
      if (!connection) return fail(dl::fmt_device_link_error(connection.error()));
      return dl::AfcClient{std::move(*connection), 0};
    };
    auto client = open();
    EXPECT_TRUE(client);
    AfcSession session(std::move(*client), open);
    std::string out;
    iphone_files_report(session, out);
    return out;
  }

  // The fakes for lockdown and files come before fake_, which uses their services, so they are
  // destroyed only after it.
  FakeLockdown lockdown_;
  FakeAfc afc_;
  FakeUsbmuxd fake_;
  // Has to come after fake_, whose port goes into the description.
  TempPc pc_{json{{"apple_service", "127.0.0.1:" + std::to_string(fake_.port())}}};
};

TEST_F(AppleReport, ServiceNotRunningEndsTheSection) {
  // Takes the place of the fixture's PC within this test. Nothing listens at that path, so the
  // section ends after the service line.
  TempPc pc(json{{"apple_service", "unix:/nonexistent/holvanta-usbmuxd"}});
  EXPECT_EQ(apple_service_report(),
            std::string(kHeader) +
                "   service: NOT running. Apple Devices (Microsoft Store) or iTunes is not "
                "installed, or its service is stopped.\n");
}

TEST_F(AppleReport, OnLinuxTheSectionNamesUsbmuxd) {
  // Only the system differs from the test above; it changes both the heading and the advice on
  // what to install.
  TempPc pc(json{{"apple_service", "unix:/nonexistent/holvanta-usbmuxd"}, {"system", "linux"}});
  EXPECT_EQ(apple_service_report(),
            "\n== Apple phone service (usbmuxd)\n"
            "   service: NOT running. usbmuxd is not installed, or its service is stopped.\n");
}

TEST_F(AppleReport, TrustingPhoneOverUsbAndTheSameOverWifi) {
  // Both records carry the same phone id. The second gets its heading with the Wi-Fi address, but
  // its files are not counted again.
  list(usb_device() + network_device());
  phone_answers();
  // The entries "." and ".." come with each listing and must not show up as folders or in the
  // counts.
  afc_.set_folder("/", {".", "..", "DCIM", "Downloads", "Books"});
  afc_.set_folder("/DCIM", {".", "..", "100APPLE", "101APPLE"});
  afc_.set_folder("/DCIM/100APPLE", {".", ".."});
  // Five files, with the MOV counted like the photos, but no more than the first three are named
  // as examples.
  afc_.set_folder("/DCIM/101APPLE",
                  {".", "..", "IMG_1.HEIC", "IMG_2.HEIC", "IMG_3.HEIC", "IMG_4.MOV", "IMG_5.HEIC"});
  EXPECT_EQ(apple_service_report(),
            service_line() +
                "   iPhones it sees: 2\n"
                "\n   -- iPhone 00008110-001A2B3C4D5E6F70 (USB)\n"
                "   trusts this PC: yes (pair record found)\n"
                "   phone: DeviceName Ann's iPhone, ProductType iPhone15,2, ProductVersion 17.5\n"
                "   storage: 68.0 GB used of 128.0 GB\n"
                "   top folders: DCIM, Downloads, Books\n"
                "   DCIM: 2 folder(s), 5 photo and video files in all\n"
                "      DCIM/100APPLE: 0 files\n"
                "      DCIM/101APPLE: 5 files\n"
                "      e.g. IMG_1.HEIC, IMG_2.HEIC, IMG_3.HEIC\n"
                "   RESULT: this way CAN see the photos.\n"
                "\n   -- iPhone 00008110-001A2B3C4D5E6F70 (Wi-Fi 192.168.1.20)\n");
}

TEST_F(AppleReport, NoPairRecordStillAsksThePhone) {
  const std::string other = "00008030-000A1B2C3D4E5F60";
  const std::string kNoRecord =
      "unexpected response from device: missing PairRecordData in pair record response";
  // The list names a phone for which the fake holds no pair record. The values are still asked
  // for, and the missing record is given as the reason twice: for the trust and for the files.
  list(usb_device(other));
  lockdown_.set_value("DeviceName", "<string>Bob's iPhone</string>");
  // An integer where a string is expected is left out of the phone line, as is the version, which
  // is not set at all.
  lockdown_.set_value("ProductType", "<integer>15</integer>");
  EXPECT_EQ(apple_service_report(),
            service_line() + "   iPhones it sees: 1\n\n   -- iPhone " + other +
                " (USB)\n"
                "   trusts this PC: NO pair record (" +
                kNoRecord +
                "). Unlock the iPhone and tap Trust, or open Apple Devices once with it plugged "
                "in.\n"
                "   phone: DeviceName Bob's iPhone\n"
                "   photos: could not open its files (" +
                kNoRecord +
                "). It does not trust this PC: unplug it, unlock it, plug it in and tap Trust.\n");
}

TEST_F(AppleReport, FileServiceErrorsGetTheirHints) {
  struct Case {
    std::string error;
    std::string line;
  };
  // The first two errors bring advice, to unlock the phone or to tap Trust. The third has none, so
  // its line ends after the error text.
  const std::vector<Case> cases = {
      {"PasswordProtected",
       "   photos: could not open its files (unknown error `PasswordProtected` returned from "
       "device)."
       " The iPhone is locked: unlock it and try again.\n"},
      {"InvalidHostID",
       "   photos: could not open its files (device does not have pairing file)."
       " It does not trust this PC: unplug it, unlock it, plug it in and tap Trust.\n"},
      {"SessionInactive", "   photos: could not open its files (no SSL session is active).\n"},
  };
  list(usb_device());
  for (const auto& c : cases) {
    // Replaces the reply of the round before, while the device list stays. No values were set, so
    // the phone line says that it did not say.
    lockdown_.set_session_reply(
        xml_reply("<key>Request</key><string>StartSession</string>"
                  "<key>Error</key><string>" +
                  c.error + "</string>"));
    std::string report = apple_service_report();
    EXPECT_TRUE(report.ends_with("   phone: (it did not say)\n" + c.line)) << report;
  }
}

TEST_F(AppleReport, OneLateFolderLeavesTheOthersCounted) {
  AppleLimits limits;
  // The limits count in this unit. The late folder keeps its limit of 20, which runs out after 20
  // x 50 ms = 1 s of real time, although the text still speaks of 20 seconds. The limits raised to
  // 400 below last 400 x 50 ms = 20 s.
  limits.second = 50ms;
  // Only the late folder runs into its limit; every other step has ample time.
  for (uint64_t* step : {&limits.report_probe, &limits.device_list, &limits.pair_record,
                         &limits.lockdown, &limits.value, &limits.file_service, &limits.storage,
                         &limits.top_folders, &limits.camera_folder}) {
    *step = 400;
  }
  // Must be in place before the report runs, and stays so until the end of the test.
  ScopedAppleLimits scoped(limits);
  list(usb_device());
  phone_answers();
  afc_.set_folder("/DCIM", {".", "..", "100APPLE", "101APPLE", "102APPLE"});
  afc_.set_folder("/DCIM/100APPLE", {".", "..", "IMG_1.HEIC"});
  afc_.set_silent("/DCIM/101APPLE");
  afc_.set_folder("/DCIM/102APPLE", {".", "..", "IMG_7.HEIC", "IMG_8.HEIC"});
  std::string report = apple_service_report();
  // The total of 3 is 1 + 2 from the folders before and after the silent one, which adds nothing
  // but does not end the walk.
  EXPECT_TRUE(
      report.ends_with("   DCIM: 3 folder(s), 3 photo and video files in all\n"
                       "      DCIM/100APPLE: 1 files\n"
                       "      DCIM/101APPLE: could not list (no answer in 20 seconds)\n"
                       "      DCIM/102APPLE: 2 files\n"
                       "      e.g. IMG_1.HEIC\n"
                       "   RESULT: this way CAN see the photos.\n"))
      << report;
  EXPECT_EQ(afc_.tls_seen().size(), 2u);  // the service was opened again after the late folder
}

TEST_F(AppleReport, CameraFolderCounts) {
  std::vector<std::string> fifteen = {".", ".."};
  for (int i = 100; i < 115; ++i) {
    fifteen.push_back(std::to_string(i) + "APPLE");
    afc_.set_folder("/DCIM/" + fifteen.back(), {".", ".."});
  }
  // Comes after the loop because it replaces the empty listing set there. The folder is the last
  // of the fifteen and gets no line of its own, yet its file is counted and given as the example.
  afc_.set_folder("/DCIM/114APPLE", {".", "..", "IMG_9.HEIC"});
  afc_.set_folder("/DCIM", fifteen);
  afc_.set_folder("/", {".", ".."});
  // More bytes are free than there are in all, by 50,000,001. The used space must then read 0.0 GB
  // and not wrap round to a huge number.
  afc_.set_device_info({"Model", "iPhone15,2", "FSTotalBytes", "64000000000", "FSFreeBytes",
                        "64050000001", "FSBlockSize", "4096"});
  std::string notes;
  // Folders 100 to 111 make the twelve lines that are shown; the other 15 - 12 = 3 are summed up
  // in one.
  for (int i = 100; i < 112; ++i) notes += "      DCIM/" + std::to_string(i) + "APPLE: 0 files\n";
  EXPECT_EQ(files_report(),
            "   storage: 0.0 GB used of 64.0 GB\n"
            "   top folders: \n"
            "   DCIM: 15 folder(s), 1 photo and video files in all\n" +
                notes +
                "      ... and 3 more folders\n"
                "      e.g. IMG_9.HEIC\n"
                "   RESULT: this way CAN see the photos.\n");
}

TEST_F(AppleReport, EmptyOrMissingCameraFolder) {
  // No free bytes in the device information: no storage line.
  afc_.set_device_info({"Model", "iPhone15,2", "FSTotalBytes", "64000000000", "FSBlockSize", "1"});
  // No folder has been set yet, so the listing of DCIM fails. The report gives the error and no
  // RESULT line, because nothing is known about the photos.
  EXPECT_EQ(files_report(), "   DCIM: could not list it (" +
                                dl::fmt_device_link_error(dl::DeviceLinkError::of_afc(
                                    dl::AfcErrorCode::kObjectNotFound)) +
                                ")\n");
  // Now DCIM can be listed but is empty, which is an answer: zero photos and the hint about
  // iCloud.
  afc_.set_folder("/DCIM", {".", ".."});
  EXPECT_EQ(files_report(),
            "   DCIM: 0 folder(s), 0 photo and video files in all\n" + std::string(kIcloud));
  // A camera folder without files leads to the same hint, so what decides is the number of files
  // and not of folders.
  afc_.set_folder("/DCIM", {".", "..", "100APPLE"});
  afc_.set_folder("/DCIM/100APPLE", {".", ".."});
  EXPECT_EQ(files_report(),
            "   DCIM: 1 folder(s), 0 photo and video files in all\n      DCIM/100APPLE: 0 files\n" +
                std::string(kIcloud));
}

// A PC whose USB device list breaks down with a fault.
class FaultyUsb : public testing::ForwardingMachine {
 public:
  FaultyUsb(platform::Machine& inner, std::string address)
      : ForwardingMachine(inner), address_(std::move(address)) {}
  std::string apple_service_address() override { return address_; }
  // Stands for a failure inside the portable devices part of the report; calls not overridden here
  // go on to the described PC.
  std::vector<std::string> usb_device_ids() override { throw std::runtime_error("broke"); }

 private:
  std::string address_;
};

TEST_F(AppleReport, PortableDevicesFaultStillGivesTheAppleSection) {
  list("");
  // The wrapper works on the fixture's machine, which outlives it because pc_ is a member and this
  // is a local.
  platform::ScopedMachine faulty(
      std::make_unique<FaultyUsb>(pc_.machine(), "127.0.0.1:" + std::to_string(fake_.port())));
  // phone_report puts the whole report together. The exception must not leave it, and the Apple
  // section must still follow, here with no phones in the list.
  EXPECT_EQ(phone_report(), service_line() + "   iPhones it sees: 0\n");
}

}  // namespace
}  // namespace hv
