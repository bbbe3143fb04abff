/*
 * Drives the AFC client functions against a fake phone and checks both directions: the bytes of
 * the requests the fake logged, and the names, numbers or error texts the client makes of its
 * replies. Replies come either from files and folders set on the fake or from raw packets queued
 * before the call that reads them. Tests that reuse one client depend on its running packet
 * counter and open connection, while the table-driven loops make a new client per case so that one
 * failure cannot spoil the next.
 */
#include "device_link/afc.h"

#include "device_fixture.h"
#include "device_link/tls_session.h"
#include "thread_allocations.h"

namespace hv::device_link {
namespace {

using testing::afc_packet;
using testing::afc_status;
using testing::error_text;

std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::string joined(const Result<std::vector<std::string>>& r) {
  if (!r) return error_text(r);
  std::string out;
  for (const auto& s : *r) out += "[" + s + "]";
  return out;
}

class Afc : public testing::DeviceFixture {};

TEST_F(Afc, ReadDirPacketsAreNumberedAndLaidOut) {
  afc_.set_folder("/DCIM", {".", "..", "100APPLE"});
  auto client = afc();
  auto names = afc_read_dir(client, "/DCIM", soon());
  EXPECT_EQ(joined(names), "[.][..][100APPLE]");
  EXPECT_EQ(joined(afc_read_dir(client, "/Missing", soon())), "afc error: Object not found");
  // The refused listing counts too: a number is used up per request, whatever the outcome.
  EXPECT_EQ(client.packet_counter, 2u);
  auto log = afc_.requests();
  ASSERT_EQ(log.size(), 2u);
  // The magic is followed by four 64-bit fields: entire length, this packet's length, packet
  // number and operation. Both lengths are 45, from the 40-byte header and the five bytes of the
  // path, which has no ending zero.
  EXPECT_EQ(log[0], "CFA6LPAA" + le64(45) + le64(45) + le64(0) + le64(3) + "/DCIM");
  EXPECT_EQ(log[1].substr(24, 16), le64(1) + le64(3));
  std::vector<std::string> kept;
  for (const auto& n : *names) {
    if (not_dot_entry(n)) kept.push_back(n);
  }
  EXPECT_EQ(kept, std::vector<std::string>{"100APPLE"});
}

TEST_F(Afc, RepliesAndTheirFailures) {
  struct Case {
    const char* what;
    std::string reply;
    std::string outcome;
    // Closes the connection after the reply, so that a truncated packet ends in a read failure
    // instead of a wait for more bytes.
    bool then_close = false;
  };
  // Written low byte first, this number spells the CFA6LPAA that the requests begin with.
  const uint64_t magic = 0x4141504C36414643;
  auto header = [&](uint64_t entire, uint64_t this_length) {
    return le64(magic) + le64(entire) + le64(this_length) + le64(0) + le64(3);
  };
  // Names are split at zeros: empty pieces vanish, and a last name without a zero still counts. In
  // the bad UTF-8, FF and the cut-off pair E2 82 each become one U+FFFD. Explicit lengths keep the
  // embedded zeros in the strings. A packet wrong in both operation and magic must report the
  // operation. The cut-short packet keeps 41 of its 43 bytes, so its header is complete but its
  // payload is not.
  const std::vector<Case> cases = {
      {"names", afc_packet(3, "", std::string(".\0..\0DCIM\0", 10)), "[.][..][DCIM]"},
      {"no final zero, double zeros", afc_packet(3, "", std::string("a\0\0b", 4)), "[a][b]"},
      {"invalid UTF-8", afc_packet(3, "", "x\xff\xe2\x82y"), "[x\xEF\xBF\xBD\xEF\xBF\xBDy]"},
      {"empty payload", afc_packet(3, "", ""), ""},
      {"success status", afc_status(0), ""},
      {"status 8", afc_status(8), "afc error: Object not found"},
      {"status 27", afc_status(27), "afc error: Unknown error"},
      {"status 1", afc_status(1), "afc error: Unknown error"},
      {"status 99", afc_status(99), "afc error: Unknown error"},
      {"status 36", afc_status(36), "afc error: Missing file attribute"},
      {"short status", afc_packet(1, "1234567", ""),
       "unexpected response from device: AFC error status response too short for error code"},
      {"operation 0, bad magic too", afc_packet(0, "", "", 0, 1), "afc error: Unknown AFC opcode"},
      {"operation 31", afc_packet(31, "", ""), "afc error: Unknown AFC opcode"},
      {"bad magic", afc_packet(3, "", "", 0, 1), "afc error: Invalid AFC magic"},
      {"this length under 40", header(40, 39),
       "unexpected response from device: AFC packet lengths are inconsistent"},
      {"entire under this", header(50, 60),
       "unexpected response from device: AFC packet lengths are inconsistent"},
      {"beyond the cap", header(64 * 1024 * 1024 + 1, 40),
       "unexpected response from device: AFC packet too large"},
      {"huge", header(UINT64_MAX, UINT64_MAX),
       "unexpected response from device: AFC packet too large"},
      {"cut short", afc_packet(3, "", "abc").substr(0, 41), "device socket io failed", true},
  };
  for (const auto& c : cases) {
    afc_.push_raw_reply(c.reply, c.then_close);
    auto client = afc();
    EXPECT_EQ(joined(afc_read_dir(client, "/", soon())), c.outcome) << c.what;
  }
}

// `count` names of `width` bytes each, each ended by a zero.
std::string listing_of(size_t count, size_t width) {
  std::string names;
  names.reserve(count * (width + 1));
  for (size_t i = 0; i < count; ++i) names.append(width, 'n').push_back('\0');
  return names;
}

TEST_F(Afc, ListingsPastTheirCapsAreRefused) {
  auto client = afc();
  afc_.push_raw_reply(afc_packet(3, "", listing_of(kMaxAfcListingNames, 1)));
  auto at_cap = afc_read_dir(client, "/", soon());
  ASSERT_TRUE(at_cap) << error_text(at_cap);
  EXPECT_EQ(at_cap->size(), kMaxAfcListingNames);

  // One name over the cap, yet the connection survives this refusal, so the same client can go on
  // to the next request.
  afc_.push_raw_reply(afc_packet(3, "", listing_of(kMaxAfcListingNames + 1, 1)));
  EXPECT_EQ(error_text(afc_read_dir(client, "/", soon())),
            "unexpected response from device: AFC folder listing has too many names");

  // Refused from its header alone; the rest of it is never read, so the connection goes.
  afc_.push_raw_reply(le64(0x4141504C36414643) + le64(40 + kMaxAfcListingBytes + 1) + le64(40) +
                      le64(0) + le64(3));
  EXPECT_EQ(error_text(afc_read_dir(client, "/", soon())),
            "unexpected response from device: AFC packet too large");
  EXPECT_EQ(error_text(afc_read_dir(client, "/", soon())), "no established connection");
}

TEST_F(Afc, AListingCostsAFewBytesPerByteOfReply) {
  struct Case {
    const char* what;
    std::string names;
    bool taken;
  };
  // Each entry takes width + 1 bytes with its zero, so one name fewer than the cap at this width
  // stays under the byte cap as well.
  const size_t width = kMaxAfcListingBytes / kMaxAfcListingNames - 2;
  const Case cases[] = {
      {"16 MiB of one-letter names", listing_of(8 * 1024 * 1024, 1), false},
      {"the largest listing taken", listing_of(kMaxAfcListingNames - 1, width), true},
  };
  for (const Case& c : cases) {
    afc_.push_raw_reply(afc_packet(3, "", c.names));
    auto client = afc();
    testing::ThreadAllocations allocations;
    auto names = afc_read_dir(client, "/", soon());
    // Read before the checks below, whose own strings could raise it.
    int64_t peak = allocations.peak();
    // For one-letter names the bound is 8 bytes a name, less than a std::string object takes, so
    // that listing must be refused without building the list first.
    EXPECT_LE(peak, 4 * static_cast<int64_t>(c.names.size())) << c.what;
    EXPECT_EQ(static_cast<bool>(names), c.taken) << c.what;
  }
}

TEST_F(Afc, DeviceInformation) {
  using Pieces = std::vector<std::string>;
  const Pieces good = {"Model",       "iPhone15,2", "FSTotalBytes", "+1000",
                       "FSFreeBytes", "500",        "FSBlockSize",  "4096"};
  auto with = [&](const std::string& key, const std::string& value) {
    Pieces p = good;
    for (size_t i = 0; i < p.size(); i += 2) {
      if (p[i] == key) p[i + 1] = value;
    }
    return p;
  };
  Pieces odd = good;
  odd.insert(odd.end(), {"FSBlockSize", "512", "Dangling"});
  const std::string missing = "afc error: Missing file attribute";
  // The odd list repeats FSBlockSize, where the later value wins, and ends in a key without a
  // value, which is ignored. A leading plus is accepted, but a sign alone, a minus or trailing
  // letters are not. 18446744073709551615 is the largest unsigned 64-bit value, and one more is
  // refused rather than wrapped.
  const std::vector<std::pair<Pieces, std::string>> cases = {
      {good, "iPhone15,2 1000 500 4096"},
      {odd, "iPhone15,2 1000 500 512"},
      {with("FSFreeBytes", "12a"), missing},
      {with("FSFreeBytes", "-5"), missing},
      {with("FSFreeBytes", "+"), missing},
      {with("FSTotalBytes", "18446744073709551615"), "iPhone15,2 18446744073709551615 500 4096"},
      {with("FSTotalBytes", "18446744073709551616"), missing},
      {Pieces(good.begin(), good.end() - 2), missing},
  };
  for (const auto& [pieces, outcome] : cases) {
    afc_.set_device_info(pieces);
    auto client = afc();
    auto info = afc_device_info(client, soon());
    std::string got = info ? info->model + " " + std::to_string(info->total_bytes) + " " +
                                 std::to_string(info->free_bytes) + " " +
                                 std::to_string(info->block_size)
                           : error_text(info);
    EXPECT_EQ(got, outcome);
  }
  auto log = afc_.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "CFA6LPAA" + le64(40) + le64(40) + le64(0) + le64(11));
}

TEST_F(Afc, FileInformation) {
  afc_.set_file("/DCIM/100APPLE/IMG_0001.HEIC", "12345", 1700000000123456789);
  afc_.set_folder("/DCIM", {"100APPLE"});
  auto client = afc();
  auto file = afc_file_info(client, "/DCIM/100APPLE/IMG_0001.HEIC", soon());
  ASSERT_TRUE(file) << error_text(file);
  EXPECT_EQ(file->size, 5u);
  EXPECT_TRUE(file->is_file);
  EXPECT_FALSE(file->is_folder);
  EXPECT_EQ(file->modified_ns, 1700000000123456789u);
  auto folder = afc_file_info(client, "/DCIM", soon());
  ASSERT_TRUE(folder) << error_text(folder);
  EXPECT_TRUE(folder->is_folder);
  EXPECT_FALSE(folder->is_file);
  EXPECT_EQ(error_text(afc_file_info(client, "/Nothing", soon())), "afc error: Object not found");
  auto log = afc_.requests();
  ASSERT_FALSE(log.empty());
  // The first 40 bytes are the header alone; 68 is 40 plus the 28 bytes of the path.
  EXPECT_EQ(log[0].substr(0, 40), "CFA6LPAA" + le64(68) + le64(68) + le64(0) + le64(10));

  // The literals are split after the zero because \0 followed directly by the digit 5 would be
  // read as one octal escape. The lengths, 10 and 27, count the final zeros.
  const std::string no_kind = std::string(
      "st_size\0"
      "5\0",
      10);
  const std::string bad_size = std::string(
      "st_size\0"
      "5x\0st_ifmt\0S_IFREG\0",
      27);
  for (const auto& payload : {no_kind, bad_size}) {
    afc_.push_raw_reply(afc_packet(2, "", payload));
    auto odd = afc();
    EXPECT_EQ(error_text(afc_file_info(odd, "/a", soon())), "afc error: Missing file attribute");
  }
}

// Collects blocks until an empty one, which stands for the end of the file. On an error it returns
// what had arrived with the error in angle brackets, so a test can check both in one string.
std::string read_all(AfcClient& client, uint64_t handle, uint64_t block) {
  std::string out;
  while (true) {
    auto got = afc_read(client, handle, block, deadline_in(std::chrono::seconds(20)));
    if (!got) return out + "<" + error_text(got) + ">";
    if (got->empty()) return out;
    out += as_text(*got);
  }
}

TEST_F(Afc, ReadsAFileInBlocksAndClosesIt) {
  afc_.set_file("/DCIM/100APPLE/IMG_0001.JPG", "abcdefghij");
  auto client = afc();
  auto handle = afc_open_for_reading(client, "/DCIM/100APPLE/IMG_0001.JPG", soon());
  ASSERT_TRUE(handle) << error_text(handle);
  // Ten bytes in blocks of four take four reads: 4, 4, 2 and the empty one.
  EXPECT_EQ(read_all(client, *handle, 4), "abcdefghij");
  // Reaching the end of the file does not release the handle; that takes afc_close, and closing it
  // a second time is an error.
  EXPECT_EQ(afc_.open_handles(), 1u);
  EXPECT_TRUE(afc_close(client, *handle, soon()));
  EXPECT_EQ(afc_.open_handles(), 0u);
  EXPECT_EQ(error_text(afc_close(client, *handle, soon())), "afc error: Invalid argument");
  EXPECT_EQ(error_text(afc_open_for_reading(client, "/gone.jpg", soon())),
            "afc error: Object not found");

  auto log = afc_.requests();
  ASSERT_GE(log.size(), 3u);
  // Opened read-only, then read by handle and length.
  EXPECT_EQ(log[0], "CFA6LPAA" + le64(75) + le64(75) + le64(0) + le64(13) + le64(1) +
                        "/DCIM/100APPLE/IMG_0001.JPG");
  // The 56 is the header plus two 64-bit fields, the handle and the length asked for. The 75 above
  // is the header, one 64-bit field and the 27-byte path.
  EXPECT_EQ(log[1],
            "CFA6LPAA" + le64(56) + le64(56) + le64(1) + le64(15) + le64(*handle) + le64(4));
  EXPECT_EQ(afc_.opened(), std::vector<std::string>{"/DCIM/100APPLE/IMG_0001.JPG"});
}

TEST_F(Afc, ReadsThatGoWrong) {
  afc_.set_file("/broken.mov", "0123456789");
  // The fault sets in after 6 bytes, so the second read of four comes back with only 2 before the
  // third gives the error.
  afc_.set_read_fault("/broken.mov", testing::FakeAfc::ReadFault::kError, 6);
  auto client = afc();
  auto handle = afc_open_for_reading(client, "/broken.mov", soon());
  ASSERT_TRUE(handle);
  EXPECT_EQ(read_all(client, *handle, 4), "012345<afc error: Read error>");

  // A read the phone never answers ends at its deadline and drops the connection.
  afc_.set_file("/stuck.mov", "0123456789");
  afc_.set_read_fault("/stuck.mov", testing::FakeAfc::ReadFault::kSilent, 4);
  auto stuck = afc();
  auto stuck_handle = afc_open_for_reading(stuck, "/stuck.mov", soon());
  ASSERT_TRUE(stuck_handle);
  EXPECT_TRUE(afc_read(stuck, *stuck_handle, 4, soon()));
  auto late = afc_read(stuck, *stuck_handle, 4, deadline_in(std::chrono::milliseconds(50)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().io, std::errc::timed_out);
  // If the connection were kept, an answer arriving late could be taken for the reply to the next
  // request.
  EXPECT_FALSE(stuck.connection.socket);

  struct Case {
    const char* what;
    std::string reply;
    std::string outcome;
  };
  // Five bytes for a read of four are refused rather than cut to fit. A success status in place of
  // data counts as an empty block, which read_all takes as the end of the file.
  const std::vector<Case> cases = {
      {"more than asked", afc_packet(2, "", "12345"),
       "unexpected response from device: AFC read gave more than was asked for"},
      {"success status", afc_status(0), ""},
  };
  for (const auto& c : cases) {
    afc_.push_raw_reply(c.reply);
    auto odd = afc();
    auto got = afc_read(odd, 1, 4, soon());
    EXPECT_EQ(got ? std::string(as_text(*got)) : error_text(got), c.outcome) << c.what;
  }
  // Four bytes where a 64-bit handle needs eight.
  afc_.push_raw_reply(afc_packet(14, "1234", ""));
  auto odd = afc();
  EXPECT_EQ(error_text(afc_open_for_reading(odd, "/a", soon())),
            "unexpected response from device: AFC open reply carries no file handle");
}

TEST(AfcNames, NotDotEntry) {
  for (const char* name : {"...", ".hidden", "", "DCIM", "..x"}) EXPECT_TRUE(not_dot_entry(name));
  for (const char* name : {".", ".."}) EXPECT_FALSE(not_dot_entry(name));
}

TEST_F(Afc, ClosedConnectionSendsNothing) {
  AfcClient client{new_device_connection(nullptr, "holvanta"), 0};
  EXPECT_EQ(joined(afc_read_dir(client, "/", soon())), "no established connection");
  // The packet number is used up although no request could be sent.
  EXPECT_EQ(client.packet_counter, 1u);
}

}  // namespace
}  // namespace hv::device_link
