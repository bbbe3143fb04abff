/*
 * Checks a slot that holds one value of any type, and the three slots shared by the whole process.
 * A writer takes the slot's epoch before computing and hands it back when storing, so a clear in
 * between makes the slot refuse the outdated value. A value can also be announced with await_value
 * and delivered with arrive, using the ticket the first call gave.
 */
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
  // Asking for another type gives nothing rather than a misread value.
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

// A value on its way: the slot is empty and says so until it arrives; one awaited before a clear
// or before another value was awaited never arrives, and a clear ends the wait.
TEST(CacheSlot, AValueOnItsWayArrivesUnlessTheSlotMovedOn) {
  CacheSlot slot;
  slot.put(std::make_shared<const int>(1), 0, slot.epoch());
  auto first = slot.await_value(slot.epoch());
  ASSERT_TRUE(first);
  EXPECT_FALSE(slot.get<int>());
  EXPECT_TRUE(slot.coming());
  // A second wait replaces the first without any clear, so only the newer ticket can deliver.
  auto second = slot.await_value(slot.epoch());
  ASSERT_TRUE(second);
  EXPECT_FALSE(slot.arrive(std::make_shared<const int>(2), 0, *first));
  // The refused arrival must not end the wait for the second value.
  EXPECT_TRUE(slot.coming());
  EXPECT_TRUE(slot.arrive(std::make_shared<const int>(3), 0, *second));
  EXPECT_FALSE(slot.coming());
  // Returns at once, since nothing is on its way any more.
  slot.wait_while_coming();
  EXPECT_EQ(*slot.get<int>()->value, 3);

  const uint64_t before_clear = slot.epoch();
  auto cleared = slot.await_value(before_clear);
  ASSERT_TRUE(cleared);
  slot.clear();
  EXPECT_FALSE(slot.coming());
  EXPECT_FALSE(slot.arrive(std::make_shared<const int>(4), 0, *cleared));
  EXPECT_FALSE(slot.await_value(before_clear)) << "awaited after a clear it did not see";
}

TEST(Caches, EachClearEmptiesOnlyItsOwnSlot) {
  for (CacheSlot* slot : {&search_index_slot(), &report_slot(), &used_size_slot()}) {
    // Filling all three first lets each later check tell a cleared slot from an untouched one.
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
