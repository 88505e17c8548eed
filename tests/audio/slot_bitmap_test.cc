/*
 * Pins down three promises of the bitmap: the lowest free index comes first, nothing at or past
 * the size is handed out, and no slot is lost or held twice under contention. The tests see the
 * bitmap through Acquire and Release alone. They drain it until Acquire returns -1, so a lost slot
 * shows up as a wrong index.
 */
#include "audio/slot_bitmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qov::audio {
namespace {

TEST(SlotBitmap, HandsOutTheLowestFreeIndex) {
  SlotBitmap bitmap;
  bitmap.Resize(320);
  for (int32_t i = 0; i < 320; ++i)
    ASSERT_EQ(bitmap.Acquire(), i);
  EXPECT_EQ(bitmap.Acquire(), -1);
  bitmap.Release(200);
  bitmap.Release(5);
  EXPECT_EQ(bitmap.Acquire(), 5);
  EXPECT_EQ(bitmap.Acquire(), 200);
  EXPECT_EQ(bitmap.Acquire(), -1);
  bitmap.Release(320);  // past the end: ignored
  EXPECT_EQ(bitmap.Acquire(), -1);
}

// 70 and 130 are multiples of neither 32 nor 64, so storage kept in words of those widths has
// spare bits past the size.
TEST(SlotBitmap, EntriesPastTheSizeAreNeverHandedOut) {
  SlotBitmap bitmap;
  bitmap.Resize(70);
  for (int32_t i = 0; i < 70; ++i)
    ASSERT_EQ(bitmap.Acquire(), i);
  EXPECT_EQ(bitmap.Acquire(), -1);
  // Growing keeps what is taken and frees what is new.
  bitmap.Release(3);
  bitmap.Resize(130);
  EXPECT_EQ(bitmap.Acquire(), 3);
  for (int32_t i = 70; i < 130; ++i)
    ASSERT_EQ(bitmap.Acquire(), i);
  EXPECT_EQ(bitmap.Acquire(), -1);
}

// Eight threads taking and giving back indices: no index is ever held twice, none is lost.
TEST(SlotBitmap, ConcurrentAcquireAndReleaseLoseNothing) {
  SlotBitmap bitmap;
  bitmap.Resize(320);
  std::vector<std::atomic<int>> holders(320);
  std::atomic<int> double_holds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int32_t> held;
      for (int round = 0; round < 4000; ++round) {
        // A thread holds at most 10 + t indices, 108 for the eight together, so the 320 slots do
        // not run out.
        if (held.size() < static_cast<size_t>(10 + t) && (round % 3 != 2 || held.empty())) {
          const int32_t index = bitmap.Acquire();
          if (index < 0)
            continue;
          if (holders[index].fetch_add(1) != 0)
            double_holds.fetch_add(1);
          held.push_back(index);
        } else {
          const int32_t index = held[round % held.size()];
          held.erase(held.begin() + round % held.size());
          // The count drops before the release. In the other order a second thread could take the
          // index first and report a double hold that never happened.
          holders[index].fetch_sub(1);
          bitmap.Release(index);
        }
      }
      for (int32_t index : held) {
        holders[index].fetch_sub(1);
        bitmap.Release(index);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(double_holds.load(), 0);
  for (int32_t i = 0; i < 320; ++i)
    ASSERT_EQ(bitmap.Acquire(), i) << "slot lost";
}

}  // namespace
}  // namespace qov::audio
