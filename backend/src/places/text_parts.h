// Small text measures the place checks and the folder search share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

// The number of Unicode scalar values of UTF-8 text (an invalid byte counts as one).
size_t char_count(std::string_view s);

// The pieces of `s` between runs of Unicode white space; no empty pieces.
std::vector<std::string> split_white(std::string_view s);

}  // namespace hv
