// Shows a Reply in test failures as its kind and text.
#pragma once

#include <ostream>

#include "lib/dispatcher.h"

namespace hv {

inline void PrintTo(const Reply& reply, std::ostream* out) {
  *out << (reply.ok ? "ok " : "error ") << reply.text;
}

}  // namespace hv
