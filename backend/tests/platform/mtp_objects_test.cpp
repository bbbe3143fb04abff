/*
 * Tests the portable device built over an MTP session, with an in-memory phone in place of a real
 * one. Each test fills a FakePhone, wraps it in a FakeSession, hands that to mtp_portable_device
 * and then asks for objects by string id, such as "s10001" for a storage or "o12" for a file.
 * Listings and values come straight from the phone's records, while file bytes are pushed by
 * download into a sink and pulled out through a stream's read. The session only refers to the
 * phone, so a test can still change contents or look at the counters while the device is in use.
 */
#include "platform/host/mtp_objects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>

namespace hv::platform {
namespace {

// A phone's records as a session hands them out, with failures to inject.
struct FakePhone {
  MtpDeviceRecord device;
  std::vector<MtpStorageRecord> storages;
  std::vector<MtpFileRecord> files;
  std::map<uint32_t, std::string> contents;
  // Zero means no failure; any other code is what storages() fails with.
  uint32_t storages_fail = 0;
  std::map<uint32_t, uint32_t> list_fails;      // by folder id
  std::map<uint32_t, uint32_t> download_fails;  // by file id
  int downloads = 0;
  // What the download thread did, shared so the phone can still be copied.
  struct Wire {
    std::atomic<size_t> sent = 0;  // bytes of the current download handed over
    std::atomic<bool> cancelled = false;
  };
  // Copies of a phone share one Wire, so a copy's downloads would show up in the original's
  // counters.
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
};

constexpr size_t kBlock = 64 * 1024;

// Answers from the phone's current records on each call and keeps nothing itself, so what a test
// changes later is seen by the next call.
class FakeSession : public MtpSession {
 public:
  // Holds a reference, so the phone must outlive the device and its streams. The tests declare the
  // phone first, which makes it the last to be destroyed.
  explicit FakeSession(FakePhone& phone) : phone_(phone) {}
  MtpDeviceRecord device() override { return phone_.device; }
  DeviceResult<std::vector<MtpStorageRecord>> storages() override {
    if (phone_.storages_fail) return fail(DeviceError{phone_.storages_fail});
    return phone_.storages;
  }
  DeviceResult<std::vector<MtpFileRecord>> children(uint32_t storage_id,
                                                    uint32_t folder_id) override {
    // Failures are looked up by the folder id as it was asked for, before the top level is turned
    // into parent 0.
    if (auto f = phone_.list_fails.find(folder_id); f != phone_.list_fails.end()) {
      return fail(DeviceError{f->second});
    }
    // Records at the top of a storage carry parent 0, while a caller asks for them with
    // kMtpTopLevel. Without this step the top level would match no record and every storage would
    // look empty.
    uint32_t parent = folder_id == kMtpTopLevel ? 0 : folder_id;
    std::vector<MtpFileRecord> out;
    for (const auto& f : phone_.files) {
      // Both ids must match: DCIM and Music each have parent 0 and only the storage tells them
      // apart. Matches keep the order of the phone's list, which the tree test relies on.
      if (f.storage_id == storage_id && f.parent_id == parent) out.push_back(f);
    }
    return out;
  }
  DeviceResult<MtpFileRecord> file(uint32_t id) override {
    for (const auto& f : phone_.files) {
      if (f.id == id) return f;
    }
    return fail(DeviceError{hr::kNotFound});
  }
  // In 64 KiB blocks; an injected failure comes after half the bytes, as a broken transfer
  // leaves them.
  DeviceResult<void> download(uint32_t id, const MtpSink& sink) override {
    ++phone_.downloads;
    // A file without an entry gets an empty one here, so its download succeeds without a single
    // call to the sink.
    const std::string& bytes = phone_.contents[id];
    const bool fails = phone_.download_fails.count(id) > 0;
    const size_t end = fails ? bytes.size() / 2 : bytes.size();
    for (size_t at = 0; at < end; at += kBlock) {
      // The sink is the only way to stop a transfer: when it returns false the download notes the
      // cancel and ends with kAbort, without counting the refused block as sent.
      if (!sink(std::string_view(bytes).substr(at, std::min(kBlock, end - at)))) {
        phone_.wire->cancelled = true;
        return fail(DeviceError{hr::kAbort});
      }
      // Set only after the sink took the block, and as a running total: 65,536 after the first
      // block, 131,072 after the second.
      phone_.wire->sent = at + std::min(kBlock, end - at);
    }
    // Reported only after the loop, so the sink has already had the first half when the error
    // arrives.
    if (fails) return fail(DeviceError{phone_.download_fails[id]});
    return {};
  }

 private:
  FakePhone& phone_;
};

// One phone with two storages: DCIM holds Camera, which holds three files, and the second storage
// has just Music. No contents are set, so a test that reads bytes fills them in. The size in a
// record is not tied to those bytes; one test gives o12 8,000,000 of them although its record says
// 3,000,000.
FakePhone sample_phone() {
  FakePhone p;
  p.device = {"Ann's phone", "Google", "Pixel 7", "28011FDH2000AB", "TQ3A.230805"};
  p.storages = {{0x10001, "Internal shared storage", "", 128'000'000'000, 40'000'000'000},
                {0x20001, "", "SD card", 64'000'000'000, 1'000}};
  p.files = {
      {0x10, 0, 0x10001, "DCIM", 0, MtpFileKind::kFolder},
      {0x11, 0x10, 0x10001, "Camera", 0, MtpFileKind::kFolder},
      {0x12, 0x11, 0x10001, "PXL_1.jpg", 3'000'000, MtpFileKind::kImage},
      {0x13, 0x11, 0x10001, "PXL_2.mp4", 5, MtpFileKind::kVideo},
      {0x14, 0x11, 0x10001, "notes.txt", 0, MtpFileKind::kOther},
      {0x20, 0, 0x20001, "Music", 0, MtpFileKind::kFolder},
  };
  return p;
}

// Lists a parent's children to the end. It uses EXPECT and an early return because the ASSERT
// macros work only in functions that return void.
std::vector<std::string> all_children(PortableDevice& d, std::string_view parent) {
  auto list = d.enum_objects(parent);
  EXPECT_TRUE(list) << parent;
  if (!list) return {};
  std::vector<std::string> ids;
  for (;;) {
    // Batches of two make the three files in Camera need more than one call, so carrying on from
    // where the last batch ended is tested too.
    auto batch = (*list)->next(2);
    // The ids are taken before the code is looked at, as the batch that ends the listing may still
    // hold some.
    ids.insert(ids.end(), batch.ids.begin(), batch.ids.end());
    if (batch.code != hr::kOk) {
      EXPECT_EQ(batch.code, hr::kFalse);
      return ids;
    }
  }
}

TEST(MtpObjects, DeviceIdInInterfacePathForm) {
  // Vendor and product ids become four lower-case hex digits, and the serial is lowered too. The
  // second case keeps the leading zero of 0x04E8 and the ampersands within the serial.
  EXPECT_EQ(mtp_device_id(0x18D1, 0x4EE7, "0A1B2C3D"),
            "\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878-a6fa-4155-ba85-f98f491d4f33}");
  EXPECT_EQ(mtp_device_id(0x04E8, 0x6860, "5&1A2B&0&3"),
            "\\\\?\\usb#vid_04e8&pid_6860#5&1a2b&0&3#{6ac27878-a6fa-4155-ba85-f98f491d4f33}");
}

TEST(MtpObjects, FactsNameThePhoneByItsOwnNameElseItsModel) {
  auto facts = mtp_device_facts({"Ann's phone", "Google", "Pixel 7", "", ""});
  EXPECT_EQ(facts.friendly_name, "Ann's phone");
  EXPECT_EQ(facts.manufacturer, "Google");
  EXPECT_EQ(facts.description, "Pixel 7");
  EXPECT_EQ(mtp_device_facts({"", "Samsung", "SM-G991B", "", ""}).friendly_name, "SM-G991B");
}

TEST(MtpObjects, TreeFromStoragesAndParentIds) {
  FakePhone phone = sample_phone();
  auto d = mtp_portable_device(std::make_unique<FakeSession>(phone));
  // An id is a letter for the kind, s or o, and the record's id in lower-case hex without leading
  // zeros: storage 0x10001 is "s10001" and object 0x11 is "o11".
  EXPECT_EQ(all_children(*d, "DEVICE"), (std::vector<std::string>{"s10001", "s20001"}));
  EXPECT_EQ(all_children(*d, "s10001"), (std::vector<std::string>{"o10"}));
  EXPECT_EQ(all_children(*d, "s20001"), (std::vector<std::string>{"o20"}));
  EXPECT_EQ(all_children(*d, "o11"), (std::vector<std::string>{"o12", "o13", "o14"}));
  EXPECT_TRUE(all_children(*d, "o12").empty());  // a file has no children
  // Well-formed ids that match no record, an unknown letter, an empty id and one whose rest is not
  // hex all fail the same way, and at enum_objects rather than at the first batch.
  for (const char* unknown : {"s30001", "o99", "x1", "", "sZ"}) {
    auto list = d->enum_objects(unknown);
    ASSERT_FALSE(list) << unknown;
    EXPECT_EQ(list.error().code, hr::kNotFound) << unknown;
  }
}

TEST(MtpObjects, ValuesOfDeviceStoragesFoldersAndFiles) {
  FakePhone phone = sample_phone();
  auto d = mtp_portable_device(std::make_unique<FakeSession>(phone));
  // Each object is asked for every key here, including those that make no sense for it, to show
  // that such keys are left out of the answer instead of failing it.
  const std::vector<DeviceKey> all = {DeviceKey::kObjectName,
                                      DeviceKey::kOriginalFileName,
                                      DeviceKey::kContentType,
                                      DeviceKey::kObjectFormat,
                                      DeviceKey::kObjectSize,
                                      DeviceKey::kDeviceModel,
                                      DeviceKey::kDeviceSerialNumber,
                                      DeviceKey::kDeviceProtocol,
                                      DeviceKey::kDeviceFirmwareVersion,
                                      DeviceKey::kStorageCapacity,
                                      DeviceKey::kStorageFreeSpace};
  using S = std::string;
  // The wanted values are the complete answer. A folder has no size, yet the empty notes.txt must
  // report a size of 0, and files have an undefined format even when their content type is image
  // or video.
  struct Case {
    const char* id;
    DeviceValues want;
  } cases[] = {
      {"DEVICE",
       {{DeviceKey::kObjectName, S("Ann's phone")},
        {DeviceKey::kContentType, S(kContentFunctionalObject)},
        {DeviceKey::kObjectFormat, S(kFormatUndefined)},
        {DeviceKey::kDeviceModel, S("Pixel 7")},
        {DeviceKey::kDeviceSerialNumber, S("28011FDH2000AB")},
        {DeviceKey::kDeviceProtocol, S("MTP")},
        {DeviceKey::kDeviceFirmwareVersion, S("TQ3A.230805")}}},
      {"s10001",
       {{DeviceKey::kObjectName, S("Internal shared storage")},
        {DeviceKey::kContentType, S(kContentFunctionalObject)},
        {DeviceKey::kObjectFormat, S(kFormatUndefined)},
        {DeviceKey::kStorageCapacity, uint64_t{128'000'000'000}},
        {DeviceKey::kStorageFreeSpace, uint64_t{40'000'000'000}}}},
      // A storage without a description goes by its volume label.
      {"s20001",
       {{DeviceKey::kObjectName, S("SD card")},
        {DeviceKey::kContentType, S(kContentFunctionalObject)},
        {DeviceKey::kObjectFormat, S(kFormatUndefined)},
        {DeviceKey::kStorageCapacity, uint64_t{64'000'000'000}},
        {DeviceKey::kStorageFreeSpace, uint64_t{1'000}}}},
      {"o10",
       {{DeviceKey::kObjectName, S("DCIM")},
        {DeviceKey::kOriginalFileName, S("DCIM")},
        {DeviceKey::kContentType, S(kContentFolder)},
        {DeviceKey::kObjectFormat, S(kFormatAssociation)}}},
      {"o12",
       {{DeviceKey::kObjectName, S("PXL_1.jpg")},
        {DeviceKey::kOriginalFileName, S("PXL_1.jpg")},
        {DeviceKey::kContentType, S(kContentImage)},
        {DeviceKey::kObjectFormat, S(kFormatUndefined)},
        {DeviceKey::kObjectSize, uint64_t{3'000'000}}}},
      {"o13",
       {{DeviceKey::kObjectName, S("PXL_2.mp4")},
        {DeviceKey::kOriginalFileName, S("PXL_2.mp4")},
        {DeviceKey::kContentType, S(kContentVideo)},
        {DeviceKey::kObjectFormat, S(kFormatUndefined)},
        {DeviceKey::kObjectSize, uint64_t{5}}}},
      {"o14",
       {{DeviceKey::kObjectName, S("notes.txt")},
        {DeviceKey::kOriginalFileName, S("notes.txt")},
        {DeviceKey::kContentType, S(kContentGenericFile)},
        {DeviceKey::kObjectFormat, S(kFormatUndefined)},
        {DeviceKey::kObjectSize, uint64_t{0}}}},
  };
  // Files are read without listing their folder first: the session is asked for the one file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = d->get_values(c.id, all);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // Only the keys asked for come back.
  auto short_set = d->get_values("o12", {DeviceKey::kObjectName, DeviceKey::kContentType});
  ASSERT_TRUE(short_set);
  EXPECT_EQ(short_set->size(), 2u);
  // An unknown object is an error, not an empty set of values.
  EXPECT_FALSE(d->get_values("o99", all));
}

TEST(MtpObjects, FailuresOfThePhoneReachTheCaller) {
  FakePhone phone = sample_phone();
  // Only the listing of Camera breaks. The code must come through unchanged, since kNotFound or an
  // empty list would make a lost phone look like a missing or empty folder.
  phone.list_fails[0x11] = hr::kDeviceNotConnected;
  auto d = mtp_portable_device(std::make_unique<FakeSession>(phone));
  auto list = d->enum_objects("o11");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code, hr::kDeviceNotConnected);

  FakePhone locked = sample_phone();
  locked.storages_fail = hr::kAccessDenied;
  auto l = mtp_portable_device(std::make_unique<FakeSession>(locked));
  EXPECT_EQ(l->enum_objects("DEVICE").error().code, hr::kAccessDenied);
  // Reading one storage's values also depends on the list of storages, so the same refusal must
  // come back here rather than kNotFound.
  EXPECT_EQ(l->get_values("s10001", {DeviceKey::kObjectName}).error().code, hr::kAccessDenied);
}

// Reads until a read gives 0 bytes, which marks the end. A failed read is recorded as a test
// failure and also ends the loop, returning what came before it.
std::string read_all(DeviceStream& s, size_t chunk) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = s.read(buf.data(), buf.size());
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(MtpObjects, StreamGivesTheFilesBytes) {
  FakePhone phone = sample_phone();
  std::string big(3'000'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the block size, so a block that is
  // lost, doubled or out of place changes the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  phone.contents[0x12] = big;
  phone.contents[0x13] = "video";
  auto d = mtp_portable_device(std::make_unique<FakeSession>(phone));
  auto s = d->open_stream("o12");
  ASSERT_TRUE(s);
  EXPECT_GT((*s)->optimal_buffer_size(), 0u);
  // Reads of 100,000 bytes do not line up with the 65,536-byte blocks, so block edges fall inside
  // the caller's buffer.
  EXPECT_EQ(read_all(**s, 100'000), big);
  auto small = d->open_stream("o13");
  ASSERT_TRUE(small);
  // Five bytes read three at a time: what is left of a block after one read must be kept for the
  // next.
  EXPECT_EQ(read_all(**small, 3), "video");
  auto empty = d->open_stream("o14");
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_all(**empty, 16), "");
}

TEST(MtpObjects, StreamHandsOverBlocksAsTheyArriveAndCancelsWhenDropped) {
  FakePhone phone = sample_phone();
  phone.contents[0x12] = std::string(8'000'000, 'v');
  auto d = mtp_portable_device(std::make_unique<FakeSession>(phone));
  auto s = d->open_stream("o12");
  ASSERT_TRUE(s);
  std::string buf(100'000, '\0');
  // A read returns what has arrived instead of waiting to fill the buffer, so 100,000 bytes of
  // room still give just the first block.
  ASSERT_EQ((*s)->read(buf.data(), buf.size()).value(), kBlock);
  // The download waits for the reader rather than holding the whole file somewhere.
  EXPECT_LT(phone.wire->sent.load(), 2'000'000u);
  // Dropping the stream must wait for the download to end: the flag is checked right after, and
  // the contents map, which the download reads, is changed next.
  s->reset();
  EXPECT_TRUE(phone.wire->cancelled);
  // The session is free again for the next file.
  phone.contents[0x13] = "video";
  auto next = d->open_stream("o13");
  ASSERT_TRUE(next);
  EXPECT_EQ(read_all(**next, 3), "video");
}

TEST(MtpObjects, StreamFailsAfterTheBytesThatCame) {
  FakePhone phone = sample_phone();
  phone.contents[0x12] = std::string(300'000, 'x');
  // The transfer breaks halfway, after 150,000 of the 300,000 bytes.
  phone.download_fails[0x12] = hr::kDeviceNotConnected;
  auto d = mtp_portable_device(std::make_unique<FakeSession>(phone));
  auto s = d->open_stream("o12");
  ASSERT_TRUE(s);
  std::string buf(kBlock, '\0');
  size_t got = 0;
  for (;;) {
    auto n = (*s)->read(buf.data(), buf.size());
    // The error is the only good way out of this loop; an end of file would stop the test at the
    // assertion below.
    if (!n) {
      EXPECT_EQ(n.error().code, hr::kDeviceNotConnected);
      break;
    }
    ASSERT_NE(*n, 0u) << "a broken transfer never reads as a whole file";
    got += *n;
  }
  // Two full blocks of 65,536 and a last one of 18,928: all that arrived is handed over before the
  // error shows.
  EXPECT_EQ(got, 150'000u);
  EXPECT_FALSE(d->open_stream("o10"));  // a folder has no bytes
  EXPECT_EQ(d->open_stream("o99").error().code, hr::kNotFound);
}

TEST(MtpObjects, AStreamOutlivesItsClosedDevice) {
  FakePhone phone = sample_phone();
  phone.contents[0x12] = std::string(500'000, 'y');
  auto d = mtp_portable_device(std::make_unique<FakeSession>(phone));
  auto s = d->open_stream("o12");
  ASSERT_TRUE(s);
  // Closed before the first read, so the stream has to keep the session usable by itself until the
  // file has been read to its end.
  d->close();
  EXPECT_EQ(read_all(**s, 100'000).size(), 500'000u);
}

TEST(MtpObjects, ClosedDeviceAnswersNothing) {
  FakePhone phone = sample_phone();
  auto d = mtp_portable_device(std::make_unique<FakeSession>(phone));
  d->close();
  EXPECT_FALSE(d->enum_objects("DEVICE"));
  EXPECT_FALSE(d->get_values("DEVICE", {DeviceKey::kDeviceModel}));
  EXPECT_FALSE(d->open_stream("o12"));
  // A closed device must refuse before it reaches the session, so no download was ever started.
  EXPECT_EQ(phone.downloads, 0);
}

}  // namespace
}  // namespace hv::platform
