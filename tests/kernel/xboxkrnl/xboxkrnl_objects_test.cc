// Events, semaphores, mutants and timers through the exports: guest headers and handles, named
// objects and the event trace.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/threading.h"
#include "sync_fixture.h"
#include "system/xevent.h"
#include "system/xobject.h"

namespace qov::test {
namespace {

using system::XObject;

class ObjectExportsTest : public SyncTest {
 protected:
  // A 16-byte dispatcher header of `type` with signal state `state`, never bound.
  uint32_t Header(uint8_t type, uint32_t state = 0, uint32_t size = 24) {
    const uint32_t header = Cells(size);
    std::memset(Host(header), 0, size);
    Store8(header, type);
    StoreBE32(header + 4, state);
    return header;
  }
  uint32_t BoundHandle(uint32_t header) {
    uint32_t magic;
    std::memcpy(&magic, Host(header + 8), 4);
    return magic == XObject::kGuestHeaderMagic ? LoadBE32(header + 12) : 0;
  }
  uint32_t KeWait(uint32_t header, uint32_t timeout_cell) {
    return static_cast<uint32_t>(
        CallExport("__imp__KeWaitForSingleObject", {header, 0, 0, 0, timeout_cell}));
  }
};

// ---- Guest headers -----------------------------------------------------------------------------

TEST_F(ObjectExportsTest, KeSetEventBindsANeverInitialisedHeaderOnce) {
  const uint32_t header = Header(0);
  EXPECT_EQ(CallExport("__imp__KeSetEvent", {header, 0, 0}), 1u);
  const uint32_t handle = BoundHandle(header);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(CallExport("__imp__KeSetEvent", {header, 0, 0}), 1u);
  EXPECT_EQ(BoundHandle(header), handle);
  // Manual reset: the set state stays through waits, until a reset.
  EXPECT_EQ(KeWait(header, Time(0)), 0u);
  EXPECT_EQ(KeWait(header, Time(0)), 0u);
  EXPECT_EQ(CallExport("__imp__KeResetEvent", {header}), 1u);
  EXPECT_EQ(KeWait(header, Time(0)), 0x102u);
}

TEST_F(ObjectExportsTest, HeadersOfOtherTypesBindNothing) {
  const uint32_t timer = Header(8, 0, 40);
  std::vector<uint8_t> before(Host(timer), Host(timer) + 40);
  EXPECT_EQ(CallExport("__imp__KeResetEvent", {timer}), 0u);
  EXPECT_EQ(CallExport("__imp__KeSetEvent", {timer, 0, 0}), 0u);
  EXPECT_EQ(KeWait(timer, 0), 0x80u);
  EXPECT_EQ(std::vector<uint8_t>(Host(timer), Host(timer) + 40), before);
}

TEST_F(ObjectExportsTest, ReinitialisingAHeaderKeepsTheTableFlat) {
  const uint32_t header = Header(1);
  CallExport("__imp__KeInitializeEvent", {header, 1, 0});
  const size_t handles = HandleCount();
  for (int i = 0; i < 10000; ++i)
    CallExport("__imp__KeInitializeEvent", {header, 1, 0});
  EXPECT_EQ(HandleCount(), handles);
  // The last binding works.
  EXPECT_EQ(CallExport("__imp__KeSetEvent", {header, 0, 0}), 1u);
  EXPECT_EQ(KeWait(header, Time(0)), 0u);
}

TEST_F(ObjectExportsTest, ReinitialisingACopyOfABoundHeaderLeavesTheOriginalsEvent) {
  const uint32_t original = Header(0);
  CallExport("__imp__KeInitializeEvent", {original, 0, 0});
  const uint32_t handle = BoundHandle(original);
  const uint32_t copy = Header(0);
  std::memcpy(Host(copy), Host(original), 16);
  CallExport("__imp__KeInitializeEvent", {copy, 0, 0});
  EXPECT_NE(BoundHandle(copy), handle);
  ASSERT_TRUE(kernel_state()->object_table()->LookupObject(handle));
  EXPECT_EQ(CallExport("__imp__KeSetEvent", {original, 0, 0}), 1u);
  EXPECT_EQ(KeWait(original, Time(0)), 0u);
  EXPECT_EQ(KeWait(copy, Time(0)), 0x102u);
}

TEST_F(ObjectExportsTest, ReinitialisingASemaphoreResetsItsCountAndLimit) {
  // A semaphore on the stack of a function called twice at one depth: the first call leaves a
  // count of 1 behind, the second initialises the same bytes with a count of 0.
  const uint32_t header = Header(5, 0);
  CallExport("__imp__KeInitializeSemaphore", {header, 0, 1});
  ASSERT_NE(BoundHandle(header), 0u);
  EXPECT_EQ(CallExport("__imp__KeReleaseSemaphore", {header, 1, 1, 0}), 0u);
  const size_t handles = HandleCount();
  CallExport("__imp__KeInitializeSemaphore", {header, 0, 3});
  EXPECT_EQ(HandleCount(), handles);  // the old binding went with it
  EXPECT_EQ(LoadBE32(header + 4), 0u);
  EXPECT_EQ(LoadBE32(header + 16), 3u);
  EXPECT_EQ(KeWait(header, Time(0)), 0x102u);
  // The new limit holds: three more fit, a fourth does not.
  EXPECT_EQ(CallExport("__imp__KeReleaseSemaphore", {header, 1, 3, 0}), 0u);
  EXPECT_EQ(CallExport("__imp__KeReleaseSemaphore", {header, 1, 1, 0}), 0u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(KeWait(header, Time(0)), 0u) << i;
  EXPECT_EQ(KeWait(header, Time(0)), 0x102u);
}

// Guest memory that held one kind of record and is initialised as another: the header binds an
// object of its new kind, whatever its +8 and +12 words still name.
TEST_F(ObjectExportsTest, AHeaderInitialisedAsAnotherKindBindsThatKind) {
  // A semaphore over a set event.
  const uint32_t header = Header(1, 1);
  EXPECT_EQ(CallExport("__imp__KeSetEvent", {header, 0, 0}), 1u);
  CallExport("__imp__KeInitializeSemaphore", {header, 0, 4});
  EXPECT_TRUE(
      kernel_state()->object_table()->LookupObject<system::XSemaphore>(BoundHandle(header)));
  EXPECT_EQ(KeWait(header, Time(0)), 0x102u);
  EXPECT_EQ(CallExport("__imp__KeReleaseSemaphore", {header, 1, 2, 0}), 0u);
  EXPECT_EQ(CallExport("__imp__KeReleaseSemaphore", {header, 1, 1, 0}), 2u);
  EXPECT_EQ(KeWait(header, Time(0)), 0u);
  // An event over that semaphore, and a header whose words name an object of the right kind
  // bound elsewhere (a byte copy): each gets its own.
  CallExport("__imp__KeInitializeEvent", {header, 0, 0});
  EXPECT_EQ(KeWait(header, Time(0)), 0x102u);
  const uint32_t copy = Header(0);
  std::memcpy(Host(copy), Host(header), 16);
  EXPECT_EQ(CallExport("__imp__KeSetEvent", {copy, 0, 0}), 1u);
  EXPECT_NE(BoundHandle(copy), BoundHandle(header));
  EXPECT_EQ(KeWait(header, Time(0)), 0x102u);
  EXPECT_EQ(KeWait(copy, Time(0)), 0u);
  // A header whose handle names nothing any more binds afresh.
  const uint32_t orphan = Header(0, 1);
  StoreBE32(orphan + 12, 0xF8FFFFFC);
  const uint32_t magic = XObject::kGuestHeaderMagic;
  std::memcpy(Host(orphan + 8), &magic, 4);
  EXPECT_EQ(KeWait(orphan, Time(0)), 0u);
  EXPECT_NE(BoundHandle(orphan), 0xF8FFFFFCu);
}

// Threads setting one header while another initialises it again and again: every set finds an
// event (the old one or the new one) and none is freed while a set is in it.
TEST_F(ObjectExportsTest, SettingAHeaderWhileItIsInitialisedAgainUsesNoFreedEvent) {
  const uint32_t header = Header(0);
  CallExport("__imp__KeInitializeEvent", {header, 0, 0});
  std::atomic<bool> stop{false};
  std::atomic<int> unbound{0};
  auto setter = [&](PPCContext&) {
    while (!stop.load()) {
      if (CallExport("__imp__KeSetEvent", {header, 0, 0}) != 1)
        unbound.fetch_add(1);
    }
  };
  const size_t handles = HandleCount();
  auto first = StartOnGuestThread(setter);
  auto second = StartOnGuestThread(setter);
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 2000; ++i)
    CallExport("__imp__KeInitializeEvent", {header, 0, 0});
  stop = true;
  ASSERT_TRUE(WaitForExit(first.get()));
  ASSERT_TRUE(WaitForExit(second.get()));
  EXPECT_EQ(unbound.load(), 0);
  EXPECT_EQ(HandleCount(), handles);  // the setters' threads have ended; no event was left over
  EXPECT_EQ(CallExport("__imp__KeSetEvent", {header, 0, 0}), 1u);
  EXPECT_EQ(KeWait(header, Time(0)), 0u);
}

// A KMUTANT: 16-byte header (type 2, signal state 1 when free), +16 list entry, +24 owner, +28
// abandoned byte.
TEST_F(ObjectExportsTest, AMutantInGuestMemoryIsARealMutant) {
  const uint32_t mutant = Cells(32);
  CallExport("__imp__KeInitializeMutant", {mutant, 0});
  EXPECT_EQ(Load8(mutant), 2u);
  EXPECT_EQ(LoadBE32(mutant + 4), 1u);
  // What another thread's poll answers (it gives the mutant back when it got it).
  auto poll_elsewhere = [&] {
    uint32_t status = 0xFFFFFFFF;
    EXPECT_TRUE(RunOnGuestThread([&](PPCContext&) {
      status = KeWait(mutant, Time(0));
      if (status == 0)
        CallExport("__imp__KeReleaseMutant", {mutant, 1, 0, 0});
    }));
    return status;
  };
  EXPECT_EQ(poll_elsewhere(), 0u);
  // Taken twice here: held until both releases; another thread's release gives nothing back.
  EXPECT_EQ(KeWait(mutant, Time(0)), 0u);
  EXPECT_EQ(KeWait(mutant, Time(0)), 0u);
  EXPECT_EQ(poll_elsewhere(), 0x102u);
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    CallExport("__imp__KeReleaseMutant", {mutant, 1, 0, 0});
  }));
  CallExport("__imp__KeReleaseMutant", {mutant, 1, 0, 0});
  EXPECT_EQ(poll_elsewhere(), 0x102u);
  CallExport("__imp__KeReleaseMutant", {mutant, 1, 0, 0});
  EXPECT_EQ(poll_elsewhere(), 0u);
  // Initialised as owned by the caller.
  CallExport("__imp__KeInitializeMutant", {mutant, 1});
  EXPECT_EQ(LoadBE32(mutant + 4), 0u);
  EXPECT_EQ(poll_elsewhere(), 0x102u);
  CallExport("__imp__KeReleaseMutant", {mutant, 1, 0, 0});
  EXPECT_EQ(poll_elsewhere(), 0u);
  // An owner that ends holding it leaves it abandoned.
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) { EXPECT_EQ(KeWait(mutant, Time(0)), 0u); }));
  EXPECT_EQ(KeWait(mutant, Time(0)), 0x80u);
}

TEST_F(ObjectExportsTest, AMutantInGuestMemoryLetsOneThreadInAtATime) {
  const uint32_t mutant = Cells(32);
  CallExport("__imp__KeInitializeMutant", {mutant, 0});
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0}, overlaps{0}, failed_waits{0};
  uint32_t counter = 0;  // guarded by the mutant alone
  auto body = [&](PPCContext&) {
    for (int i = 0; i < kRounds; ++i) {
      if (KeWait(mutant, 0) != 0) {
        failed_waits.fetch_add(1);
        continue;
      }
      if (inside.fetch_add(1) != 0)
        overlaps.fetch_add(1);
      ++counter;
      if (i % 16 == 0)
        thread::Yield();
      inside.fetch_sub(1);
      CallExport("__imp__KeReleaseMutant", {mutant, 1, 0, 0});
    }
  };
  auto first = StartOnGuestThread(body);
  auto second = StartOnGuestThread(body);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WaitForExit(first.get(), 60000));
  ASSERT_TRUE(WaitForExit(second.get(), 60000));
  EXPECT_EQ(failed_waits.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 2u * kRounds);
}

TEST_F(ObjectExportsTest, KeInitializeTimerExWritesAnEmptyWaitList) {
  const uint32_t timer = Cells(40);
  CallExport("__imp__KeInitializeTimerEx", {timer, 1, 0x1FF});
  EXPECT_EQ(Load8(timer), 9u);
  EXPECT_EQ(Load8(timer + 2), 0xFFu);
  EXPECT_EQ(Load8(timer + 3), 0u);
  EXPECT_EQ(Load8(timer + 1), 0xAAu);
  EXPECT_EQ(LoadBE32(timer + 4), 0u);
  EXPECT_EQ(LoadBE32(timer + 8), timer + 8);
  EXPECT_EQ(LoadBE32(timer + 12), timer + 8);
  EXPECT_EQ(LoadBE64(timer + 16), 0u);
  EXPECT_EQ(LoadBE32(timer + 24), kFill);
  EXPECT_EQ(LoadBE32(timer + 36), 0u);
}

// ---- Handles -----------------------------------------------------------------------------------

TEST_F(ObjectExportsTest, HandleExportsRefuseWhatIsNoObjectOfTheirType) {
  const uint32_t event = NewEvent(true);
  const Made semaphore = Create("__imp__NtCreateSemaphore", 0, 0, 1);
  const uint32_t out = Cells(4);
  struct Case {
    const char* name;
    uint64_t handle;
    uint64_t out;
  };
  // The current-thread pseudo handle, 0, a slot that holds nothing, objects of other types.
  const Case cases[] = {
      {"__imp__NtSetEvent", 0xFFFFFFFE, out},       {"__imp__NtSetEvent", 0, 0},
      {"__imp__NtClearEvent", semaphore.handle, 0}, {"__imp__NtPulseEvent", 0xF8FFFFFC, out},
      {"__imp__NtReleaseMutant", event, 0},         {"__imp__NtCancelTimer", event, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreBE32(out, kFill);
    EXPECT_EQ(CallExport(c.name, {c.handle, c.out}), 0xC0000008u);
    EXPECT_EQ(LoadBE32(out), kFill);
  }
  // Out-values stored on the error paths.
  StoreBE32(out, kFill);
  EXPECT_EQ(CallExport("__imp__NtReleaseSemaphore", {0xF8FFFFFC, 1, out}), 0xC0000008u);
  EXPECT_EQ(LoadBE32(out), 0u);
  StoreBE32(out, kFill);
  EXPECT_EQ(CallExport("__imp__NtCancelTimer", {0xF8FFFFFC, out}), 0xC0000008u);
  EXPECT_EQ(LoadBE32(out), 0u);
}

TEST_F(ObjectExportsTest, EventsByHandle) {
  const uint32_t out = Cells(4);
  const uint32_t manual = NewEvent(true);
  EXPECT_EQ(CallExport("__imp__NtSetEvent", {manual, out}), 0u);
  EXPECT_EQ(LoadBE32(out), 1u);
  EXPECT_EQ(Poll(manual), 0u);
  EXPECT_EQ(Poll(manual), 0u);
  EXPECT_EQ(CallExport("__imp__NtClearEvent", {manual}), 0u);
  EXPECT_EQ(Poll(manual), 0x102u);
  // Type 1 and any other type than 0 make an auto-reset event.
  for (uint64_t type : {1u, 7u}) {
    const uint32_t automatic = Create("__imp__NtCreateEvent", 0, type, 1).handle;
    EXPECT_EQ(Poll(automatic), 0u);
    EXPECT_EQ(Poll(automatic), 0x102u);
  }
}

TEST_F(ObjectExportsTest, SemaphoreAndMutantByHandle) {
  const Made semaphore = Create("__imp__NtCreateSemaphore", 0, 1, 2);
  ASSERT_EQ(semaphore.status, 0u);
  const uint32_t out = Cells(4);
  EXPECT_EQ(CallExport("__imp__NtReleaseSemaphore", {semaphore.handle, 1, out}), 0u);
  EXPECT_EQ(LoadBE32(out), 1u);
  // Beyond the maximum: refused, previous count 0.
  EXPECT_EQ(CallExport("__imp__NtReleaseSemaphore", {semaphore.handle, 1, out}), 0xC000012Bu);
  EXPECT_EQ(LoadBE32(out), 0u);
  // Counts the host refuses: no object, 0 at the cell.
  const Made bad = Create("__imp__NtCreateSemaphore", 0, 5, 1);
  EXPECT_EQ(bad.status, 0xC000000Du);
  EXPECT_EQ(bad.handle, 0u);

  const Made mutant = Create("__imp__NtCreateMutant", 0, 1);
  ASSERT_EQ(mutant.status, 0u);
  uint32_t other_status = 0;
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    other_status = static_cast<uint32_t>(CallExport("__imp__NtReleaseMutant", {mutant.handle}));
  }));
  EXPECT_EQ(other_status, 0xC0000046u);
  EXPECT_EQ(CallExport("__imp__NtReleaseMutant", {mutant.handle}), 0u);
}

TEST_F(ObjectExportsTest, AMutantLeftByItsEndedOwnerIsAbandoned) {
  const Made mutant = Create("__imp__NtCreateMutant", 0, 0);
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) { EXPECT_EQ(Poll(mutant.handle), 0u); }));
  EXPECT_EQ(Poll(mutant.handle), 0x80u);
}

TEST_F(ObjectExportsTest, TimerArmingAndItsRefusals) {
  const Made timer = Create("__imp__NtCreateTimer", 0, 0);
  ASSERT_EQ(timer.status, 0u);
  // The resume flag answers at once and arms nothing; so does a missing due time.
  EXPECT_EQ(CallExport("__imp__NtSetTimerEx", {timer.handle, Time(-10000), 0, 0, 0, 1, 0}),
            0x40000025u);
  EXPECT_EQ(CallExport("__imp__NtSetTimerEx", {timer.handle, 0, 0, 0, 0, 0, 0}), 0xC000000Du);
  EXPECT_EQ(WaitHandle(timer.handle, Time(-300000)), 0x102u);
  EXPECT_EQ(CallExport("__imp__NtSetTimerEx", {0xF8FFFFFC, Time(-1), 0, 0, 0, 0, 0}), 0xC0000008u);
  // Armed at -10 ms: a wait without limit ends.
  EXPECT_EQ(CallExport("__imp__NtSetTimerEx", {timer.handle, Time(-100000), 0, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(WaitHandle(timer.handle), 0u);
  const uint32_t out = Cells(4);
  EXPECT_EQ(CallExport("__imp__NtCancelTimer", {timer.handle, out}), 0u);
  EXPECT_EQ(LoadBE32(out), 0u);
}

TEST_F(ObjectExportsTest, ATimerPeriodBeyondTheSignedRangeArmsClamped) {
  const Made timer = Create("__imp__NtCreateTimer", 0, 1);
  ASSERT_EQ(timer.status, 0u);
  for (uint32_t period : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(period);
    EXPECT_EQ(CallExport("__imp__NtSetTimerEx", {timer.handle, Time(-10000), 0, 0, 0, 0, period}),
              0u);
    EXPECT_EQ(WaitHandle(timer.handle, Time(-50'000'000)), 0u);
    EXPECT_EQ(CallExport("__imp__NtCancelTimer", {timer.handle, 0}), 0u);
  }
}

// What the timer routine was last called with (a bound host function has no captures).
struct RoutineCalls {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> argument{0}, thread_id{0};
  std::atomic<uint64_t> system_time{0};
};
RoutineCalls g_routine;

void RecordRoutine(PPCContext& ctx, uint8_t*) {
  g_routine.argument.store(ctx.r3.u32);
  g_routine.system_time.store((uint64_t{ctx.r5.u32} << 32) | ctx.r4.u32);
  g_routine.thread_id.store(system::XThread::GetCurrentThreadId());
  g_routine.calls.fetch_add(1);
}

TEST_F(ObjectExportsTest, TimerRoutineRunsOnTheSettingThreadInItsAlertableWait) {
  g_routine.calls = 0;
  auto& calls = g_routine.calls;
  auto& argument = g_routine.argument;
  auto& thread_id = g_routine.thread_id;
  auto& system_time = g_routine.system_time;
  const uint32_t recorder = BindFunction(&RecordRoutine);
  const Made once = Create("__imp__NtCreateTimer", 0, 1);
  const Made periodic = Create("__imp__NtCreateTimer", 0, 1);
  const int64_t before = Clock::QueryGuestSystemTime();
  ASSERT_EQ(
      CallExport("__imp__NtSetTimerEx", {once.handle, Time(-100000), recorder, 0, 0x1234, 0, 0}),
      0u);
  // An alertable wait on an event nobody sets ends with 0xC0 once the routine ran.
  const uint32_t never = NewEvent(true);
  EXPECT_EQ(WaitHandle(never, 0, 1), 0xC0u);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(argument.load(), 0x1234u);
  EXPECT_EQ(thread_id.load(), test_thread()->thread_id());
  EXPECT_GE(static_cast<int64_t>(system_time.load()), before);

  // A 10 ms period fires again and again.
  ASSERT_EQ(CallExport("__imp__NtSetTimerEx",
                       {periodic.handle, Time(-100000), recorder, 0, 0x5678, 0, 10}),
            0u);
  while (calls.load() < 4)
    EXPECT_EQ(WaitHandle(never, 0, 1), 0xC0u);
  EXPECT_EQ(CallExport("__imp__NtCancelTimer", {periodic.handle, 0}), 0u);
  EXPECT_EQ(argument.load(), 0x5678u);
}

// ---- Named objects -----------------------------------------------------------------------------

TEST_F(ObjectExportsTest, CreatingByAnExistingNameHandsOutTheSameHandle) {
  const Made first = Create("__imp__NtCreateEvent", Attributes("Work.Ready"), 0, 0);
  ASSERT_EQ(first.status, 0u);
  const Made again = Create("__imp__NtCreateEvent", Attributes("WORK.ready"), 1, 1);
  EXPECT_EQ(again.status, 0x40000000u);
  EXPECT_EQ(again.handle, first.handle);
  // One close per creation.
  EXPECT_EQ(Close(first.handle), 0u);
  EXPECT_TRUE(kernel_state()->object_table()->LookupObject(first.handle));
  EXPECT_EQ(Close(first.handle), 0u);
  EXPECT_FALSE(kernel_state()->object_table()->LookupObject(first.handle));
}

TEST_F(ObjectExportsTest, ANameOfAnotherTypeMakesANewObject) {
  const Made event = Create("__imp__NtCreateEvent", Attributes("shared"), 0, 0);
  const size_t handles = HandleCount();
  const Made semaphore = Create("__imp__NtCreateSemaphore", Attributes("shared"), 0, 1);
  EXPECT_EQ(semaphore.status, 0u);
  EXPECT_NE(semaphore.handle, event.handle);
  EXPECT_EQ(HandleCount(), handles + 1);
  // The event's handle still closes with one release.
  EXPECT_EQ(Close(event.handle), 0u);
  EXPECT_FALSE(kernel_state()->object_table()->LookupObject(event.handle));
}

TEST_F(ObjectExportsTest, NamesThatAreNotUtf8AreLoggedAndStillFound) {
  const Made first = Create("__imp__NtCreateMutant", Attributes("\xFF\xFE"), 0);
  log().Clear();
  const Made again = Create("__imp__NtCreateMutant", Attributes("\xFF\xFE"), 0);
  EXPECT_EQ(again.status, 0x40000000u);
  EXPECT_EQ(again.handle, first.handle);
  EXPECT_EQ(log().Count("[named-object] name is not UTF-8:"), 1u);
  EXPECT_TRUE(log().Has("len=2 bytes=FFFE"));

  // A long name: its full length, but only its first 64 bytes in hex.
  const std::string long_name(100, '\xC3');
  log().Clear();
  Create("__imp__NtCreateTimer", Attributes(long_name), 0);
  std::string hex;
  for (int i = 0; i < 64; ++i)
    hex += "C3";
  const std::vector<std::string> lines = log().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("len=100 bytes=" + hex), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find("bytes=") + 6), hex);
}

TEST_F(ObjectExportsTest, AnUnreadableNameIsAWarningAndNoName) {
  const uint32_t attributes = Attributes("x");
  StoreBE32(attributes + 20, 0x7F000000);  // bytes in no mapped memory
  StoreBE16(attributes + 16, 0xFFFF);
  log().Clear();
  const Made made = Create("__imp__NtCreateEvent", attributes, 0, 0);
  EXPECT_EQ(made.status, 0u);
  EXPECT_TRUE(log().Has("[named-object] name is not readable guest memory"));
  EXPECT_TRUE(log().Has("len=65535"));
  system::object_ref<XObject> event = kernel_state()->object_table()->LookupObject(made.handle);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->name().empty());
}

// ---- The event trace ---------------------------------------------------------------------------

// The switch is read once per process, so each value runs in a process of its own (a death
// test in the style that starts the executable anew); the exit code says what the log held.
class EventTraceTest : public ObjectExportsTest {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  [[noreturn]] void TracedRun(const char* value) {
    setenv("BRENMOOR_EVT_TRACE", value, 1);
    const Made made = Create("__imp__NtCreateEvent", Attributes("traced"), 0, 0);
    CallExport("__imp__NtSetEvent", {made.handle, 0});
    WaitHandle(made.handle);  // no timeout pointer: timeout=-1
    CallExport("__imp__NtClearEvent", {made.handle});
    const char* const lines[] = {
        "[evt] create handle=",   "name=traced type=0 initial=0",  "[evt] set handle=",
        "[evt] clear handle=",    "[evt] wait-begin handle=",      "name=traced timeout=-1",
        "[evt] wait-end handle=", "name=traced result=0x00000000",
    };
    size_t found = 0;
    for (const char* line : lines)
      found += log().Has(line) ? 1 : 0;
    std::_Exit(found == std::size(lines) ? 0 : log().Has("[evt]") ? 2 : 1);
  }
};

TEST_F(EventTraceTest, OnOnlyForExactlyOne) {
  EXPECT_EXIT(TracedRun("1"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(TracedRun("1 "), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(TracedRun("true"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace qov::test
