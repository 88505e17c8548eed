// The game layer's bindings in the bound sample: the rows of the bound guest addresses name the
// game layer's host functions, the sample's own calls of those addresses reach them, and the plain
// sample beside it keeps its translations.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/fresh_process.h"
#include "game/cloth_handshake_tolvane.h"
#include "game/present_interval_tolvane.h"
#include "game/startup_probe.h"
#include "game/untile_coherency_tolvane.h"
#include "game_harness.h"
#include "sample_title.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace sample_bound {
extern const GuestFunctionMapping kFunctionMappings[];
}  // namespace sample_bound

// The bound sample's start-up work and the translations under their second names.
extern "C" void sub_82257E00(PPCContext& ctx, uint8_t* base);
extern "C" void sub_82CAE118_translated(PPCContext& ctx, uint8_t* base);
extern "C" void sub_827E0F28_translated(PPCContext& ctx, uint8_t* base);

namespace qov::game {
namespace {

PPCFunc* RowOf(const GuestFunctionMapping* rows, uint32_t address) {
  for (const GuestFunctionMapping* row = rows; row->guest != 0; ++row) {
    if (row->guest == address) {
      return row->host;
    }
  }
  return nullptr;
}

TEST(GuestBindingsTest, BoundRowsNameTheGameLayerAndPlainRowsTheTranslations) {
  struct Case {
    uint32_t address;
    PPCFunc* bound;
    PPCFunc* plain;
  };
  const Case cases[] = {
      {sample::kPresentIntervalSetter, PresentIntervalOverride, sample::sub_82CAE118},
      {sample::kClothHandshake, ClothHandshakeOverride, sample::sub_8251E6D0},
      {sample::kUntile, UntileCoherencyOverride, sample::sub_82CFD800},
      {0x827E18B0, StartupProbe_sub_827E18B0, sample::sub_827E18B0},
      {0x827E0F28, StartupProbe_sub_827E0F28, sample::sub_827E0F28},
      {0x82804E98, StartupProbe_sub_82804E98, sample::sub_82804E98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    EXPECT_EQ(RowOf(sample_bound::kFunctionMappings, c.address), c.bound);
    EXPECT_EQ(RowOf(sample::kFunctionMappings, c.address), c.plain);
  }
  // Functions that are not bound keep their translation in the bound sample too.
  EXPECT_NE(RowOf(sample_bound::kFunctionMappings, sample::kPresentIntervalGetter), nullptr);
  EXPECT_NE(RowOf(sample_bound::kFunctionMappings, sample::kPresentIntervalGetter),
            RowOf(sample::kFunctionMappings, sample::kPresentIntervalGetter));
  // Every bound address has its row, and the 36 wrappers are all different functions.
  size_t wrapped = 0;
  for (const GuestFunctionMapping* row = sample_bound::kFunctionMappings; row->guest != 0; ++row) {
    for (uint32_t address : sample::kStartupStateFunctions) {
      wrapped += row->guest == address;
    }
    for (uint32_t address : sample::kStartupPlainFunctions) {
      wrapped += row->guest == address;
    }
  }
  EXPECT_EQ(wrapped, 36u);
}

// The translations stay callable under their second names and do what the game's code does.
TEST(GuestBindingsTest, TranslationsStayCallableUnderTheSecondName) {
  std::vector<uint8_t> memory(0x8000);
  PPCContext ctx{};
  ctx.r3.u64 = 0x100;
  ctx.r4.u64 = 2;
  sub_82CAE118_translated(ctx, memory.data());
  EXPECT_EQ(PPCLoadU32(memory.data(), 0x100 + 0x36B0), 2u);  // the game's own: as requested
  ctx.r4.u64 = 9;
  sub_827E0F28_translated(ctx, memory.data());
  EXPECT_EQ(ctx.r3.u64, 9u);
}

class GuestBindingsRunTest : public GameHarness {};

// The sample's start-up work calls the setter directly (a host call in the generated code): the
// call reaches the replacement, which logs the requests.
TEST_F(GuestBindingsRunTest, TheSamplesDirectCallsReachTheGameLayer) {
  memory::BaseHeap* heap = memory()->HeapForAddress(sample::kStartupObjects);
  ASSERT_NE(heap, nullptr);
  ASSERT_TRUE(heap->AllocFixed(sample::kStartupObjects & ~0xFFFFu, 0x10000, 0x1000,
                               memory::kGuestAllocReserveCommit,
                               memory::kGuestProtectRead | memory::kGuestProtectWrite));
  memory::BaseHeap* image = memory()->HeapForAddress(sample::kStartupVtable);
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(image->AllocFixed(sample::kStartupVtable & ~0xFFFFu, 0x10000, 0x1000,
                                memory::kGuestAllocReserveCommit,
                                memory::kGuestProtectRead | memory::kGuestProtectWrite));
  // In a fresh process: the interval line is logged once per change of the request.
  qov::testing::ExpectInFreshProcess([&] {
    qov::testing::ChildChecks checks;
    unsetenv("TOLVANE_STARTUP_PROBE");
    unsetenv("BRENMOOR_STARTUP_PROBE");
    sub_82257E00(*test_thread_state()->context(), memory()->virtual_membase());
    checks.Check(log().Count("[tolvane-interval] game requested 2 -> set 1") == 1, "2 -> 1");
    checks.Check(log().Count("[tolvane-interval] game requested 1 -> set 1") == 1, "1 -> 1");
    checks.Check(LoadBE32(sample::kStartupObjects + sample::kPresentIntervalOffset) == 1, "1");
    // The state functions ran through their wrappers (the probe off): the last wrote its index.
    checks.Check(LoadBE32(sample::kStartupObject + 3 * 32 + 0x860) == 6, "the state functions");
    checks.Check(!log().Has("[startup-probe]"), "a probe line");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::game
