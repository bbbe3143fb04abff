/*
 * Words sizes and counts for display, choosing the unit before printf rounds, so 999,999,999 bytes
 * stay in MB and give "1000 MB".
 */
#include "records/size_texts.h"

#include <algorithm>
#include <cstdio>

namespace hv {
namespace {

// printf rounds the exact binary value, a tie going to the even digit.
std::string fixed(double value, int decimals, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f %s", decimals, value, unit);
  return buf;
}

}  // namespace

std::string size_text(uint64_t bytes) {
  double gb = static_cast<double>(bytes) / 1e9;
  if (gb >= 1000) return fixed(gb / 1000, 2, "TB");
  if (gb >= 10) return fixed(gb, 0, "GB");
  if (gb >= 1) return fixed(gb, 1, "GB");
  return fixed(std::max(static_cast<double>(bytes) / 1e6, 1.0), 0, "MB");
}

std::string thousands_text(uint64_t count) {
  std::string digits = std::to_string(count);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: 12345 gets its one at i
    // = 2.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace hv
