// PlistInteger, the form dispatcher, and the XML reader and writer (pugixml: no document type
// is processed and no entity is fetched; only the predefined and numeric references expand).
#include "device_link/plist.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <sstream>

#include "device_link/base64.h"

namespace hv::device_link {
namespace {

Failure bad(std::string what) { return fail(DeviceLinkError::plist(std::move(what))); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The sign is taken off first, since from_chars reads none into an unsigned value. "-5" gives
// {true, 5} and "+7" gives {false, 7}; empty text, a second sign, trailing characters or a
// magnitude above 2^64 - 1 gives nullopt.
std::optional<PlistInteger> parse_integer(std::string_view text) {
  text = trim(text);
  bool negative = !text.empty() && text.front() == '-';
  if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Negative values must fit a signed 64-bit integer.
  if (negative && magnitude > uint64_t{1} << 63) return std::nullopt;
  // Minus zero becomes plain zero, so as_unsigned accepts it.
  if (magnitude == 0) negative = false;
  return PlistInteger{negative, magnitude};
}

// value picks the reader by element name and calls dict and array, which call value again for
// their children one level deeper; the first error ends the whole read.
class XmlReader {
 public:
  Result<PlistValue> value(const pugi::xml_node& node, int depth) {
    // This bounds the recursion: the top value has depth 0, a level equal to kMaxPlistDepth is
    // still read and the next one is refused.
    if (depth > kMaxPlistDepth) return bad("xml plist nested too deep");
    std::string_view name = node.name();
    if (name == "dict") return dict(node, depth);
    if (name == "array") return array(node, depth);
    if (name == "string") return PlistValue(std::string(node.child_value()));
    if (name == "true") return PlistValue(true);
    if (name == "false") return PlistValue(false);
    if (name == "integer") {
      auto v = parse_integer(node.child_value());
      if (!v) return bad("xml plist bad integer");
      return PlistValue(*v);
    }
    if (name == "real") {
      // strtod needs a terminated string, hence the copy of the trimmed view. Empty text is tested
      // separately because strtod would return 0 for it with end already at the terminator.
      std::string text(trim(node.child_value()));
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0') return bad("xml plist bad real");
      return PlistValue(d);
    }
    if (name == "data") {
      auto bytes = base64_decode(node.child_value());
      if (!bytes) return bad("xml plist bad data");
      return PlistValue(std::move(*bytes));
    }
    if (name == "date") return PlistValue(std::string(node.child_value()));
    return bad("xml plist unknown element");
  }

 private:
  static bool is_element(const pugi::xml_node& n) { return n.type() == pugi::node_element; }

  Result<PlistValue> dict(const pugi::xml_node& node, int depth) {
    PlistDict entries;
    // Each round takes a key and the next element after it, then moves n onto that value so the
    // loop step goes on to the next key. For key A, integer 1, key B, true, the rounds end on the
    // integer and on true.
    for (auto n = node.first_child(); n; n = n.next_sibling()) {
      if (!is_element(n)) continue;
      if (std::strcmp(n.name(), "key") != 0) return bad("xml plist dict without key");
      auto v = n.next_sibling();
      while (v && !is_element(v)) v = v.next_sibling();
      if (!v) return bad("xml plist key without value");
      auto item = value(v, depth + 1);
      if (!item) return fail(std::move(item).error());
      // A repeated key is appended, not merged; raw_record in pairing_file.cpp depends on this to
      // detect duplicates.
      entries.emplace_back(n.child_value(), std::move(*item));
      n = v;
    }
    return PlistValue(std::move(entries));
  }

  Result<PlistValue> array(const pugi::xml_node& node, int depth) {
    PlistArray items;
    for (auto n = node.first_child(); n; n = n.next_sibling()) {
      if (!is_element(n)) continue;
      auto item = value(n, depth + 1);
      if (!item) return fail(std::move(item).error());
      items.push_back(std::move(*item));
    }
    return PlistValue(std::move(items));
  }
};

// Looks only at the start of the input, past white space and an optional UTF-8 byte order mark;
// whether the XML is well formed is left to read_xml_plist.
bool looks_like_xml(std::span<const uint8_t> bytes) {
  std::string_view s = trim(as_text(bytes.data(), bytes.size()));
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s.starts_with("<?xml") || s.starts_with("<!") || s.starts_with("<plist");
}

// std::visit chooses the write overload for the type a value holds. The array and dictionary
// overloads come back through value for their items, building the pugixml tree below parent.
class XmlWriter {
 public:
  void value(pugi::xml_node parent, const PlistValue& v) {
    std::visit([&](const auto& x) { write(parent, x); }, v.variant());
  }

 private:
  static void text_element(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
  }
  void write(pugi::xml_node p, const std::string& s) { text_element(p, "string", s); }
  void write(pugi::xml_node p, const PlistInteger& i) {
    text_element(p, "integer", (i.negative ? "-" : "") + std::to_string(i.magnitude));
  }
  void write(pugi::xml_node p, double d) {
    std::ostringstream out;
    // Seventeen significant digits are enough for a double to read back as the same value; 0.1 is
    // written as 0.10000000000000001.
    out.precision(17);
    out << d;
    text_element(p, "real", out.str());
  }
  void write(pugi::xml_node p, bool b) { p.append_child(b ? "true" : "false"); }
  void write(pugi::xml_node p, const SecureBytes& b) { text_element(p, "data", base64_encode(b)); }
  void write(pugi::xml_node p, const PlistDate& d) {
    text_element(p, "real", std::to_string(d.seconds_since_2001));
  }
  void write(pugi::xml_node p, const PlistUid& u) {
    text_element(p, "integer", std::to_string(u.value));
  }
  void write(pugi::xml_node p, const PlistArray& a) {
    auto node = p.append_child("array");
    for (const auto& item : a) value(node, item);
  }
  void write(pugi::xml_node p, const PlistDict& d) {
    auto node = p.append_child("dict");
    for (const auto& [k, item] : d) {
      text_element(node, "key", k);
      value(node, item);
    }
  }
};

struct StringWriter : pugi::xml_writer {
  std::string out;
  // pugixml may hand over the document in several pieces, so each is appended.
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

PlistInteger PlistInteger::of_signed(int64_t v) {
  if (v >= 0) return {false, static_cast<uint64_t>(v)};
  // Subtracting in unsigned arithmetic avoids negating v, which would overflow for the smallest
  // int64_t: -5 gives 5 and the minimum gives 2^63.
  return {true, uint64_t{0} - static_cast<uint64_t>(v)};
}

std::optional<uint64_t> PlistInteger::as_unsigned() const {
  if (negative) return std::nullopt;
  return magnitude;
}

std::optional<int64_t> PlistInteger::as_signed() const {
  if (!negative) {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  // Relies on a negative value's magnitude being at most 2^63, as parse_integer and of_signed
  // ensure. Magnitude 5 wraps to 2^64 - 5 and converts to -5.
  return static_cast<int64_t>(uint64_t{0} - magnitude);
}

// The first match wins when a key repeats. The pointer leads into dict.
const PlistValue* dict_find(const PlistDict& dict, std::string_view key) {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<PlistValue> read_plist(std::span<const uint8_t> bytes) {
  // The size test comes first so that memcmp does not read past a short input. Input that is
  // neither binary nor XML falls through to the text reader.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0) {
    return read_binary_plist(bytes);
  }
  if (looks_like_xml(bytes)) return read_xml_plist(bytes);
  return read_text_plist(bytes);
}

Result<PlistValue> read_xml_plist(std::span<const uint8_t> bytes) {
  // Parsed in place on a wiped copy, so the text of a record never lingers in freed memory.
  SecureBytes buffer(bytes.begin(), bytes.end());
  // pugixml nodes point into buffer, so buffer must outlive doc; being declared first, it is
  // destroyed last.
  pugi::xml_document doc;
  auto parsed = doc.load_buffer_inplace(buffer.data(), buffer.size(), pugi::parse_default,
                                        pugi::encoding_utf8);
  if (!parsed) return bad(std::string("xml plist: ") + parsed.description());
  auto root = doc.document_element();
  if (std::strcmp(root.name(), "plist") != 0) return bad("xml plist without plist element");
  pugi::xml_node top;
  for (auto n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (top) return bad("xml plist with more than one top value");
    top = n;
  }
  if (!top) return bad("xml plist without a value");
  return XmlReader().value(top, 0);
}

Result<std::string> write_xml_plist(const PlistValue& value) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  doc.append_child(pugi::node_doctype)
      .set_value(
          "plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"");
  auto root = doc.append_child("plist");
  root.append_attribute("version") = "1.0";
  XmlWriter().value(root, value);
  StringWriter out;
  // format_no_declaration only stops pugixml from adding a declaration of its own; the node
  // appended above is still written.
  doc.save(out, "\t", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
  // One check on the finished output covers keys and strings together. send_plist compares this
  // exact error text, so change both together.
  if (!is_valid_utf8(out.out)) return bad("plist text is not UTF-8");
  return std::move(out.out);
}

}  // namespace hv::device_link
