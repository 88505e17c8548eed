// The threading unit as linked: its registrations in the kernel's order, each bound by its
// ordinal of "xboxkrnl.exe" to the same host function translated code calls by name.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/import_trace.h"
#include "system/function_dispatcher.h"
#include "system/import_registry.h"
#include "threading_fixture.h"

namespace qov::test {
namespace {

// Checks the threading unit's import table against a fixed list of names and ordinals, then checks
// how its stubbed exports behave when called. The first test finds the unit in the global
// registry, walks its slice of registrations row by row, and binds each ordinal to see that the
// dispatcher returns the registered function. The other two tests call exports by name and judge
// them by the log lines they leave and the value they return. The log is shared by all calls in a
// test, so it is cleared before each step that counts lines or expects none.
class ThreadingUnitTest : public ThreadingTest {};

// Works in two stages: first locate the unit and confirm its size, then compare every row. The
// setup checks are fatal because the loop relies on them, while the row checks are not, so one run
// reports every row that differs.
TEST_F(ThreadingUnitTest, RegistrationsInOrderAndBoundByOrdinal) {
  struct Row {
    const char* name;
    uint16_t ordinal;
  };
  // Position matters here: row i is compared with the unit's i-th registration, and the order is
  // not by ordinal (413 is followed by 13). An export that is added, removed or moved in the unit
  // needs the same change at the same place in this table. Names omit the "__imp__" prefix, which
  // the loop adds. KiApcNormalRoutineNop_ (413) and KiApcNormalRoutineNop (479) are separate
  // exports, told apart only by the trailing underscore.
  const Row rows[] = {
      {"KeInsertByKeyDeviceQueue", 118},
      {"KeInsertDeviceQueue", 119},
      {"KeInsertHeadQueue", 120},
      {"KeInsertQueue", 121},
      {"KeReleaseMutant", 135},
      {"KeRemoveByKeyDeviceQueue", 138},
      {"KeRemoveDeviceQueue", 139},
      {"KeRemoveEntryDeviceQueue", 140},
      {"KeRemoveQueue", 141},
      {"KeSetEventBoostPriority", 158},
      {"KiApcNormalRoutineNop_", 413},
      {"ExCreateThread", 13},
      {"ExTerminateThread", 25},
      {"NtResumeThread", 245},
      {"KeResumeThread", 146},
      {"NtSuspendThread", 252},
      {"KeSuspendThread", 169},
      {"KeSetCurrentStackPointers", 155},
      {"KeSetAffinityThread", 151},
      {"KeQueryBasePriorityThread", 129},
      {"KeSetBasePriorityThread", 153},
      {"KeSetDisableBoostThread", 156},
      {"KeGetCurrentProcessType", 102},
      {"KeSetCurrentProcessType", 154},
      {"KeQueryPerformanceFrequency", 131},
      {"KeDelayExecutionThread", 90},
      {"NtYieldExecution", 257},
      {"KeQuerySystemTime", 132},
      {"KeTlsAlloc", 338},
      {"KeTlsFree", 339},
      {"KeTlsGetValue", 340},
      {"KeTlsSetValue", 341},
      {"KeInitializeEvent", 112},
      {"KeSetEvent", 157},
      {"KePulseEvent", 127},
      {"KeResetEvent", 143},
      {"NtCreateEvent", 209},
      {"NtSetEvent", 246},
      {"NtPulseEvent", 226},
      {"NtClearEvent", 206},
      {"KeInitializeSemaphore", 116},
      {"KeReleaseSemaphore", 136},
      {"NtCreateSemaphore", 213},
      {"NtReleaseSemaphore", 243},
      {"NtCreateMutant", 212},
      {"NtReleaseMutant", 242},
      {"NtCreateTimer", 215},
      {"NtSetTimerEx", 250},
      {"NtCancelTimer", 205},
      {"KeInitializeTimerEx", 117},
      {"KeWaitForSingleObject", 176},
      {"NtWaitForSingleObjectEx", 253},
      {"KeWaitForMultipleObjects", 175},
      {"NtWaitForMultipleObjectsEx", 254},
      {"NtSignalAndWaitForSingleObjectEx", 251},
      {"KfAcquireSpinLock", 177},
      {"KfReleaseSpinLock", 180},
      {"KeAcquireSpinLockAtRaisedIrql", 77},
      {"KeTryToAcquireSpinLockAtRaisedIrql", 174},
      {"KeReleaseSpinLockFromRaisedIrql", 137},
      {"KeEnterCriticalRegion", 95},
      {"KeLeaveCriticalRegion", 125},
      {"KeRaiseIrqlToDpcLevel", 133},
      {"KfLowerIrql", 179},
      {"NtQueueApcThread", 227},
      {"KeInitializeApc", 109},
      {"KeInsertQueueApc", 122},
      {"KeRemoveQueueApc", 752},
      {"KiApcNormalRoutineNop", 479},
      {"KeInitializeDpc", 111},
      {"KeInsertQueueDpc", 123},
      {"KeRemoveQueueDpc", 142},
      {"ExInitializeReadWriteLock", 17},
      {"ExAcquireReadWriteLockExclusive", 7},
      {"ExTryToAcquireReadWriteLockExclusive", 733},
      {"ExAcquireReadWriteLockShared", 8},
      {"ExTryToAcquireReadWriteLockShared", 734},
      {"ExReleaseReadWriteLock", 22},
      {"InterlockedPushEntrySList", 45},
      {"InterlockedPopEntrySList", 44},
      {"InterlockedFlushSList", 43},
      {"KeAlertResumeThread", 78},
      {"KeAlertThread", 79},
      {"KeBoostPriorityThread", 81},
      {"KeCancelTimer", 84},
      {"KeConnectInterrupt", 85},
      {"KeContextFromKframes", 86},
      {"KeContextToKframes", 87},
      {"KeDisconnectInterrupt", 92},
      {"KeFlushCacheRange", 97},
      {"KeFlushCurrentEntireTb", 98},
      {"KeFlushEntireTb", 99},
      {"KeFlushMultipleTb", 728},
      {"KeFlushUserModeCurrentTb", 100},
      {"KeFlushUserModeTb", 101},
      {"KeInitializeDeviceQueue", 110},
      {"KeInitializeInterrupt", 113},
      {"KeInitializeMutant", 114},
      {"KeInitializeQueue", 115},
      {"KeIpiGenericCall", 124},
      {"KeQueryBackgroundProcessors", 128},
      {"KeQueryInterruptTime", 130},
      {"KeRegisterDriverNotification", 134},
      {"KeRestoreFloatingPointState", 144},
      {"KeRestoreVectorUnitState", 145},
      {"KeRetireDpcList", 147},
      {"KeRundownQueue", 148},
      {"KeSaveFloatingPointState", 149},
      {"KeSaveVectorUnitState", 150},
      {"KeSetBackgroundProcessors", 152},
      {"KeSetPriorityClassThread", 162},
      {"KeSetPriorityThread", 163},
      {"KeSetTimer", 166},
      {"KeSetTimerEx", 167},
      {"KeStallExecutionProcessor", 168},
      {"KeSweepDcacheRange", 170},
      {"KeSweepIcacheRange", 171},
      {"KeTestAlertThread", 172},
      {"KfRaiseIrql", 178},
  };
  const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
  const kernel::ImportUnit* unit = nullptr;
  for (const kernel::ImportUnit& u : registry.units()) {
    // Wrapping the name in a string_view compares the text; comparing two C strings with == would
    // compare their addresses.
    if (std::string_view(u.name) == "xboxkrnl_threading")
      unit = &u;
  }
  // Must be fatal, since the next lines dereference the pointer, which stays null when no unit has
  // this name.
  ASSERT_NE(unit, nullptr);
  EXPECT_STREQ(unit->library, "xboxkrnl.exe");
  // Equal counts keep the loop inside this unit's registrations and make an export without a row
  // fail the test, even one appended at the end.
  ASSERT_EQ(unit->count, std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string import_name = std::string("__imp__") + rows[i].name;
    // The registry holds the pairs of its units in one sequence, and this unit's begin at first.
    // ExCreateThread, for example, is row 11, so it is read from first + 11.
    const kernel::ImportRegistration& pair = registry.pairs()[unit->first + i];
    EXPECT_EQ(std::string_view(pair.name), import_name) << i;
    // Binding goes by library and ordinal only, so the name plays no part in it. The lookup below
    // then ties the two together: a wrong ordinal in a row would reach a different function from
    // the one registered under that name.
    const uint32_t thunk = BindOrdinal("xboxkrnl.exe", rows[i].ordinal);
    EXPECT_NE(thunk, 0u) << import_name;
    EXPECT_EQ(dispatcher()->LookupFunction(thunk), pair.function) << import_name;
  }
}

TEST_F(ThreadingUnitTest, Stubs) {
  // These ten come from the first eleven rows of the table; the one left out is KeReleaseMutant,
  // which is not expected to be a stub. They are checked apart from the next group because only
  // this call passes a third argument.
  ExpectStubs(
      {"__imp__KeInsertByKeyDeviceQueue", "__imp__KeInsertDeviceQueue", "__imp__KeInsertHeadQueue",
       "__imp__KeInsertQueue", "__imp__KeRemoveByKeyDeviceQueue", "__imp__KeRemoveDeviceQueue",
       "__imp__KeRemoveEntryDeviceQueue", "__imp__KeRemoveQueue", "__imp__KeSetEventBoostPriority",
       "__imp__KiApcNormalRoutineNop_"},
      "src/kernel/xboxkrnl/xboxkrnl_threading.cc", "qov::kernel::xboxkrnl::");
  // The table's tail from KeAlertResumeThread onwards, except KeInitializeMutant and KfRaiseIrql.
  // When one of these exports gets a real implementation, its name has to leave this list, while
  // its row in the table above stays.
  ExpectStubs({"__imp__KeAlertResumeThread",
               "__imp__KeAlertThread",
               "__imp__KeBoostPriorityThread",
               "__imp__KeCancelTimer",
               "__imp__KeConnectInterrupt",
               "__imp__KeContextFromKframes",
               "__imp__KeContextToKframes",
               "__imp__KeDisconnectInterrupt",
               "__imp__KeFlushCacheRange",
               "__imp__KeFlushCurrentEntireTb",
               "__imp__KeFlushEntireTb",
               "__imp__KeFlushMultipleTb",
               "__imp__KeFlushUserModeCurrentTb",
               "__imp__KeFlushUserModeTb",
               "__imp__KeInitializeDeviceQueue",
               "__imp__KeInitializeInterrupt",
               "__imp__KeInitializeQueue",
               "__imp__KeIpiGenericCall",
               "__imp__KeQueryBackgroundProcessors",
               "__imp__KeQueryInterruptTime",
               "__imp__KeRegisterDriverNotification",
               "__imp__KeRestoreFloatingPointState",
               "__imp__KeRestoreVectorUnitState",
               "__imp__KeRetireDpcList",
               "__imp__KeRundownQueue",
               "__imp__KeSaveFloatingPointState",
               "__imp__KeSaveVectorUnitState",
               "__imp__KeSetBackgroundProcessors",
               "__imp__KeSetPriorityClassThread",
               "__imp__KeSetPriorityThread",
               "__imp__KeSetTimer",
               "__imp__KeSetTimerEx",
               "__imp__KeStallExecutionProcessor",
               "__imp__KeSweepDcacheRange",
               "__imp__KeSweepIcacheRange",
               "__imp__KeTestAlertThread"},
              "src/kernel/xboxkrnl/xboxkrnl_threading.cc");
}

TEST_F(ThreadingUnitTest, StubsKeepR3AndAreNeverImportTraced) {
  log().Clear();
  // The first argument travels in r3, which also carries the result, so a stub that leaves the
  // register alone appears to return its own argument: 0x1234 goes in and 0x1234 comes out.
  EXPECT_EQ(CallExport("__imp__KeAlertThread", {0x1234}), 0x1234u);
  // Fatal because the next line takes the last record, and calling back() on an empty container is
  // undefined.
  ASSERT_EQ(log().Count("__imp__KeAlertThread STUB"), 1u);
  EXPECT_EQ(log().Records().back().level, spdlog::level::warn);
  // The no-operation APC routine: 0 and no line.
  log().Clear();
  // The same argument as above shows the contrast: this export sets r3 to 0 instead of leaving
  // 0x1234 there.
  EXPECT_EQ(CallExport("__imp__KiApcNormalRoutineNop", {0x1234}), 0u);
  EXPECT_TRUE(log().Empty());
  // Stubs are their own host functions: the import trace sees no call of them.
  const uint8_t saved = qov::detail::import_trace_enabled;
  // The flag is global and would affect later tests, so it is put back right after the two calls,
  // before any check runs.
  qov::detail::import_trace_enabled = 1;
  log().Clear();
  CallExport("__imp__KeInsertQueue", {1});
  // A control for the check on the stub: this export is not a stub and must leave a trace line.
  // Without it, the missing "KeInsertQueue lr=" line would also fit a trace that was never
  // switched on.
  CallExport("__imp__NtYieldExecution");
  qov::detail::import_trace_enabled = saved;
  // Shows that the stub really ran, so the absence of its trace line below means something.
  EXPECT_EQ(log().Count("__imp__KeInsertQueue STUB"), 1u);
  EXPECT_FALSE(log().Has("KeInsertQueue lr="));
  EXPECT_TRUE(log().Has("NtYieldExecution lr="));
}

}  // namespace
}  // namespace qov::test
