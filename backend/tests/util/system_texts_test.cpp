#include "util/system_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv {
namespace {

// Every text of the module for one system, with sample values where a text takes some.
std::vector<std::string> texts_of(SystemKind system) {
  return {
      // The share as the caller shows it on that system.
      share_connect_failed_text(
          system, system == SystemKind::kLinux ? "smb://nas/Backups" : "\\\\nas\\Backups", 50),
      share_needs_login_text(system, "nas"),
      std::string(share_address_text(system)),
      system_drive_low_text(system, "9.5 GB"),
      std::string(device_notes_text(system)),
      std::string(iphone_not_sharing_text(system)),
      std::string(apple_service_heading_text(system)),
      std::string(apple_service_missing_text(system)),
      std::string(iphone_trust_text(system)),
  };
}

TEST(SystemTexts, LinuxTextsNameNoPartOfWindows) {
  for (const std::string& text : texts_of(SystemKind::kLinux)) {
    for (const char* word : {"Windows", "File Explorer", "Recycle Bin", "Microsoft", "AppData",
                             "iTunes", "Apple Devices", "C:", "\\"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
    }
  }
}

// The Windows texts are pinned where they are used (shares, overview, phone tests).
TEST(SystemTexts, LinuxTextsKeepWhatTheUserActsOn) {
  std::vector<std::string> texts = texts_of(SystemKind::kLinux);
  EXPECT_EQ(texts[0], "Could not connect to smb://nas/Backups (error 50).");
  EXPECT_TRUE(texts[1].starts_with("nas wants a user name and password.")) << texts[1];
  EXPECT_TRUE(texts[2].starts_with("Type the address like smb://NAS/Backups:")) << texts[2];
  EXPECT_NE(texts[3].find("(9.5 GB free)"), std::string::npos) << texts[3];
  EXPECT_NE(texts[3].find("Trash"), std::string::npos) << texts[3];
  EXPECT_NE(texts[5].find("usbmuxd"), std::string::npos) << texts[5];
  EXPECT_NE(texts[7].find("usbmuxd"), std::string::npos) << texts[7];
}

}  // namespace
}  // namespace hv
