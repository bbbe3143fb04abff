/*
 * Checks how the objects on a phone are listed, named and told apart as storages, folders and
 * files, and what is noted when the device fails. pixel() describes a PC with one phone, its
 * planned faults and changed object properties; TempPc sets that PC up, and files are then put on
 * the phone through its host folder. OpenPhone opens the device and makes the PhoneReader that
 * list_children and has_children read through. The reader gathers the notes on failures, so each
 * test compares them after its calls and in the order of those calls.
 */
#include "phones/phone_objects.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "phone_test_support.h"
#include "platform/portable_devices.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::described_phone;
using testing::kPixelId;
using testing::phone_mkdir;
using testing::phone_write;
using testing::TempPc;
namespace pd = platform;

constexpr uint32_t kFail = 2147500037u;  // E_FAIL
constexpr std::string_view kHost = "phones/pixel";
constexpr std::string_view kStorage = "Internal shared storage";

// A Pixel with the given faults and object overrides.
json pixel(json faults = json::array(), json objects = json::object()) {
  json phone = described_phone(kPixelId, kHost, "Pixel 8", "Google");
  phone["faults"] = std::move(faults);
  // Keyed by the object's path on the phone; the properties given here take the place of those the
  // file or folder would have.
  phone["objects"] = std::move(objects);
  return {{"phones", json::array({phone})}};
}

// Opens the phone and walks from DEVICE down the named objects.
struct OpenPhone {
  // Declared before the reader that is made from it, so the device is destroyed last.
  std::unique_ptr<pd::PortableDevice> device;
  std::unique_ptr<PhoneReader> reader;

  OpenPhone() {
    auto opened = open_phone(kPixelId);
    // A constructor cannot use the ASSERT macros, which return from the function; the exception
    // makes the test fail instead.
    if (!opened) throw std::runtime_error(opened.error());
    device = std::move(*opened);
    reader = std::make_unique<PhoneReader>(*device);
  }
  // Goes down one level per name by listing the children and matching the cleaned name. The
  // listings use the shared reader, so a fault on the way would add its note to those a test
  // compares.
  std::string id_of(std::initializer_list<std::string_view> names) {
    std::string id(pd::kDeviceObjectId);
    for (auto name : names) {
      auto children = list_children(*reader, id);
      auto it = std::find_if(children.begin(), children.end(),
                             [&](const PhoneObject& o) { return o.name == name; });
      if (it == children.end()) throw std::runtime_error("no " + std::string(name));
      id = it->id;
    }
    return id;
  }
};

TEST(ListChildren, StoragesFoldersAndFiles) {
  // Odd and Lone are both described as generic files of undefined format, so only the child inside
  // Odd can show which one is a folder. "c?.jpg.." must come out as "c_.jpg": the question mark is
  // replaced and the trailing dots are dropped.
  TempPc pc(pixel(json::array(),
                  {{"Internal shared storage/DCIM/Odd",
                    {{"content_type", "generic_file"}, {"format", "undefined"}}},
                   {"Internal shared storage/DCIM/Lone",
                    {{"content_type", "generic_file"}, {"format", "undefined"}}},
                   {"Internal shared storage/DCIM/b.mp4", {{"original_name", ""}}},
                   {"Internal shared storage/DCIM/c?.jpg", {{"original_name", "c?.jpg.."}}}}));
  phone_write(pc, kHost, "Internal shared storage/DCIM/a.jpg", "12345");
  phone_write(pc, kHost, "Internal shared storage/DCIM/b.mp4", "xy");
  phone_write(pc, kHost, "Internal shared storage/DCIM/c?.jpg", "z");
  phone_write(pc, kHost, "Internal shared storage/DCIM/Odd/in.jpg", "z");
  phone_mkdir(pc, kHost, "Internal shared storage/DCIM/Lone");
  phone_mkdir(pc, kHost, "Internal shared storage/DCIM/Camera");

  OpenPhone phone;
  auto top = list_children(*phone.reader, pd::kDeviceObjectId);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].name, kStorage);
  // A storage is not marked as a folder, so code that walks down has to ask for both.
  EXPECT_TRUE(top[0].is_storage);
  EXPECT_FALSE(top[0].is_folder);

  auto dcim = list_children(*phone.reader, phone.id_of({kStorage, "DCIM"}));
  ASSERT_EQ(dcim.size(), 6u);
  struct Want {
    std::string name;
    uint64_t size;
    bool is_folder;
  };
  const Want want[] = {
      {"Camera", 0, true},  {"Lone", 0, false},  // sizeless and dotless: a folder only with a child
      {"Odd", 0, true},     {"a.jpg", 5, false},
      {"b", 2, false},  // no original name: the object name
      {"c_.jpg", 1, false},
  };
  // Rows are matched by position, in an order where capitals come before small letters.
  for (size_t i = 0; i < dcim.size(); ++i) {
    EXPECT_EQ(dcim[i].name, want[i].name) << i;
    EXPECT_EQ(dcim[i].size, want[i].size) << i;
    EXPECT_EQ(dcim[i].is_folder, want[i].is_folder) << i;
    EXPECT_FALSE(dcim[i].is_storage) << i;
  }
  // Looking for a child in Lone and finding none is a normal answer and must leave no note.
  EXPECT_TRUE(phone.reader->notes().empty());
  EXPECT_TRUE(has_children(*phone.reader, dcim[0].id) == false);
  EXPECT_TRUE(has_children(*phone.reader, dcim[2].id));
}

TEST(ListChildren, AFailingBatchOf64FallsBackToOneAtATime) {
  // The empty path is the device itself, and the count limits the fault to batches of 64, so
  // reading one at a time still works.
  TempPc pc(pixel(json::array({{{"op", "batch"}, {"path", ""}, {"code", kFail}, {"count", 64}}})));
  phone_mkdir(pc, kHost, "Internal shared storage");
  phone_mkdir(pc, kHost, "SD card");
  OpenPhone phone;
  auto top = list_children(*phone.reader, pd::kDeviceObjectId);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].name, kStorage);
  EXPECT_EQ(top[1].name, "SD card");
  // Both storages were found, yet the failed first try stays on record as a single note.
  EXPECT_EQ(phone.reader->notes(),
            std::vector<std::string>{"list DEVICE by 64: " + pd::device_error_text(kFail)});
}

TEST(ListChildren, FailuresLeaveNotes) {
  // Batches of every size fail on the storage; the card cannot be listed at all.
  TempPc pc(
      pixel(json::array({{{"op", "batch"}, {"path", "Internal shared storage"}, {"code", kFail}},
                         {{"op", "list"}, {"path", "SD card"}, {"code", kFail}}})));
  phone_mkdir(pc, kHost, "Internal shared storage/DCIM");
  phone_mkdir(pc, kHost, "SD card/DCIM");
  OpenPhone phone;
  auto top = list_children(*phone.reader, pd::kDeviceObjectId);
  ASSERT_EQ(top.size(), 2u);
  const std::string text = pd::device_error_text(kFail);

  // The storage fails twice, by 64 and then one at a time, and leaves two notes. The card fails at
  // the listing itself, so there is no second try and one note.
  EXPECT_TRUE(list_children(*phone.reader, top[0].id).empty());
  EXPECT_TRUE(list_children(*phone.reader, top[1].id).empty());
  EXPECT_FALSE(has_children(*phone.reader, top[1].id));  // leaves no note
  EXPECT_EQ(phone.reader->notes(),
            (std::vector<std::string>{"list " + top[0].id + " by 64: " + text,
                                      "list " + top[0].id + ": " + text,
                                      "list " + top[1].id + ": " + text}));
}

TEST(ReadPhoneObject, AFailedReadRetriesWithTheShortKeys) {
  // The fault with "keys" 5 hits only the full read, so the shorter retry gets through for a.jpg.
  // The other two faults have no such limit and stop both reads.
  TempPc pc(
      pixel({{{"op", "values"},
              {"path", "Internal shared storage/DCIM/a.jpg"},
              {"code", kFail},
              {"keys", 5}},
             {{"op", "values"}, {"path", "Internal shared storage/DCIM/Gone"}, {"code", kFail}},
             {{"op", "values"}, {"path", "Internal shared storage/DCIM/b:c"}, {"code", kFail}}}));
  phone_write(pc, kHost, "Internal shared storage/DCIM/a.jpg", "12345");
  phone_write(pc, kHost, "Internal shared storage/DCIM/Gone/x.jpg", "1");
  phone_write(pc, kHost, "Internal shared storage/DCIM/b:c", "1");
  OpenPhone phone;
  auto dcim = list_children(*phone.reader, phone.id_of({kStorage, "DCIM"}));
  ASSERT_EQ(dcim.size(), 3u);
  // Nothing could be read: named after its id, a folder exactly when it has a child.
  EXPECT_EQ(dcim[0].name, dcim[0].id);
  EXPECT_TRUE(dcim[0].is_folder);
  EXPECT_EQ(dcim[2].name, dcim[2].id);
  EXPECT_FALSE(dcim[2].is_folder);
  // Only the name and content type came back: "a", of unknown size, a file without children.
  EXPECT_EQ(dcim[1].name, "a");
  EXPECT_EQ(dcim[1].size, 0u);
  EXPECT_FALSE(dcim[1].is_folder);
  // One note per object; the retry leaves none.
  const std::string text = pd::device_error_text(kFail);
  std::vector<std::string> want;
  // The note names the object by its id, since its name may be the very thing that could not be
  // read.
  for (const auto& obj : dcim) want.push_back("read " + obj.id + ": " + text);
  EXPECT_EQ(phone.reader->notes(), want);
}

TEST(PhoneReader, KeepsTheFirst12Notes) {
  json faults = json::array();
  // One fault more than the reader keeps, on a.jpg to m.jpg.
  for (int i = 0; i < 13; ++i) {
    std::string path = "Internal shared storage/DCIM/" + std::string(1, char('a' + i)) + ".jpg";
    faults.push_back({{"op", "values"}, {"path", path}, {"code", kFail}, {"keys", 5}});
  }
  TempPc pc(pixel(faults));
  for (int i = 0; i < 13; ++i) {
    phone_write(pc, kHost,
                "Internal shared storage/DCIM/" + std::string(1, char('a' + i)) + ".jpg");
  }
  OpenPhone phone;
  auto dcim = list_children(*phone.reader, phone.id_of({kStorage, "DCIM"}));
  // Only the notes are capped: the thirteenth object is still listed although its failure is not
  // recorded.
  ASSERT_EQ(dcim.size(), 13u);
  const std::string text = pd::device_error_text(kFail);
  ASSERT_EQ(phone.reader->notes().size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    // Objects are read in the order they are returned, so note i belongs to object i and the one
    // left out is the last.
    EXPECT_EQ(phone.reader->notes()[i], "read " + dcim[i].id + ": " + text);
  }
}

}  // namespace
}  // namespace hv
