// The record, the address rule, the thread state, traps, the missing-function handler and the
// guest longjmp: the runtime's side of the contract with translated code.

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <csignal>
#include <cstdlib>

#include "guest_harness.h"
#include "qov/ppc/guest_setjmp.h"
#include "sample_title.h"
#include "system/ppc_runtime.h"

namespace qov::test {
namespace {

// The pattern gives each register a value of its own, so two numbers that share a slot or are
// swapped show up: r13 must hold 0x100D and r31 0x101F.
TEST(PPCContextTest, GeneralRegistersByNumberMatchTheNamedSlots) {
  alignas(64) PPCContext ctx{};
  for (unsigned n = 0; n < 32; ++n)
    ctx.gpr(n).u64 = 0x1000 + n;
  EXPECT_EQ(ctx.r0.u64, 0x1000u);
  EXPECT_EQ(ctx.r1.u64, 0x1001u);
  EXPECT_EQ(ctx.r2.u64, 0x1002u);
  EXPECT_EQ(ctx.r3.u64, 0x1003u);
  EXPECT_EQ(ctx.r4.u64, 0x1004u);
  EXPECT_EQ(ctx.r13.u64, 0x100Du);
  EXPECT_EQ(ctx.r31.u64, 0x101Fu);
  // A 32-bit guest value is the low half of its slot.
  ctx.r5.u64 = 0xFFFFFFFF'12345678;
  EXPECT_EQ(ctx.r5.u32, 0x12345678u);
}

TEST(PPCContextTest, GuestAddressRuleShiftsOnlyTheTopWindow) {
  // Only address arithmetic is tested; this pointer is never read through.
  uint8_t* base = reinterpret_cast<uint8_t*>(uintptr_t{1} << 40);
  EXPECT_EQ(PPCGuestToHost(base, 0), base);
  EXPECT_EQ(PPCGuestToHost(base, 0xDFFFFFFF), base + 0xDFFFFFFFull);
  EXPECT_EQ(PPCGuestToHost(base, 0xE0000000), base + 0xE0001000ull);
  // 0xFFFFFFFF + 0x1000 is 0x100000FFF, which no longer fits 32 bits, so the shift has to be added
  // in host pointer width.
  EXPECT_EQ(PPCGuestToHost(base, 0xFFFFFFFF), base + 0x100000FFFull);
}

TEST(ThreadStateTest, StartsZeroWithStackAndControlRegion) {
  ThreadStatePtr state = MakeThreadState(0x70001000, 0x7FFF0000, nullptr, 42);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(state.get()) % 64, 0u);
  PPCContext* ctx = state->context();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx) % 64, 0u);
  EXPECT_EQ(state->thread_id(), 42u);
  EXPECT_EQ(state->pcr_address(), 0x7FFF0000u);
  EXPECT_EQ(ctx->r1.u64, 0x70001000u);
  EXPECT_EQ(ctx->r13.u64, 0x7FFF0000u);
  PPCContext expected{};
  expected.r1.u64 = 0x70001000;
  expected.r13.u64 = 0x7FFF0000;
  // Comparing the whole record with a zeroed one proves that nothing but r1 and r13 was set,
  // including fields this test doesn't name.
  EXPECT_EQ(std::memcmp(ctx, &expected, sizeof(PPCContext)), 0);
}

// The id 0xFFFFFFFF asks for a derived one: a host thread id of 1234 (0x4D2) becomes 0x800004D2.
TEST(ThreadStateTest, NoThreadIdTakesTheCreatorsHostIdWithBit31) {
  ThreadStatePtr state = MakeThreadState(0, 0, nullptr, 0xFFFFFFFF);
  EXPECT_EQ(state->thread_id(), static_cast<uint32_t>(gettid()) | 0x80000000u);
}

TEST(ThreadStateTest, BindingBelongsToTheHostThread) {
  ThreadStatePtr a = MakeThreadState(0, 0);
  ThreadStatePtr b = MakeThreadState(0, 0);
  // Relies on earlier tests in the process leaving this thread unbound, which is also why the test
  // unbinds its own state at the end.
  EXPECT_EQ(runtime::ThreadState::Get(), nullptr);
  runtime::ThreadState::Bind(a.get());
  RunOnGuestThread(b.get(), [&](PPCContext& ctx) {
    EXPECT_EQ(runtime::ThreadState::Get(), b.get());
    runtime::ThreadState::Unbind(a.get());  // not this thread's state: nothing happens
    EXPECT_EQ(runtime::ThreadState::Get(), b.get());
  });
  EXPECT_EQ(runtime::ThreadState::Get(), a.get());
  runtime::ThreadState::Unbind(a.get());
  EXPECT_EQ(runtime::ThreadState::Get(), nullptr);
}

// MXCSR belongs to the host thread, so the unmasking happens on a thread of its own and can't
// disturb the test runner. The mask 0x1F80 covers bits 7 to 12, one for each of the six SSE
// exceptions.
TEST(ThreadStateTest, GuestFpModeMasksEveryExceptionInImageAndMxcsr) {
  ThreadStatePtr state = MakeThreadState(0, 0);
  uint32_t before = 0, inside = 0;
  std::thread thread([&] {
    _mm_setcsr(_mm_getcsr() & ~0x1F80u);  // every exception unmasked
    before = _mm_getcsr();
    runtime::EnterGuestFpMode(*state->context());
    inside = _mm_getcsr();
    // Leaves the thread with its exceptions masked whatever EnterGuestFpMode did, so nothing can
    // trap while it ends.
    _mm_setcsr(before | 0x1F80u);
  });
  // The join must come before the checks: it makes the other thread's writes to both variables
  // visible here.
  thread.join();
  EXPECT_EQ(state->context()->fpcr, before | 0x1F80u);
  EXPECT_EQ(inside, before | 0x1F80u);
}

// The context stays zero through all cases and the base pointer is null, so each trap must manage
// without reading guest memory.
TEST(TrapTest, TypesLogAsDocumented) {
  LogCapture log(spdlog::level::trace);
  alignas(64) PPCContext ctx{};
  struct Case {
    uint16_t type;
    const char* text;  // nullptr: nothing logged
    spdlog::level::level_enum level;
  } cases[] = {
      {0, "tw/td trap hit (type 0)", spdlog::level::warn},
      {22, "tw/td trap hit (type 22)", spdlog::level::warn},
      {25, nullptr, spdlog::level::off},
      {7, "Unknown trap type 7", spdlog::level::warn},
      {26, "(service trap) ", spdlog::level::debug},  // r4 = 0: an empty text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log.Clear();
    ppc_trap(ctx, nullptr, c.type);
    std::vector<LogRecord> lines = log.Records();
    if (c.text == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, "cpu");
    EXPECT_EQ(lines[0].message, c.text);
    EXPECT_EQ(lines[0].level, c.level);
  }
}

TEST(TrapTest, ServiceTrapTextOutsideGuestMemoryIsNotRead) {
  // No address space is bound to this thread, so no range is readable; the base pointer is
  // deliberately unusable: reading through it would crash.
  LogCapture log(spdlog::level::trace);
  log.Clear();
  alignas(64) PPCContext ctx{};
  ctx.r3.u64 = 0x40001000;
  // 0xFFFF0010 cut to its low 16 bits is 0x0010, the 16 bytes named in the expected line.
  ctx.r4.u64 = 0xFFFF0010;  // only the low 16 bits count
  ppc_trap(ctx, reinterpret_cast<uint8_t*>(uintptr_t{0x10}), 20);
  EXPECT_EQ(log.Count("(service trap) text at 40001000 (16 bytes) is not readable"), 1u);
}

// Handles the two pieces of process-wide state that the handler depends on: the environment switch
// and the record of targets already reported. Both are reset before each test, so neither the
// caller's environment nor the order of tests matters.
class MissingFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the death test's child starts the test program afresh and runs the test up to
    // the EXPECT_EXIT, so SetUp takes effect in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsetenv("BRENMOOR_MISSING_FN_CONTINUE");
    // Each test expects the first report of its targets, also when run again in this process.
    runtime::ResetMissingFunctionReportsForTesting();
  }
  void TearDown() override { unsetenv("BRENMOOR_MISSING_FN_CONTINUE"); }
  // In a death test child: make the log visible to the death test's stderr match.
  static void LogToStderr() { AddLogSink(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
};

// The statement runs in the child process, so the extra stderr sink and the abort don't touch the
// parent.
TEST_F(MissingFunctionTest, AbortsAfterOneLine) {
  EXPECT_EXIT(
      {
        LogToStderr();
        alignas(64) PPCContext ctx{};
        ctx.lr.u64 = 0x82250030;
        ctx.ctr.u64 = 0x82251000;
        PPCHandleMissingIndirectFunction(ctx, nullptr, 0x82251000);
      },
      ::testing::KilledBySignal(SIGABRT),
      "\\[missing-function\\] indirect call to 0x82251000 from lr=0x82250030 ctr=0x82251000");
}

TEST_F(MissingFunctionTest, OnlyExactlyOneSkips) {
  for (const char* value : {"1 ", "yes", "true", "0", ""}) {
    SCOPED_TRACE(value);
    // The last argument makes setenv replace the value left by the previous round.
    setenv("BRENMOOR_MISSING_FN_CONTINUE", value, 1);
    alignas(64) PPCContext ctx{};
    EXPECT_EXIT(PPCHandleMissingIndirectFunction(ctx, nullptr, 0x82252000),
                ::testing::KilledBySignal(SIGABRT), "");
  }
}

// Three calls give two lines: the repeat of 0x82253000 stays quiet, while 0x82253004 is a new
// target with a line of its own. The unchanged r3 shows that a skipped call leaves no result
// behind.
TEST_F(MissingFunctionTest, SkippedWithSwitchAndLoggedOncePerTarget) {
  setenv("BRENMOOR_MISSING_FN_CONTINUE", "1", 1);
  LogCapture log(spdlog::level::trace);
  log.Clear();
  alignas(64) PPCContext ctx{};
  ctx.r3.u64 = 77;
  ctx.lr.u64 = 0x1'82250030;  // only the low 32 bits of LR are printed
  // CTR is printed in full, so its upper half shows in the expected text as 0x182253000.
  ctx.ctr.u64 = 0x1'82253000;
  PPCHandleMissingIndirectFunction(ctx, nullptr, 0x82253000);
  PPCHandleMissingIndirectFunction(ctx, nullptr, 0x82253000);
  PPCHandleMissingIndirectFunction(ctx, nullptr, 0x82253004);
  EXPECT_EQ(ctx.r3.u64, 77u);
  std::vector<LogRecord> lines = log.Records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].logger, "sys");
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].message,
            "[missing-function] indirect call to 0x82253000 from lr=0x82250030 ctr=0x182253000");
  EXPECT_NE(lines[1].message.find("0x82253004"), std::string::npos);
}

// SetUp has removed the switch, so returning at all proves that a zero target is treated apart
// from the others; it is still reported once.
TEST_F(MissingFunctionTest, TargetZeroReturnsWithoutSwitch) {
  LogCapture log(spdlog::level::trace);
  log.Clear();
  alignas(64) PPCContext ctx{};
  PPCHandleMissingIndirectFunction(ctx, nullptr, 0);
  PPCHandleMissingIndirectFunction(ctx, nullptr, 0);
  EXPECT_EQ(log.Count("indirect call to 0x00000000"), 1u);
}

TEST(GuestLongjmpTest, UnknownBufferAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No setjmp has filled this buffer address, so there is no record to return to and the process
  // must abort.
  EXPECT_EXIT(GuestLongjmp(0x70000010, 1), ::testing::KilledBySignal(SIGABRT), "");
}

// The setjmp form in a plain host function: a longjmp from two calls deeper restores the record.
void Deeper2(PPCContext& ctx, uint8_t* base) {
  ctx.r1.u64 -= 0x80;
  ctx.f[3].f64 = -1.0;
  // Together with f3, r1 and the fields set in Deeper1, this covers general, floating-point,
  // vector, link and condition registers, so a kind left out of the restore fails the final
  // comparison.
  ctx.v[100].u32[2] = 0xDEAD;
  GuestLongjmp(0x70000100, 0);  // value 0 arrives as 1, as with the host longjmp
}
void Deeper1(PPCContext& ctx, uint8_t* base) {
  ctx.r1.u64 -= 0x60;
  ctx.lr.u64 = 0x12345678;
  ctx.cr3.eq = 1;
  Deeper2(ctx, base);
}

// The code after the setjmp runs twice. The first time r3 is 0 and the branch calls down to the
// longjmp; that lands back at the setjmp with r3 = 1, so the branch is skipped and the checks run
// with returns at 2.
TEST(GuestSetjmpTest, LongjmpValueZeroArrivesAsOneWithRecordRestored) {
  alignas(64) PPCContext ctx{};
  ctx.r1.u64 = 0x70008000;
  ctx.lr.u64 = 0x82250000;
  // The setjmp takes its buffer address from r3, and it must equal the address Deeper2 jumps to.
  ctx.r3.u64 = 0x70000100;
  alignas(64) PPCContext before;
  std::memcpy(&before, &ctx, sizeof(ctx));
  // Without volatile, a local changed after setjmp has an indeterminate value once longjmp has
  // returned.
  volatile int returns = 0;  // changed between setjmp and longjmp
  PPC_GUEST_SETJMP(ctx);
  returns = returns + 1;
  if (ctx.r3.u64 == 0) {
    ASSERT_EQ(returns, 1);
    Deeper1(ctx, nullptr);
  }
  EXPECT_EQ(returns, 2);
  EXPECT_EQ(ctx.r3.u64, 1u);
  // r3 carries the return value, so it is the one register expected to differ: the copy still
  // holds the buffer address 0x70000100.
  before.r3.u64 = 1;
  EXPECT_EQ(std::memcmp(&ctx, &before, kPPCContextStateSize), 0);
  // The jump does not use up the entry: the buffer is still known to this thread afterwards.
  EXPECT_NE(GuestJmpBufMap::ForThisThread().Find(0x70000100), nullptr);
}

}  // namespace
}  // namespace qov::test
