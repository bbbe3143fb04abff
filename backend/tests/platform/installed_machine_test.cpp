#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/temp_pc.h"

namespace hv::platform {
namespace {

// Each part reached on its own is the part of the one machine installed now.
void expect_parts_of(Machine& whole) {
  EXPECT_EQ(&machine(), &whole);
  EXPECT_EQ(&files(), static_cast<Files*>(&whole));
  EXPECT_EQ(&volumes(), static_cast<Volumes*>(&whole));
  EXPECT_EQ(&desktop(), static_cast<Desktop*>(&whole));
  EXPECT_EQ(&devices(), static_cast<Devices*>(&whole));
}

TEST(InstalledMachine, EveryPartFollowsTheMachineInstalledNow) {
  testing::TempPc outer;
  expect_parts_of(outer.machine());
  {
    testing::TempPc inner;
    expect_parts_of(inner.machine());
  }
  expect_parts_of(outer.machine());
}

}  // namespace
}  // namespace hv::platform
