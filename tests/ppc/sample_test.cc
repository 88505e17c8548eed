// The sample title's translated functions run on guest thread stand-ins over a plain guest
// reservation with a hand-filled function table: indirect and tail calls, setjmp/longjmp across
// translated frames, the guest critical region across threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "core/clock.h"
#include "guest_harness.h"
#include "sample_title.h"
#include "system/ppc_runtime.h"

namespace qov::test {
namespace {

constexpr uint32_t kStackTop = 0x70010000;
constexpr uint32_t kPcr = 0x7FFF0000;
constexpr uint32_t kProbe = 0x82250400;  // a code address the tests bind to a host probe

class SampleTitleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(guest_.base(), nullptr);
    ASSERT_TRUE(guest_.Commit(kStackTop - 0x10000, 0x10000));
    ASSERT_TRUE(guest_.Commit(kPcr, 0x1000));
    // Entries for guest addresses 0x82250000..0x82259000 (two table bytes per code byte); the
    // rows beyond (the game's functions at their own addresses) are not called through it here.
    ASSERT_TRUE(guest_.Commit(sample::kFunctionTable, 0x12000));
    for (const GuestFunctionMapping* row = sample::kFunctionMappings; row->guest != 0; ++row) {
      if (row->guest - sample::kCodeBase >= 0x9000)
        continue;
      guest_.SetTableEntry(sample::kFunctionTable, sample::kCodeBase,
                           static_cast<uint32_t>(row->guest), row->host);
    }
    state_ = MakeThreadState(kStackTop, kPcr);
    unsetenv("BRENMOOR_MISSING_FN_CONTINUE");
    // Each test expects the first report of its targets, also when run again in this process.
    runtime::ResetMissingFunctionReportsForTesting();
  }
  void TearDown() override { unsetenv("BRENMOOR_MISSING_FN_CONTINUE"); }

  // What Execute does around a call, without the dispatcher.
  void Call(PPCContext& ctx, PPCFunc* f) {
    ctx.r1.u64 -= 176;
    const uint64_t lr = ctx.lr.u64;
    ctx.lr.u64 = 0xBCBCBCBC;
    f(ctx, guest_.base());
    ctx.lr.u64 = lr;
    ctx.r1.u64 += 176;
  }

  PlainGuestBase guest_;
  ThreadStatePtr state_;
};

TEST_F(SampleTitleTest, IndirectCallThroughTheTableAndTailCall) {
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    ctx.r3.u64 = sample::kAdd;
    ctx.r4.u64 = 2;
    ctx.r5.u64 = 3;
    Call(ctx, sample::sub_82250010);
    EXPECT_EQ(ctx.r3.u64, 6u);             // add(2, 3) + 1
    EXPECT_EQ(ctx.ctr.u64, sample::kAdd);  // set by the caller, as the guest code does
    EXPECT_EQ(ctx.r1.u64, kStackTop);      // its frame is gone again
    EXPECT_EQ(ctx.r12.u64, 0xBCBCBCBCu);   // the saved LR came back from the guest stack

    ctx.r3.u64 = 5;
    ctx.r4.u64 = 7;
    Call(ctx, sample::sub_82250050);
    EXPECT_EQ(ctx.r3.u64, 112u);
  });
}

TEST_F(SampleTitleTest, IndirectCallWithoutFunctionGoesToTheMissingHandler) {
  setenv("BRENMOOR_MISSING_FN_CONTINUE", "1", 1);
  LogCapture log(spdlog::level::trace);
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    // Unaligned (would straddle two entries), an aligned code address with entry 0, and a target
    // outside the admitted range: each is skipped, leaving r3 as the caller set it (+1 after).
    for (uint32_t target : {sample::kAdd + 2, 0x82250800u, 0x90000000u}) {
      SCOPED_TRACE(target);
      log.Clear();
      ctx.r3.u64 = target;
      ctx.r4.u64 = 40;
      Call(ctx, sample::sub_82250010);
      EXPECT_EQ(ctx.r3.u64, 41u);
      EXPECT_EQ(log.Count(fmt::format("indirect call to 0x{:08X} from lr=0x8225002C", target)), 1u);
    }
  });
}

TEST_F(SampleTitleTest, IndirectCallToAnEmptyEntryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PPCContext& ctx = *state_->context();
        ctx.r3.u64 = 0x82250804;
        Call(ctx, sample::sub_82250010);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

// The record as the probe saw it after the return through longjmp.
alignas(64) PPCContext g_probe_snapshot;
int g_probe_calls = 0;
void Probe(PPCContext& ctx, uint8_t* base) {
  std::memcpy(&g_probe_snapshot, &ctx, sizeof(ctx));
  ++g_probe_calls;
}

TEST_F(SampleTitleTest, LongjmpFromTwoCallsDeeperRestoresEveryFieldButR3) {
  guest_.SetTableEntry(sample::kFunctionTable, sample::kCodeBase, kProbe, Probe);
  g_probe_calls = 0;
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    // Every field holds something recognisable, so a field left unrestored shows.
    std::mt19937_64 rng(8);
    for (unsigned n = 0; n < 32; ++n) {
      if (n != 1 && n != 13)
        ctx.gpr(n).u64 = rng();
    }
    for (unsigned k = 0; k < 8; ++k)
      ctx.cr(k) = {uint8_t(k & 1), uint8_t(k >> 1 & 1), 0, 1};
    ctx.xer = {1, 0, 1, {}};
    ctx.reserve = rng();
    ctx.msr = 0x8020;
    ctx.ctr.u64 = rng();
    for (PPCFPRegister& f : ctx.f)
      f.f64 = double(rng() % 1000) / 8;
    for (PPCVRegister& v : ctx.v)
      v.u64[0] = rng(), v.u64[1] = rng();

    ctx.r3.u64 = kProbe;
    ctx.r1.u64 -= 176;
    ctx.lr.u64 = 0xBCBCBCBC;
    alignas(64) PPCContext expected;
    std::memcpy(&expected, &ctx, sizeof(ctx));
    sample::sub_82250090(ctx, guest_.base());

    // What the function itself did before its setjmp and after the return through longjmp.
    expected.r12.u64 = 0xBCBCBCBC;              // mflr r12
    expected.r1.u64 -= 112;                     // stwu r1,-112(r1)
    expected.ctr.u64 = kProbe;                  // mtctr r3
    expected.r3.u64 = 1;                        // the longjmp value
    expected.cr0 = {0, 1, 0, expected.xer.so};  // cmpwi r3,0
    expected.r0.u64 = 0xBCBCBCBC;               // mflr r0: LR as it was at the setjmp
    expected.lr.u64 = 0x822500CC;               // bctrl
    ASSERT_EQ(g_probe_calls, 1);
    for (unsigned n = 0; n < 32; ++n) {
      EXPECT_EQ(g_probe_snapshot.gpr(n).u64, expected.gpr(n).u64) << "r" << n;
    }
    EXPECT_EQ(std::memcmp(&g_probe_snapshot, &expected, kPPCContextStateSize), 0);
    EXPECT_EQ(ctx.r3.u64, 1u);
    EXPECT_EQ(ctx.r1.u64, kStackTop - 176);
  });
}

TEST_F(SampleTitleTest, MoveFromMsrInsideOutsideAndWhileAnotherThreadHoldsTheRegion) {
  ThreadStatePtr other = MakeThreadState(kStackTop - 0x8000, kPcr);
  std::atomic<int> stage{0};
  std::atomic<bool> reader_done{false};
  uint64_t inside = 1, reader_value = 0;
  std::thread holder([&] {
    RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
      Call(ctx, sample::sub_82250068);  // enter
      Call(ctx, sample::sub_82250078);
      inside = ctx.r3.u64;
      stage = 1;
      while (stage.load() != 2)
        std::this_thread::yield();
      Call(ctx, sample::sub_82250070);  // leave
    });
  });
  while (stage.load() != 1)
    std::this_thread::yield();
  std::thread reader([&] {
    RunOnGuestThread(other.get(), [&](PPCContext& ctx) {
      Call(ctx, sample::sub_82250078);
      reader_value = ctx.r3.u64;
      reader_done = true;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reader_done.load());  // waits for the holder
  stage = 2;
  holder.join();
  reader.join();
  EXPECT_EQ(inside, 0u);
  EXPECT_EQ(reader_value, 0x8000u);
  EXPECT_EQ(GlobalCriticalRegion::GuestDepth.load(), 0);
  // The region's MSR bits follow r13 on enter and r12 on leave.
  EXPECT_EQ(state_->context()->msr, 0u);
}

TEST_F(SampleTitleTest, NestedSectionsLeaveDepthZeroAndTheMutexFree) {
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    ctx.r13.u64 = 0x8000;
    ctx.r12.u64 = 0x8020;
    Call(ctx, sample::sub_82250180);
    EXPECT_EQ(ctx.r3.u64, 0x8000u);
    EXPECT_EQ(ctx.msr, 0x8020u);
  });
  EXPECT_EQ(GlobalCriticalRegion::GuestDepth.load(), 0);
  std::thread other([] {
    EXPECT_TRUE(GlobalCriticalRegion::Mutex().try_lock());
    GlobalCriticalRegion::Mutex().unlock();
  });
  other.join();
}

TEST_F(SampleTitleTest, LeaveWithoutEnterIsLoggedAndIgnored) {
  LogCapture log(spdlog::level::trace);
  log.Clear();
  auto held = GlobalCriticalRegion::Acquire();  // another thread's region must stay held
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    Call(ctx, sample::sub_82250070);
    EXPECT_FALSE(GlobalCriticalRegion::Mutex().try_lock());
  });
  EXPECT_EQ(GlobalCriticalRegion::GuestDepth.load(), 0);
  EXPECT_EQ(log.Count("Guest critical region left without being entered (lr=0xBCBCBCBC)"), 1u);
}

TEST_F(SampleTitleTest, TimeBaseReadGoesToTheTargetRegister) {
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    const uint64_t before = Clock::QueryGuestTickCount();
    ctx.r3.u64 = 0;
    Call(ctx, sample::sub_82250060);
    const uint64_t after = Clock::QueryGuestTickCount();
    EXPECT_GE(ctx.r3.u64, before);
    EXPECT_LE(ctx.r3.u64, after);
  });
}

TEST_F(SampleTitleTest, ServiceTrapWithoutAnAddressSpaceRefusesItsText) {
  // Without an address space bound the range query refuses the text; the call still returns.
  // (DispatcherTest.SampleServiceTrapPrintsItsText runs it over a real one.)
  LogCapture log(spdlog::level::trace);
  log.Clear();
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    ctx.r3.u64 = kStackTop - 0x100;
    ctx.r4.u64 = 5;
    Call(ctx, sample::sub_82250080);
  });
  EXPECT_EQ(log.Count("(service trap) text at 7000FF00 (5 bytes) is not readable"), 1u);
  EXPECT_EQ(log.Count("(service trap)"), 1u);
}

}  // namespace
}  // namespace qov::test
