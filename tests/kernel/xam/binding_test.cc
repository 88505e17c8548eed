// Run-time binding of ordinals through the kernel modules: thunks made once and cached, variables,
// rows without a host function, binding from many threads, and binding after the registry closed.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "system/export_table.h"
#include "system/function_dispatcher.h"
#include "system/import_registry.h"
#include "system/kernel_module.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

class BindingTest : public SystemModulesTest {};

std::map<std::pair<std::string, uint16_t>, PPCFunc*> BindableOrdinals(
    runtime::ExportTableRegistry* tables);

// The first function row of `library` that no linked unit binds, or null.
const runtime::Export* UnboundRow(runtime::ExportTableRegistry* tables, const char* library) {
  const auto bindable = BindableOrdinals(tables);
  for (const runtime::Export& row : tables->rows(library)) {
    if (row.type == runtime::Export::kFunction && !bindable.count({library, row.ordinal}))
      return &row;
  }
  return nullptr;
}

TEST_F(BindingTest, FunctionOrdinalGetsOneThunkThatRunsTheExport) {
  ScopedLogLevel debug(kLogSys, spdlog::level::debug);
  const uint32_t thunk = BindOrdinal("xam.xex", 1500);
  ASSERT_NE(thunk, 0u);
  EXPECT_TRUE(
      log().Has("GetProcAddressByOrdinal: searching registry for "
                "'__imp__XamAvatarInitialize'"));
  EXPECT_TRUE(
      log().Has("GetProcAddressByOrdinal: XamAvatarInitialize (05DC) in xam.xex -> "
                "thunk at " +
                fmt::format("{:08X}", thunk)));
  // The thunk is bound to the same host function that translated code calls directly.
  EXPECT_EQ(dispatcher()->LookupFunction(thunk), FindExport("__imp__XamAvatarInitialize"));
  EXPECT_EQ(ExecuteGuest(thunk, {0x1234}), 0xFFFFFFFFu);

  log().Clear();
  EXPECT_EQ(BindOrdinal("xam.xex", 1500), thunk);
  EXPECT_TRUE(
      log().Has("GetProcAddressByOrdinal: XamAvatarInitialize (05DC) in xam.xex -> "
                "cached thunk " +
                fmt::format("{:08X}", thunk)));
  EXPECT_FALSE(log().Has("searching registry"));
  // Another ordinal gets a thunk of its own.
  const uint32_t shutdown = BindOrdinal("xam.xex", 1501);
  EXPECT_NE(shutdown, 0u);
  EXPECT_NE(shutdown, thunk);
  EXPECT_EQ(ExecuteGuest(shutdown, {7}), 7u);
}

TEST_F(BindingTest, OrdinalsWithoutAFunctionAnswerZero) {
  ScopedLogLevel debug(kLogSys, spdlog::level::debug);
  for (uint16_t ordinal : {0, 37, 4096, 0xFFFF}) {
    log().Clear();
    EXPECT_EQ(BindOrdinal("xam.xex", ordinal), 0u) << ordinal;
    EXPECT_TRUE(log().Has(
        fmt::format("GetProcAddressByOrdinal: ordinal {:04X} not found in xam.xex", ordinal)));
  }
  // A variable nothing has mapped answers its data, 0.
  log().Clear();
  EXPECT_EQ(BindOrdinal("xam.xex", 987), 0u);
  EXPECT_TRUE(log().Has("GetProcAddressByOrdinal: g_XuiAutomation (03DB) -> variable at 00000000"));
  // A row without a host function, in each library while its table still has one (every row
  // may have its function one day).
  if (const runtime::Export* unbound = UnboundRow(runtime()->export_tables(), "xam.xex")) {
    log().Clear();
    EXPECT_EQ(BindOrdinal("xam.xex", unbound->ordinal), 0u);
    EXPECT_TRUE(log().Has(fmt::format(
        "GetProcAddressByOrdinal: function {} ({:04X}) in xam.xex - no native implementation",
        unbound->name, unbound->ordinal)));
  }
  if (const runtime::Export* unbound = UnboundRow(runtime()->export_tables(), "xboxkrnl.exe"))
    EXPECT_EQ(BindOrdinal("xboxkrnl.exe", unbound->ordinal), 0u);

  // A table of the test's own, so that a function row without a host function is always there:
  // its module answers 0 and names the row; the row beside it that has one binds.
  static constexpr runtime::ExportDefinition kRows[] = {
      {1, runtime::Export::kFunction, "QovTestRowWithoutAFunction"},
      {2, runtime::Export::kFunction, "XamAvatarInitialize"},
  };
  runtime()->export_tables()->RegisterTable("qovtest.xex", kRows);
  kernel_state()->RegisterKernelModule(system::object_ref<system::KernelModule>(
      new system::KernelModule(kernel_state(), "qov:\\qovtest.xex")));
  log().Clear();
  EXPECT_EQ(BindOrdinal("qovtest.xex", 1), 0u);
  EXPECT_TRUE(
      log().Has("GetProcAddressByOrdinal: function QovTestRowWithoutAFunction (0001) in "
                "qovtest.xex - no native implementation"));
  const uint32_t bound = BindOrdinal("qovtest.xex", 2);
  EXPECT_NE(bound, 0u);
  EXPECT_EQ(dispatcher()->LookupFunction(bound), FindExport("__imp__XamAvatarInitialize"));
}

TEST_F(BindingTest, MappedVariableAnswersItsAddress) {
  ASSERT_TRUE(runtime()->export_tables()->SetVariableMapping("xam.xex", 2601, 0x40001000));
  const runtime::Export* row = runtime()->export_tables()->GetExportByOrdinal("xam.xex", 2601);
  EXPECT_EQ(row->tags, runtime::Export::kTagImplemented);
  EXPECT_EQ(BindOrdinal("xam.xex", 2601), 0x40001000u);
  EXPECT_FALSE(runtime()->export_tables()->SetVariableMapping("xam.xex", 37, 0x40001000));
  EXPECT_FALSE(runtime()->export_tables()->SetVariableMapping("xbdm.xex", 1, 0x40001000));
}

// Every ordinal that a linked unit of the two libraries can bind.
std::map<std::pair<std::string, uint16_t>, PPCFunc*> BindableOrdinals(
    runtime::ExportTableRegistry* tables) {
  std::map<std::pair<std::string, uint16_t>, PPCFunc*> bindable;
  const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
  for (const kernel::ImportUnit& unit : registry.units()) {
    for (size_t i = unit.first; i < unit.first + unit.count; ++i) {
      const kernel::ImportRegistration& pair = registry.pairs()[i];
      if (const runtime::Export* row =
              tables->GetExportByName(unit.library, std::string_view(pair.name).substr(7))) {
        bindable[{unit.library, row->ordinal}] = pair.function;
      }
    }
  }
  return bindable;
}

TEST_F(BindingTest, ThreadsBindingAtOnceShareOneThunkPerOrdinal) {
  QuietLog quiet(kLogSys);
  const auto bindable = BindableOrdinals(runtime()->export_tables());
  ASSERT_GE(bindable.size(), 28u);
  EXPECT_EQ(bindable.count({"xam.xex", 1524}), 1u);  // XamAvatarWearNow
  std::vector<std::pair<std::string, uint16_t>> ordinals;
  for (const auto& [key, function] : bindable)
    ordinals.push_back(key);
  // Rows without a host function are asked for in the same rush.
  int unbound = 0;
  for (const runtime::Export& row : runtime()->export_tables()->rows("xam.xex")) {
    if (unbound < 4 && row.type == runtime::Export::kFunction &&
        !bindable.count({"xam.xex", row.ordinal})) {
      ordinals.push_back({"xam.xex", row.ordinal});
      ++unbound;
    }
  }
  ASSERT_EQ(unbound, 4);
  if (const runtime::Export* kernel_unbound =
          UnboundRow(runtime()->export_tables(), "xboxkrnl.exe"))
    ordinals.push_back({"xboxkrnl.exe", kernel_unbound->ordinal});

  constexpr int kThreads = 8;
  std::vector<std::vector<uint32_t>> answers(kThreads, std::vector<uint32_t>(ordinals.size()));
  std::vector<system::object_ref<system::KernelModule>> modules = {
      kernel_state()->GetKernelModule("xam.xex"), kernel_state()->GetKernelModule("xboxkrnl.exe")};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (size_t i = 0; i < ordinals.size(); ++i) {
        // Each thread walks the list from a different start, so threads collide on each ordinal.
        const size_t index = (i + t * 5) % ordinals.size();
        const auto& [library, ordinal] = ordinals[index];
        system::KernelModule* module = library == "xam.xex" ? modules[0].get() : modules[1].get();
        answers[t][index] = module->GetProcAddressByOrdinal(ordinal);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  std::set<uint32_t> thunks;
  for (size_t i = 0; i < ordinals.size(); ++i) {
    const uint32_t first = answers[0][i];
    for (int t = 1; t < kThreads; ++t)
      EXPECT_EQ(answers[t][i], first) << ordinals[i].first << " " << ordinals[i].second;
    auto it = bindable.find(ordinals[i]);
    if (it == bindable.end()) {
      EXPECT_EQ(first, 0u) << ordinals[i].second;
    } else {
      ASSERT_NE(first, 0u) << ordinals[i].second;
      EXPECT_TRUE(thunks.insert(first).second) << "two ordinals share thunk " << first;
      EXPECT_EQ(dispatcher()->LookupFunction(first), it->second);
    }
  }
}

TEST_F(BindingTest, AfterTheRegistryClosesOnlyCachedThunksBind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: closing the registry is for good.
  EXPECT_EXIT(
      {
        const uint32_t bound = BindOrdinal("xam.xex", 1500);
        kernel::GetImportRegistry().Close();
        const bool cached_ok = BindOrdinal("xam.xex", 1500) == bound && bound != 0 &&
                               ExecuteGuest(bound) == 0xFFFFFFFFu;
        const bool late_is_zero = BindOrdinal("xam.xex", 1501) == 0;
        std::exit(cached_ok && late_is_zero ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qov::test
