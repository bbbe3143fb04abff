#include "caches/caches.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace hv {
namespace {

TEST(CacheSlot, HoldsOneValueOfItsOwnersType) {
  CacheSlot slot;
  EXPECT_FALSE(slot.get<std::string>());
  EXPECT_TRUE(slot.put(std::make_shared<const std::string>("report"), 42, slot.epoch()));
  auto entry = slot.get<std::string>();
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->value, "report");
  EXPECT_EQ(entry->stored_ms, 42);
  EXPECT_FALSE(slot.get<int>());
  slot.clear();
  EXPECT_FALSE(slot.get<std::string>());
}

TEST(CacheSlot, ValueComputedAcrossAClearIsNotStored) {
  CacheSlot slot;
  const uint64_t epoch = slot.epoch();
  slot.clear();
  EXPECT_FALSE(slot.put(std::make_shared<const int>(1), 0, epoch));
  EXPECT_FALSE(slot.get<int>());
  EXPECT_TRUE(slot.put(std::make_shared<const int>(2), 0, slot.epoch()));
}

TEST(Caches, EachClearEmptiesOnlyItsOwnSlot) {
  for (CacheSlot* slot : {&search_index_slot(), &report_slot(), &used_size_slot()}) {
    slot->put(std::make_shared<const int>(1), 0, slot->epoch());
  }
  clear_report_cache();
  EXPECT_FALSE(report_slot().get<int>());
  EXPECT_TRUE(search_index_slot().get<int>());
  EXPECT_TRUE(used_size_slot().get<int>());
  clear_search_index();
  EXPECT_FALSE(search_index_slot().get<int>());
  EXPECT_TRUE(used_size_slot().get<int>());
  forget_used_size();
  EXPECT_FALSE(used_size_slot().get<int>());
}

}  // namespace
}  // namespace hv
