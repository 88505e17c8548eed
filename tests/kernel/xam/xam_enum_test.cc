// The enumerator exports, called as translated code calls them: batches read at once and through
// overlapped requests that "Kernel Dispatch" completes, the song enumerator and its header.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cvar.h"
#include "kernel/xam/xam_enum.h"
#include "log_levels.h"
#include "system/memory.h"
#include "system/memory_diagnostics.h"
#include "system/object_table.h"
#include "system/xenumerator.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

using Clock = std::chrono::steady_clock;
using system::object_ref;
using system::XEnumerator;
using system::XStaticUntypedEnumerator;
using system::XThread;

// Exercises the enumerator exports in two modes. With no overlapped record, a call fills the guest
// buffer and count word before returning; with one, it answers 997 and the dispatch thread later
// fills the record and signals its event. The fixture hands out guest memory from one scratch
// block, and the tests prefill cells with patterns such as 0xAA or 0xEE, so an untouched output
// can be told from a written one. Enumerators keep their read position between calls, so the order
// of calls within a test decides which rows come back.
constexpr uint32_t kPending = 997;
constexpr uint32_t kSongApp = 0xFA;

// An enumerator with no lock of its own: its rows are row indices (big-endian words), read out
// by a plain position, so only the enumerator base keeps two writers apart. Each batch records
// when and where it ran.
class PlainEnumerator final : public XEnumerator {
 public:
  // Items are 4 bytes, so a batch of n rows fills 4 * n bytes of the buffer. A flag passed as
  // `deleted` must outlive the object, because the destructor writes it and may run on another
  // thread.
  PlainEnumerator(system::KernelState* kernel_state, uint32_t items_per_enumerate, uint32_t rows,
                  std::atomic<bool>* deleted = nullptr)
      : XEnumerator(kernel_state, items_per_enumerate, 4), rows_(rows), deleted_(deleted) {}
  ~PlainEnumerator() override {
    if (deleted_)
      *deleted_ = true;
  }

  struct Batch {
    Clock::time_point at;
    XThread* thread;
  };
  std::vector<Batch> batches() {
    std::lock_guard lock(record_mutex_);
    return batches_;
  }

 protected:
  X_RESULT WriteItemsLocked(uint8_t* buffer, uint32_t* out_count) override {
    {
      std::lock_guard lock(record_mutex_);
      // Recorded before any row is read, so a call that finds no rows left still counts as a
      // batch. A request refused for its buffer or length never gets this far and leaves no entry.
      batches_.push_back({Clock::now(), XThread::GetCurrentThread()});
    }
    uint32_t count = 0;
    // Stops at a full batch or at the last row, whichever comes first. With 3 rows and batches of
    // 2, the calls yield rows 0 and 1, then row 2 with count 1, then count 0 and result 18.
    while (count < items_per_enumerate() && position_ < rows_) {
      const uint32_t row = position_;
      // A window in which a second writer would read the same position.
      if (count == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      qov::StoreBE32(buffer + 4 * count, row);
      // Stored only after the row was copied out, from a value read before the sleep. Two callers
      // inside this loop at once could therefore hand out the same row, which is what the
      // two-thread test would notice.
      position_ = row + 1;
      ++count;
    }
    if (out_count)
      *out_count = count;
    return count ? X_ERROR_SUCCESS : 18;
  }

 private:
  uint32_t rows_;
  uint32_t position_ = 0;
  std::atomic<bool>* deleted_;
  // Guards `batches_` alone, which one thread may append to while the test copies it. It is
  // released before the rows are read, so it does not serialize access to `position_`.
  std::mutex record_mutex_;
  std::vector<Batch> batches_;
};

std::atomic<int> g_routine_calls{0};
std::atomic<XThread*> g_routine_thread{nullptr};
std::atomic<uint32_t> g_routine_args[3];

// Runs as guest code with its arguments in r3 to r5: the result, the item count and the overlapped
// address, as the overlapped test checks. The call counter goes up last, so a thread that sees the
// new count also sees the stored arguments.
void CompletionRoutine(PPCContext& ctx, uint8_t*) {
  g_routine_thread = XThread::GetCurrentThread();
  g_routine_args[0] = ctx.r3.u32;
  g_routine_args[1] = ctx.r4.u32;
  g_routine_args[2] = ctx.r5.u32;
  g_routine_calls.fetch_add(1);
}

class XamEnumTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    scratch_ = memory()->SystemHeapAlloc(kScratchSize);
    ASSERT_NE(scratch_, 0u);
    next_ = scratch_;
    // The unsupported-app warning is given once per process; resetting it here keeps the count of
    // one independent of which tests ran before.
    kernel::xam::ResetEnumeratorWarningForTesting();
  }

  uint32_t Call(std::string_view name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(CallExport("__imp__" + std::string(name), args));
  }
  uint32_t Scratch(uint32_t size, uint8_t fill = 0) {
    const uint32_t address = next_;
    // Rounds each block up to 16 bytes, so Scratch(4) advances by 16 and Scratch(17) by 32. Blocks
    // are never handed back within a test; the check below catches a test that outgrows the
    // scratch area.
    next_ += (size + 15) & ~15u;
    EXPECT_LE(next_, scratch_ + kScratchSize);
    std::memset(Host(address), fill, size);
    return address;
  }
  // A zeroed X_OVERLAPPED naming `event` (0: none) and `routine` (0: none).
  uint32_t Overlapped(X_HANDLE event, uint32_t routine = 0) {
    const uint32_t address = Scratch(system::KernelState::kOverlappedSize);
    StoreBE32(address + 12, event);
    StoreBE32(address + 16, routine);
    return address;
  }
  // A static enumerator of `rows` rows of `row_size` bytes (row i starts with byte i + 1), held by
  // its handle alone.
  X_HANDLE StaticEnumerator(uint32_t rows, uint32_t batch, uint32_t row_size) {
    // This reference ends with the function. The handle made by Initialize then keeps the
    // enumerator alive, so callers need only the number.
    object_ref<XStaticUntypedEnumerator> enumerator(
        new XStaticUntypedEnumerator(kernel_state(), batch, row_size));
    EXPECT_EQ(enumerator->Initialize(0, 0xFE, 0, 0, 0), X_STATUS_SUCCESS);
    // Numbering starts at 1 and the value is one byte, so first bytes stay distinct and nonzero
    // for up to 255 rows.
    for (uint32_t i = 0; i < rows; ++i)
      enumerator->AppendItem()[0] = static_cast<uint8_t>(i + 1);
    return enumerator->handle();
  }
  // XamCreateEnumeratorHandle for the song app; answers its result, the handle in `handle`.
  uint32_t CreateSongEnumerator(uint32_t batch, uint32_t* handle, uint32_t app = kSongApp,
                                uint32_t extra = 0) {
    // A call that fails without writing the cell leaves 0xEEEEEEEE in `handle`, which callers
    // compare against to show that no handle was stored.
    const uint32_t cell = Scratch(4, 0xEE);
    // The header test finds these values again in the private structure: app at +0, 0x70001 at +4,
    // 0x70002 at +8, the batch size at +16 and 0x5 at +20. `extra` asks for that many bytes after
    // the 24-byte header.
    const uint32_t result =
        Call("XamCreateEnumeratorHandle", {0, app, 0x70001, 0x70002, extra, batch, 0x5, cell});
    if (handle)
      *handle = LoadBE32(cell);
    return result;
  }
  bool WaitFor(system::XEvent* event) {
    // Negative means relative to now, in units of 100 ns: 100,000,000 * 100 ns = 10 s.
    const int64_t ten_seconds = -100'000'000;
    return event->Wait(0, 1, false, &ten_seconds) == X_STATUS_SUCCESS;
  }
  struct Record {
    uint32_t result, length, context, extended_error;
  };
  // Read this only after the record's event was signalled. Until the completion is written, the
  // first word still holds 997.
  Record ReadRecord(uint32_t overlapped) {
    return {LoadBE32(overlapped), LoadBE32(overlapped + 4), LoadBE32(overlapped + 8),
            LoadBE32(overlapped + 24)};
  }

  static constexpr uint32_t kScratchSize = 0x10000;
  uint32_t scratch_ = 0;
  uint32_t next_ = 0;
};

TEST_F(XamEnumTest, SynchronousEnumeration) {
  const X_HANDLE three = StaticEnumerator(3, 2, 8);
  // Kept apart from `three` so that the refused calls run against an enumerator with all its rows
  // unread; the later full read then shows whether a refusal moved the position.
  const X_HANDLE later = StaticEnumerator(3, 2, 8);
  uint32_t songs = 0;
  ASSERT_EQ(CreateSongEnumerator(4, &songs), 0u);
  auto event = MakeEvent(true);
  const auto listener = static_cast<X_HANDLE>(CallExport("__imp__XamNotifyCreateListener", {1, 0}));
  ASSERT_NE(listener, 0u);
  const uint32_t buffer = Scratch(4 * 820);
  // The top of the system range, which bottom-up allocations never reach here: not committed.
  constexpr uint32_t kUncommitted = 0x3FF00000;
  struct Case {
    const char* what;
    X_HANDLE handle;
    uint32_t buffer;
    uint32_t length;
    uint32_t result;
    uint32_t count;
    int first_row;  // byte 0 of the buffer afterwards (0xAA: untouched)
  };
  // The cases run in order and build on each other. A full batch is 2 * 8 = 16 bytes, so 15 is
  // refused with 122, while length 0 passes without a size check. The batch at 0xFFFFFFF8 would
  // end at 0x100000008, beyond 32-bit addresses.
  const Case cases[] = {
      {"first batch", three, buffer, 16, 0, 2, 1},
      {"the last row", three, buffer, 16, 0, 1, 3},
      {"used up", three, buffer, 16, 18, 0, 0xAA},
      {"no songs", songs, buffer, 4 * 820, 18, 0, 0xAA},
      {"no buffer", later, 0, 16, 87, 0, 0xAA},
      {"not an enumerator", event->handle(), buffer, 16, 6, 0, 0xAA},
      {"a notification listener", listener, buffer, 16, 6, 0, 0xAA},
      {"no handle", 0, buffer, 16, 6, 0, 0xAA},
      {"one byte short", later, buffer, 15, 122, 0, 0xAA},
      {"batch past the end of guest memory", later, 0xFFFFFFF8, 16, 87, 0, 0xAA},
      {"batch in uncommitted memory", later, kUncommitted, 16, 87, 0, 0xAA},
      {"full length after the refusals: still the first rows", later, buffer, 16, 0, 2, 1},
      {"length 0: the whole batch", later, buffer, 0, 0, 1, 3},
  };
  const uint32_t count = Scratch(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(Host(buffer), 0xAA, 4 * 820);
    // Prefilled with a nonzero value, so an expected count of 0 proves that refused and used-up
    // calls write the count word too.
    StoreBE32(count, 0xCCCC);
    EXPECT_EQ(Call("XamEnumerate", {c.handle, 0, c.buffer, c.length, count, 0}), c.result);
    EXPECT_EQ(LoadBE32(count), c.count);
    EXPECT_EQ(Load8(buffer), c.first_row);
    // Rows are 8 bytes apart, so the second row of a full batch starts at buffer + 8 and carries
    // the next number.
    if (c.count == 2) {
      EXPECT_EQ(Load8(buffer + 8), c.first_row + 1);
    }
  }
  // Without a count word the batch is still read.
  EXPECT_EQ(Call("XamEnumerate", {three, 0, buffer, 16, 0, 0}), 18u);
}

TEST_F(XamEnumTest, OverlappedRequestsCompleteOnKernelDispatchInQueueOrder) {
  g_routine_calls = 0;
  g_routine_thread = nullptr;
  // Three rows in batches of two: the first request takes rows 0 and 1, leaving just row 2 for the
  // four requests queued later.
  object_ref<PlainEnumerator> enumerator(new PlainEnumerator(kernel_state(), 2, 3));
  ASSERT_EQ(enumerator->Initialize(0, 0xFE, 0, 0, 0), X_STATUS_SUCCESS);
  const X_HANDLE handle = enumerator->handle();
  const uint32_t routine = BindFunction(&CompletionRoutine);
  const uint32_t buffer = Scratch(8, 0xAA);
  const uint32_t count = Scratch(4);

  // The first batch, with an event and a completion routine.
  auto first_event = MakeEvent(true);
  const uint32_t first = Overlapped(first_event->handle(), routine);
  StoreBE32(count, 0xCCCC);
  const Clock::time_point requested = Clock::now();
  EXPECT_EQ(Call("XamEnumerate", {handle, 0, buffer, 8, count, first}), kPending);
  EXPECT_EQ(LoadBE32(count), 0xCCCCu) << "the count travels in the record";
  EXPECT_EQ(LoadBE32(first), kPending);
  ASSERT_TRUE(WaitFor(first_event.get()));
  Record record = ReadRecord(first);
  EXPECT_EQ(record.result, 0u);
  EXPECT_EQ(record.length, 2u);
  EXPECT_EQ(record.extended_error, 0u);
  // The context word holds the requesting thread's handle, although the batch itself ran on the
  // dispatch thread.
  EXPECT_EQ(record.context, test_thread()->handle());
  EXPECT_EQ(LoadBE32(buffer), 0u);
  EXPECT_EQ(LoadBE32(buffer + 4), 1u);
  EXPECT_EQ(LoadBE32(count), 0xCCCCu);
  // The routine was queued to the requester and runs at its next alertable wait.
  EXPECT_EQ(g_routine_calls.load(), 0);
  // An alertable wait of at most 30,000,000 * 100 ns = 3 s. X_STATUS_USER_APC shows that it ended
  // because the routine was delivered, not because the time ran out.
  EXPECT_EQ(test_thread()->Delay(1, 1, -30'000'000), X_STATUS_USER_APC);
  EXPECT_EQ(g_routine_calls.load(), 1);
  EXPECT_EQ(g_routine_thread.load(), test_thread());
  EXPECT_EQ(g_routine_args[0].load(), 0u);
  EXPECT_EQ(g_routine_args[1].load(), 2u);
  EXPECT_EQ(g_routine_args[2].load(), first);

  // Four requests queued at once: a short buffer, the last row, the end, and no buffer.
  struct Queued {
    const char* what;
    uint32_t buffer, length;
    Record expected;
    uint32_t overlapped = 0;
    object_ref<system::XEvent> event;
  };
  // In each failure the extended error is 0x80070000 plus the result: 122 is 0x7A, giving
  // 0x8007007A. The third field is a placeholder, since the loop below compares the context with
  // the test thread's handle.
  Queued queued[] = {
      {"one byte short", buffer, 7, {122, 0, 0, 0x8007007A}},
      {"the last row", buffer, 8, {0, 1, 0, 0}},
      {"used up", buffer, 8, {18, 0, 0, 0x80070012}},
      {"no buffer", 0, 8, {87, 0, 0, 0x80070057}},
  };
  for (Queued& q : queued) {
    q.event = MakeEvent(true);
    q.overlapped = Overlapped(q.event->handle());
    // Even the short and the missing buffer answer pending here. Their errors arrive through the
    // record, so a caller must wait for the event to learn the outcome.
    EXPECT_EQ(Call("XamEnumerate", {handle, 0, q.buffer, q.length, 0, q.overlapped}), kPending)
        << q.what;
  }
  for (Queued& q : queued) {
    SCOPED_TRACE(q.what);
    ASSERT_TRUE(WaitFor(q.event.get()));
    record = ReadRecord(q.overlapped);
    EXPECT_EQ(record.result, q.expected.result);
    EXPECT_EQ(record.length, q.expected.length);
    EXPECT_EQ(record.extended_error, q.expected.extended_error);
    EXPECT_EQ(record.context, test_thread()->handle());
  }
  EXPECT_EQ(LoadBE32(buffer), 2u) << "the short buffer was refused, the next request got row 2";

  // The batches ran on the dispatch thread, the first at least 100 ms after its request and each
  // queued one at least 100 ms after the one before it (the refused request takes its own turn).
  const std::vector<PlainEnumerator::Batch> batches = enumerator->batches();
  // Five requests but three batches: the short buffer and the null buffer were refused before the
  // enumerator was asked for rows, while the used-up request did ask.
  ASSERT_EQ(batches.size(), 3u);
  for (const PlainEnumerator::Batch& batch : batches) {
    EXPECT_EQ(static_cast<system::XHostThread*>(batch.thread), kernel_state()->dispatch_thread());
  }
  if (kTimingChecks) {
    using std::chrono::milliseconds;
    EXPECT_GE(batches[0].at - requested, milliseconds(100));
    // The refused short-buffer request sits between these two batches and takes its own 100 ms,
    // hence 200 ms here.
    EXPECT_GE(batches[1].at - batches[0].at, milliseconds(200));
    EXPECT_GE(batches[2].at - batches[1].at, milliseconds(100));
  }
}

TEST_F(XamEnumTest, AClosedHandleLeavesTheQueuedRequestItsEnumerator) {
  std::atomic<bool> deleted{false};
  object_ref<PlainEnumerator> enumerator(new PlainEnumerator(kernel_state(), 2, 3, &deleted));
  ASSERT_EQ(enumerator->Initialize(0, 0xFE, 0, 0, 0), X_STATUS_SUCCESS);
  const X_HANDLE handle = enumerator->handle();
  // Drops the test's own reference, so that after the handle is released below only the queued
  // request can keep the object alive.
  enumerator.reset();
  auto event = MakeEvent(true);
  const uint32_t overlapped = Overlapped(event->handle());
  const uint32_t buffer = Scratch(8, 0xAA);
  ASSERT_EQ(Call("XamEnumerate", {handle, 0, buffer, 8, 0, overlapped}), kPending);
  ASSERT_EQ(kernel_state()->object_table()->ReleaseHandle(handle), X_STATUS_SUCCESS);
  EXPECT_FALSE(kernel_state()->object_table()->LookupObject(handle));
  ASSERT_TRUE(WaitFor(event.get()));
  EXPECT_EQ(LoadBE32(overlapped), 0u);
  EXPECT_EQ(LoadBE32(overlapped + 4), 2u);
  EXPECT_EQ(LoadBE32(buffer + 4), 1u);
  // The completion's reference goes with the work item, and the object with it.
  EXPECT_TRUE(Eventually([&] { return deleted.load(); }));
}

struct SharedEnumeration {
  PPCFunc* enumerate = nullptr;
  X_HANDLE handle = 0;
  std::mutex mutex;
  std::vector<uint32_t> seen;
};
SharedEnumeration* g_shared = nullptr;

// A guest thread's loop: XamEnumerate on the shared handle until it answers 18, the buffer and
// count word at the guest address in r3.
void EnumerateUntilUsedUp(PPCContext& ctx, uint8_t* base) {
  // Saved first, because r3 also carries the export's first argument and its result. The 16-byte
  // block holds the count word at +0 and three 4-byte rows from +4.
  const uint32_t block = ctx.r3.u32;
  std::vector<uint32_t> seen;
  while (true) {
    // The argument registers are loaded afresh on every pass, as the call leaves its result in r3.
    // The 0 in r8 means no overlapped record, so the rows are ready on return.
    ctx.r3.u64 = g_shared->handle;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = block + 4;
    ctx.r6.u64 = 3 * 4;
    ctx.r7.u64 = block;
    ctx.r8.u64 = 0;
    g_shared->enumerate(ctx, base);
    if (ctx.r3.u32 != 0)
      break;
    const uint32_t count = qov::LoadBE32(base + block);
    for (uint32_t i = 0; i < count; ++i)
      seen.push_back(qov::LoadBE32(base + block + 4 + 4 * i));
  }
  // Rows are gathered locally and merged once at the end. Taking this mutex for every batch would
  // make the threads wait for each other and hide overlapping calls.
  std::lock_guard lock(g_shared->mutex);
  g_shared->seen.insert(g_shared->seen.end(), seen.begin(), seen.end());
  ctx.r3.u64 = 0;
}

TEST_F(XamEnumTest, TwoGuestThreadsGetEveryItemExactlyOnce) {
  constexpr uint32_t kRows = 1200;
  SharedEnumeration shared;
  shared.enumerate = FindExport("__imp__XamEnumerate");
  ASSERT_NE(shared.enumerate, nullptr);
  object_ref<PlainEnumerator> enumerator(new PlainEnumerator(kernel_state(), 3, kRows));
  ASSERT_EQ(enumerator->Initialize(0, 0xFE, 0, 0, 0), X_STATUS_SUCCESS);
  shared.handle = enumerator->handle();
  g_shared = &shared;
  const uint32_t start = BindFunction(&EnumerateUntilUsedUp);
  auto a = CreateThread(start, Scratch(16));
  auto b = CreateThread(start, Scratch(16));
  ASSERT_TRUE(WaitForExit(a.get(), 60000));
  ASSERT_TRUE(WaitForExit(b.get(), 60000));
  g_shared = nullptr;
  // Together the three checks prove the exact set: 1200 values seen, 1200 of them distinct, and
  // 1199 the largest, so every row from 0 to 1199 came back once. A duplicate or a lost row would
  // break one of them.
  ASSERT_EQ(shared.seen.size(), kRows);
  const std::set<uint32_t> distinct(shared.seen.begin(), shared.seen.end());
  EXPECT_EQ(distinct.size(), kRows);
  EXPECT_EQ(*distinct.rbegin(), kRows - 1);
}

TEST_F(XamEnumTest, CreateEnumeratorHandle) {
  // Other apps: one warning in the whole process, 87 each time.
  log().Clear();
  for (const uint32_t app : {0xFBu, 0xFBu, 0xFEu}) {
    uint32_t handle = 0;
    EXPECT_EQ(CreateSongEnumerator(2, &handle, app), 87u);
    EXPECT_EQ(handle, 0xEEEEEEEEu);
  }
  EXPECT_EQ(log().Count("XamCreateEnumeratorHandle: unsupported app id"), 1u);
  EXPECT_TRUE(log().Has("XamCreateEnumeratorHandle: unsupported app id 0xfb"));
  EXPECT_EQ(Call("XamCreateEnumeratorHandle", {0, kSongApp, 0, 0, 0, 2, 0, 0}), 87u);

  // The song enumerator's header, with extra bytes after it.
  const size_t handles = kernel_state()->object_table()->handle_count();
  uint32_t handle = 0;
  ASSERT_EQ(CreateSongEnumerator(7, &handle, kSongApp, 12), 0u);
  // One more handle than before the call, which also shows that the refused calls above left none
  // behind.
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles + 1);
  const uint32_t header_cell = Scratch(4);
  ASSERT_EQ(Call("XamGetPrivateEnumStructureFromHandle", {handle, header_cell}), 0u);
  const uint32_t header = LoadBE32(header_cell);
  ASSERT_NE(header, 0u);
  EXPECT_EQ(LoadBE32(header + 0), kSongApp);
  EXPECT_EQ(LoadBE32(header + 4), 0x70001u);
  EXPECT_EQ(LoadBE32(header + 8), 0x70002u);
  EXPECT_EQ(LoadBE32(header + 12), 0u);
  EXPECT_EQ(LoadBE32(header + 16), 7u);
  EXPECT_EQ(LoadBE32(header + 20), 5u);
  for (uint32_t i = 0; i < 12; ++i)
    EXPECT_EQ(Load8(header + 24 + i), 0) << i;
  auto enumerator = kernel_state()->object_table()->LookupObject<XStaticUntypedEnumerator>(handle);
  ASSERT_TRUE(enumerator);
  EXPECT_EQ(enumerator->item_size(), 820u);
  EXPECT_EQ(enumerator->item_count(), 0u);

  // No room for the header: the status, and nothing left in the table.
  memory::ResetAllocFailureStateForTesting();
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0x30000000"));
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_nth", "0"));
  // The injected failure is switched off right after this call, before the result is checked, so
  // that later allocations are not affected.
  const uint32_t status = CreateSongEnumerator(2, &handle);
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0"));
  memory::ResetAllocFailureStateForTesting();
  EXPECT_EQ(status, X_STATUS_NO_MEMORY);
  EXPECT_EQ(handle, 0xEEEEEEEEu);
  // The one extra handle belongs to the first song enumerator, which is still open; the failed
  // creation added none.
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles + 1);
}

TEST_F(XamEnumTest, PrivateStructureAddsAHandleReference) {
  uint32_t handle = 0;
  ASSERT_EQ(CreateSongEnumerator(2, &handle), 0u);
  EXPECT_EQ(Call("XamGetPrivateEnumStructureFromHandle", {handle, 0}), 0u);
  EXPECT_EQ(Call("XamGetPrivateEnumStructureFromHandle", {handle, Scratch(4)}), 0u);
  system::util::ObjectTable* table = kernel_state()->object_table();
  // Creation gives one handle reference and each of the two calls above adds one, even the call
  // without an output cell. The handle therefore survives two closes and goes with the third.
  for (int close = 1; close <= 3; ++close) {
    EXPECT_TRUE(table->LookupObject(handle)) << "before close " << close;
    EXPECT_EQ(table->ReleaseHandle(handle), X_STATUS_SUCCESS) << close;
  }
  EXPECT_FALSE(table->LookupObject(handle));
  EXPECT_EQ(table->ReleaseHandle(handle), X_STATUS_INVALID_HANDLE);

  auto event = MakeEvent(true);
  const auto listener = static_cast<uint32_t>(CallExport("__imp__XamNotifyCreateListener", {1, 0}));
  // The last entry is the handle closed for good above. All four answer X_STATUS_INVALID_HANDLE
  // here, whereas XamEnumerate answers 6 for a handle of the wrong kind.
  for (const uint32_t other : {uint32_t{event->handle()}, listener, 0u, handle}) {
    EXPECT_EQ(Call("XamGetPrivateEnumStructureFromHandle", {other, Scratch(4)}),
              X_STATUS_INVALID_HANDLE)
        << std::hex << other;
  }
}

TEST_F(XamEnumTest, UnitRegistersItsThreeExports) {
  ExpectUnitRows("xam_enum", "xam.xex",
                 {{"XamEnumerate", 592},
                  {"XamCreateEnumeratorHandle", 590},
                  {"XamGetPrivateEnumStructureFromHandle", 591}});
}

// The harness alone registers no system app.
class XamEnumWithoutAppsTest : public KernelHarness {};

TEST_F(XamEnumWithoutAppsTest, MissingMusicPlayerWarnsEveryTime) {
  const uint32_t cell = memory()->SystemHeapAlloc(4);
  log().Clear();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(CallExport("__imp__XamCreateEnumeratorHandle", {0, kSongApp, 0, 0, 0, 2, 0, cell}),
              87u);
  }
  // Two calls give two warnings, unlike the unsupported-app warning, which appears once however
  // often it is provoked.
  EXPECT_EQ(log().Count("XamCreateEnumeratorHandle: XMP app is not registered"), 2u);
}

}  // namespace
}  // namespace qov::test
