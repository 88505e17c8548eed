// Start-up of the system software (apps and kernel modules), the two export tables and the import
// registry as the program links it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "core/byte_stream.h"
#include "export_coverage.h"
#include "kernel/xam/apps/xam_app.h"
#include "kernel/xam/xam_module.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "system/export_table.h"
#include "system/function_dispatcher.h"
#include "system/import_registry.h"
#include "system/xam/app_manager.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

using kernel::xam::XamModule;
using kernel::xboxkrnl::XboxkrnlModule;

// The fixture has already started the system software, so this test only looks at what start-up
// left behind. The one change it attempts, a second app under id 0xFE, is dropped and leaves the
// app list as it was.
TEST_F(SystemModulesTest, StartUpRegistersFourAppsAndTwoKernelModules) {
  system::xam::AppManager* apps = kernel_state()->app_manager();
  // The count is what rules out extra apps: four in total, and the loop below finds four different
  // ids, so no fifth app goes unnoticed.
  EXPECT_EQ(apps->app_count(), 4u);
  for (uint32_t id : {0xFAu, 0xFBu, 0xFCu, 0xFEu}) {
    ASSERT_NE(apps->GetApp(id), nullptr) << std::hex << id;
    EXPECT_EQ(apps->GetApp(id)->app_id(), id);
  }
  // 0xFD lies between two ids in use: an id without an app gives null, not its neighbour.
  EXPECT_EQ(apps->GetApp(0xFD), nullptr);
  system::xam::App* first = apps->GetApp(0xFE);
  // The id alone would not tell which class answers under it, hence the cast from the base
  // pointer.
  EXPECT_NE(dynamic_cast<kernel::xam::apps::XamApp*>(first), nullptr);
  // A second app under an id already taken is dropped; the first stays.
  apps->RegisterApp(std::make_unique<kernel::xam::apps::XamApp>(kernel_state()));
  EXPECT_EQ(apps->app_count(), 4u);
  // The pointers are compared because a replacement would carry the same id and leave the count at
  // four.
  EXPECT_EQ(apps->GetApp(0xFE), first);
  EXPECT_TRUE(log().Has("AppManager: app 000000FE is already registered"));

  // Exactly two kernel modules, the kernel's first, each held by the list and by its handle.
  std::vector<system::object_ref<system::KernelModule>> modules =
      kernel_state()->GetKernelModules();
  // An assertion that ends the test, because the lines below index both elements.
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_NE(dynamic_cast<XboxkrnlModule*>(modules[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<XamModule*>(modules[1].get()), nullptr);
  // Taken by reference: a copied object_ref would hold one more reference and make the count below
  // 4 instead of 3.
  for (const auto& module : modules) {
    EXPECT_EQ(module->pointer_ref_count(), 3) << module->path();  // + the copy held here
    EXPECT_NE(module->handle(), 0u);
    EXPECT_NE(module->loader_entry(), 0u);
  }
  // The lookup ignores case and accepts either the file name or the full path. The order of the
  // list, kernel first, gives the expected element.
  EXPECT_EQ(kernel_state()->GetKernelModule("xboxkrnl.exe"), modules[0]);
  EXPECT_EQ(kernel_state()->GetKernelModule("XAM.XEX"), modules[1]);
  EXPECT_EQ(kernel_state()->GetKernelModule("qov:\\XBOXKRNL.EXE"), modules[0]);
  // A wrong extension is a miss, although the bare name "xam" finds the module (see the next
  // test).
  EXPECT_FALSE(kernel_state()->GetKernelModule("xam.dll"));
  EXPECT_FALSE(kernel_state()->GetKernelModule(""));
}

TEST_F(SystemModulesTest, SystemLibraryModuleIdentity) {
  system::object_ref<system::KernelModule> xam = kernel_state()->GetKernelModule("xam.xex");
  ASSERT_TRUE(xam);
  EXPECT_EQ(xam->path(), "qov:\\xam.xex");
  EXPECT_EQ(xam->module_name(), "xam");
  EXPECT_EQ(xam->type(), system::XObject::Type::kModule);
  for (std::string_view name : {"xam", "XAM", "xam.xex", "qov:\\xam.xex"})
    EXPECT_EQ(kernel_state()->GetKernelModule(name), xam) << name;

  // Lookup by name answers 0 and logs a line even for an export that exists; lookup by ordinal
  // does find an address, as ModulesOutliveTheTitle shows.
  EXPECT_EQ(xam->GetProcAddressByName("XamAvatarInitialize"), 0u);
  EXPECT_TRUE(log().Has("KernelModule::GetProcAddressByName not implemented"));
  uint32_t address = 1, size = 1;
  EXPECT_EQ(xam->GetResource("XDBF", &address, &size), X_STATUS_UNSUCCESSFUL);

  // The static cast relies on this module being a XamModule, which the start-up test proves with a
  // dynamic cast. The reference points into the module, so `xam` has to stay held while it is
  // read.
  const auto& loader = static_cast<XamModule*>(xam.get())->loader_data();
  EXPECT_FALSE(loader.has_launch_data);
  EXPECT_TRUE(loader.launch_data.empty());
  EXPECT_EQ(loader.launch_flags, 0u);
  EXPECT_TRUE(loader.launch_title_path.empty());
}

// The saved record is five 32-bit words (type, handle count, handle, name length, path length)
// followed by the path. With an empty name no name bytes stand between the two lengths, so here it
// takes 5 * 4 + 12 = 32 of the 64 bytes.
TEST_F(SystemModulesTest, SaveWritesObjectDataAndPath) {
  system::object_ref<system::KernelModule> xam = kernel_state()->GetKernelModule("xam.xex");
  ASSERT_TRUE(xam);
  uint8_t buffer[64] = {};
  stream::ByteStream stream(buffer, sizeof(buffer));
  ASSERT_TRUE(xam->Save(&stream));
  // The reader ends where Save stopped writing, so a record that came out too short fails a read
  // instead of yielding the buffer's zeros.
  stream::ByteStream in(buffer, stream.offset);
  // Each word checked against a constant starts at a different value, which is why the name
  // length, expected to be 0, starts at 1.
  uint32_t type = 0, handles = 0, handle = 0, name_length = 1, path_length = 0;
  ASSERT_TRUE(in.Read(type) && in.Read(handles) && in.Read(handle) && in.Read(name_length) &&
              in.Read(path_length));
  EXPECT_EQ(type, 5u);
  EXPECT_EQ(handles, 1u);
  EXPECT_EQ(handle, xam->handle());
  EXPECT_EQ(name_length, 0u);
  ASSERT_EQ(path_length, 12u);
  // The five reads leave the offset at the first path byte. The length counts the 12 characters
  // only, so the string is built from pointer and length and needs no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + in.offset, path_length), "qov:\\xam.xex");
  // A stream too short for the record is refused.
  stream::ByteStream short_stream(buffer, 10);
  // Ten bytes hold the first two words and half of the third.
  EXPECT_FALSE(xam->Save(&short_stream));
}

TEST_F(SystemModulesTest, ModulesOutliveTheTitle) {
  // The test thread is a guest thread: ending the title ends it too.
  EXPECT_EQ(CatchThreadExit([&] { kernel_state()->TerminateTitle(); }), 0);
  system::object_ref<system::KernelModule> xam = kernel_state()->GetKernelModule("xam.xex");
  ASSERT_TRUE(xam);
  EXPECT_EQ(xam->pointer_ref_count(), 2);  // the list's reference and this one; the handle went
  // The module still works after the title: an ordinal still resolves to an address.
  EXPECT_NE(xam->GetProcAddressByOrdinal(1500), 0u);
}

// The state is a counter, not a flag: it goes 0, 2, 1, 0 here, and the UI counts as active until
// the last dialog is gone. The counter is shared by the whole process, so each increment needs its
// decrement or later tests would start with an active UI.
TEST_F(SystemModulesTest, UiActiveFollowsTheShownDialogs) {
  EXPECT_FALSE(kernel::xam::qovXamIsUIActive());
  ++kernel::xam::shown_dialog_count;
  ++kernel::xam::shown_dialog_count;
  EXPECT_TRUE(kernel::xam::qovXamIsUIActive());
  --kernel::xam::shown_dialog_count;
  EXPECT_TRUE(kernel::xam::qovXamIsUIActive());
  --kernel::xam::shown_dialog_count;
  EXPECT_FALSE(kernel::xam::qovXamIsUIActive());
}

// Derives from KernelHarness directly instead of SystemModulesTest, which leaves out the step that
// registers the apps and modules.
class PlainHarnessTest : public KernelHarness {};

TEST_F(PlainHarnessTest, WithoutTheRegistrationFunctionThereAreNoModules) {
  EXPECT_EQ(kernel_state()->app_manager()->app_count(), 0u);
  EXPECT_FALSE(kernel_state()->GetKernelModule("xam.xex"));
  EXPECT_FALSE(kernel_state()->GetKernelModule("xboxkrnl.exe"));
  // The runtime owns the (empty) registry and hands it to the dispatcher.
  ASSERT_NE(runtime()->export_tables(), nullptr);
  EXPECT_EQ(dispatcher()->export_tables(), runtime()->export_tables());
  // Asking for a library that was not registered gives an empty range, not an error.
  EXPECT_TRUE(runtime()->export_tables()->rows("xam.xex").empty());
}

// The system library's table as the registry holds it.
TEST_F(SystemModulesTest, SystemLibraryTable) {
  ExpectTableRows(runtime()->export_tables()->rows("xam.xex"), 1719, 2);

  struct Case {
    uint16_t ordinal;
    const char* name;  // null: no row
    uint32_t type;
  };
  // Ordinal 37 lies between ordinals that have rows, so a gap in the numbering must give null and
  // not the next row.
  const Case cases[] = {
      {1, "NetDll_WSAStartup", runtime::Export::kFunction},
      {2890, "XamVerifyXSignerSignature", runtime::Export::kFunction},
      {987, "g_XuiAutomation", runtime::Export::kVariable},
      {2601, "XamSwapDiscPatchAddress", runtime::Export::kVariable},
      {1346, "XampSetMockCallXAccountTransitionStoredValuePointsToCurrency",
       runtime::Export::kFunction},
      {786, "Refresh_0", runtime::Export::kFunction},
      {0, nullptr, 0},
      {37, nullptr, 0},
      {4096, nullptr, 0},
      {0xFFFF, nullptr, 0},
  };
  for (const Case& c : cases) {
    const runtime::Export* row =
        runtime()->export_tables()->GetExportByOrdinal("xam.xex", c.ordinal);
    if (!c.name) {
      EXPECT_EQ(row, nullptr) << c.ordinal;
      continue;
    }
    // Ends the test on a missing row, before the row is dereferenced here and after the loop.
    ASSERT_NE(row, nullptr) << c.ordinal;
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->type, c.type);
    // Shows that the row was found by its own number and not by its position in the table, which
    // differ once the numbering has gaps.
    EXPECT_EQ(row->ordinal, c.ordinal);
    // Nothing maps the system library's variables.
    EXPECT_EQ(row->tags, 0u);
    EXPECT_EQ(row->data, 0u);
  }
  // A long name is kept whole. The row is used without a null check because the loop above has
  // already required ordinal 1346 to be present.
  EXPECT_EQ(std::strlen(runtime()->export_tables()->GetExportByOrdinal("xam.xex", 1346)->name),
            60u);
}

// The registry as the program links it: each unit with its pairs, no name twice, every name of a
// library's unit in that library's table and not in the other's, and the system library's table
// covered (export_coverage.h).
TEST(ImportRegistryTest, UnitsAsLinked) {
  // A plain TEST without a fixture: the registry is filled by what is linked in, so no runtime has
  // to be started.
  const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
  struct Expected {
    const char* unit;
    const char* library;
    size_t pairs;
  };
  // The pair counts are exact, so adding or removing an export means changing its unit's number
  // here. Units that are not listed pass this loop unnoticed.
  const Expected expected[] = {
      {"xam_avatar", "xam.xex", 24},
      {"xam_content", "xam.xex", 47},
      {"xam_content_aggregate", "xam.xex", 1},
      {"xam_content_device", "xam.xex", 11},
      {"xam_debug", "xam.xex", 4},
      {"xam_enum", "xam.xex", 3},
      {"xam_info", "xam.xex", 26},
      {"xam_input", "xam.xex", 31},
      {"xam_locale", "xam.xex", 29},
      {"xam_misc", "xam.xex", 993},
      {"xam_msg", "xam.xex", 10},
      {"xam_net", "xam.xex", 158},
      {"xam_notify", "xam.xex", 13},
      {"xam_task", "xam.xex", 16},
      {"xam_video", "xam.xex", 6},
      {"xam_voice", "xam.xex", 19},
      {"xam_nui", "xam.xex", 54},
      {"xam_party", "xam.xex", 29},
      {"xam_ui", "xam.xex", 130},
      {"xam_user", "xam.xex", 79},
      {"crt_file", "xam.xex", 22},
      {"xboxkrnl_threading", "xboxkrnl.exe", 119},
      {"xboxkrnl_video", "xboxkrnl.exe", 59},
      {"xboxkrnl_xconfig", "xboxkrnl.exe", 2},
      {"xboxkrnl_audio", "xboxkrnl.exe", 35},
      {"xboxkrnl_audio_xma", "xboxkrnl.exe", 21},
  };
  for (const Expected& e : expected) {
    const kernel::ImportUnit* found = nullptr;
    // The search goes on after a match, since only a full pass can show a second unit of the same
    // name.
    for (const kernel::ImportUnit& unit : registry.units()) {
      if (std::string_view(unit.name) == e.unit) {
        EXPECT_EQ(found, nullptr) << e.unit << " registered twice";
        found = &unit;
      }
    }
    ASSERT_NE(found, nullptr) << e.unit << " is not linked";
    EXPECT_STREQ(found->library, e.library);
    EXPECT_EQ(found->count, e.pairs) << e.unit;
  }

  // One set for the pairs of all units, so a name repeated in two different units is caught too:
  // insert reports false for a name already present.
  std::set<std::string_view> names;
  for (const kernel::ImportRegistration& pair : registry.pairs()) {
    EXPECT_TRUE(names.insert(pair.name).second) << pair.name << " registered twice";
    EXPECT_NE(pair.function, nullptr) << pair.name;
    EXPECT_TRUE(std::string_view(pair.name).starts_with("__imp__")) << pair.name;
  }

  runtime::ExportTableRegistry tables;
  tables.RegisterTable("xam.xex", XamModule::ExportDefinitions());
  tables.RegisterTable("xboxkrnl.exe", XboxkrnlModule::ExportDefinitions());
  for (const kernel::ImportUnit& unit : registry.units()) {
    const std::string_view library = unit.library;
    // A unit of neither library has no table to be compared with; its names have still passed the
    // checks above.
    if (library != "xam.xex" && library != "xboxkrnl.exe")
      continue;
    const std::string_view other = library == "xam.xex" ? "xboxkrnl.exe" : "xam.xex";
    // A unit is a run of neighbouring entries in the shared pair list. With 47 pairs and a first
    // index of 24, for example, it would cover entries 24 to 70.
    for (size_t i = unit.first; i < unit.first + unit.count; ++i) {
      // Tables hold bare names, so the seven characters of "__imp__" come off:
      // "__imp__XamAvatarInitialize" is looked up as "XamAvatarInitialize". A name shorter than
      // seven characters would make substr throw.
      const std::string_view export_name = std::string_view(registry.pairs()[i].name).substr(7);
      EXPECT_EQ(tables.GetExportByName(other, export_name), nullptr)
          << unit.name << ": " << export_name << " has a row in " << other;
    }
  }

  // The system library's table and the registry agree, but for the rows the two lists name.
  const std::vector<std::string> faults = ExportCoverageFaults(
      XamModule::ExportDefinitions(), registry, NotYetServedExports(), NeverServedExports());
  // The faults are collected and printed together, so one run shows every mismatch.
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n"
                              << fmt::format("{}", fmt::join(faults, "\n"));
}

}  // namespace
}  // namespace qov::test
