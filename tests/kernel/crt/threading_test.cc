// The guest fiber functions on real guest threads: records and answers, a ping-pong that checks
// every saved register and the stack words after each switch, the delete paths (idle, running,
// the converted record from a created fiber) and the end of a fiber function without a main fiber.

#include "kernel/crt/threading.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "core/fiber.h"
#include "kernel_harness.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xthread.h"

namespace qov::test {
namespace {

using kernel::crt::kFiberRecordSize;
using system::XThread;

// Fiber start functions: translated-form functions that run the body the test put in their slot.
constexpr int kBodies = 3;
std::function<void(PPCContext&, uint8_t*)> g_bodies[kBodies];
template <int N>
void BodyFunction(PPCContext& ctx, uint8_t* base) {
  g_bodies[N](ctx, base);
}
PPCFunc* const kBodyFunctions[kBodies] = {BodyFunction<0>, BodyFunction<1>, BodyFunction<2>};

class CrtFiberTest : public KernelHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    for (int i = 0; i < kBodies; ++i)
      body_addresses_[i] = BindFunction(kBodyFunctions[i]);
  }
  void TearDown() override {
    KernelHarness::TearDown();
    for (auto& body : g_bodies)
      body = nullptr;
  }

  // The fiber start address whose function runs `body`.
  uint32_t Body(int n, std::function<void(PPCContext&, uint8_t*)> body) {
    g_bodies[n] = std::move(body);
    return body_addresses_[n];
  }

  // Calls a replacement as translated code does: r3.. = args; answers r3.
  static uint32_t Call(PPCFunc* function, PPCContext& ctx, std::initializer_list<uint64_t> args) {
    uint64_t* regs[] = {&ctx.r3.u64, &ctx.r4.u64, &ctx.r5.u64};
    size_t i = 0;
    for (uint64_t arg : args)
      *regs[i++] = arg;
    function(ctx, Base());
    return ctx.r3.u32;
  }
  static uint8_t* Base() { return XThread::GetCurrentThread()->memory()->virtual_membase(); }
  static uint32_t Kthread(const PPCContext& ctx) {
    return PPCLoadU32(Base(), ctx.r13.u32 + XThread::kPcrThreadOffset);
  }
  static uint32_t CurrentFiber(const PPCContext& ctx) {
    return PPCLoadU32(Base(), Kthread(ctx) + XThread::kFiberOffset);
  }
  static uint32_t LastError() { return XThread::GetCurrentThread()->last_error(); }

  // The five stack words of the calling thread: thread block +0x5C, +0x60, +0xD0, region +0x70,
  // +0x74.
  static std::array<uint32_t, 5> StackWords(const PPCContext& ctx) {
    const uint32_t kt = Kthread(ctx);
    return {PPCLoadU32(Base(), kt + XThread::kStackBaseOffset),
            PPCLoadU32(Base(), kt + XThread::kStackLimitOffset),
            PPCLoadU32(Base(), kt + XThread::kStackWordOffset),
            PPCLoadU32(Base(), ctx.r13.u32 + XThread::kPcrStackBaseOffset),
            PPCLoadU32(Base(), ctx.r13.u32 + XThread::kPcrStackLimitOffset)};
  }

  memory::BaseHeap* StackHeap() { return memory()->HeapForAddress(0x70000000); }
  bool RegionIsFree(uint32_t address) {
    memory::RegionInfo info{};
    return StackHeap()->QueryRegionInfo(address, &info) && info.state == memory::kPageStateFree;
  }
  size_t WarningsContaining(const std::string& text) {
    size_t count = 0;
    for (const auto& record : log().Records()) {
      if (record.message.find(text) != std::string::npos)
        ++count;
    }
    return count;
  }

  // Runs `body` on a new guest thread and answers its exit code (-1 when it did not end).
  int64_t RunAndExitCode(GuestBody body) {
    auto thread = StartOnGuestThread(std::move(body));
    if (!thread || !WaitForExit(thread.get()))
      return -1;
    return static_cast<int32_t>(thread->exit_code());
  }

  uint32_t body_addresses_[kBodies] = {};
};

using kernel::crt::qovcrt_ConvertFiberToThread;
using kernel::crt::qovcrt_ConvertThreadToFiber;
using kernel::crt::qovcrt_CreateFiber;
using kernel::crt::qovcrt_DeleteFiber;
using kernel::crt::qovcrt_SwitchToFiber;

TEST_F(CrtFiberTest, ConversionAndCreationAnswersAndRecords) {
  const uint32_t start = Body(0, [](PPCContext&, uint8_t*) {});
  EXPECT_EQ(RunAndExitCode([&](PPCContext& ctx) {
              // Not a fiber yet: converting back, and switching anywhere, are refused.
              EXPECT_EQ(Call(qovcrt_ConvertFiberToThread, ctx, {}), 0u);
              EXPECT_EQ(LastError(), kernel::crt::kErrorAlreadyThread);
              log().Clear();
              Call(qovcrt_SwitchToFiber, ctx, {0x12340000});
              EXPECT_EQ(WarningsContaining("SwitchToFiber: no valid fiber for 0x12340000"), 1u);
              // Deleting fiber 0 on a thread that is no fiber does nothing (the thread goes on).
              Call(qovcrt_DeleteFiber, ctx, {0});

              const auto own_words = StackWords(ctx);
              ctx.r1.u64 = 0xFFFFFFFF00000000ull | (ctx.r1.u32 - 0x40);
              const uint32_t main = Call(qovcrt_ConvertThreadToFiber, ctx, {0xCAFE0001});
              ASSERT_NE(main, 0u);
              EXPECT_EQ(CurrentFiber(ctx), main);
              EXPECT_EQ(LoadBE32(main + 0), 0xCAFE0001u);
              EXPECT_EQ(LoadBE32(main + 4), own_words[2]);
              EXPECT_EQ(LoadBE32(main + 8), own_words[0]);
              EXPECT_EQ(LoadBE32(main + 12), own_words[1]);
              EXPECT_EQ(LoadBE64(main + 48), ctx.r1.u64);
              EXPECT_EQ(Call(qovcrt_ConvertThreadToFiber, ctx, {0}), 0u);
              EXPECT_EQ(LastError(), kernel::crt::kErrorAlreadyFiber);

              struct Case {
                uint32_t requested, reserved;
              };
              for (const Case& c : {Case{0, 0x10000}, Case{1, 0x4000}, Case{0x3000, 0x4000},
                                    Case{0x5001, 0x6000}, Case{0x20000, 0x20000}}) {
                SCOPED_TRACE(c.requested);
                const uint32_t fiber =
                    Call(qovcrt_CreateFiber, ctx, {c.requested, start, 0xBEEF0000 + c.requested});
                ASSERT_NE(fiber, 0u);
                const uint32_t top = LoadBE32(fiber + 4);
                const uint32_t stack = LoadBE32(fiber + 12);
                EXPECT_EQ(LoadBE32(fiber + 0), 0xBEEF0000 + c.requested);
                EXPECT_EQ(LoadBE32(fiber + 8), top);
                EXPECT_EQ(top - stack, c.reserved);
                EXPECT_EQ(LoadBE64(fiber + 48), uint64_t{top} - 80);
                if (c.requested == 0x20000) {
                  EXPECT_EQ(stack % 0x10000, 0u);
                }
                uint8_t zeros[kFiberRecordSize] = {};
                EXPECT_EQ(std::memcmp(Host(fiber + 16), zeros, 32), 0);
                EXPECT_EQ(std::memcmp(Host(fiber + 56), zeros, kFiberRecordSize - 56), 0);
                EXPECT_EQ(std::memcmp(Host(top - 80), zeros, 80), 0);
                memory::RegionInfo region{};
                ASSERT_TRUE(StackHeap()->QueryRegionInfo(stack, &region));
                EXPECT_EQ(region.allocation_base, stack);
                EXPECT_EQ(region.state, memory::kPageStateCommitted);

                // Deleting the idle fiber releases its stack and record; the address is then no
                // fiber and a switch to it changes nothing.
                Call(qovcrt_DeleteFiber, ctx, {fiber});
                EXPECT_TRUE(RegionIsFree(stack));
                log().Clear();
                const uint64_t r14 = ctx.r14.u64 = 0x1414141414141414ull;
                Call(qovcrt_SwitchToFiber, ctx, {fiber});
                EXPECT_EQ(WarningsContaining("no valid fiber"), 1u);
                EXPECT_EQ(ctx.r14.u64, r14);
                EXPECT_EQ(CurrentFiber(ctx), main);
              }

              // A start address without a host function: refused before anything is reserved.
              const uint32_t free_before =
                  StackHeap()->GetRangeStats(0x70000000, 0x7EFFFFFF).free_bytes;
              EXPECT_EQ(Call(qovcrt_CreateFiber, ctx, {0, 0x82FFFF00, 0}), 0u);
              EXPECT_EQ(LastError(), kernel::crt::kErrorInvalidParameter);
              EXPECT_EQ(StackHeap()->GetRangeStats(0x70000000, 0x7EFFFFFF).free_bytes, free_before);

              EXPECT_EQ(Call(qovcrt_ConvertFiberToThread, ctx, {}), 1u);
              EXPECT_EQ(CurrentFiber(ctx), 0u);
              EXPECT_EQ(XThread::GetCurrentThread()->main_fiber(), nullptr);
              EXPECT_EQ(kernel_state()->LookupFiber(main), nullptr);
              ctx.r3.u64 = 5;
            }),
            5);
}

// Uses about 160 KiB of host stack in frames of 4 KiB.
[[gnu::noinline]] uint32_t DeepHostCall(uint32_t depth) {
  volatile uint8_t frame[4096];
  frame[depth % sizeof(frame)] = static_cast<uint8_t>(depth);
  return depth == 0 ? frame[0] : DeepHostCall(depth - 1) + frame[depth % sizeof(frame)];
}

// A fiber with the smallest guest stack still runs on a host stack of 256 KiB: its function goes
// deeper on the host stack than the 16 KiB it asked for, or than 64 KiB.
TEST_F(CrtFiberTest, SmallGuestStackGetsALargeHostStack) {
  bool ran = false;
  const uint32_t start = Body(0, [&](PPCContext&, uint8_t*) {
    DeepHostCall(40);
    ran = true;
  });
  EXPECT_EQ(RunAndExitCode([&](PPCContext& ctx) {
              Call(qovcrt_ConvertThreadToFiber, ctx, {0});
              const uint32_t fiber = Call(qovcrt_CreateFiber, ctx, {1, start, 0});
              Call(qovcrt_SwitchToFiber, ctx, {fiber});
              ctx.r3.u64 = 0;
            }),
            0);
  EXPECT_TRUE(ran);
}

// What one fiber leaves in the registers before it switches away, as a function of the fiber and
// the switch count, so that the resumed fiber can check every saved register.
void SetPattern(PPCContext& ctx, uint32_t fiber, uint32_t n) {
  for (unsigned r = 14; r <= 31; ++r)
    ctx.gpr(r).u64 = (uint64_t{fiber} << 48) | (uint64_t{r} << 32) | n;
  for (unsigned r = 14; r <= 31; ++r)
    ctx.f[r].u64 = (uint64_t{fiber} << 48) | (uint64_t{r + 100} << 32) | n;
  for (unsigned r = 0; r < 128; ++r) {
    const bool saved = (r >= 14 && r <= 31) || r >= 64;
    if (!saved)
      continue;
    for (unsigned lane = 0; lane < 4; ++lane)
      ctx.v[r].u32[lane] = (fiber << 24) ^ (r << 16) ^ (lane << 12) ^ n;
  }
}

bool MatchesPattern(const PPCContext& ctx, uint32_t fiber, uint32_t n) {
  PPCContext expected = ctx;
  SetPattern(expected, fiber, n);
  return std::memcmp(&expected, &ctx, sizeof(PPCContext)) == 0;
}

TEST_F(CrtFiberTest, PingPongKeepsEachFibersRegistersAndStack) {
  constexpr uint32_t kSwitches = 1000;
  struct Shared {
    uint32_t fibers[3] = {};  // main, A, B
    std::array<uint32_t, 5> words[3] = {};
    uint32_t switches = 0;
    uint32_t failures = 0;
  } s;
  // Fiber k (1 or 2): checks its first registers, then plays until the count is reached.
  auto play = [&s](PPCContext& ctx, uint8_t* base) {
    const uint32_t k = ctx.r3.u32;
    const uint32_t top = PPCLoadU32(base, s.fibers[k] + 4);
    if (ctx.r1.u32 != top - 80 || ctx.r14.u64 != 0 || ctx.v[127].u64[0] != 0)
      ++s.failures;
    for (;;) {
      const uint32_t n = ++s.switches;
      const uint32_t target = n >= kSwitches ? s.fibers[0] : s.fibers[3 - k];
      SetPattern(ctx, k, n);
      ctx.r1.u64 = top - 80 - 16 * (n % 8);
      PPCStoreU32(base, ctx.r1.u32, n);
      const uint32_t r1 = ctx.r1.u32;
      ctx.r3.u64 = target;
      qovcrt_SwitchToFiber(ctx, base);
      if (!MatchesPattern(ctx, k, n) || ctx.r1.u32 != r1 || PPCLoadU32(base, r1) != n ||
          StackWords(ctx) != s.words[k])
        ++s.failures;
    }
  };
  const uint32_t start_a = Body(0, play);
  const uint32_t start_b = Body(1, play);
  EXPECT_EQ(RunAndExitCode([&](PPCContext& ctx) {
              s.words[0] = StackWords(ctx);
              s.fibers[0] = Call(qovcrt_ConvertThreadToFiber, ctx, {0});
              s.fibers[1] = Call(qovcrt_CreateFiber, ctx, {0x4000, start_a, 1});
              s.fibers[2] = Call(qovcrt_CreateFiber, ctx, {0, start_b, 2});
              for (int k = 1; k <= 2; ++k) {
                const uint32_t f = s.fibers[k];
                s.words[k] = {LoadBE32(f + 8), LoadBE32(f + 12), LoadBE32(f + 4), LoadBE32(f + 8),
                              LoadBE32(f + 12)};
              }
              SetPattern(ctx, 0, 0);
              const uint32_t r1 = ctx.r1.u32;
              ctx.r3.u64 = s.fibers[1];
              qovcrt_SwitchToFiber(ctx, Base());
              EXPECT_TRUE(MatchesPattern(ctx, 0, 0));
              EXPECT_EQ(ctx.r1.u32, r1);
              EXPECT_EQ(StackWords(ctx), s.words[0]);
              EXPECT_EQ(CurrentFiber(ctx), s.fibers[0]);
              Call(qovcrt_DeleteFiber, ctx, {s.fibers[1]});
              Call(qovcrt_DeleteFiber, ctx, {s.fibers[2]});
              EXPECT_EQ(Call(qovcrt_ConvertFiberToThread, ctx, {}), 1u);
              ctx.r3.u64 = 0;
            }),
            0);
  EXPECT_EQ(s.switches, kSwitches);
  EXPECT_EQ(s.failures, 0u);
}

// Deleting the running fiber, or converting a created fiber back, ends the guest thread with exit
// code 1 through its normal exit; a guest waiter on the thread wakes. Nothing after the call runs.
TEST_F(CrtFiberTest, EndingTheRunningFiberEndsTheThread) {
  enum Way { kDeleteCreated, kDeleteMain, kConvertCreated };
  for (Way way : {kDeleteCreated, kDeleteMain, kConvertCreated}) {
    SCOPED_TRACE(way);
    bool after = false;
    uint32_t fiber = 0;
    const uint32_t start = Body(0, [&](PPCContext& ctx, uint8_t*) {
      if (way == kDeleteCreated)
        Call(qovcrt_DeleteFiber, ctx, {fiber});
      else
        Call(qovcrt_ConvertFiberToThread, ctx, {});
      after = true;
    });
    auto thread = StartOnGuestThread([&](PPCContext& ctx) {
      const uint32_t main = Call(qovcrt_ConvertThreadToFiber, ctx, {0});
      fiber = Call(qovcrt_CreateFiber, ctx, {0, start, 0});
      if (way == kDeleteMain)
        Call(qovcrt_DeleteFiber, ctx, {main});
      else
        Call(qovcrt_SwitchToFiber, ctx, {fiber});
      after = true;
      ctx.r3.u64 = 9;
    });
    ASSERT_TRUE(thread);
    ASSERT_EQ(thread->Wait(0, 0, false, nullptr), X_STATUS_SUCCESS);
    ASSERT_TRUE(WaitForExit(thread.get()));
    EXPECT_EQ(thread->exit_code(), 1u);
    EXPECT_FALSE(after);
    if (way != kDeleteMain) {
      // The running fiber's record went with it.
      EXPECT_EQ(kernel_state()->LookupFiber(fiber), nullptr);
    }
  }
}

// A created fiber whose thread ended while running it can never run again: a switch to it from
// another thread is refused before the caller's registers, current fiber or stack words change,
// and qovcrt_DeleteFiber still frees its stack.
TEST_F(CrtFiberTest, SwitchingToAFiberWhoseThreadEndedChangesNothing) {
  uint32_t fiber = 0;
  const uint32_t start =
      Body(0, [](PPCContext&, uint8_t*) { XThread::GetCurrentThread()->Exit(2); });
  EXPECT_EQ(RunAndExitCode([&](PPCContext& ctx) {
              Call(qovcrt_ConvertThreadToFiber, ctx, {0});
              fiber = Call(qovcrt_CreateFiber, ctx, {0, start, 0});
              Call(qovcrt_SwitchToFiber, ctx, {fiber});
              ctx.r3.u64 = 0;
            }),
            2);
  ASSERT_NE(kernel_state()->LookupFiber(fiber), nullptr);
  const uint32_t stack = LoadBE32(fiber + 12);
  EXPECT_EQ(RunAndExitCode([&](PPCContext& ctx) {
              const uint32_t main = Call(qovcrt_ConvertThreadToFiber, ctx, {0});
              SetPattern(ctx, 7, 7);
              const PPCContext before = ctx;
              const auto words = StackWords(ctx);
              log().Clear();
              for (int i = 0; i < 2; ++i) {
                ctx.r3.u64 = fiber;
                qovcrt_SwitchToFiber(ctx, Base());
                ctx.r3 = before.r3;
              }
              EXPECT_EQ(WarningsContaining("SwitchToFiber: no valid fiber for"), 2u);
              EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(PPCContext)), 0);
              EXPECT_EQ(StackWords(ctx), words);
              EXPECT_EQ(CurrentFiber(ctx), main);
              Call(qovcrt_DeleteFiber, ctx, {fiber});
              EXPECT_TRUE(RegionIsFree(stack));
              Call(qovcrt_ConvertFiberToThread, ctx, {});
              ctx.r3.u64 = 0;
            }),
            0);
}

// A created fiber deletes the converted thread's record and returns: it goes back to the thread's
// main host fiber, which the thread object still holds, and the thread ends normally.
TEST_F(CrtFiberTest, DeletingTheConvertedRecordFromACreatedFiberKeepsTheWayBack) {
  uint32_t main = 0;
  const uint32_t start =
      Body(0, [&](PPCContext& ctx, uint8_t*) { Call(qovcrt_DeleteFiber, ctx, {main}); });
  EXPECT_EQ(RunAndExitCode([&](PPCContext& ctx) {
              main = Call(qovcrt_ConvertThreadToFiber, ctx, {0});
              const uint32_t fiber = Call(qovcrt_CreateFiber, ctx, {0, start, 0});
              Call(qovcrt_SwitchToFiber, ctx, {fiber});
              EXPECT_EQ(kernel_state()->LookupFiber(main), nullptr);
              EXPECT_NE(XThread::GetCurrentThread()->main_fiber(), nullptr);
              // The returned fiber stays the current one; its entry goes when the title ends.
              EXPECT_EQ(CurrentFiber(ctx), fiber);
              ctx.r3.u64 = 3;
            }),
            3);
}

// A second delete of the same address finds no fiber there and frees nothing, also when the
// system range has handed the same block out again since.
TEST_F(CrtFiberTest, DeletingTwiceFreesNothingTheSecondTime) {
  const uint32_t start = Body(0, [](PPCContext&, uint8_t*) {});
  EXPECT_EQ(RunAndExitCode([&](PPCContext& ctx) {
              Call(qovcrt_ConvertThreadToFiber, ctx, {0});
              const uint32_t fiber = Call(qovcrt_CreateFiber, ctx, {0, start, 0});
              Call(qovcrt_DeleteFiber, ctx, {fiber});
              const uint32_t reused = memory()->SystemHeapAlloc(kFiberRecordSize, 32, 1);
              EXPECT_EQ(reused, fiber);
              Call(qovcrt_DeleteFiber, ctx, {fiber});
              // Still allocated: a fresh block of the same size lands elsewhere.
              const uint32_t next = memory()->SystemHeapAlloc(kFiberRecordSize, 32, 1);
              EXPECT_NE(next, reused);
              memory()->SystemHeapFree(next);
              memory()->SystemHeapFree(reused);
              Call(qovcrt_ConvertFiberToThread, ctx, {});
              ctx.r3.u64 = 0;
            }),
            0);
}

// A fiber function that returns on a thread without a main host fiber ends the process. A guest
// switch needs a converted thread, so the host fiber is started directly.
TEST_F(CrtFiberTest, FiberFunctionReturningWithoutMainFiberEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint32_t start = Body(0, [](PPCContext&, uint8_t*) {});
  EXPECT_EXIT(
      {
        RunOnGuestThread([&](PPCContext& ctx) {
          const uint32_t fiber = Call(qovcrt_CreateFiber, ctx, {0, start, 0});
          system::FiberInfo* info = kernel_state()->LookupFiber(fiber);
          if (info && info->fiber)
            info->fiber->SwitchTo();
        });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "fiber function returned with no main fiber - terminating");
}

}  // namespace
}  // namespace qov::test
