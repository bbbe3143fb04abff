/*
 * Exercises read_plist on its binary, XML and plain-text forms, and write_xml_plist through a
 * round trip. Valid input is compared value by value, and malformed input must give an error, not
 * a crash or a huge allocation. Binary documents come from a stored fixture, from that fixture
 * with bytes changed, from bytes laid out by hand, or from BplistWriter, which hands out object
 * indices and so can also build cycles and shared references.
 */
#include "device_link/plist.h"

#include <gtest/gtest.h>

#include "bplist_writer.h"
#include "test_support.h"

namespace hv::device_link {
namespace {

using testing::BplistWriter;
using testing::hex_fixture;
using testing::to_bytes;

// Returns a reference, so a missing key needs an object that outlives the call, hence the static
// empty value. The value passed in must be a dictionary, because the pointer from get is
// dereferenced unchecked.
const PlistValue& at(const PlistValue& v, std::string_view key) {
  const PlistValue* found = dict_find(*v.get<PlistDict>(), key);
  EXPECT_NE(found, nullptr) << key;
  static const PlistValue kNone;
  return found ? *found : kNone;
}

// Empty both for a value that is not an integer and for a negative one.
std::optional<uint64_t> as_u64(const PlistValue& v) {
  auto* i = v.get<PlistInteger>();
  return i ? i->as_unsigned() : std::nullopt;
}

TEST(Plist, BinaryFixtureFromIndependentWriter) {
  auto v = read_plist(hex_fixture("types.bplist.hex"));
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(*at(*v, "s").get<std::string>(), "text");
  EXPECT_EQ(*at(*v, "u").get<std::string>(), "h\u00e9llo \u2713");
  EXPECT_EQ(at(*v, "neg").get<PlistInteger>()->as_signed(), -5);
  // UINT64_MAX, and 2^63 on the next line, don't fit a signed 64-bit integer, so these two show
  // that the upper half of the unsigned range is read without turning negative.
  EXPECT_EQ(as_u64(at(*v, "big")), UINT64_MAX);
  EXPECT_EQ(as_u64(at(*v, "i63")), uint64_t{1} << 63);
  EXPECT_EQ(as_u64(at(*v, "small")), 200u);
  EXPECT_EQ(*at(*v, "d").get<SecureBytes>(), (SecureBytes{0, 1, 0xff}));
  EXPECT_EQ(*at(*v, "t").get<bool>(), true);
  EXPECT_EQ(*at(*v, "f").get<bool>(), false);
  EXPECT_EQ(at(*v, "a"), PlistValue(PlistArray{plist_int(1), "x"}));
  EXPECT_EQ(at(*v, "n"), PlistValue(PlistDict{{"k", "v"}}));
  EXPECT_EQ(*at(*v, "r").get<double>(), 1.5);
}

TEST(Plist, XmlWriteReadKeepsOrderDuplicatesAndSigns) {
  // MessageType stands here twice on purpose: a dictionary is an ordered list of pairs, and both
  // entries must come back in their places. The two integers are the ends of the supported range.
  PlistDict dict = {{"MessageType", "Connect"},
                    {"min", plist_int(INT64_MIN)},
                    {"max", PlistInteger::of_unsigned(UINT64_MAX)},
                    {"data", SecureBytes{0, 0xff, 'a'}},
                    {"text", "a<b&c \u00fc"},
                    {"MessageType", "again"},
                    {"nested", PlistArray{PlistDict{{"x", true}}, PlistArray{}}}};
  auto xml = write_xml_plist(dict);
  ASSERT_TRUE(xml);
  EXPECT_TRUE(
      xml->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                       "\"-//Apple//DTD PLIST 1.0//EN\""))
      << *xml;
  // The digits are checked in the text itself, because a writer and a reader that made matching
  // mistakes would still pass the round trip.
  EXPECT_NE(xml->find("<integer>-9223372036854775808</integer>"), std::string::npos);
  EXPECT_NE(xml->find("<integer>18446744073709551615</integer>"), std::string::npos);
  auto back = read_plist(to_bytes(*xml));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, PlistValue(dict));
}

TEST(Plist, XmlIntegerRangeAndMalformedDocuments) {
  auto read = [](std::string body) {
    return read_plist(
        to_bytes("<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>"));
  };
  // 2^64 and -2^63 - 1 each lie one past an end of the range, and must be refused rather than
  // wrapped or clamped.
  EXPECT_FALSE(read("<integer>18446744073709551616</integer>"));
  EXPECT_FALSE(read("<integer>-9223372036854775809</integer>"));
  EXPECT_FALSE(read("<integer>12x</integer>"));
  EXPECT_FALSE(read("<data>AB=C</data>"));
  EXPECT_FALSE(read("<dict><key>a</key></dict>"));
  EXPECT_FALSE(read("<dict><string>a</string></dict>"));
  EXPECT_FALSE(read("<string>a</string><string>b</string>"));
  EXPECT_FALSE(read("<dict>"));
  EXPECT_FALSE(read("<unknown/>"));
  // The arrays are closed properly, so only the depth of 1000 can be the reason for the refusal.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<array>";
  for (int i = 0; i < 1000; ++i) deep += "</array>";
  EXPECT_FALSE(read(deep));
  // White space around the digits is accepted. A negative number has a signed reading but no
  // unsigned one.
  auto neg = read("<integer> -7 </integer>");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->get<PlistInteger>()->as_signed(), -7);
  EXPECT_FALSE(neg->get<PlistInteger>()->as_unsigned());
}

TEST(Plist, XmlEntitiesAreNeverExpandedOrFetched) {
  // One entity points at a local file and the other holds a run of x characters, so an expansion
  // of the second would show up in the search for "xxxx" below.
  std::string doc =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY ext SYSTEM \"file:///etc/hostname\">"
      "<!ENTITY big \"xxxxxxxxxxxxxxxx\">]>\n"
      "<plist version=\"1.0\"><string>&ext;&big;&amp;</string></plist>";
  auto v = read_plist(to_bytes(doc));
  // Either refused or kept as written; never replaced by a file's text or the entity's value.
  if (v) {
    const std::string* s = v->get<std::string>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->find("xxxx"), std::string::npos);
    EXPECT_NE(s->find("&ext;"), std::string::npos);
  }
}

// Quoted and bare words both become strings, so "0" stays text and is not made a number. Spaces
// inside hex data and a trailing comma in a list are allowed.
TEST(Plist, PlainTextForm) {
  auto v =
      read_plist(to_bytes("// note\n{ MessageType = Result; \"Number\" = \"0\"; Blob = <00ff 10>; "
                          "List = (a, \"b c\", ); Inner = { k = v; }; }"));
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(*v, PlistValue(PlistDict{{"MessageType", "Result"},
                                     {"Number", "0"},
                                     {"Blob", SecureBytes{0, 0xff, 0x10}},
                                     {"List", PlistArray{"a", "b c"}},
                                     {"Inner", PlistDict{{"k", "v"}}}}));
  // Among these are a missing semicolon, an odd number of hex digits, a missing comma, an unclosed
  // quote and text after the root value.
  for (const char* bad : {"", "{ a = b }", "{ a = <0f1>; }", "( a b )", "\"open", "{} x"}) {
    EXPECT_FALSE(read_plist(to_bytes(bad))) << bad;
  }
}

// Overwrites n bytes of the 32-byte trailer, big-endian, starting `at` bytes into it; for example
// at = 24 with n = 8 replaces the last eight bytes. It changes a copy, so the good document can be
// used again. The input must be at least 32 bytes long.
std::vector<uint8_t> with_trailer_field(std::vector<uint8_t> b, size_t at, uint64_t v, int n) {
  size_t base = b.size() - 32 + at;
  for (int i = 0; i < n; ++i) b[base + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return b;
}

TEST(Plist, BinaryMalformedOffsetsFailWithoutCrash) {
  const auto good = hex_fixture("types.bplist.hex");
  ASSERT_TRUE(read_plist(good));
  const size_t size = good.size();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 30);
  std::vector<uint8_t> short_tail(good.begin(), good.end() - 1);
  std::vector<uint8_t> bad_offset = good;
  // The first offset-table entry (1 byte wide here) pointing at the table itself.
  uint64_t table = 0;
  // The trailer's last eight bytes hold the offset of the offset table, most significant byte
  // first.
  for (int i = 0; i < 8; ++i) table = table << 8 | good[size - 8 + i];
  bad_offset[table] = static_cast<uint8_t>(table);
  std::vector<uint8_t> header_offset = good;
  header_offset[table] = 2;  // inside "bplist00"
  // Each case breaks one thing in a document that was just shown to be readable. In "table wraps"
  // the offset is so close to 2^64 that adding the table's size to it overflows, so a bounds check
  // made by plain addition would let it through.
  const Case cases[] = {
      {"header only", to_bytes("bplist00")},
      {"truncated", truncated},
      {"trailer cut", short_tail},
      {"offset size 0", with_trailer_field(good, 6, 0, 1)},
      {"ref size 9", with_trailer_field(good, 7, 9, 1)},
      {"no objects", with_trailer_field(good, 8, 0, 8)},
      {"object count huge", with_trailer_field(good, 8, UINT64_MAX / 2, 8)},
      {"top past count", with_trailer_field(good, 16, 1000, 8)},
      {"table past end", with_trailer_field(good, 24, size, 8)},
      {"table wraps", with_trailer_field(good, 24, UINT64_MAX - 3, 8)},
      {"offset into table", bad_offset},
      {"offset into header", header_offset},
  };
  for (const auto& c : cases) {
    auto v = read_plist(c.bytes);
    EXPECT_FALSE(v) << c.name;
    // error() may be read only on a failed result, and the expectation above doesn't stop the
    // loop.
    if (!v) {
      EXPECT_EQ(v.error().kind, DeviceLinkErrorKind::kPlist) << c.name;
    }
  }
}

TEST(Plist, BinaryLengthsBeyondTheInputAreRefusedBeforeAllocating) {
  for (uint8_t type : {0x40, 0x50, 0x60, 0xA0, 0xD0}) {
    // One object claiming 2^62 elements through an 8-byte length.
    std::vector<uint8_t> b = to_bytes("bplist00");
    // A low nibble of 0x0F means that the length follows as an integer object; 0x13 announces one
    // of 2^3 = 8 bytes, and 0x40 followed by seven zeros is 2^62. Header, type, marker and length
    // take 8 + 1 + 1 + 8 = 18 bytes, which is the table offset in the trailer.
    b.push_back(static_cast<uint8_t>(type | 0x0F));
    b.push_back(0x13);
    for (int i = 0; i < 8; ++i) b.push_back(i == 0 ? 0x40 : 0);
    b.push_back(8);  // offset table: one entry
    std::vector<uint8_t> trailer = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18};
    b.insert(b.end(), trailer.begin(), trailer.end());
    EXPECT_FALSE(read_plist(b)) << int(type);
  }
}

TEST(Plist, BinaryCyclesDepthAndFanOut) {
  {
    BplistWriter w;
    // Reserving gives the index before the content is known, so b can refer to a and a can then be
    // pointed back at b.
    int a = w.reserve();
    int b = w.add_array({a});
    w.set_array(a, {b});
    EXPECT_FALSE(read_plist(w.finish(a))) << "cycle";
  }
  {
    BplistWriter w;
    int a = w.reserve();
    w.set_array(a, {a});
    EXPECT_FALSE(read_plist(w.finish(a))) << "self reference";
  }
  {
    // A key that is not a string.
    BplistWriter w;
    // The integer serves as both key and value, which leaves the key's type as the only fault.
    int k = w.add_int(1);
    EXPECT_FALSE(read_plist(w.finish(w.add_dict({{k, k}}))));
  }
  {
    // A reference past the object count.
    BplistWriter w;
    // The document has a single object, the array itself, so index 5 refers to nothing.
    EXPECT_FALSE(read_plist(w.finish(w.add_array({5}))));
  }
  {
    BplistWriter w;
    int inner = w.add_string("leaf");
    // The nesting limit lies between this depth and the 100 levels accepted in the next block.
    for (int i = 0; i < 1000; ++i) inner = w.add_array({inner});
    EXPECT_FALSE(read_plist(w.finish(inner))) << "deep nesting";
  }
  {
    BplistWriter w;
    int inner = w.add_string("leaf");
    for (int i = 0; i < 100; ++i) inner = w.add_array({inner});
    EXPECT_TRUE(read_plist(w.finish(inner))) << "moderate nesting";
  }
  {
    // Shared references doubling at each level: 2^40 values if expanded.
    BplistWriter w;
    int inner = w.add_string("leaf");
    // The file holds only the leaf and 40 small arrays, and 40 levels are within the accepted
    // depth, so the refusal has to come from counting the values produced.
    for (int i = 0; i < 40; ++i) inner = w.add_array({inner, inner});
    EXPECT_FALSE(read_plist(w.finish(inner))) << "fan-out";
  }
}

// A shared object costs its bytes once in the file but again for each reference in the result.
// Some sharing must still be read: four references to 100 KB pass, for data, while 2000 fail for
// data and strings alike.
TEST(Plist, BinarySharedValuesAreCappedByTheInputSize) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    bool data;
    int references;
    bool reads;
  };
  // 2000 references to 100 KB would make 200 MB of values from a 108 KB document.
  for (const Case& c : {Case{true, 4, true}, Case{true, 2000, false}, Case{false, 2000, false}}) {
    BplistWriter w;
    int value = c.data ? w.add_data(big) : w.add_string(big);
    // The parentheses matter: this makes a list of c.references copies of one index, where braces
    // would make a list of two numbers.
    auto read = read_plist(w.finish(w.add_array(std::vector<int>(c.references, value))));
    EXPECT_EQ(read.has_value(), c.reads) << c.data << " x" << c.references;
    if (!c.reads) {
      EXPECT_EQ(read.error().kind, DeviceLinkErrorKind::kPlist);
    }
  }
  {
    // Many small records sharing their keys, as real replies do, stay readable.
    BplistWriter w;
    int name = w.add_string("Name");
    int size = w.add_string("Size");
    std::vector<int> records;
    // The two shared key names add only 8 bytes per record, 16,000 in all, so a cap tied to the
    // input size must not reject this document.
    for (int i = 0; i < 2000; ++i) {
      records.push_back(
          w.add_dict({{name, w.add_string("IMG_" + std::to_string(i))}, {size, w.add_int(i)}}));
    }
    auto read = read_plist(w.finish(w.add_array(records)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get<PlistArray>()->size(), 2000u);
  }
}

}  // namespace
}  // namespace hv::device_link
