// The plain-text property-list form: { key = value; }, ( a, b ), "quoted" or bare strings and
// <hex> data. Every value in this form is a string, a data value, an array or a dictionary.
#include "device_link/plist.h"

namespace hv::device_link {
namespace {

Failure bad(const char* what) { return fail(DeviceLinkError::plist(what)); }

// Characters allowed without quotes. A slash is among them, so a comment mark inside a bare word,
// as in a//b, is part of the word; skip() sees comments only between tokens.
bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Returns -1 for a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive descent reader with one cursor. value() looks at the first character without
// consuming it, and dict(), array(), data() and quoted() each step over their own opening mark.
class TextReader {
 public:
  explicit TextReader(std::string_view in) : in_(in) {}

  // Exactly one value is accepted; after it only white space and comments may follow.
  Result<PlistValue> read() {
    auto v = value(0);
    if (!v) return v;
    skip();
    if (pos_ != in_.size()) return bad("text plist has trailing characters");
    return v;
  }

 private:
  void skip() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (in_.substr(pos_, 2) == "//") {
        while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
      } else if (in_.substr(pos_, 2) == "/*") {
        // The search starts after the opening mark, so its star cannot also close the comment. An
        // unclosed comment runs to the end of the input, and the caller then finds nothing left.
        size_t end = in_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? in_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // Consumes c if it is the next token. When it is not, the white space before it has still been
  // skipped, which does no harm because the other steps skip it too.
  bool eat(char c) {
    skip();
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Anything that opens no container or data value is read as a string, so 42 becomes the text
  // "42".
  Result<PlistValue> value(int depth) {
    if (depth > kMaxPlistDepth) return bad("text plist nested too deep");
    skip();
    if (pos_ >= in_.size()) return bad("text plist ends early");
    char c = in_[pos_];
    if (c == '{') return dict(depth);
    if (c == '(') return array(depth);
    if (c == '<') return data();
    auto s = string();
    if (!s) return fail(std::move(s).error());
    return PlistValue(std::move(*s));
  }

  Result<std::string> string() {
    skip();
    if (pos_ < in_.size() && in_[pos_] == '"') return quoted();
    size_t start = pos_;
    while (pos_ < in_.size() && is_bare(in_[pos_])) ++pos_;
    // An empty bare string is an error, which also stops loops on a character that fits nowhere.
    // An empty string has to be written with quotes.
    if (pos_ == start) return bad("text plist expected a string");
    return std::string(in_.substr(start, pos_ - start));
  }

  Result<std::string> quoted() {
    std::string out;
    ++pos_;
    while (pos_ < in_.size() && in_[pos_] != '"') {
      char c = in_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character leaves the loop and is reported below as an unterminated
      // string.
      if (pos_ >= in_.size()) break;
      char e = in_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        // Any other escaped character stands for itself, which is how a quote or a backslash gets
        // into a string.
        default:
          out += e;
          break;
      }
    }
    if (pos_ >= in_.size()) return bad("text plist unterminated string");
    ++pos_;
    return out;
  }

  Result<PlistValue> data() {
    ++pos_;
    SecureBytes out;
    // The first digit of a pair while it waits for the second, or -1. White space may split a
    // pair: <4 a> gives the single byte 0x4A.
    int high = -1;
    while (pos_ < in_.size() && in_[pos_] != '>') {
      char c = in_[pos_++];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      int v = hex_value(c);
      if (v < 0) return bad("text plist bad data");
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<uint8_t>(high << 4 | v));
        high = -1;
      }
    }
    // Fails on a missing closing mark and on an odd number of digits.
    if (pos_ >= in_.size() || high >= 0) return bad("text plist bad data");
    ++pos_;
    return PlistValue(std::move(out));
  }

  Result<PlistValue> array(int depth) {
    ++pos_;
    PlistArray items;
    // Testing for the end before each item accepts both an empty array and a comma after the last
    // item.
    while (!eat(')')) {
      auto v = value(depth + 1);
      if (!v) return v;
      items.push_back(std::move(*v));
      if (!eat(',')) {
        if (!eat(')')) return bad("text plist expected , or )");
        break;
      }
    }
    return PlistValue(std::move(items));
  }

  Result<PlistValue> dict(int depth) {
    ++pos_;
    PlistDict entries;
    // Unlike the comma in arrays, the semicolon is required after every entry, the last one
    // included.
    while (!eat('}')) {
      auto key = string();
      if (!key) return fail(std::move(key).error());
      if (!eat('=')) return bad("text plist expected =");
      auto v = value(depth + 1);
      if (!v) return v;
      if (!eat(';')) return bad("text plist expected ;");
      entries.emplace_back(std::move(*key), std::move(*v));
    }
    return PlistValue(std::move(entries));
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

// Input that holds only white space or comments gets past the empty check and fails in value().
Result<PlistValue> read_text_plist(std::span<const uint8_t> bytes) {
  std::string_view text = as_text(bytes.data(), bytes.size());
  if (text.empty()) return bad("empty plist");
  return TextReader(text).read();
}

}  // namespace hv::device_link
