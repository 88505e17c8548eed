// The guest test harness itself: the test body runs as a guest thread, and guest bodies run on
// guest threads of their own.

#include "kernel_harness.h"

#include <gtest/gtest.h>

#include <atomic>

#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xevent.h"
#include "system/xthread.h"

namespace qov::system {
namespace {

using test::KernelHarness;

// CountingApc is a plain function with no captures, so what it saw reaches the test through these
// globals; the count is zeroed before the APC is queued.
std::atomic<int> g_apc_runs{0};
std::atomic<uint32_t> g_apc_context{0};

// Takes its context argument from r3, as a guest function takes its first argument.
void CountingApc(PPCContext& ctx, uint8_t*) {
  g_apc_context = ctx.r3.u32;
  g_apc_runs.fetch_add(1);
}

class KernelHarnessTest : public KernelHarness {};

TEST_F(KernelHarnessTest, TheTestBodyIsAGuestThread) {
  XThread* self = XThread::GetCurrentThread();
  ASSERT_EQ(self, test_thread());
  // The pseudo-handle resolves to whichever guest thread makes the lookup, so this holds only
  // while the body runs on one.
  EXPECT_EQ(kernel_state()->object_table()->LookupObject(kCurrentThreadHandle).get(), self);
  EXPECT_EQ(kernel_state()->GetThreadByID(self->thread_id()).get(), self);

  TitleImageInfo info;
  info.tls_slot_count = 4;
  kernel_state()->SetExecutableModule(nullptr, info);
  // AllocateTLS needs a current guest thread and answers 0xFFFFFFFF without one; the first slot of
  // a fresh bitmap is 0.
  EXPECT_EQ(kernel_state()->AllocateTLS(test_thread_state()->context()), 0u);

  object_ref<XMutant> mutant(new XMutant(kernel_state()));
  // Created unowned, so the wait with no time-out returns at once and makes this thread the owner.
  mutant->Initialize(false);
  EXPECT_EQ(mutant->Wait(3, 1, false, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(mutant->owning_thread().get(), self);
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_SUCCESS);
  EXPECT_EQ(mutant->owning_thread(), nullptr);

  g_apc_runs = 0;
  ASSERT_TRUE(self->EnqueueApc(BindFunction(&CountingApc), 0x1234, 0, 0));
  // The queued APC runs inside this delay, on this thread, so the count can be checked as soon as
  // it returns.
  EXPECT_EQ(self->Delay(1, 1, 0), X_STATUS_USER_APC);
  EXPECT_EQ(g_apc_runs.load(), 1);
  EXPECT_EQ(g_apc_context.load(), 0x1234u);
}

TEST_F(KernelHarnessTest, GuestBodiesRunOnGuestThreadsOfTheirOwn) {
  // Compared only as an address, since the thread may already have ended.
  XThread* ran_on = nullptr;
  EXPECT_TRUE(RunOnGuestThread([&](PPCContext& ctx) {
    ran_on = XThread::GetCurrentThread();
    EXPECT_EQ(ctx.kernel_state, kernel_state());
    EXPECT_EQ(runtime::ThreadState::Get()->context(), &ctx);
  }));
  ASSERT_NE(ran_on, nullptr);
  EXPECT_NE(ran_on, test_thread());

  // Returns without waiting for the body; what the body leaves in r3 becomes the exit code, valid
  // once WaitForExit succeeds.
  auto thread = StartOnGuestThread([](PPCContext& ctx) { ctx.r3.u64 = 0x55; });
  ASSERT_TRUE(thread);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(thread->exit_code(), 0x55u);
}

TEST_F(KernelHarnessTest, WhatEndsTheCallingThreadThrowsToTheHarness) {
  // On a guest thread of the harness, TerminateTitle ends that thread.
  std::atomic<bool> after{false};
  EXPECT_TRUE(RunOnGuestThread([&](PPCContext& ctx) {
    ctx.kernel_state->TerminateTitle();
    after = true;
  }));
  EXPECT_FALSE(after.load());
  // In the test body it throws to CatchThreadExit.
  EXPECT_EQ(CatchThreadExit([&] { test_thread()->Exit(9); }), 9);
  // nullopt tells a body that returned from one that exited with code 0.
  EXPECT_EQ(CatchThreadExit([] {}), std::nullopt);
}

// The harness's guest values agree with the translated code's own loads and stores.
TEST_F(KernelHarnessTest, GuestValuesAreBigEndianAtAnyAlignment) {
  const uint32_t block = memory()->SystemHeapAlloc(64);
  ASSERT_NE(block, 0u);
  uint8_t* base = memory()->virtual_membase();
  // Bytes 01 to 08 land at +1 to +8, so the half-word at +3 is 0304 and the word at +5 is
  // 05060708.
  StoreBE64(block + 1, 0x0102030405060708ull);
  EXPECT_EQ(PPCLoadU64(base, block + 1), 0x0102030405060708ull);
  EXPECT_EQ(Load8(block + 1), 0x01);
  EXPECT_EQ(LoadBE16(block + 3), 0x0304);
  EXPECT_EQ(LoadBE32(block + 5), 0x05060708u);
  StoreBE16(block + 9, 0xA1B2);
  Store8(block + 11, 0xC3);
  // The word covers +9 to +12, but +12 was never written, so its value is read back and merged in,
  // not assumed.
  EXPECT_EQ(PPCLoadU32(base, block + 9), 0xA1B2C300u | PPCLoadU8(base, block + 12));
  PPCStoreU64(base, block + 16, 0x1122334455667788ull);
  EXPECT_EQ(LoadBE64(block + 16), 0x1122334455667788ull);

  // A surrogate pair stays two units; the terminator ends the read.
  const std::u16string text = u"a\U0001F600\u00E9";
  // Units are 0061, D83D, DE00, 00E9, then the terminator at +40.
  WriteUtf16(block + 32, text);
  EXPECT_EQ(PPCLoadU16(base, block + 34), 0xD83D);
  EXPECT_EQ(PPCLoadU16(base, block + 32 + 2 * 4), 0);
  EXPECT_EQ(ReadUtf16(block + 32), text);
  // The limit counts units, not characters, so two units end in the middle of the pair.
  EXPECT_EQ(ReadUtf16(block + 32, 2), text.substr(0, 2));
  memory()->SystemHeapFree(block);
}

}  // namespace
}  // namespace qov::system
