// The threading unit as linked: its registrations in the kernel's order, each bound by its
// ordinal of "xboxkrnl.exe" to the same host function translated code calls by name.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "system/function_dispatcher.h"
#include "system/import_registry.h"
#include "threading_fixture.h"

namespace qov::test {
namespace {

class ThreadingUnitTest : public ThreadingTest {};

TEST_F(ThreadingUnitTest, RegistrationsInOrderAndBoundByOrdinal) {
  struct Row {
    const char* name;
    uint16_t ordinal;
  };
  const Row rows[] = {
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
      {"KfRaiseIrql", 178},
  };
  const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
  const kernel::ImportUnit* unit = nullptr;
  for (const kernel::ImportUnit& u : registry.units()) {
    if (std::string_view(u.name) == "xboxkrnl_threading")
      unit = &u;
  }
  ASSERT_NE(unit, nullptr);
  EXPECT_STREQ(unit->library, "xboxkrnl.exe");
  ASSERT_EQ(unit->count, std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string import_name = std::string("__imp__") + rows[i].name;
    const kernel::ImportRegistration& pair = registry.pairs()[unit->first + i];
    EXPECT_EQ(std::string_view(pair.name), import_name) << i;
    const uint32_t thunk = BindOrdinal("xboxkrnl.exe", rows[i].ordinal);
    EXPECT_NE(thunk, 0u) << import_name;
    EXPECT_EQ(dispatcher()->LookupFunction(thunk), pair.function) << import_name;
  }
}

}  // namespace
}  // namespace qov::test
