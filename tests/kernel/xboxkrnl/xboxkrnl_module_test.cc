// The kernel's module: its table, its data-export registrations and the variables it maps, as the
// image loader resolves them.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "kernel/xboxkrnl/xboxkrnl_video.h"
#include "system/export_table.h"
#include "system/memory.h"
#include "system/runtime.h"
#include "system/user_module.h"
#include "system_modules_fixture.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::kernel::xboxkrnl {
namespace {
// A test-only data-export registration: what it saw when the module ran it.
struct RegistrationSeen {
  int calls = 0;
  runtime::ExportTableRegistry* tables = nullptr;
  bool table_published = false;
} registration_seen;

X_STATUS RegisterTestDataExports(runtime::ExportTableRegistry* tables, system::KernelState* state) {
  ++registration_seen.calls;
  registration_seen.tables = tables;
  registration_seen.table_published = tables->GetExportByOrdinal("xboxkrnl.exe", 446) != nullptr;
  return X_STATUS_SUCCESS;
}
const DataExportRegistrar kTestDataExports(RegisterTestDataExports);
}  // namespace
}  // namespace qov::kernel::xboxkrnl

namespace qov::test {
namespace {

using kernel::xboxkrnl::registration_seen;

class XboxkrnlModuleTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    registration_seen = {};
    SystemModulesTest::SetUp();
  }
};

TEST_F(XboxkrnlModuleTest, PublishesTheKernelTableThenRunsTheDataExportRegistrations) {
  EXPECT_EQ(registration_seen.calls, 1);
  EXPECT_EQ(registration_seen.tables, runtime()->export_tables());
  EXPECT_TRUE(registration_seen.table_published);

  system::object_ref<system::KernelModule> kernel = kernel_state()->GetKernelModule("xboxkrnl");
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->path(), "qov:\\xboxkrnl.exe");
  EXPECT_EQ(kernel->module_name(), "xboxkrnl");

  // Four variables: the video unit's data exports.
  ExpectTableRows(runtime()->export_tables()->rows("xboxkrnl.exe"), 240, 4);
  struct Case {
    uint16_t ordinal;
    const char* name;
  };
  for (const Case& c :
       {Case{13, "ExCreateThread"}, Case{413, "KiApcNormalRoutineNop_"},
        Case{479, "KiApcNormalRoutineNop"}, Case{603, "VdSwap"}, Case{889, "VdSetStudioRGBMode"}}) {
    const runtime::Export* row =
        runtime()->export_tables()->GetExportByOrdinal("xboxkrnl.exe", c.ordinal);
    ASSERT_NE(row, nullptr) << c.ordinal;
    EXPECT_STREQ(row->name, c.name);
  }
}

// The image loader resolves a variable import through the rows: a mapped variable gets its
// address, any other import its placeholder.
TEST_F(XboxkrnlModuleTest, VariableImportsResolveThroughTheTables) {
  // The video unit maps VdGlobalDevice at start-up.
  const uint32_t device = kernel::xboxkrnl::GlobalDeviceAddress();
  ASSERT_NE(device, 0u);
  EXPECT_EQ(runtime()->export_tables()->GetExportByOrdinal("xboxkrnl.exe", 446)->data, device);

  tools::XexWriteOptions options;
  options.entry_point = 0x82000100;
  system::ImportLibrary kernel_imports;
  kernel_imports.name = "xboxkrnl.exe";
  kernel_imports.records = {
      {0x82000400, 0, 446}, {0x82000404, 0, 509}, {0x82000408, 1, 603}, {0x8200040C, 0, 448}};
  system::ImportLibrary xam_imports;
  xam_imports.name = "xam.xex";
  xam_imports.records = {{0x82000410, 0, 987}, {0x82000414, 0, 37}};
  options.imports = {kernel_imports, xam_imports};
  std::vector<uint8_t> image(0x10000, 0);
  image[0] = 'M';
  image[1] = 'Z';
  const std::vector<uint8_t> file = tools::WriteXex(image, options);

  ScopedLogLevel debug(kLogSys, spdlog::level::debug);
  system::object_ref<system::UserModule> module(new system::UserModule(kernel_state()));
  ASSERT_EQ(module->LoadFromMemory(file, {}), X_STATUS_SUCCESS);
  EXPECT_EQ(LoadBE32(0x82000400), device);
  EXPECT_EQ(LoadBE32(0x82000404), 0xD1FDBEEFu);  // a function row named as a variable
  EXPECT_EQ(LoadBE32(0x82000408), 0x0100025Bu);  // a function thunk record stays as it was
  // The guest reads the GPU clock through its patched import.
  const uint32_t clock = LoadBE32(0x8200040C);
  EXPECT_EQ(LoadBE32(clock), 500u);
  EXPECT_TRUE(log().Has(
      fmt::format("Patched variable import xboxkrnl.exe:0x1c0 (VdGpuClockInMHz) -> {:#x}", clock)));
  EXPECT_EQ(LoadBE32(0x82000410), 0xD3DBBEEFu);
  EXPECT_EQ(LoadBE32(0x82000414), 0xD025BEEFu);  // no row at all
  EXPECT_TRUE(log().Has(
      fmt::format("Patched variable import xboxkrnl.exe:0x1be (VdGlobalDevice) -> {:#x}", device)));
  EXPECT_TRUE(log().Has("Variable import xam.xex:0x3db (g_XuiAutomation) not implemented"));
  EXPECT_TRUE(log().Has("Variable import xam.xex:0x25 () not implemented"));
  module->Unload();
}

}  // namespace
}  // namespace qov::test
