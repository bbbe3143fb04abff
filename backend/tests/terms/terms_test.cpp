/*
 * Checks the terms of use from parsing to acceptance. Parsing decides whether a text has the right
 * shape, validity whether its content is usable, and current_terms picks the saved document if it
 * passes both and is newer than the built-in one. The command tests then save a document in a
 * TempPc and check that the accepted version, kept in the settings, follows the one in force. The
 * doc helper makes the JSON for nearly all of these cases.
 */
#include "terms/terms.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file_io.h"
#include "records/settings_file.h"
#include "terms/terms_commands.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

// A valid document of `version`; `extra` is spliced in after "intro".
std::string doc(std::string version, std::string extra = "", std::string title = "\"T\"",
                std::string sections = R"([{"heading":"1. A","paras":["p"]}])") {
  // The arguments are pasted in as raw JSON, so a case can give a wrong type or an oversized
  // number. Hence `title` brings its own quotes and `extra` its own leading comma.
  return R"({"version":)" + version + R"(,"updated":"2027-01-02","title":)" + title +
         R"(,"intro":"")" + extra + R"(,"sections":)" + sections + "}";
}

void save_terms(const std::string& text) {
  ASSERT_TRUE(platform::replace_file(terms_path(), text));
}

TEST(Terms, BuiltInDocumentParsesWithItsElevenSections) {
  Terms terms = builtin_terms();
  EXPECT_TRUE(terms_valid(terms));
  EXPECT_EQ(terms.version, 1u);
  EXPECT_EQ(terms.updated, "2026-11-27");
  EXPECT_EQ(terms.title, "Holvanta Backup Terms of Use");
  ASSERT_EQ(terms.sections.size(), 11u);
  for (size_t i = 0; i < terms.sections.size(); ++i) {
    const Section& s = terms.sections[i];
    // rfind from position 0 is a prefix test: the section at index 9 must start with "10. ".
    EXPECT_EQ(s.heading.rfind(std::to_string(i + 1) + ". ", 0), 0u) << s.heading;
    EXPECT_EQ(s.paras.size(), i == 1 ? 2u : 1u) << s.heading;
  }
}

// Each text departs from a whole document in one main respect. A repeated key is an error here,
// not a case of the last one winning.
TEST(Terms, ParseRefusesWhatIsNotAWholeDocument) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"version too wide", doc("4294967296")},
      {"negative version", doc("-1")},
      {"fractional version", doc("2.5")},
      {"version as text", doc("\"2\"")},
      {"repeated title", doc("2", R"(,"title":"U")")},
      {"missing intro", R"({"version":2,"updated":"","title":"T","sections":[]})"},
      {"section without paras", doc("2", "", "\"T\"", R"([{"heading":"1. A"}])")},
      {"section as array", doc("2", "", "\"T\"", R"([["1. A",["p"]]])")},
      {"para not text", doc("2", "", "\"T\"", R"([{"heading":"1. A","paras":[1]}])")},
      {"an array", "[2]"},
      {"text after", doc("2") + " x"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_terms(c.text)) << c.what;

  // The other side of the limits: 4294967295 is the largest 32-bit version, one below the refused
  // 4294967296. Unknown keys and an empty `paras` are accepted.
  auto widest = parse_terms(doc("4294967295", R"(,"extra":{"a":[1]})", "\"T\"",
                                R"([{"heading":"1. A","paras":[],"note":null}])"));
  ASSERT_TRUE(widest) << widest.error();
  EXPECT_EQ(widest->version, 4294967295u);
  EXPECT_TRUE(terms_valid(*widest));
}

TEST(Terms, ValidityNeedsVersionTitleSectionsAndHeadings) {
  Terms good = *parse_terms(doc("2"));
  EXPECT_TRUE(terms_valid(good));
  // Each check starts again from the good copy, so a single flaw is at work each time.
  Terms t = good;
  t.version = 0;
  EXPECT_FALSE(terms_valid(t));
  t = good;
  t.title.clear();
  EXPECT_FALSE(terms_valid(t));
  t = good;
  t.sections.clear();
  EXPECT_FALSE(terms_valid(t));
  t = good;
  // The first section is still fine; one empty heading among good ones is enough to fail.
  t.sections.push_back({"", {"fine"}});
  EXPECT_FALSE(terms_valid(t));
}

TEST(Terms, SavedDocumentIsInForceOnlyWhenValidAndNewer) {
  hv::testing::TempPc pc;
  EXPECT_EQ(current_terms(), builtin_terms());  // nothing saved

  // The built-in version is 1, so a saved version 1 is not newer and loses, while 2 wins. The
  // version 5 rows would win by number and fall back because of their content. Each round replaces
  // the file, so current_terms has to read it anew.
  const struct {
    const char* what;
    std::string text;
    bool in_force;
  } cases[] = {
      {"version 2, empty intro, section without paras",
       doc("2", "", "\"T\"", R"([{"heading":"1. A","paras":[]}])"), true},
      {"extra keys at both levels",
       doc("3", R"(,"x":1)", "\"T\"", R"([{"heading":"1. A","paras":[],"y":2}])"), true},
      {"same version as built in", doc("1"), false},
      {"empty title", doc("5", "", "\"\""), false},
      {"one empty heading",
       doc("5", "", "\"T\"", R"([{"heading":"1. A","paras":[]},{"heading":"","paras":[]}])"),
       false},
      {"version too wide", doc("4294967296"), false},
      {"repeated title", doc("5", R"(,"title":"U")"), false},
      {"not UTF-8", doc("5", "", "\"\xff\""), false},
  };
  for (const auto& c : cases) {
    save_terms(c.text);
    Terms in_force = current_terms();
    if (c.in_force) {
      EXPECT_EQ(in_force, *parse_terms(c.text)) << c.what;
    } else {
      EXPECT_EQ(in_force, builtin_terms()) << c.what;
    }
  }
}

TEST(TermsCommands, InfoCarriesTheDocumentInForceAndTheAcceptedVersion) {
  hv::testing::TempPc pc;
  save_terms(doc("2", "", "\"New \\\"terms\\\"\""));
  // Accepted version 1 differs from version 2 in force, so a reply that mixed up the two would
  // fail. The quotes in the title must come out escaped again.
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.terms_accepted = 1;
    return {};
  }));
  EXPECT_EQ(terms_info_reply(),
            R"({"terms":{"version":2,"updated":"2027-01-02","title":"New \"terms\"","intro":"",)"
            R"("sections":[{"heading":"1. A","paras":["p"]}]},"accepted":1})");
}

TEST(TermsCommands, AcceptNeverGoesDownNorAboveTheVersionInForce) {
  hv::testing::TempPc pc;
  save_terms(doc("3"));
  // With version 3 in force, 2 is stored as given, 0 leaves the stored 2, and 99 is cut to 3.
  // Declining is the one step here that lowers the number, to 0.
  ASSERT_TRUE(accept_terms(2));
  EXPECT_EQ(load_settings().terms_accepted, 2u);
  ASSERT_TRUE(accept_terms(0));  // still writes, keeps 2
  EXPECT_EQ(load_settings().terms_accepted, 2u);
  ASSERT_TRUE(accept_terms(99));
  EXPECT_EQ(load_settings().terms_accepted, 3u);
  ASSERT_TRUE(decline_terms());
  Settings after = load_settings();
  EXPECT_EQ(after.terms_accepted, 0u);
  // Levels out the one field that was meant to change, so the comparison covers the rest of the
  // settings.
  after.terms_accepted = default_settings().terms_accepted;
  EXPECT_EQ(after, default_settings());  // nothing else changed
}

TEST(TermsCommands, AcceptWritesTheSettingsEvenWhenNothingChanges) {
  hv::testing::TempPc pc;
  // Without this the last check would prove nothing, as the file might have been there from the
  // start.
  ASSERT_FALSE(pc.exists(settings_path()));
  ASSERT_TRUE(accept_terms(0));
  EXPECT_TRUE(pc.exists(settings_path()));
}

TEST(TermsCommands, AWriteFailureIsTheReply) {
  hv::testing::TempPc pc;
  pc.mkdir(settings_path());  // a folder in the file's place: the rename over it is refused
  Result<void> accepted = accept_terms(1);
  ASSERT_FALSE(accepted);
  EXPECT_NE(accepted.error().find("(os error 5)"), std::string::npos) << accepted.error();
  EXPECT_FALSE(decline_terms());
}

TEST(TermsCommands, VersionArgumentIsAnUnsigned32BitInteger) {
  using Json = nlohmann::ordered_json;
  // The JSON library stores 0 as a signed and 4294967295u as an unsigned number; both kinds are
  // accepted. 1.0 is refused although its value is whole, because it is stored as a floating-point
  // number.
  EXPECT_EQ(*terms_version_arg(Json(0)), 0u);
  EXPECT_EQ(*terms_version_arg(Json(4294967295u)), 4294967295u);
  for (const Json& bad : {Json(4294967296u), Json(-1), Json(1.0), Json("1"), Json(nullptr)}) {
    EXPECT_FALSE(terms_version_arg(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace hv
