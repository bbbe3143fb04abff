// An iPhone on this Linux PC: the host machine reaches it through the usbmuxd daemon (here the
// device link's fake, with a file service behind it), and the phone code lists and copies it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "apple_fake.h"
#include "phone_test_support.h"
#include "phones/phone_copy.h"
#include "phones/phone_discovery.h"
#include "platform/host/host_machine.h"
#include "testing/own_host.h"

namespace hv {
namespace {

namespace dlt = device_link::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far more than the roughly 2 MiB a test copies, so room on the volume doesn't decide any result
// here.
constexpr uint64_t kPlenty = 1'000'000'000'000;
constexpr uint16_t kAfcPort = 50000;
const std::string kPhoto = "/DCIM/100APPLE/IMG_0001.HEIC";
const std::string kVideo = "/DCIM/100APPLE/IMG_0002.MOV";

// Holds the fake phone and the installed host machine. Members are destroyed in reverse order, so
// installed_ goes before the fakes it talks to. A test calls trust() itself if it needs a paired
// phone, then install_host().
class HostIphoneCopy : public ::testing::Test {
 protected:
  HostIphoneCopy() {
    // mkdtemp writes the final name over the X's, so it needs a string of its own that it can
    // change.
    std::string tmpl = (fs::temp_directory_path() / "hv-iphone-copy-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::create_directories(dir_ + "/usb");
    apple_.usbmuxd.set_service(kAfcPort, afc_.service());
    apple_.list({{hv::testing::kListedUdid}});
    apple_.answer("iPhone15,4", "17.5", "Ann's iPhone");
    // Listings carry "." and ".." as entries. A walk that followed them would go round in circles,
    // so the file counts in the tests also show that they are skipped.
    afc_.set_folder("/", {".", "..", "DCIM", "Downloads"});
    afc_.set_folder("/DCIM", {".", "..", "100APPLE"});
    afc_.set_folder("/DCIM/100APPLE", {".", "..", "IMG_0001.HEIC", "IMG_0002.MOV"});
    afc_.set_file(kPhoto, "heic bytes");
    afc_.set_file(kVideo, video_);
  }
  ~HostIphoneCopy() override { fs::remove_all(dir_); }

  // The host machine, its usbmuxd address set to the fake, installed for the rest of the test.
  platform::HostMachine& install_host(std::chrono::milliseconds step_limit = 20s) {
    platform::HostOptions options = testing::own_host_options(dir_);
    options.usbmuxd_address = apple_.address();
    options.iphone_step_limit = step_limit;
    auto host = std::make_unique<platform::HostMachine>(options);
    // Taken before the move: ownership passes to installed_, but the object stays where it is, so
    // the reference holds until the fixture ends.
    platform::HostMachine& kept = *host;
    installed_.emplace(std::move(host));
    return kept;
  }

  PluggedPhone only_phone() {
    std::vector<PluggedPhone> phones = list_plugged_phones();
    EXPECT_EQ(phones.size(), 1u);
    // EXPECT_EQ lets the test go on, so an empty list has to be caught before front().
    return phones.empty() ? PluggedPhone{} : phones.front();
  }

  // The names in a folder of the phone's folder in the backup.
  std::set<std::string> names_in(const std::string& rest) {
    // A set, because directory iteration has no fixed order. Subfolders are not entered, and a
    // missing folder throws, which fails the test.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ + "/backup/" + rest)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string read(const std::string& rest) {
    // A file that can't be opened reads as an empty string, so comparing with the expected content
    // fails.
    std::ifstream in(dir_ + "/backup/" + rest, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  // 2,097,159 bytes. The extra 7 keep the length from being a multiple of any power-of-two block,
  // so a copy in such blocks ends with a short one.
  std::string video_ = std::string(2 * 1024 * 1024 + 7, 'v');
  hv::testing::FakeApple apple_;
  dlt::FakeAfc afc_;
  std::optional<platform::ScopedMachine> installed_;
  Locked<Progress> progress_;
};

TEST_F(HostIphoneCopy, ListedCopiedThenCopiedAgainWithNothingNew) {
  apple_.trust(hv::testing::kListedUdid);
  platform::HostMachine& host = install_host();
  PluggedPhone phone = only_phone();
  EXPECT_EQ(phone.id, hv::testing::kIphoneId);
  EXPECT_EQ(phone.kind, PhoneKind::kIphone);
  EXPECT_EQ(phone.name, "Ann's iPhone");
  // The dash of the listed UDID is gone, but its lower-case letters stay, unlike in the upper-case
  // facts key.
  EXPECT_EQ(phone.usb_serial, "00008110001a2b3c4d5e6f70");
  // Paired and unlocked: ready.
  EXPECT_EQ(phone_ready(phone.id), 1u);

  // The copy takes the folder as a Windows path, while read() and names_in() look at the same
  // folder through its Linux path.
  const std::string folder = host.windows_path(dir_ + "/backup");
  PhoneRun run = copy_phone_photos(phone, folder, VolumeRoom{0, kPlenty}, progress_);
  EXPECT_EQ(run.problem, "");
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.files, 2u);
  // 10 bytes of photo and 2,097,159 of video make 2,097,169.
  EXPECT_EQ(run.bytes, 10u + video_.size());
  EXPECT_EQ(read("Internal Storage/DCIM/100APPLE/IMG_0001.HEIC"), "heic bytes");
  EXPECT_EQ(read("Internal Storage/DCIM/100APPLE/IMG_0002.MOV"), video_);
  EXPECT_EQ(afc_.opened().size(), 2u);

  PhoneRun again = copy_phone_photos(phone, folder, VolumeRoom{0, kPlenty}, progress_);
  EXPECT_EQ(again.problem, "");
  EXPECT_EQ(again.files, 0u);
  EXPECT_EQ(again.kept, 2u);
  // The fake's list of opened files keeps growing over the test, so still 2 means that the second
  // copy opened none.
  EXPECT_EQ(afc_.opened().size(), 2u) << "the nothing-new copy opened a file";
  EXPECT_EQ(afc_.open_handles(), 0u);
}

TEST_F(HostIphoneCopy, NotPairedYetIsListedButShowsNothing) {
  install_host();
  PluggedPhone phone = only_phone();
  EXPECT_EQ(phone.kind, PhoneKind::kIphone);
  EXPECT_EQ(phone.name, "Ann's iPhone");
  // Not paired yet: the phone list asks for the Trust step.
  EXPECT_EQ(phone_ready(phone.id), 0u);
  // Nothing reached the file service, so the name above came without it.
  EXPECT_TRUE(afc_.requests().empty());
}

TEST_F(HostIphoneCopy, AReadThatBreaksOffLeavesNoFileUnderItsName) {
  apple_.trust(hv::testing::kListedUdid);
  const std::pair<dlt::FakeAfc::ReadFault, const char*> faults[] = {
      {dlt::FakeAfc::ReadFault::kError, "fails midway"},
      {dlt::FakeAfc::ReadFault::kSilent, "misses its deadline"}};
  // The silent fault lasts until a step limit passes, so 3 seconds replace the default 20 to keep
  // the test short.
  platform::HostMachine& host = install_host(3s);
  const std::string folder = host.windows_path(dir_ + "/backup");
  for (const auto& [fault, what] : faults) {
    // Without this the photo from the first round would still be there in the second and count as
    // kept, giving 0 files instead of 1.
    fs::remove_all(dir_ + "/backup");
    // The fault comes after 1,048,579 of the 2,097,159 bytes, so part of the video has already
    // arrived when the read breaks off.
    afc_.set_read_fault(kVideo, fault, 1024 * 1024 + 3);
    PhoneRun run = copy_phone_photos(only_phone(), folder, VolumeRoom{0, kPlenty}, progress_);
    EXPECT_EQ(run.files, 1u) << what;
    EXPECT_EQ(run.errors.size(), 1u) << what;
    // Comparing the whole set also catches a partial file left under another name.
    EXPECT_EQ(names_in("Internal Storage/DCIM/100APPLE"), std::set<std::string>{"IMG_0001.HEIC"})
        << what;
  }
}

TEST_F(HostIphoneCopy, AFileLongerThanThePhoneReportedIsNotCopied) {
  apple_.trust(hv::testing::kListedUdid);
  platform::HostMachine& host = install_host();
  const std::string folder = host.windows_path(dir_ + "/backup");
  // Each entry changes the shared fake only when the loop calls it. The first reports 10 bytes for
  // the long video; the second makes the file 10 bytes long but never lets its data end. Both
  // therefore lead to the same "10 bytes" error text.
  const std::pair<std::function<void()>, const char*> lies[] = {
      {[&] { afc_.set_reported_size(kVideo, 10); }, "sends more than it reported"},
      {[&] {
         afc_.set_file(kVideo, "0123456789");
         afc_.set_endless(kVideo);
       },
       "sends without end"},
  };
  for (const auto& [lie, what] : lies) {
    fs::remove_all(dir_ + "/backup");
    lie();
    PhoneRun run = copy_phone_photos(only_phone(), folder, VolumeRoom{0, kPlenty}, progress_);
    EXPECT_EQ(run.files, 1u) << what;
    EXPECT_EQ(
        run.errors,
        std::vector<std::string>{
            "Internal Storage\\DCIM\\100APPLE\\IMG_0002.MOV: reading stopped (the phone sent more "
            "than the 10 bytes it reported)"})
        << what;
    // Neither the file nor its partial file.
    EXPECT_EQ(names_in("Internal Storage/DCIM/100APPLE"), std::set<std::string>{"IMG_0001.HEIC"})
        << what;
    // Stopping early must still close the file on the phone.
    EXPECT_EQ(afc_.open_handles(), 0u) << what;
  }
}

}  // namespace
}  // namespace hv
