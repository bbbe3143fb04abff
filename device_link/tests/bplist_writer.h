// A small binary property-list writer for tests, separate from the library's reader, so the
// reader is checked against bytes it did not make. Objects are added by index; references may
// point anywhere, which lets a test build cycles and deep nesting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::device_link::testing {

class BplistWriter {
 public:
  int add_string(std::string_view s) { return add(marked(0x50, s.size(), bytes(s))); }
  int add_data(std::string_view d) { return add(marked(0x40, d.size(), bytes(d))); }
  int add_int(int64_t v) {
    std::vector<uint8_t> o = {0x13};
    put(o, static_cast<uint64_t>(v), 8);
    return add(o);
  }
  int add_bool(bool b) { return add({static_cast<uint8_t>(b ? 0x09 : 0x08)}); }
  int add_array(const std::vector<int>& refs) {
    std::vector<uint8_t> body;
    for (int r : refs) put(body, static_cast<uint64_t>(r), kRef);
    return add(marked(0xA0, refs.size(), body));
  }
  int add_dict(const std::vector<std::pair<int, int>>& entries) {
    std::vector<uint8_t> body;
    for (auto& e : entries) put(body, static_cast<uint64_t>(e.first), kRef);
    for (auto& e : entries) put(body, static_cast<uint64_t>(e.second), kRef);
    return add(marked(0xD0, entries.size(), body));
  }
  // A dictionary of string keys to string or data values, in order.
  int add_string_dict(const std::vector<std::pair<std::string, std::pair<bool, std::string>>>& kv) {
    std::vector<std::pair<int, int>> entries;
    for (auto& [k, v] : kv) {
      int key = add_string(k);
      entries.push_back({key, v.first ? add_data(v.second) : add_string(v.second)});
    }
    return add_dict(entries);
  }
  // Reserves an index to fill later (for references to objects not yet written).
  int reserve() {
    objects_.emplace_back();
    return static_cast<int>(objects_.size() - 1);
  }
  void set_array(int index, const std::vector<int>& refs) {
    std::vector<uint8_t> body;
    for (int r : refs) put(body, static_cast<uint64_t>(r), kRef);
    objects_[index] = marked(0xA0, refs.size(), body);
  }

  std::vector<uint8_t> finish(int top) const {
    std::vector<uint8_t> out = bytes("bplist00");
    std::vector<uint64_t> offsets;
    for (const auto& o : objects_) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    uint64_t table = out.size();
    for (uint64_t off : offsets) put(out, off, kOffset);
    std::vector<uint8_t> trailer(6, 0);
    trailer.push_back(kOffset);
    trailer.push_back(kRef);
    put(trailer, objects_.size(), 8);
    put(trailer, static_cast<uint64_t>(top), 8);
    put(trailer, table, 8);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }

 private:
  static constexpr int kRef = 4;
  static constexpr int kOffset = 4;

  static std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  static void put(std::vector<uint8_t>& o, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static std::vector<uint8_t> marked(uint8_t type, size_t n, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> o;
    if (n < 15) {
      o.push_back(static_cast<uint8_t>(type | n));
    } else {
      o.push_back(static_cast<uint8_t>(type | 0x0F));
      o.push_back(0x13);
      put(o, n, 8);
    }
    o.insert(o.end(), body.begin(), body.end());
    return o;
  }
  int add(std::vector<uint8_t> o) {
    objects_.push_back(std::move(o));
    return static_cast<int>(objects_.size() - 1);
  }

  std::vector<std::vector<uint8_t>> objects_;
};

}  // namespace hv::device_link::testing
