#include "engine/open_folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using platform::Folder;

// Counts the openings of each folder; the first opening of `held_` waits for `release`, and the
// first opening of `throwing_` throws.
class OpeningMachine : public testing::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;

  R<std::unique_ptr<Folder>> open_folder(std::string_view path, bool make,
                                         const platform::FolderModes& modes) override {
    {
      std::lock_guard lock(mu_);
      ++opened_[std::string(path)];
    }
    if (path == held_ && !holding_.exchange(true)) {
      holding.count_down();
      release.wait();
    }
    if (path == throwing_ && !thrown_.exchange(true)) throw std::runtime_error("no memory");
    return inner_.open_folder(path, make, modes);
  }
  int opened(const std::string& path) {
    std::lock_guard lock(mu_);
    return opened_[path];
  }

  std::string held_, throwing_;
  std::latch holding{1}, release{1};

 private:
  std::mutex mu_;
  std::map<std::string, int> opened_;
  std::atomic<bool> holding_{false}, thrown_{false};
};

struct Fixture {
  Fixture() {
    pc.mkdir("C:\\a");
    pc.mkdir("C:\\b");
    auto m = std::make_unique<OpeningMachine>(pc.machine());
    machine = m.get();
    installed.emplace(std::move(m));
  }
  testing::TempPc pc;
  OpeningMachine* machine = nullptr;
  std::optional<platform::ScopedMachine> installed;
};

TEST(OpenFolders, CallersAtOnceShareOneOpeningAndOtherFoldersAreNotHeldUp) {
  Fixture f;
  f.machine->held_ = "C:\\a";
  OpenFolders folders(false, false);
  constexpr int kCallers = 8;
  std::vector<std::future<SharedFolder>> a;
  for (int i = 0; i < kCallers; ++i) {
    a.push_back(std::async(std::launch::async, [&] { return folders.get("C:\\a"); }));
  }
  f.machine->holding.wait();
  // Opened while C:\a is still being opened; the other spelling is the same folder.
  auto b = folders.get("C:\\b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*folders.get("C:\\B"), *b);
  f.machine->release.count_down();
  std::shared_ptr<Folder> first;
  for (auto& got : a) {
    SharedFolder folder = got.get();
    ASSERT_TRUE(folder);
    if (!first) first = *folder;
    EXPECT_EQ(*folder, first);
  }
  EXPECT_EQ(f.machine->opened("C:\\a"), 1);
  EXPECT_EQ(f.machine->opened("C:\\b"), 1);
}

TEST(OpenFolders, AFolderThatWouldNotOpenIsTriedAgainByTheNextCaller) {
  Fixture f;
  OpenFolders folders(false, false);
  auto missing = folders.get("C:\\c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 2);  // not found
  f.pc.mkdir("C:\\c");
  EXPECT_TRUE(folders.get("C:\\c"));
  EXPECT_EQ(f.machine->opened("C:\\c"), 2);
}

// The caller whose opening threw gets the exception, so do those waiting on that opening, and
// the next caller opens the folder afresh.
TEST(OpenFolders, AnOpeningThatThrowsReachesItsWaitersAndIsTriedAgain) {
  Fixture f;
  f.machine->held_ = "C:\\a";
  f.machine->throwing_ = "C:\\a";
  OpenFolders folders(false, false);
  auto opener = std::async(std::launch::async, [&] { return folders.get("C:\\a"); });
  f.machine->holding.wait();
  std::latch asking(1);
  auto waiter = std::async(std::launch::async, [&] {
    asking.count_down();
    return folders.get("C:\\a");
  });
  asking.wait();
  f.machine->release.count_down();
  EXPECT_THROW(opener.get(), std::runtime_error);
  // The waiter may have asked only after the failed opening was forgotten: it then opens anew.
  try {
    EXPECT_TRUE(waiter.get());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no memory");
  }
  EXPECT_TRUE(folders.get("C:\\a"));
}

}  // namespace
}  // namespace hv
