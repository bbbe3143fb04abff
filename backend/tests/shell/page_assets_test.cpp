/*
 * Compares the page built into the program with the files under HV_UI_DIR, read afresh from disk,
 * so the two must come from the same state of that folder. The first tests go from the list of
 * embedded keys to the decoded bytes of each file, and then to the script hash sources taken from
 * those bytes. Others feed the decoder wrong sizes and a cut stream, and check that line ends do
 * not alter a hash source. The last one builds the application context around the same page and
 * reads the security policy it gives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "shell/embedded_assets.h"
#include "shell/script_hash.h"

namespace hv {
namespace {

// Binary mode keeps "\r\n" as it is on disk. A file that cannot be opened gives "", not an error.
std::string ui_file(const std::string& name) {
  std::ifstream in(std::string(HV_UI_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file under ui/ as its key: "/" and its path inside ui/, dot files left out.
std::vector<std::string> ui_keys() {
  std::vector<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(HV_UI_DIR)) {
    std::string rel = std::filesystem::relative(entry.path(), HV_UI_DIR).generic_string();
    // The first character catches dot names at the top, "/." those further down, so
    // "core/.cache/x" is left out through its folder.
    if (entry.is_regular_file() && rel.find("/.") == std::string::npos && rel[0] != '.') {
      keys.push_back("/" + rel);
    }
  }
  // Directory iteration has no set order, so both sides are sorted before they are compared.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(PageAssets, EmbeddedFilesAreExactlyThoseOfUi) {
  EmbeddedAssets assets = built_page();
  std::vector<std::string_view> paths = assets.paths();
  std::vector<std::string> keys(paths.begin(), paths.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, ui_keys());
  for (const char* key : {"/index.html", "/app.js", "/app.css", "/icon.png", "/wordmark.png",
                          "/core/bridge.js", "/core/frame.js", "/screens/home.js"}) {
    EXPECT_NE(assets.stored(key), nullptr) << key;
  }
  std::vector<std::string> script_sources;
  for (std::string_view path : assets.paths()) {
    std::string name(path.substr(1));
    EXPECT_EQ(assets.file(path), ui_file(name)) << name;
    // Gathered in the order of paths(), unsorted, because the comparison with
    // global_script_hashes() below depends on order.
    if (path.ends_with(".js")) script_sources.push_back(script_hash_source(ui_file(name)));
  }
  // The files that matter for size are stored smaller; a tiny one may not be.
  for (const char* big : {"/index.html", "/app.css", "/core/frame.js", "/icon.png"}) {
    // big + 1 skips the leading "/", turning a key into a path inside ui/.
    EXPECT_LT(assets.stored(big)->brotli.size(), ui_file(big + 1).size()) << big;
  }
  // Exact keys only: no other case, no leading "/" left out, no walking of the path.
  for (const char* other :
       {"index.html", "/", "/Index.html", "/app.js ", "", "/core", "/core/", "core/bridge.js",
        "/Core/bridge.js", "/core//bridge.js", "/core/./bridge.js", "/core/../app.js",
        "/screens/../core/bridge.js", "//app.js", "/ui/app.js"}) {
    EXPECT_EQ(assets.file(other), std::nullopt) << other;
  }
  // One source for every script file, in the order of the files.
  EXPECT_EQ(assets.global_script_hashes(), script_sources);
  // Two empty lists would be equal too; this makes sure there were scripts to compare.
  EXPECT_GT(script_sources.size(), 10u);
  ASSERT_NE(assets.page_script_hashes("/index.html"), nullptr);
  // An empty list is not the same as null: the page has an entry without hashes, a script has no
  // entry.
  EXPECT_TRUE(assets.page_script_hashes("/index.html")->empty());
  EXPECT_EQ(assets.page_script_hashes("/app.js"), nullptr);
  EXPECT_EQ(assets.page_script_hashes("/core/bridge.js"), nullptr);
}

TEST(PageAssets, DamagedStreamDecodesToNothing) {
  std::string script = ui_file("app.js");
  std::string_view stored = built_page().stored("/app.js")->brotli;
  EXPECT_EQ(brotli_decode(stored, script.size()), script);
  EXPECT_EQ(brotli_decode(stored, script.size() - 1), std::nullopt) << "decodes to more";
  EXPECT_EQ(brotli_decode(stored, script.size() + 1), std::nullopt) << "decodes to less";
  // The size is right here, but half the stream is missing: the part that could be decoded is not
  // handed out.
  EXPECT_EQ(brotli_decode(stored.substr(0, stored.size() / 2), script.size()), std::nullopt);
}

TEST(ScriptHash, LineEndsDoNotChangeTheSource) {
  // openssl dgst -sha256 -binary | base64 of these bytes.
  EXPECT_EQ(script_hash_source("alert(1);\n"),
            "'sha256-vyWxnR5/SfkpBXTjK7tyUvoeEZCT+fK2ayxsse+sBvs='");
  EXPECT_EQ(script_hash_source("a();\r\nb();\r\n"), script_hash_source("a();\nb();\n"));
  EXPECT_EQ(script_hash_source("a();\rb();\r"), script_hash_source("a();\nb();\n"));
  // A lone "\r" followed by "\r\n" is two line ends, so the blank line stays.
  EXPECT_EQ(script_hash_source("a();\r\r\nb();"), script_hash_source("a();\n\nb();"));
  EXPECT_NE(script_hash_source("a();\n\nb();"), script_hash_source("a();\nb();"));
  // 53 is 8 for the opening quote and "sha256-", 44 for 32 bytes in base64, and 1 for the closing
  // quote.
  EXPECT_EQ(script_hash_source("").size(), 53u);

  std::string lf = ui_file("app.js"), crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Without a single "\n" in app.js the lookup below would prove nothing about line ends.
  ASSERT_NE(crlf, lf);
  EmbeddedAssets assets = built_page();
  const std::vector<std::string>& global = assets.global_script_hashes();
  EXPECT_NE(std::find(global.begin(), global.end(), script_hash_source(crlf)), global.end());
}

TEST(AppContext, IdentityWindowAndUpdater) {
  AppContext context = build_app_context(built_page());
  EXPECT_EQ(context.identity.version, "0.2.7");
  EXPECT_EQ(context.identity.short_name, "holvanta-backup");
  EXPECT_EQ(context.window.page, "/index.html");
  EXPECT_EQ(context.updater.pubkey.size(), 152u);
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/backup/latest.json"));
  std::string policy = context.security_policy("/index.html", "http://127.0.0.1:5000");
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // connect-src has to stay the last directive, ending in the origin passed in.
  EXPECT_TRUE(policy.ends_with("; connect-src ipc: http://127.0.0.1:5000"));
}

}  // namespace
}  // namespace hv
