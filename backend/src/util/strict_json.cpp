#include "util/strict_json.h"

#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

// Deep enough for any record; shallow enough that recursive copies and dumps cannot exhaust
// the stack on hostile input.
constexpr std::size_t kMaxDepth = 128;

class KeepAll final : public JsonShape {
 public:
  const JsonShape* member(std::string_view /*key*/) const override { return this; }
  const JsonShape* element(std::size_t /*index*/) const override { return this; }
};

// Builds the DOM from nlohmann's SAX events, adding the checks its own parser lacks and
// leaving out the members the shape skips.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(const JsonShape& shape) : root_shape_(&shape) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    return scalar(Json(value));
  }
  bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
  // The JSON lexer never produces binary values.
  bool binary(Json::binary_t& /*value*/) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t /*size*/) {
    if (skipping_) return open_skipped();
    if (!open(Json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(Json::string_t& name) {
    if (skipping_) return true;
    member_shape_ = shapes_.back()->member(name);
    if (member_shape_ == nullptr) {
      skipping_ = true;  // the value that follows is read for its syntax alone
      return true;
    }
    if (!keys_.back().insert(name).second) return refuse("duplicate key in object");
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    if (skipping_) return end_skipped();
    keys_.pop_back();
    return close();
  }
  bool start_array(std::size_t /*size*/) {
    if (skipping_) return open_skipped();
    return open(Json::array());
  }
  bool end_array() { return skipping_ ? end_skipped() : close(); }

  // nlohmann's own message quotes the offending token, so it is never passed on.
  bool parse_error(std::size_t position, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return refuse(complete_ ? "trailing characters after the JSON value"
                            : "invalid JSON at byte " + std::to_string(position));
  }

  const std::string& error() const { return error_; }
  Json take_root() { return std::move(root_); }

 private:
  bool scalar(Json value) {
    // A skipped value that is a lone scalar ends here; inside a skipped container it does not.
    if (skipping_) {
      if (skip_depth_ == 0) skipping_ = false;
      return true;
    }
    add(std::move(value));
    return true;
  }

  bool open_skipped() {
    ++skip_depth_;
    return true;
  }

  bool end_skipped() {
    if (--skip_depth_ == 0) skipping_ = false;
    return true;
  }

  // The shape of the value about to be added to the open container (or to be the root).
  const JsonShape* next_shape() const {
    if (open_.empty()) return root_shape_;
    const Json& parent = *open_.back();
    return parent.is_array() ? shapes_.back()->element(parent.size()) : member_shape_;
  }

  // Places a finished value in the open container (or as the root) and returns where it went.
  Json* add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      if (!root_.is_structured()) complete_ = true;
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    // The key is known to be new, so the member goes straight to the end instead of through
    // ordered_map's linear lookup.
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool open(Json container) {
    if (open_.size() == kMaxDepth) return refuse("JSON nested too deeply");
    const JsonShape* shape = next_shape();
    open_.push_back(add(std::move(container)));
    shapes_.push_back(shape);
    return true;
  }

  bool close() {
    open_.pop_back();
    shapes_.pop_back();
    if (open_.empty()) complete_ = true;
    return true;
  }

  bool refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  const JsonShape* root_shape_;
  Json root_;
  std::vector<Json*> open_;
  std::vector<const JsonShape*> shapes_;  // the shape of each open container
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;
  const JsonShape* member_shape_ = nullptr;  // the shape of the member whose key came last
  bool skipping_ = false;                    // within the value of a skipped member
  std::size_t skip_depth_ = 0;               // that value's containers still open
  bool complete_ = false;
  std::string error_;
};

}  // namespace

const JsonShape& keep_all_shape() {
  static const KeepAll kShape;
  return kShape;
}

Result<nlohmann::ordered_json, std::string> parse_strict(std::string_view text,
                                                         const JsonShape& shape) {
  // nlohmann skips a byte-order mark silently; ours is an error.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not allowed");
  StrictDomBuilder builder(shape);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  nlohmann::json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) return fail(builder.error());
  return builder.take_root();
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace hv
