// Typed arguments for commands. A command names its arguments once, in the order they are
// checked, in its own struct:
//
//   struct RestoreArgs {
//     std::string path;
//     std::optional<std::string> into;
//     static constexpr auto kArgs =
//         std::make_tuple(arg("path", &RestoreArgs::path), arg("into", &RestoreArgs::into));
//   };
//
// and its body runs only once every argument has been read into that struct. The first argument
// that is missing, of the wrong JSON type or refused by its reader is the call's refusal, with
// the texts of Args; keys the struct does not name are ignored.
#pragma once

#include <concepts>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/dispatcher.h"
#include "util/result.h"

namespace hv {

// A text zeroed when it goes (a password on its way to a body), also when the body never runs.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Copies `text` in and zeroes it: a moved-from short text would keep its bytes.
  void take(std::string&& text);
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// No arguments: whatever the call sends is ignored.
struct NoArgs {
  static constexpr std::tuple<> kArgs{};
};

template <class T, class M, class Read>
struct ArgField {
  std::string_view name;
  M T::*member;
  Read read;
};

// Read by the member's type: std::string and SecretText (a JSON string),
// std::optional<std::string> (absent, null or a string), bool (true or false).
template <class T, class M>
constexpr ArgField<T, M, std::nullptr_t> arg(std::string_view name, M T::*member) {
  return {name, member, nullptr};
}

// Any JSON value, then `read(const nlohmann::ordered_json&) -> Result<M, std::string>`; its
// error text is the refusal's reason.
template <class T, class M, class Read>
constexpr ArgField<T, M, Read> arg(std::string_view name, M T::*member, Read read) {
  return {name, member, read};
}

template <class T>
concept CommandArgs = std::is_default_constructible_v<T> && requires {
  T::kArgs;
};

namespace args_detail {

template <class T, class M, class Read>
bool read_arg(Args& args, const ArgField<T, M, Read>& field, T& out) {
  M& member = out.*(field.member);
  if constexpr (!std::is_same_v<Read, std::nullptr_t>) {
    nlohmann::ordered_json value = args.value(field.name);
    if (args.refused()) return false;
    Result<M, std::string> read = field.read(value);
    if (!read) {
      args.refuse(field.name, read.error());
      return false;
    }
    member = std::move(read).value();
  } else if constexpr (std::is_same_v<M, std::string>) {
    member = args.text(field.name);
  } else if constexpr (std::is_same_v<M, SecretText>) {
    member.take(args.text(field.name));
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    member = args.optional_text(field.name);
  } else if constexpr (std::is_same_v<M, bool>) {
    member = args.flag(field.name);
  } else {
    static_assert(std::is_same_v<M, void>, "no argument rule for this member type");
  }
  return !args.refused();
}

}  // namespace args_detail

// Reads T's arguments in order into `out`; false at the first refusal, which `args` keeps.
template <CommandArgs T>
bool read_args(Args& args, T& out) {
  return std::apply(
      [&](const auto&... field) { return (args_detail::read_arg(args, field, out) && ...); },
      T::kArgs);
}

// A sync command: `run(T&) -> Reply`, or `run() -> Reply` for NoArgs.
template <CommandArgs T = NoArgs, class Run>
SyncCommand sync_command(Run run) {
  return [run = std::move(run)]([[maybe_unused]] Args& args) -> Reply {
    if constexpr (std::is_same_v<T, NoArgs>) {
      return run();
    } else {
      T bound;
      if (!read_args(args, bound)) return Reply::error(*args.refused());
      return run(bound);
    }
  };
}

// An async command whose whole body runs on a worker: `body(T&) -> Reply`, or `body() -> Reply`
// for NoArgs. The arguments live as long as the body.
template <CommandArgs T = NoArgs, class Body>
AsyncCommand worker_command(Body body) {
  return [body = std::move(body)]([[maybe_unused]] Args& args) -> Started {
    if constexpr (std::is_same_v<T, NoArgs>) {
      return AsyncBody(body);
    } else {
      auto bound = std::make_shared<T>();
      if (!read_args(args, *bound)) return Reply::error(*args.refused());
      return AsyncBody([body, bound] { return body(*bound); });
    }
  };
}

// An async command that tests first on the dispatcher thread: `start(T) -> Started`, or
// `start() -> Started` for NoArgs, answers at once or hands over the body.
template <CommandArgs T = NoArgs, class Start>
AsyncCommand async_command(Start start) {
  return [start = std::move(start)]([[maybe_unused]] Args& args) -> Started {
    if constexpr (std::is_same_v<T, NoArgs>) {
      return start();
    } else {
      T bound;
      if (!read_args(args, bound)) return Reply::error(*args.refused());
      return start(std::move(bound));
    }
  };
}

}  // namespace hv
