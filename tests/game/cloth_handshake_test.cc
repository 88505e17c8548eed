// The replaced start-of-cloth handshake on the guest test harness, with the kernel's real event
// exports under it (through the bound sample's event routines) and the freeze logger's ring as
// the record of their order.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/freeze_logger.h"
#include "game/cloth_handshake_tolvane.h"
#include "game_harness.h"
#include "sample_title.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/thread_state.h"

// The bound sample's translation of the handshake, under its second name.
extern "C" void sub_8251E6D0_translated(PPCContext& ctx, uint8_t* base);

namespace qov::game {
namespace {

namespace freeze_logger = diagnostics::freeze_logger;

constexpr uint32_t kImagePage = 0x83760000;  // holds the object pointer and the call log
constexpr uint32_t kObject = kImagePage + 0x8000;

class ClothHandshakeTest : public GameHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    memory::BaseHeap* heap = memory()->HeapForAddress(kImagePage);
    ASSERT_NE(heap, nullptr);
    ASSERT_TRUE(heap->AllocFixed(kImagePage, 0x10000, 0x1000, memory::kGuestAllocReserveCommit,
                                 memory::kGuestProtectRead | memory::kGuestProtectWrite));
    cell_ = memory()->SystemHeapAlloc(16, 16, 0);
    ASSERT_NE(cell_, 0u);
  }

  // A manual-reset event in the handle table, signalled or not.
  uint32_t NewEvent(bool signalled) {
    EXPECT_EQ(CallExport("__imp__NtCreateEvent", {cell_, 0, 0, signalled ? 1u : 0u}), 0u);
    return LoadBE32(cell_);
  }
  void Run() {
    PPCContext& ctx = *test_thread_state()->context();
    ClothHandshakeOverride(ctx, memory()->virtual_membase());
  }
  // The ring's set and clear entries of the two handles, in order.
  std::vector<freeze_logger::SyncEvent> EventEntries(uint32_t start, uint32_t end) {
    std::vector<freeze_logger::SyncEvent> entries;
    for (const freeze_logger::SyncEvent& event : freeze_logger::GetSyncEvents()) {
      if ((event.handle == start || event.handle == end) &&
          (event.kind == freeze_logger::kSyncSetEvent ||
           event.kind == freeze_logger::kSyncClearEvent)) {
        entries.push_back(event);
      }
    }
    return entries;
  }

  uint32_t cell_ = 0;
};

TEST_F(ClothHandshakeTest, ClearsTheEndEventBeforeSettingTheStartEvent) {
  freeze_logger::testing::SetEnabled(true);
  const uint32_t start = NewEvent(false);
  const uint32_t end = NewEvent(true);  // the previous round left it set
  StoreBE32(sample::kClothObject, kObject);
  StoreBE32(kObject + 0x68, start);
  StoreBE32(kObject + 0x6C, end);
  StoreBE32(sample::kClothCallLog, 0);

  Run();
  const std::vector<freeze_logger::SyncEvent> entries = EventEntries(start, end);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, freeze_logger::kSyncClearEvent);
  EXPECT_EQ(entries[0].handle, end);
  EXPECT_EQ(entries[1].kind, freeze_logger::kSyncSetEvent);
  EXPECT_EQ(entries[1].handle, start);
  // The routines saw the return addresses of the game's own calls, the clear's first.
  ASSERT_EQ(LoadBE32(sample::kClothCallLog), 2u);
  EXPECT_EQ(LoadBE32(sample::kClothCallLog + 4), 0x8251E710u);
  EXPECT_EQ(LoadBE32(sample::kClothCallLog + 8), 0x8251E708u);
  EXPECT_EQ(LoadBE32(kObject + 0x64), 1u);
  // The events as the kernel holds them: the start set, the end cleared.
  const uint32_t zero_timeout = memory()->SystemHeapAlloc(8, 8, 0);
  StoreBE64(zero_timeout, 0);
  EXPECT_EQ(CallExport("__imp__NtWaitForSingleObjectEx", {start, 1, 0, zero_timeout}), 0u);
  EXPECT_EQ(CallExport("__imp__NtWaitForSingleObjectEx", {end, 1, 0, zero_timeout}), 0x102u);

  Run();
  EXPECT_EQ(log().Count("[tolvane-cloth] handshake reorder active: ClearEvent(EndCloth) before "
                        "SetEvent(StartCloth)"),
            1u);
  EXPECT_EQ(LoadBE32(sample::kClothCallLog), 4u);
  freeze_logger::testing::SetEnabled(false);
}

// The game's own routine sets the start event first: the bound sample's translation of it is
// still there under its second name.
TEST_F(ClothHandshakeTest, TheGameOrderStaysCallableAsTheTranslation) {
  const uint32_t start = NewEvent(false);
  const uint32_t end = NewEvent(false);
  StoreBE32(sample::kClothObject, kObject);
  StoreBE32(kObject + 0x68, start);
  StoreBE32(kObject + 0x6C, end);
  StoreBE32(sample::kClothCallLog, 0);
  sub_8251E6D0_translated(*test_thread_state()->context(), memory()->virtual_membase());
  ASSERT_EQ(LoadBE32(sample::kClothCallLog), 2u);
  EXPECT_EQ(LoadBE32(sample::kClothCallLog + 4), 0x8251E708u);
  EXPECT_EQ(LoadBE32(sample::kClothCallLog + 8), 0x8251E710u);
}

TEST_F(ClothHandshakeTest, NoObjectOrNoStartEventDoesNothing) {
  const uint32_t end = NewEvent(true);
  struct Case {
    uint32_t object;
    uint32_t start;
  };
  for (const Case& c : {Case{0, 0x1234}, Case{kObject, 0}}) {
    StoreBE32(sample::kClothObject, c.object);
    StoreBE32(kObject + 0x64, 0);
    StoreBE32(kObject + 0x68, c.start);
    StoreBE32(kObject + 0x6C, end);
    StoreBE32(sample::kClothCallLog, 0);
    PPCContext& ctx = *test_thread_state()->context();
    const uint64_t r3 = ctx.r3.u64;
    const uint64_t lr = ctx.lr.u64;
    Run();
    EXPECT_EQ(LoadBE32(sample::kClothCallLog), 0u);
    EXPECT_EQ(LoadBE32(kObject + 0x64), 0u);
    EXPECT_EQ(ctx.r3.u64, r3);
    EXPECT_EQ(ctx.lr.u64, lr);
  }
  EXPECT_FALSE(log().Has("[tolvane-cloth]"));
}

}  // namespace
}  // namespace qov::game
