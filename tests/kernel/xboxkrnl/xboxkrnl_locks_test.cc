// Read-write locks and interlocked lists through the exports, on real guest threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync_fixture.h"

namespace qov::test {
namespace {

// Checks the kernel's read-write lock and interlocked list exports by calling them and comparing
// the guest memory they leave with exact expected values. The lock tests park guest threads inside
// or in front of a lock, with atomic flags deciding when a holder leaves, and take a Counters
// snapshot at each step. A step starts once a flag or the counters show that the one before has
// taken effect, so the expected numbers don't depend on scheduling. The list tests check the
// header's fields one call at a time, then under four competing threads.
struct Counters {
  int32_t lock_count;
  uint32_t writers_waiting, readers_waiting, readers_entered;
  bool operator==(const Counters&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Counters; otherwise a failed comparison would print raw bytes.
void PrintTo(const Counters& c, std::ostream* os) {
  *os << "{" << c.lock_count << ", " << c.writers_waiting << ", " << c.readers_waiting << ", "
      << c.readers_entered << "}";
}

class LockExportsTest : public SyncTest {
 protected:
  // The lock's counters, read under its spin lock (as the exports change them).
  Counters Read(uint32_t lock) {
    // The spin lock is the word at +52. Acquiring it returns the previous IRQL, which the release
    // needs back. Holding it keeps the four loads from mixing values from before and after another
    // thread's change.
    const uint64_t irql = CallExport("__imp__KfAcquireSpinLock", {lock + 52});
    const Counters c{static_cast<int32_t>(LoadBE32(lock)), LoadBE32(lock + 4), LoadBE32(lock + 8),
                     LoadBE32(lock + 12)};
    CallExport("__imp__KfReleaseSpinLock", {lock + 52, irql});
    return c;
  }
  // A thread blocked in an acquire can't set a flag, so its arrival is seen by polling until all
  // four counters match.
  bool Becomes(uint32_t lock, Counters expected) {
    return Eventually([&] { return Read(lock) == expected; });
  }
  uint32_t NewLock() {
    const uint32_t lock = Cells(56);
    CallExport("__imp__ExInitializeReadWriteLock", {lock});
    return lock;
  }
};

TEST_F(LockExportsTest, InitialisedLockIsFree) {
  const uint32_t lock = NewLock();
  // The lock count starts at -1 and rises by one for each holder and each waiter, so 0 means one
  // holder and nobody waiting.
  EXPECT_EQ(Read(lock), (Counters{-1, 0, 0, 0}));
  // The type bytes: 1 for the writer event at +16, 5 for the reader semaphore at +32. The
  // semaphore's limit lies 16 bytes into its record, at +48.
  EXPECT_EQ(Load8(lock + 16), 1u);
  EXPECT_EQ(Load8(lock + 32), 5u);
  EXPECT_EQ(LoadBE32(lock + 48), 0x7FFFFFFFu);
  EXPECT_EQ(LoadBE32(lock + 52), 0u);
  // Re-initialising leaves the table as it was (the writer event is rebound, not added).
  const size_t handles = HandleCount();
  for (int i = 0; i < 100; ++i)
    CallExport("__imp__ExInitializeReadWriteLock", {lock});
  EXPECT_EQ(HandleCount(), handles);
}

TEST_F(LockExportsTest, ReadersWriterAndALateReaderHandOverInOrder) {
  const uint32_t lock = NewLock();
  std::atomic<int> stage{0};
  std::atomic<bool> writer_in{false}, late_reader_in{false}, release_writer{false};
  // Two readers hold the lock.
  std::atomic<int> readers_release{0};
  std::vector<system::object_ref<system::XThread>> threads;
  for (int r = 0; r < 2; ++r) {
    threads.push_back(StartOnGuestThread([&](PPCContext&) {
      CallExport("__imp__ExAcquireReadWriteLockShared", {lock});
      stage.fetch_add(1);
      while (readers_release.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      CallExport("__imp__ExReleaseReadWriteLock", {lock});
    }));
  }
  ASSERT_TRUE(Eventually([&] { return stage.load() == 2; }));
  // Two readers in: -1 + 2 = 1, and both count as entered.
  EXPECT_EQ(Read(lock), (Counters{1, 0, 0, 2}));
  // A writer waits.
  threads.push_back(StartOnGuestThread([&](PPCContext&) {
    CallExport("__imp__ExAcquireReadWriteLockExclusive", {lock});
    writer_in = true;
    while (!release_writer.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CallExport("__imp__ExReleaseReadWriteLock", {lock});
  }));
  ASSERT_TRUE(Becomes(lock, {2, 1, 0, 2}));
  // A third reader waits too, since a writer waits.
  threads.push_back(StartOnGuestThread([&](PPCContext&) {
    CallExport("__imp__ExAcquireReadWriteLockShared", {lock});
    late_reader_in = true;
    CallExport("__imp__ExReleaseReadWriteLock", {lock});
  }));
  // Two holders and two waiters: -1 + 4 = 3. Seeing the late reader counted as waiting proves it
  // is queued before the first readers are let go.
  ASSERT_TRUE(Becomes(lock, {3, 1, 1, 2}));
  EXPECT_FALSE(writer_in.load());
  // The readers leave: the writer owns the lock.
  readers_release = 1;
  ASSERT_TRUE(Eventually([&] { return writer_in.load(); }));
  // Both readers have left, 3 - 2 = 1: the writer that now owns the lock and the reader still
  // waiting. An owning writer shows in no counter but the first.
  EXPECT_EQ(Read(lock), (Counters{1, 0, 1, 0}));
  EXPECT_FALSE(late_reader_in.load());
  // The writer leaves: the waiting reader enters, then leaves, and the lock is free.
  release_writer = true;
  ASSERT_TRUE(Eventually([&] { return late_reader_in.load(); }));
  // The late reader sets its flag before it releases, so the lock is certain to be free only after
  // the threads have ended.
  for (auto& thread : threads)
    ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(Read(lock), (Counters{-1, 0, 0, 0}));
}

TEST_F(LockExportsTest, ExclusiveHandOverAndTries) {
  const uint32_t lock = NewLock();
  CallExport("__imp__ExAcquireReadWriteLockExclusive", {lock});
  EXPECT_EQ(Read(lock), (Counters{0, 0, 0, 0}));
  std::atomic<bool> second_in{false}, second_release{false};
  auto second = StartOnGuestThread([&](PPCContext&) {
    CallExport("__imp__ExAcquireReadWriteLockExclusive", {lock});
    second_in = true;
    while (!second_release.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CallExport("__imp__ExReleaseReadWriteLock", {lock});
  });
  ASSERT_TRUE(Becomes(lock, {1, 1, 0, 0}));
  CallExport("__imp__ExReleaseReadWriteLock", {lock});
  ASSERT_TRUE(Eventually([&] { return second_in.load(); }));
  EXPECT_EQ(Read(lock), (Counters{0, 0, 0, 0}));
  // The second thread still holds the lock, so both tries return 0 at once, and the unchanged
  // counters show that a failed try isn't left behind as a waiter.
  EXPECT_EQ(CallExport("__imp__ExTryToAcquireReadWriteLockExclusive", {lock}), 0u);
  EXPECT_EQ(CallExport("__imp__ExTryToAcquireReadWriteLockShared", {lock}), 0u);
  EXPECT_EQ(Read(lock), (Counters{0, 0, 0, 0}));
  second_release = true;
  ASSERT_TRUE(WaitForExit(second.get()));

  // Shared: a try-exclusive changes nothing; try-shared joins.
  CallExport("__imp__ExAcquireReadWriteLockShared", {lock});
  EXPECT_EQ(CallExport("__imp__ExTryToAcquireReadWriteLockExclusive", {lock}), 0u);
  EXPECT_EQ(Read(lock), (Counters{0, 0, 0, 1}));
  EXPECT_EQ(CallExport("__imp__ExTryToAcquireReadWriteLockShared", {lock}), 1u);
  EXPECT_EQ(Read(lock), (Counters{1, 0, 0, 2}));
  // One release for each successful shared acquire, the try included: 1, then 0, then -1.
  CallExport("__imp__ExReleaseReadWriteLock", {lock});
  CallExport("__imp__ExReleaseReadWriteLock", {lock});
  EXPECT_EQ(Read(lock), (Counters{-1, 0, 0, 0}));
  EXPECT_EQ(CallExport("__imp__ExTryToAcquireReadWriteLockExclusive", {lock}), 1u);
  EXPECT_EQ(Read(lock), (Counters{0, 0, 0, 0}));
  CallExport("__imp__ExReleaseReadWriteLock", {lock});
  EXPECT_EQ(Read(lock), (Counters{-1, 0, 0, 0}));
}

// A lock initialised over memory whose reader semaphore bytes last held a bound event: the
// semaphore is a semaphore, so a reader that had to wait is let in.
TEST_F(LockExportsTest, ALockOverAFormerEventAdmitsAWaitingReader) {
  const uint32_t lock = Cells(56);
  std::memset(Host(lock), 0, 56);
  CallExport("__imp__KeInitializeEvent", {lock + 32, 1, 0});
  CallExport("__imp__ExInitializeReadWriteLock", {lock});
  CallExport("__imp__ExAcquireReadWriteLockExclusive", {lock});
  std::atomic<bool> reader_in{false};
  auto reader = StartOnGuestThread([&](PPCContext&) {
    CallExport("__imp__ExAcquireReadWriteLockShared", {lock});
    reader_in = true;
    CallExport("__imp__ExReleaseReadWriteLock", {lock});
  });
  ASSERT_TRUE(reader);
  // The reader must be blocked before the release below; if it came later it would find the lock
  // free and never use the semaphore.
  ASSERT_TRUE(Becomes(lock, {1, 0, 1, 0}));
  CallExport("__imp__ExReleaseReadWriteLock", {lock});
  EXPECT_TRUE(Eventually([&] { return reader_in.load(); }, 5000));
  // A reader that was never let in would not end, so its exit is awaited only when it got in.
  if (reader_in)
    ASSERT_TRUE(WaitForExit(reader.get()));
}

// ---- Interlocked lists -------------------------------------------------------------------------

TEST_F(LockExportsTest, ListHeaderCounts) {
  // The header is eight bytes: the first entry's address at +0, a 16-bit depth at +4 and a 16-bit
  // sequence at +6. A push raises both counts, a pop lowers only the depth, and a flush clears all
  // three.
  const uint32_t header = Cells(8);
  StoreBE64(header, 0);
  const uint32_t a = Cells(8), b = Cells(8);
  EXPECT_EQ(CallExport("__imp__InterlockedPopEntrySList", {header}), 0u);
  EXPECT_EQ(LoadBE64(header), 0u);
  EXPECT_EQ(CallExport("__imp__InterlockedPushEntrySList", {header, a}), 0u);
  EXPECT_EQ(LoadBE32(header), a);
  EXPECT_EQ(LoadBE16(header + 4), 1u);
  EXPECT_EQ(LoadBE16(header + 6), 1u);
  EXPECT_EQ(LoadBE32(a), 0u);
  EXPECT_EQ(CallExport("__imp__InterlockedPopEntrySList", {header}), a);
  EXPECT_EQ(LoadBE32(header), 0u);
  EXPECT_EQ(LoadBE16(header + 4), 0u);
  EXPECT_EQ(LoadBE16(header + 6), 1u);
  CallExport("__imp__InterlockedPushEntrySList", {header, a});
  EXPECT_EQ(CallExport("__imp__InterlockedPushEntrySList", {header, b}), a);
  EXPECT_EQ(LoadBE32(b), a);
  EXPECT_EQ(CallExport("__imp__InterlockedFlushSList", {header}), b);
  EXPECT_EQ(LoadBE64(header), 0u);
  // Depth and sequence wrap in 16 bits.
  StoreBE64(header, 0x0000'0000'FFFF'FFFFull);
  CallExport("__imp__InterlockedPushEntrySList", {header, a});
  EXPECT_EQ(LoadBE32(header), a);
  EXPECT_EQ(LoadBE32(header + 4), 0u);
}

TEST_F(LockExportsTest, ListExportsRefuseANullHeaderNamingIt) {
  const uint32_t entry = Cells(8);
  EXPECT_EQ(CallExport("__imp__InterlockedPushEntrySList", {0, entry}), 0u);
  EXPECT_EQ(CallExport("__imp__InterlockedPopEntrySList", {0}), 0u);
  EXPECT_EQ(CallExport("__imp__InterlockedFlushSList", {0}), 0u);
  for (const char* name :
       {"InterlockedPushEntrySList", "InterlockedPopEntrySList", "InterlockedFlushSList"}) {
    EXPECT_TRUE(log().Has(std::string("[") + name + "] no list header given; nothing done"))
        << name;
  }
  // The list exports must use their own message, not the one for a missing lock.
  EXPECT_FALSE(log().Has("no lock given"));
}

TEST_F(LockExportsTest, ConcurrentPushAndPopLoseAndDuplicateNothing) {
  constexpr int kThreads = 4;
  constexpr uint32_t kEntries = 100000;
  constexpr uint32_t kPerThread = kEntries / kThreads;
  const uint32_t header = Cells(8);
  StoreBE64(header, 0);
  const uint32_t entries = memory()->SystemHeapAlloc(kEntries * 8);
  ASSERT_NE(entries, 0u);
  std::atomic<bool> go{false};
  std::vector<std::vector<uint32_t>> popped(kThreads);
  std::vector<system::object_ref<system::XThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it; each thread appends
    // only to its own vector, so these need no lock.
    threads.push_back(StartOnGuestThread([&, t](PPCContext&) {
      const GuestExport push("__imp__InterlockedPushEntrySList");
      const GuestExport pop("__imp__InterlockedPopEntrySList");
      while (!go.load())
        std::this_thread::yield();
      for (uint32_t i = 0; i < kPerThread; ++i) {
        push({header, entries + 8 * (t * kPerThread + i)});
        // Popping after every second push leaves about half the entries listed, 50000 at the end,
        // so the depth stays within its 16 bits and can be compared exactly below.
        if (i % 2) {
          if (const auto entry = static_cast<uint32_t>(pop({header})))
            popped[t].push_back(entry);
        }
      }
    }));
  }
  go = true;
  for (auto& thread : threads)
    ASSERT_TRUE(WaitForExit(thread.get(), 120000));
  // A multiset keeps repeats, so an entry popped twice still counts twice.
  std::multiset<uint32_t> seen;
  for (const auto& list : popped)
    seen.insert(list.begin(), list.end());
  const size_t popped_count = seen.size();
  EXPECT_EQ(LoadBE16(header + 4), kEntries - popped_count);
  // Only pushes move the sequence, so it ends at 100000 - 65536 = 34464.
  EXPECT_EQ(LoadBE16(header + 6), static_cast<uint16_t>(kEntries));
  while (const auto entry =
             static_cast<uint32_t>(CallExport("__imp__InterlockedPopEntrySList", {header}))) {
    seen.insert(entry);
  }
  ASSERT_EQ(seen.size(), kEntries);
  // The right total could still hide one lost entry and one repeated. The set is sorted, so
  // walking it in steps of 8 bytes from the block's start catches either.
  uint32_t expected = entries;
  for (uint32_t entry : seen) {
    ASSERT_EQ(entry, expected) << "lost or duplicated";
    expected += 8;
  }
}

}  // namespace
}  // namespace qov::test
