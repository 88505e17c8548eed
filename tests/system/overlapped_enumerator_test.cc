// Enumerators (guest header, rows read out in order) and the completion of overlapped requests,
// at once and on "Kernel Dispatch".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/threading.h"
#include "kernel_harness.h"
#include "log_levels.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/xenumerator.h"
#include "system/xevent.h"
#include "system/xthread.h"

namespace qov::system {
namespace {

using test::KernelHarness;

// Fixture shared by the enumerator tests and the overlapped tests. The latter build a record with
// MakeOverlapped, hand its guest address to one of the CompleteOverlapped calls, then read the
// fields back with LoadBE32. A queued routine only runs once the requesting thread waits
// alertably, so these tests end that part with a Delay.
class OverlappedEnumeratorTest : public KernelHarness {
 protected:
  // A zeroed X_OVERLAPPED in guest memory with `event` (0 for none) and `routine` (0 for none).
  uint32_t MakeOverlapped(X_HANDLE event, uint32_t routine) {
    const uint32_t record = memory()->SystemHeapAlloc(KernelState::kOverlappedSize);
    // Cleared before the two stores, so a non-zero value later found in any other field was put
    // there by the completion.
    std::memset(Host(record), 0, KernelState::kOverlappedSize);
    // Offsets the tests rely on: 0 result, 4 length, 8 requesting thread's handle, 12 event, 16
    // routine, 24 extended error, all big-endian.
    StoreBE32(record + 12, event);
    StoreBE32(record + 16, routine);
    return record;
  }
};

// Globals, because the bound routine is a plain function and can capture nothing. They outlive a
// test, so each test that uses the routine clears the count first.
std::atomic<int> g_routine_calls{0};
std::atomic<XThread*> g_routine_thread{nullptr};
std::atomic<uint32_t> g_routine_args[3];

// Takes its arguments from r3, r4 and r5; the tests expect the result, the length and the record's
// guest address there.
void CompletionRoutine(PPCContext& ctx, uint8_t*) {
  g_routine_thread = XThread::GetCurrentThread();
  g_routine_args[0] = ctx.r3.u32;
  g_routine_args[1] = ctx.r4.u32;
  g_routine_args[2] = ctx.r5.u32;
  // Counted last, so a reader that sees the new count also sees the thread and arguments of that
  // call.
  g_routine_calls.fetch_add(1);
}

TEST_F(OverlappedEnumeratorTest, StaticEnumeratorHeaderAndRowsInOrder) {
  // Two rows per call of 8 bytes each, which is why buffer_size_needed() must be 2 * 8 = 16 below.
  object_ref<XStaticUntypedEnumerator> enumerator(
      new XStaticUntypedEnumerator(kernel_state(), 2, 8));
  uint8_t* extra = nullptr;
  // The arguments are not stored in the order given: 0xFF lands at offset 12, 0xFE at 0, and the 3
  // at 20. The last size asks for 8 extra bytes, which start right behind the fixed header.
  ASSERT_EQ(enumerator->InitializeWithExtra(0xFF, 0xFE, 0x2000E, 0x20010, 3, 8, &extra),
            X_STATUS_SUCCESS);
  ASSERT_NE(extra, nullptr);
  const uint32_t header = enumerator->header_address();
  ASSERT_NE(header, 0u);
  EXPECT_EQ(LoadBE32(header + 0), 0xFEu);
  EXPECT_EQ(LoadBE32(header + 4), 0x2000Eu);
  EXPECT_EQ(LoadBE32(header + 8), 0x20010u);
  EXPECT_EQ(LoadBE32(header + 12), 0xFFu);
  EXPECT_EQ(LoadBE32(header + 16), 2u);
  EXPECT_EQ(LoadBE32(header + 20), 3u);
  EXPECT_EQ(extra, Host(header + XEnumerator::kHeaderSize));
  EXPECT_EQ(enumerator->type(), XObject::Type::kEnumerator);
  EXPECT_EQ(enumerator->buffer_size_needed(), 16u);

  // Three rows against two per call: the first call fills the buffer, the second is partial and
  // the third finds nothing.
  for (uint8_t row = 1; row <= 3; ++row) {
    uint8_t* item = enumerator->AppendItem();
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(item[i], 0) << "appended rows start zeroed";
    item[0] = row;
  }
  uint8_t buffer[16];
  // Starts at a value no call can return here, so the 2 below must have been written by
  // WriteItems.
  uint32_t count = 0xFFFF;
  EXPECT_EQ(enumerator->WriteItems(buffer, &count), X_ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[8], 2);
  // 0xAA differs from every row byte, so bytes the partial call leaves alone can be told from
  // rows.
  std::memset(buffer, 0xAA, sizeof(buffer));
  EXPECT_EQ(enumerator->WriteItems(buffer, &count), X_ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(buffer[8], 0xAA) << "only the rows left are written";
  // A partial batch still succeeds; the end is reported only by a call with no row left, which
  // also sets the count to 0.
  EXPECT_EQ(enumerator->WriteItems(buffer, &count), XStaticUntypedEnumerator::kNoMoreFiles);
  EXPECT_EQ(count, 0u);

  // The handle keeps the object (and its header) once the creator lets go.
  const X_HANDLE handle = enumerator->handle();
  // The handle had to be read before this, since the reference is empty afterwards.
  enumerator.reset();
  auto found = kernel_state()->object_table()->LookupObject<XEnumerator>(handle);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->header_address(), header);
}

// With 0 rows of 308 bytes per call the needed size is 0. A row is appended all the same, so the
// end comes from the zero batch size and not from an empty list, and the null buffer is never
// written.
TEST_F(OverlappedEnumeratorTest, ZeroItemsPerEnumerateEndsAtOnce) {
  object_ref<XStaticUntypedEnumerator> enumerator(
      new XStaticUntypedEnumerator(kernel_state(), 0, 308));
  ASSERT_EQ(enumerator->Initialize(0xFF, 0xFE, 0x20005, 0x20007, 0), X_STATUS_SUCCESS);
  enumerator->AppendItem();
  EXPECT_EQ(enumerator->buffer_size_needed(), 0u);
  uint32_t count = 7;
  EXPECT_EQ(enumerator->WriteItems(nullptr, &count), XStaticUntypedEnumerator::kNoMoreFiles);
  EXPECT_EQ(count, 0u);
}

TEST_F(OverlappedEnumeratorTest, ImmediateCompletionFillsTheRecordSetsTheEventAndQueuesTheRoutine) {
  g_routine_calls = 0;
  auto event = MakeEvent(true);
  const uint32_t routine = BindFunction(&CompletionRoutine);
  struct Case {
    X_RESULT result;
    uint32_t length;  // as CompleteOverlappedImmediate derives it
  };
  // The two results cover both derived lengths: 0 gives length 0, while 183 gives 0xFFFFFFFF.
  for (const Case c : {Case{0, 0}, Case{183, 0xFFFFFFFF}}) {
    // Unsignals the event, so that the pass before cannot satisfy this pass's wait.
    event->Reset();
    const uint32_t record = MakeOverlapped(event->handle(), routine);
    kernel_state()->CompleteOverlappedImmediate(record, c.result);
    EXPECT_EQ(LoadBE32(record + 0), c.result);
    EXPECT_EQ(LoadBE32(record + 4), c.length);
    EXPECT_EQ(LoadBE32(record + 8), test_thread()->handle());
    EXPECT_EQ(LoadBE32(record + 24), c.result);
    // A zero timeout only polls: the event must already be set when the completion call returns.
    const int64_t no_wait = 0;
    EXPECT_EQ(event->Wait(0, 1, false, &no_wait), X_STATUS_SUCCESS) << "event not set";
    // The routine runs at the next alertable wait of the requesting thread.
    const int before = g_routine_calls.load();
    // Negative times are relative, in 100 ns units, so this waits 3 s at most. The queued routine
    // cuts it short, which the returned status shows.
    EXPECT_EQ(test_thread()->Delay(1, 1, -30'000'000), X_STATUS_USER_APC);
    EXPECT_EQ(g_routine_calls.load(), before + 1);
    EXPECT_EQ(g_routine_thread.load(), test_thread());
    EXPECT_EQ(g_routine_args[0].load(), c.result);
    EXPECT_EQ(g_routine_args[1].load(), c.length);
    EXPECT_EQ(g_routine_args[2].load(), record);
  }

  // With neither event nor routine only the record changes. The Ex form takes result, extended
  // error and length separately: 1627 goes to offset 0, 1167 to 24 and 0 to 4.
  const uint32_t record = MakeOverlapped(0, 0);
  kernel_state()->CompleteOverlappedImmediateEx(record, 1627, 1167, 0);
  EXPECT_EQ(LoadBE32(record + 0), 1627u);
  EXPECT_EQ(LoadBE32(record + 4), 0u);
  EXPECT_EQ(LoadBE32(record + 24), 1167u);

  // A record outside guest memory is left alone rather than written.
  kernel_state()->CompleteOverlappedImmediate(0, 0);
  // Only 16 bytes remain below the top of the 32-bit range, fewer than the 28 that the fields up
  // to offset 24 take.
  kernel_state()->CompleteOverlappedImmediate(0xFFFFFFF0, 0);
}

TEST_F(OverlappedEnumeratorTest,
       DeferredCompletionRunsOnDispatchAndQueuesTheRoutineToTheRequester) {
  g_routine_calls = 0;
  g_routine_thread = nullptr;
  auto event = MakeEvent(true);
  const uint32_t routine = BindFunction(&CompletionRoutine);
  const uint32_t record = MakeOverlapped(event->handle(), routine);
  std::atomic<XThread*> completion_thread{nullptr};
  // One counter shared by the three callbacks: each stores its turn, so 1, 2, 3 proves the order
  // and 0 means not run yet.
  std::atomic<int> order{0};
  std::atomic<int> pre_at{0}, completion_at{0}, post_at{0};
  // Set before the request is queued, so that the debug lines looked up at the end are logged.
  test::ScopedLogLevel debug(kLogSys, spdlog::level::debug);
  log().Clear();
  kernel_state()->CompleteOverlappedDeferredEx(
      [&](uint32_t* extended_error, uint32_t* length) {
        completion_at = ++order;
        completion_thread = XThread::GetCurrentThread();
        *extended_error = 0x800700B7;
        *length = 2;
        return X_RESULT{183};
      },
      record, [&] { pre_at = ++order; }, [&] { post_at = ++order; });
  // Pending at once, for the calling thread.
  EXPECT_EQ(LoadBE32(record + 0), KernelState::kErrorIoPending);
  // The handle is filled in by the queuing call, before the dispatch thread touches the request.
  EXPECT_EQ(LoadBE32(record + 8), test_thread()->handle());

  const int64_t timeout = -100'000'000;  // 10 s
  // This wait is not alertable, so the routine stays queued and the count of 0 below holds.
  ASSERT_EQ(event->Wait(0, 1, false, &timeout), X_STATUS_SUCCESS);
  EXPECT_EQ(LoadBE32(record + 0), 183u);
  EXPECT_EQ(LoadBE32(record + 4), 2u);
  EXPECT_EQ(LoadBE32(record + 24), 0x800700B7u);
  EXPECT_EQ(LoadBE32(record + 8), test_thread()->handle())
      << "the record names the requester, not the dispatch thread";
  // The event may be set before the post callback has run, so its turn is polled for. The
  // callbacks also hold references to this test's locals, which must last until then.
  ASSERT_TRUE(Eventually([&] { return post_at.load() != 0; }));
  EXPECT_EQ(pre_at.load(), 1);
  EXPECT_EQ(completion_at.load(), 2);
  EXPECT_EQ(post_at.load(), 3);
  EXPECT_EQ(static_cast<XHostThread*>(completion_thread.load()), kernel_state()->dispatch_thread());

  // The routine was queued to the requester: it has not run anywhere yet and runs here now.
  EXPECT_EQ(g_routine_calls.load(), 0);
  EXPECT_EQ(test_thread()->Delay(1, 1, -30'000'000), X_STATUS_USER_APC);
  EXPECT_EQ(g_routine_calls.load(), 1);
  EXPECT_EQ(g_routine_thread.load(), test_thread());
  EXPECT_EQ(g_routine_args[0].load(), 183u);
  EXPECT_EQ(g_routine_args[1].load(), 2u);
  EXPECT_EQ(g_routine_args[2].load(), record);

  // Result 183 is B7 in hexadecimal, hence 000000B7 in the log.
  for (const char* line : {"CompleteOverlappedDeferredEx: queuing for overlapped",
                           ": running pre_callback", ": sleeping 100ms", ": running completion",
                           ": completing with result 000000B7", ": running post_callback"}) {
    EXPECT_TRUE(log().Has(line)) << line;
  }
}

// The deferred completion goes to the requesting thread itself: once the requester has ended, a
// thread that took its handle value does not get the routine.
TEST_F(OverlappedEnumeratorTest, ADeferredRoutineNeverReachesTheThreadThatTookTheRequestersHandle) {
  g_routine_calls = 0;
  const uint32_t routine = BindFunction(&CompletionRoutine);
  const uint32_t record = MakeOverlapped(0, routine);
  // Holds the pre callback, and with it the completion, until the successor owns the requester's
  // old handle value.
  thread::Fence successor_started;
  std::atomic<bool> completed{false};
  X_HANDLE requester_handle = 0;
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    // Kept for comparison after the thread has ended, when its handle can be given out again.
    requester_handle = XThread::GetCurrentThreadHandle();
    kernel_state()->CompleteOverlappedDeferred([] { return X_RESULT{0}; }, record,
                                               [&] { successor_started.Wait(); },
                                               [&] { completed = true; });
  }));
  // The requester has ended and its handle is free: every other slot is taken, so that the next
  // thread gets that handle value.
  std::vector<object_ref<XEvent>> fillers;
  // Each event takes a free handle until one gets the requester's. The limit ends the loop if that
  // value never comes back.
  while (fillers.empty() || fillers.back()->handle() != requester_handle) {
    fillers.push_back(MakeEvent(false));
    ASSERT_LT(fillers.size(), 100000u);
  }
  // Frees just that one value again, for the thread started next.
  ASSERT_TRUE(fillers.back()->ReleaseHandle());
  auto successor = StartOnGuestThread([&](PPCContext&) {
    // Waits for the completion first, so a routine queued here by mistake would already be pending
    // when the 0.2 s alertable wait begins.
    while (!completed.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An alertable wait runs whatever was queued to this thread.
    XThread::GetCurrentThread()->Delay(1, 1, -2'000'000);
  });
  ASSERT_TRUE(successor);
  // Without the same handle value the test would prove nothing.
  ASSERT_EQ(successor->handle(), requester_handle);
  successor_started.Signal();
  EXPECT_TRUE(WaitForExit(successor.get()));
  EXPECT_TRUE(completed.load());
  // The record is still completed although its requester is gone; only the routine is dropped.
  EXPECT_EQ(LoadBE32(record + 0), 0u);
  EXPECT_EQ(g_routine_calls.load(), 0);
}

}  // namespace
}  // namespace qov::system
