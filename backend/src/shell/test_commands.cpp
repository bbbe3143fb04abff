#include "shell/test_commands.h"

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"

namespace hv {

void add_test_commands(CommandTable& table) {
  table.add_async("test_wait", [](Args& args) -> std::variant<Reply, AsyncBody> {
    nlohmann::ordered_json ms = args.value("ms");
    if (!args.refused() && !ms.is_number_unsigned()) args.refuse("ms", "expected a count of ms");
    if (args.refused()) return Reply::error(*args.refused());
    uint64_t wait = std::min<uint64_t>(ms.get<uint64_t>(), 60'000);
    return [wait] {
      platform::clock().sleep_ms(static_cast<int64_t>(wait));
      return Reply::value(wait);
    };
  });
}

}  // namespace hv
