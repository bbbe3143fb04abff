// The page posts the calls of sync commands one after another so that they arrive in the order
// they were made (ui/core/bridge.js keeps their names); the dispatcher decides which commands
// are sync. The two lists must agree for every command the page names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "jobs/app_state.h"
#include "lib/commands.h"

namespace hv {
namespace {

const std::filesystem::path kUi = std::filesystem::path(HV_SOURCE_DIR) / "ui";

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> quoted_names(const std::string& text) {
  static const std::regex name(R"(['"]([a-z][a-z0-9_]*)['"])");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The names in the page's `SYNC_COMMANDS` set.
std::set<std::string> page_sync_list() {
  std::string bridge = text_of(kUi / "core/bridge.js");
  static const std::regex list(R"(const SYNC_COMMANDS = new Set\(\[([^\]]*)\]\))");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(bridge, found, list)) << "no SYNC_COMMANDS in bridge.js";
  return quoted_names(found[1]);
}

// Every quoted lower-case word in the page's scripts: each command the page calls among them.
std::set<std::string> page_words() {
  std::set<std::string> words;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kUi)) {
    if (entry.path().extension() != ".js") continue;
    words.merge(quoted_names(text_of(entry.path())));
  }
  return words;
}

TEST(PageOrder, PageOrdersExactlyTheSyncCommands) {
  CommandTable table = app_commands(new_app_state());
  auto is_sync = [&](const std::string& name) {
    const CommandTable::Command* command = table.find(name);
    return command && std::holds_alternative<SyncCommand>(command->run);
  };
  std::set<std::string> ordered = page_sync_list();
  ASSERT_GT(ordered.size(), 10u);
  for (const std::string& name : ordered) {
    EXPECT_TRUE(is_sync(name)) << name << " is ordered by the page but is no sync command";
  }
  size_t named = 0;
  for (const std::string& word : page_words()) {
    if (!table.find(word)) continue;
    ++named;
    EXPECT_EQ(is_sync(word), ordered.contains(word))
        << word
        << (is_sync(word) ? " is sync but the page does not order its calls"
                          : " is async but the page orders its calls");
  }
  // The page names most commands: the scan above finds them.
  EXPECT_GT(named, 25u);
}

}  // namespace
}  // namespace hv
