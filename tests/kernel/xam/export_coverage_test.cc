// The coverage check of the system library's table (export_coverage.h): its faults shown on small
// fakes, and every registered row of the real table bound through the module as a title binds it.

#include "export_coverage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/logging.h"
#include "kernel/xam/xam_module.h"
#include "system/function_dispatcher.h"
#include "system/kernel_module.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

void FakeExport(PPCContext&, uint8_t*) {}

// A table of four function rows and a variable: one served, one pending, one never served, one
// served whose pair the cases may take away.
const runtime::ExportDefinition kFakeRows[] = {
    {1, runtime::Export::kFunction, "XamFakeServed"},
    {2, runtime::Export::kFunction, "XamFakePending"},
    {3, runtime::Export::kFunction, "XamFakeNever"},
    {4, runtime::Export::kVariable, "g_XamFakeVariable"},
    {5, runtime::Export::kFunction, "XamFakeTakenAway"},
};
const PendingExport kFakePending[] = {{"XamFakePending", "issue 0 (fakes)"}};
const std::string_view kFakeNever[] = {"XamFakeNever"};

TEST(ExportCoverageTest, FaultsOnSmallFakes) {
  struct Case {
    const char* what;
    std::vector<const char*> xam_names;    // registered by the unit "xam_fake"
    std::vector<const char*> other_names;  // registered by "crt_fake" for "xam.xex"
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"agreeing", {"__imp__XamFakeServed", "__imp__XamFakeTakenAway"}, {}, {}},
      {"a row whose pair is taken away",
       {"__imp__XamFakeServed"},
       {},
       {"XamFakeTakenAway (5) has no registered pair"}},
      {"a name registered without a row",
       {"__imp__XamFakeServed", "__imp__XamFakeTakenAway", "__imp__XamFakeExtra"},
       {},
       {"xam_fake registers XamFakeExtra, which has no function row"}},
      {"a pair under a variable's name",
       {"__imp__XamFakeServed", "__imp__XamFakeTakenAway", "__imp__g_XamFakeVariable"},
       {},
       {"xam_fake registers g_XamFakeVariable, which has no function row"}},
      {"listed names that are registered",
       {"__imp__XamFakeServed", "__imp__XamFakeTakenAway", "__imp__XamFakePending"},
       {"__imp__XamFakeNever"},
       {"XamFakePending is listed as not yet served (issue 0 (fakes)) but is registered",
        "XamFakeNever is listed as never served but is registered"}},
      // A unit outside src/kernel/xam may hold host-only names, and may serve a row.
      {"another unit's names",
       {"__imp__XamFakeServed"},
       {"__imp__XamFakeTakenAway", "__imp__qovcrt_fake"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<kernel::ImportRegistration> xam_pairs, other_pairs;
    for (const char* name : c.xam_names)
      xam_pairs.push_back({name, &FakeExport});
    for (const char* name : c.other_names)
      other_pairs.push_back({name, &FakeExport});
    kernel::ImportRegistry registry;
    registry.AppendUnit("xam_fake", "xam.xex", xam_pairs);
    registry.AppendUnit("crt_fake", "xam.xex", other_pairs);
    EXPECT_EQ(ExportCoverageFaults(kFakeRows, registry, kFakePending, kFakeNever), c.faults);
  }

  // A listed name without a function row is a stale entry.
  kernel::ImportRegistry registry;
  const kernel::ImportRegistration pairs[] = {{"__imp__XamFakeServed", &FakeExport},
                                              {"__imp__XamFakeTakenAway", &FakeExport}};
  registry.AppendUnit("xam_fake", "xam.xex", pairs);
  const PendingExport stale[] = {{"XamFakePending", "issue 0 (fakes)"},
                                 {"XamFakeGone", "issue 0 (fakes)"}};
  EXPECT_EQ(
      ExportCoverageFaults(kFakeRows, registry, stale, kFakeNever),
      std::vector<std::string>{
          "XamFakeGone is listed as not yet served (issue 0 (fakes)) but has no function row"});
}

class ExportCoverageBindingTest : public SystemModulesTest {};

// Each function row with a registered name binds to a thunk of its own that leads to the function
// registered under that name; the thunks of a sample of stubs run and leave r3 as it was. The rows
// that nothing serves bind to 0 with the "no native implementation" warning.
TEST_F(ExportCoverageBindingTest, EveryRegisteredRowBindsThroughTheModule) {
  const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
  system::object_ref<system::KernelModule> xam = kernel_state()->GetKernelModule("xam.xex");
  ASSERT_TRUE(xam);
  std::set<uint32_t> thunks;
  std::vector<std::pair<std::string_view, uint32_t>> bound;  // row name, thunk
  {
    QuietLog quiet(kLogSys);
    for (const runtime::ExportDefinition& row : kernel::xam::XamModule::ExportDefinitions()) {
      if (row.type != runtime::Export::kFunction)
        continue;
      const kernel::ImportRegistration* pair = registry.Find(fmt::format("__imp__{}", row.name));
      if (!pair)
        continue;
      const uint32_t thunk = xam->GetProcAddressByOrdinal(row.ordinal);
      ASSERT_NE(thunk, 0u) << row.name;
      EXPECT_TRUE(thunks.insert(thunk).second) << row.name << " shares a thunk";
      EXPECT_EQ(dispatcher()->LookupFunction(thunk), pair->function) << row.name;
      bound.emplace_back(row.name, thunk);
    }
  }
  // Every row but the listed ones (the check above holds the lists to the registry).
  const size_t function_rows = std::count_if(
      kernel::xam::XamModule::ExportDefinitions().begin(),
      kernel::xam::XamModule::ExportDefinitions().end(),
      [](const runtime::ExportDefinition& row) { return row.type == runtime::Export::kFunction; });
  EXPECT_EQ(bound.size(),
            function_rows - NotYetServedExports().size() - NeverServedExports().size());

  // Every 64th stub of the stub unit, and a stub of each of five smaller units.
  std::set<std::string_view> sample = {"XGetVideoFlags", "XamMuteSound", "XamEnableNatalPlayback",
                                       "XamPartyAddLocalUsers", "XamAvatarWearNow"};
  for (const kernel::ImportUnit& unit : registry.units()) {
    if (std::string_view(unit.name) != "xam_misc")
      continue;
    for (size_t i = unit.first; i < unit.first + unit.count; i += 64) {
      const std::string_view name = std::string_view(registry.pairs()[i].name).substr(7);
      if (name != "XNetLogonGetTitleID")  // the unit's one export with behaviour
        sample.insert(name);
    }
  }
  ASSERT_GE(sample.size(), 15u);
  QuietLog quiet_stubs(kLogKrnl);
  size_t run = 0;
  for (const auto& [name, thunk] : bound) {
    if (!sample.count(name))
      continue;
    EXPECT_EQ(ExecuteGuest(thunk, {0x8000000012345678ull, 7}), 0x8000000012345678ull) << name;
    ++run;
  }
  EXPECT_EQ(run, sample.size());

  ScopedLogLevel warnings(kLogSys, spdlog::level::warn);
  for (std::string_view name : NeverServedExports()) {
    const runtime::Export* row = runtime()->export_tables()->GetExportByName("xam.xex", name);
    ASSERT_NE(row, nullptr) << name;
    log().Clear();
    EXPECT_EQ(xam->GetProcAddressByOrdinal(row->ordinal), 0u) << name;
    EXPECT_TRUE(log().Has(fmt::format(
        "GetProcAddressByOrdinal: function {} ({:04X}) in xam.xex - no native implementation", name,
        row->ordinal)))
        << name;
  }
}

}  // namespace
}  // namespace qov::test
