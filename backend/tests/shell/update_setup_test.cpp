#include "shell/update_setup.h"

#include <gtest/gtest.h>

#include "testing/temp_pc.h"
#include "updates/minisign.h"
#include "updates/update_fixtures.h"

namespace hv {
namespace {

TEST(UpdateSetup, ADescribedMachineReachesOnlyTheServerItNames) {
  AppContext context = build_app_context(built_page());
  EXPECT_EQ(context.updater.endpoints.at(0), context.updater.base + "/backup/latest.json");
  // This host: the product's server.
  EXPECT_EQ(program_update_services(context)->base, "https://holvanta.com");
  {
    testing::TempPc pc;
    EXPECT_EQ(program_update_services(context), nullptr);
  }
  testing::TempPc pc(nlohmann::json::parse(
      R"({"updates": {"base": "https://127.0.0.1:8443/", "ca_file": "/tmp/test-ca.pem"}})"));
  std::shared_ptr<const UpdateServices> services = program_update_services(context);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->base, "https://127.0.0.1:8443");
  EXPECT_EQ(services->ca_file, "/tmp/test-ca.pem");
  EXPECT_NE(services->installer, nullptr);
  EXPECT_TRUE(services->fetch);
}

// The key is read as the context keeps it: a package signed by another key gets as far as the
// key id, where a key that could not be read would have stopped it sooner.
TEST(UpdateSetup, TheBuiltInKeyIsReadable) {
  AppContext context = build_app_context(built_page());
  testing::MinisignSigner stranger;
  ReadSome nothing = [](std::span<char>) -> Result<size_t> { return size_t{0}; };
  auto checked = verify_minisign(nothing, stranger.sign("package"), context.updater.pubkey);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "The update is signed with a different key");
}

}  // namespace
}  // namespace hv
