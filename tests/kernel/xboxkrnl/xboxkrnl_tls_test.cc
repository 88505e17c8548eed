// The TLS slot exports over a title image with a TLS header: slots from the title process's
// bitmap, per-thread values in guest memory, freeing, and threads allocating at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/threading.h"
#include "system/kernel_state.h"
#include "threading_fixture.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::test {
namespace {

using system::XThread;

// Loads a title image with a TLS header, then calls the TLS exports by name, from guest threads
// and from the test thread itself. LoadWithTlsSlots must come first in a test, since it decides
// how many slots the process bitmap offers. Bitmap then reads the process's own words, so a test
// can compare what the exports answered with what they left in guest memory.
class TlsExportsTest : public ThreadingTest {
 protected:
  void LoadWithTlsSlots(uint32_t slot_count) {
    tools::XexWriteOptions options;
    options.entry_point = 0x82000100;
    options.tls = system::TlsInfo{slot_count, 0, 0, 0};
    ASSERT_EQ(LoadTitleImage(options), X_STATUS_SUCCESS);
  }
  // One word covers 32 slots and a set bit means a free slot: with eight slots free, word 0 reads
  // 0xFF000000, and with none free it reads 0.
  uint32_t Bitmap(uint32_t word) const {
    return LoadBE32(kernel_state()->GetTitleProcess() +
                    system::KernelState::kProcessTlsBitmapOffset + 4 * word);
  }
};

TEST_F(TlsExportsTest, EverySlotHandedOutIsUsable) {
  // Six slots in the header free eight in the bitmap; every thread's slot area holds all eight,
  // so each slot handed out reads and writes, also through the area translated code indexes.
  LoadWithTlsSlots(6);
  std::vector<uint32_t> slots;
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    // Nine calls against eight slots: the ninth has to answer 0xFFFFFFFF.
    for (int i = 0; i < 9; ++i)
      slots.push_back(static_cast<uint32_t>(CallExport("__imp__KeTlsAlloc")));
    XThread* self = XThread::GetCurrentThread();
    EXPECT_EQ(self->tls_slot_count(), 8u);
    const uint32_t area = LoadBE32(self->guest_object() + XThread::kTlsAddressOffset);
    for (uint32_t slot = 0; slot < 8; ++slot) {
      SCOPED_TRACE(slot);
      EXPECT_EQ(CallExport("__imp__KeTlsGetValue", {slot}), 0u);  // never written
      // The slot number sits in the low byte, so a write that lands in a neighbour's place shows.
      // Slot 5 stores 0x12345605 and its bytes read 12 34 56 05, the guest's big-endian order.
      EXPECT_EQ(CallExport("__imp__KeTlsSetValue", {slot, 0x12345600u + slot}), 1u);
      EXPECT_EQ(CallExport("__imp__KeTlsGetValue", {slot}), 0x12345600u + slot);
      const uint8_t* bytes = Host(area + 4 * slot);
      EXPECT_EQ(bytes[0], 0x12);
      EXPECT_EQ(bytes[1], 0x34);
      EXPECT_EQ(bytes[2], 0x56);
      EXPECT_EQ(bytes[3], slot);
    }
    // Beyond the thread's slots: refused, nothing read.
    EXPECT_EQ(CallExport("__imp__KeTlsSetValue", {8, 1}), 0u);
    EXPECT_EQ(CallExport("__imp__KeTlsGetValue", {8}), 0u);
    EXPECT_EQ(CallExport("__imp__KeTlsGetValue", {0xFFFFFFFF}), 0u);
  }));
  EXPECT_EQ(slots, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF}));
  EXPECT_EQ(Bitmap(0), 0u);
}

TEST_F(TlsExportsTest, FreedSlotComesBackClearedInEveryThread) {
  LoadWithTlsSlots(8);
  // 1 means the holder has its slots and has written slot 3; 2 lets it read the slot back.
  std::atomic<int> phase{0};
  std::vector<uint32_t> first;
  // Starts at a value the test does not expect, so a read that never ran cannot pass as the
  // cleared 0.
  std::atomic<uint32_t> other_reads{0xFFFFFFFF};
  auto holder = StartOnGuestThread([&](PPCContext&) {
    for (int i = 0; i < 6; ++i)
      first.push_back(static_cast<uint32_t>(CallExport("__imp__KeTlsAlloc")));
    CallExport("__imp__KeTlsSetValue", {3, 0x33});
    phase = 1;
    // The holder has to stay alive while another thread frees slot 3, otherwise there would be no
    // live value to clear.
    while (phase.load() != 2)
      thread::Yield();
    other_reads = static_cast<uint32_t>(CallExport("__imp__KeTlsGetValue", {3}));
  });
  ASSERT_TRUE(holder);
  ASSERT_TRUE(Eventually([&] { return phase.load() == 1; }));
  EXPECT_EQ(CallExport("__imp__KeTlsSetValue", {3, 0x44}), 1u);  // the test thread's own value

  uint32_t again = 0, fresh_read = 1;
  // This thread neither allocated slot 3 nor wrote to it, yet its free must clear the values of
  // the holder (0x33) and the test thread (0x44).
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    EXPECT_EQ(CallExport("__imp__KeTlsFree", {3}), 1u);
    again = static_cast<uint32_t>(CallExport("__imp__KeTlsAlloc"));
    fresh_read = static_cast<uint32_t>(CallExport("__imp__KeTlsGetValue", {3}));
  }));
  EXPECT_EQ(CallExport("__imp__KeTlsGetValue", {3}), 0u);
  phase = 2;
  // The vector is not atomic, so it is read only after the holder has exited.
  ASSERT_TRUE(WaitForExit(holder.get()));
  EXPECT_EQ(first, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  // Slots 6 and 7 were free as well; the allocation picks the lowest free one.
  EXPECT_EQ(again, 3u);
  EXPECT_EQ(fresh_read, 0u);
  EXPECT_EQ(other_reads.load(), 0u);
}

TEST_F(TlsExportsTest, FreeAnswers) {
  LoadWithTlsSlots(8);
  ScopedLogLevel trace(kLogKrnl, spdlog::level::trace);
  struct Case {
    uint32_t slot;
    uint32_t answer;
    const char* line;
  };
  // Slot 7 was never handed out: it is free already.
  const Case cases[] = {{0xFFFFFFFF, 0, "[KeTlsFree] -> 0 (invalid)"},
                        {300, 1, "FreeTLS: invalid TLS slot 300"},
                        {7, 1, "FreeTLS: slot 7 already free"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    // Dropping earlier lines ties the expected line to this call.
    log().Clear();
    EXPECT_EQ(CallExport("__imp__KeTlsFree", {c.slot}), c.answer);
    EXPECT_TRUE(log().Has(c.line));
  }
  EXPECT_EQ(Bitmap(0), 0xFF000000u);  // unchanged
}

TEST_F(TlsExportsTest, ThreadsAllocatingAndFreeingAtOnceKeepTheBitmap) {
  LoadWithTlsSlots(64);
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  // 0 marks a slot nobody holds; a holder writes its index plus one, so thread 0 differs from a
  // free slot.
  std::atomic<uint32_t> owner[64] = {};
  std::atomic<int> conflicts{0}, exhausted{0};
  // Holds the threads back until all are started, so that their allocations overlap.
  std::atomic<bool> go{false};
  std::vector<system::object_ref<XThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(StartOnGuestThread([&, t](PPCContext&) {
      while (!go.load())
        thread::Yield();
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t a = static_cast<uint32_t>(CallExport("__imp__KeTlsAlloc"));
        const uint32_t b = static_cast<uint32_t>(CallExport("__imp__KeTlsAlloc"));
        for (uint32_t slot : {a, b}) {
          if (slot >= 64) {
            exhausted.fetch_add(1);
            continue;
          }
          uint32_t expected = 0;
          // Fails if another thread holds the slot, and also if both calls of this round returned
          // the same slot.
          if (!owner[slot].compare_exchange_strong(expected, uint32_t(t + 1)))
            conflicts.fetch_add(1);
        }
        for (uint32_t slot : {a, b}) {
          if (slot >= 64)
            continue;
          // The mark goes before the slot does. After the free another thread may get the slot at
          // once, and a mark still standing would count as a false conflict.
          owner[slot].store(0);
          CallExport("__imp__KeTlsFree", {slot});
        }
      }
    }));
    ASSERT_TRUE(threads.back());
  }
  go = true;
  for (auto& thread : threads)
    ASSERT_TRUE(WaitForExit(thread.get(), 60000));
  EXPECT_EQ(conflicts.load(), 0);
  EXPECT_EQ(exhausted.load(), 0);  // at most 16 of the 64 slots are held at once
  EXPECT_EQ(Bitmap(0), 0xFFFFFFFFu);
  EXPECT_EQ(Bitmap(1), 0xFFFFFFFFu);
  // Slots 64 to 95 lie beyond the header's count and must not have become free.
  EXPECT_EQ(Bitmap(2), 0u);
  // The process spin lock has to read 0, released, once the threads are done.
  EXPECT_EQ(LoadBE32(kernel_state()->process_info_block_address() +
                     system::KernelState::kProcessSpinLockOffset),
            0u);
}

}  // namespace
}  // namespace qov::test
