// The binary property-list reader. Every offset, count and reference is checked against the
// input before use; cycles, deep nesting and reference fan-out are refused.
#include <algorithm>
#include <cstring>

#include "device_link/plist.h"

namespace hv::device_link {
namespace {

// Also the lowest offset accepted for an object or for the offset table, so nothing can point back
// into the header.
constexpr size_t kHeaderSize = 8;
// The trailer sits at the very end of the input and is read first, because it says where
// everything else is.
constexpr size_t kTrailerSize = 32;
// Shared references can make a small input expand enormously; cap the values produced.
constexpr size_t kMaxValues = 1 << 18;
// A value's bytes are copied once per reference to it, so the bytes of all strings and data
// produced are capped too: a small multiple of the input, with room for shared keys in a tiny
// document.
constexpr uint64_t kMaxExpansion = 8;
// The floor matters for inputs below 8 KiB: 100 bytes times 8 would allow only 800 bytes of
// output, so 65536 is used instead.
constexpr uint64_t kMinByteBudget = 64 * 1024;

Failure bad(const char* what) { return fail(DeviceLinkError::plist(what)); }

// Big-endian read of n bytes, at most 8 here, since more would shift the top bytes out. The bytes
// 01 02 give 258. It checks no bounds; callers must do that first.
uint64_t read_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Serves one document: the budgets and the path flags are not reset, so a second read() would
// start with what the first left over. The span is not owned and must outlive the reader.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const uint8_t> in)
      : in_(in), bytes_left_(std::max<uint64_t>(kMinByteBudget, in.size() * kMaxExpansion)) {}

  // Validates the trailer, then descends from the top object. All later bounds checks rest on the
  // limits set here.
  Result<PlistValue> read() {
    // Must come before the trailer pointer is formed, or the subtraction would land before the
    // buffer.
    if (in_.size() < kHeaderSize + kTrailerSize) return bad("binary plist too short");
    const uint8_t* t = in_.data() + in_.size() - kTrailerSize;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = read_be(t + 8, 8);
    uint64_t top = read_be(t + 16, 8);
    table_ = read_be(t + 24, 8);
    // The sizes are checked before they serve as divisors and as the length given to read_be.
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return bad("binary plist bad trailer sizes");
    }
    uint64_t body_end = in_.size() - kTrailerSize;
    // Dividing the room instead of multiplying the count avoids overflow. With 100 bytes of room
    // and 2-byte offsets, at most 50 objects pass. This also bounds the allocation of on_path_ by
    // the input size.
    if (count_ == 0 || top >= count_ || table_ < kHeaderSize || table_ > body_end ||
        count_ > (body_end - table_) / offset_size_) {
      return bad("binary plist bad offset table");
    }
    on_path_.assign(count_, false);
    return object(top, 0);
  }

 private:
  // Maps an object index to its position. The result lies between the header and the table, so the
  // marker byte there can be read without another check.
  Result<uint64_t> offset_of(uint64_t index) {
    if (index >= count_) return bad("binary plist reference out of range");
    uint64_t off = read_be(in_.data() + table_ + index * offset_size_, offset_size_);
    if (off < kHeaderSize || off >= table_) return bad("binary plist offset out of range");
    return off;
  }

  // True when n bytes from pos end at or before the offset table, which is where objects must
  // stop. Testing pos first keeps the subtraction from wrapping.
  bool have(uint64_t pos, uint64_t n) const { return pos <= table_ && n <= table_ - pos; }

  // Takes `n` bytes of output from the document's budget; false once it is spent.
  bool spend(uint64_t n) {
    if (n > bytes_left_) return false;
    bytes_left_ -= n;
    return true;
  }

  // The length that follows a marker: its low nibble, or an integer object when it is 0xF.
  Result<uint64_t> length(uint8_t marker, uint64_t* pos) {
    uint64_t n = marker & 0x0F;
    if (n != 0x0F) return n;
    if (!have(*pos, 1)) return bad("binary plist truncated length");
    uint8_t m = in_[*pos];
    // Only integer markers 0x10 to 0x13 are taken, meaning 1, 2, 4 or 8 bytes. For example, 5F 10
    // 14 is a string of 20 units, and pos moves 2 bytes on to its first character.
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return bad("binary plist bad length");
    uint64_t size = 1ull << (m & 0x0F);
    if (!have(*pos + 1, size)) return bad("binary plist truncated length");
    n = read_be(in_.data() + *pos + 1, size);
    *pos += 1 + size;
    return n;
  }

  // The single entry to a value, for the top object as well as for array items, dictionary keys
  // and values, so the depth, count and cycle limits hold for all of them.
  Result<PlistValue> object(uint64_t index, int depth) {
    if (depth > kMaxPlistDepth) return bad("binary plist nested too deep");
    if (++values_ > kMaxValues) return bad("binary plist too many values");
    // Also proves the index is below count_, which the on_path_ access that follows relies on.
    auto off = offset_of(index);
    if (!off) return fail(off.error());
    if (on_path_[index]) return bad("binary plist reference cycle");
    on_path_[index] = true;
    auto v = parse_at(*off, depth);
    // Cleared on success and failure alike, so that two siblings may share one object. Only an
    // object that contains itself, directly or through others, finds its flag still set.
    on_path_[index] = false;
    return v;
  }

  Result<PlistValue> parse_at(uint64_t pos, int depth) {
    // The high nibble selects the type and the low nibble carries a size or length. From here on
    // pos is just past the marker.
    uint8_t marker = in_[pos++];
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return PlistValue(false);
        if (marker == 0x09) return PlistValue(true);
        return bad("binary plist unsupported simple value");
      case 0x1:
        return integer(marker, pos);
      case 0x2:
        return real(marker, pos);
      case 0x3:
        if (marker != 0x33 || !have(pos, 8)) return bad("binary plist bad date");
        return PlistValue(PlistDate{to_double(read_be(in_.data() + pos, 8), 8)});
      case 0x4:
        return data(marker, pos);
      case 0x5:
        return ascii(marker, pos);
      case 0x6:
        return utf16(marker, pos);
      case 0x8: {
        // The nibble holds the byte count less one: 0x80 has 1 byte and 0x83 has 4.
        uint64_t n = (marker & 0x0F) + 1u;
        if (n > 8 || !have(pos, n)) return bad("binary plist bad uid");
        return PlistValue(PlistUid{read_be(in_.data() + pos, n)});
      }
      case 0xA:
        return array(marker, pos, depth);
      case 0xD:
        return dict(marker, pos, depth);
      default:
        return bad("binary plist unknown object type");
    }
  }

  // Reinterprets the bit pattern rather than converting the number. Any size other than 4 is taken
  // as 8, so callers check the size first.
  static double to_double(uint64_t bits, size_t size) {
    if (size == 4) {
      float f;
      auto b = static_cast<uint32_t>(bits);
      std::memcpy(&f, &b, 4);
      return f;
    }
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }

  Result<PlistValue> integer(uint8_t marker, uint64_t pos) {
    // The nibble is an exponent: 0x12 means 4 bytes. The largest shift is 15, so the result cannot
    // overflow before it is compared with 16.
    uint64_t size = 1ull << (marker & 0x0F);
    if (size > 16 || !have(pos, size)) return bad("binary plist bad integer");
    if (size == 16) {
      // Values past the signed range are written as 16 bytes with a zero high half.
      if (read_be(in_.data() + pos, 8) != 0) return bad("binary plist integer too large");
      return PlistValue(PlistInteger::of_unsigned(read_be(in_.data() + pos + 8, 8)));
    }
    uint64_t v = read_be(in_.data() + pos, size);
    // Only the 8-byte form is signed: eight FF bytes give -1, while 10 FF gives 255.
    if (size == 8) return PlistValue(PlistInteger::of_signed(static_cast<int64_t>(v)));
    return PlistValue(PlistInteger::of_unsigned(v));
  }

  Result<PlistValue> real(uint8_t marker, uint64_t pos) {
    uint64_t size = 1ull << (marker & 0x0F);
    if ((size != 4 && size != 8) || !have(pos, size)) return bad("binary plist bad real");
    return PlistValue(to_double(read_be(in_.data() + pos, size), size));
  }

  // The budget is charged before the copy, so an oversized value is refused without being
  // allocated.
  Result<PlistValue> data(uint8_t marker, uint64_t pos) {
    auto n = length(marker, &pos);
    if (!n) return fail(n.error());
    if (!have(pos, *n)) return bad("binary plist truncated data");
    if (!spend(*n)) return bad("binary plist values too large");
    return PlistValue(SecureBytes(in_.begin() + pos, in_.begin() + pos + *n));
  }

  // One byte per character. Refusing bytes above 0x7F means the result is valid UTF-8 as it
  // stands.
  Result<PlistValue> ascii(uint8_t marker, uint64_t pos) {
    auto n = length(marker, &pos);
    if (!n) return fail(n.error());
    if (!have(pos, *n)) return bad("binary plist truncated string");
    if (!spend(*n)) return bad("binary plist values too large");
    std::string s(reinterpret_cast<const char*>(in_.data() + pos), *n);
    for (unsigned char c : s) {
      if (c > 0x7F) return bad("binary plist ascii string out of range");
    }
    return PlistValue(std::move(s));
  }

  Result<PlistValue> utf16(uint8_t marker, uint64_t pos) {
    auto n = length(marker, &pos);
    if (!n) return fail(n.error());
    // The length counts 16-bit units, not bytes. Comparing with half the table position first
    // keeps the doubling, and the tripling below, from overflowing.
    if (*n > table_ / 2 || !have(pos, *n * 2)) return bad("binary plist truncated string");
    // At most three UTF-8 bytes per UTF-16 unit.
    if (!spend(*n * 3)) return bad("binary plist values too large");
    std::string out;
    for (uint64_t i = 0; i < *n; ++i) {
      uint32_t cp = static_cast<uint32_t>(read_be(in_.data() + pos + 2 * i, 2));
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < *n) {
        uint32_t lo = static_cast<uint32_t>(read_be(in_.data() + pos + 2 * (i + 1), 2));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
          // extra step of i skips the low half just used.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        }
      }
      // Catches a high half with no low half after it, including one at the end of the string, and
      // a low half that comes first.
      if (cp >= 0xD800 && cp <= 0xDFFF) return bad("binary plist lone surrogate");
      append_utf8(out, cp);
    }
    return PlistValue(std::move(out));
  }

  // Expects a code point with surrogates already ruled out. U+20AC takes the three-byte branch and
  // becomes E2 82 AC.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Checks that `n` references (times `groups`) fit before reading any of them.
  Result<uint64_t> refs_at(uint8_t marker, uint64_t* pos, uint64_t groups) {
    auto n = length(marker, pos);
    if (!n) return fail(n.error());
    // Dividing first guarantees that the product in the second test cannot overflow.
    if (*n > table_ / ref_size_ / groups || !have(*pos, *n * groups * ref_size_)) {
      return bad("binary plist truncated references");
    }
    return *n;
  }

  // Reads the i-th reference of a list whose extent refs_at has already checked. The index it
  // returns is still unchecked; object() does that.
  uint64_t ref(uint64_t pos, uint64_t i) const {
    return read_be(in_.data() + pos + i * ref_size_, ref_size_);
  }

  Result<PlistValue> array(uint8_t marker, uint64_t pos, int depth) {
    auto n = refs_at(marker, &pos, 1);
    if (!n) return fail(n.error());
    PlistArray items;
    for (uint64_t i = 0; i < *n; ++i) {
      auto item = object(ref(pos, i), depth + 1);
      if (!item) return fail(std::move(item).error());
      items.push_back(std::move(*item));
    }
    return PlistValue(std::move(items));
  }

  // All key references come first, then all value references. With 3 entries, key 1 belongs to
  // reference 4.
  Result<PlistValue> dict(uint8_t marker, uint64_t pos, int depth) {
    auto n = refs_at(marker, &pos, 2);
    if (!n) return fail(n.error());
    PlistDict entries;
    for (uint64_t i = 0; i < *n; ++i) {
      auto key = object(ref(pos, i), depth + 1);
      if (!key) return fail(std::move(key).error());
      // Keys may be any object in the format's layout, so the type is tested after parsing.
      const std::string* k = key->get<std::string>();
      if (!k) return bad("binary plist dictionary key is not a string");
      auto value = object(ref(pos, *n + i), depth + 1);
      if (!value) return fail(std::move(value).error());
      entries.emplace_back(*k, std::move(*value));
    }
    return PlistValue(std::move(entries));
  }

  std::span<const uint8_t> in_;
  uint64_t offset_size_ = 0;
  uint64_t ref_size_ = 0;
  uint64_t count_ = 0;
  // Start of the offset table and, at the same time, the end of the object area.
  uint64_t table_ = 0;
  uint64_t bytes_left_;
  size_t values_ = 0;
  // One flag per object index, set while that object is being parsed further up the call stack.
  std::vector<bool> on_path_;
};

}  // namespace

// The size test guards the memcmp; read() then asks for room for the trailer too.
Result<PlistValue> read_binary_plist(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), "bplist00", kHeaderSize) != 0) {
    return bad("not a binary plist");
  }
  return BinaryReader(bytes).read();
}

}  // namespace hv::device_link
