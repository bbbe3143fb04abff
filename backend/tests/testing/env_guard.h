// Environment variables set for one scope, the earlier values put back when it ends.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace hv::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

  // Makes `home` the user's home folder, with the XDG folders at their places below it.
  void set_home(const std::string& home) {
    set("HOME", home);
    for (const char* xdg :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      set(xdg, std::nullopt);
    }
  }

  // Sets `name` to `value`, or unsets it for nothing.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace hv::testing
