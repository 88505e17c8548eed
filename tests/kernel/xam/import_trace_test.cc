// The import trace, whose switch is fixed when the process starts: ctest runs these tests once per
// value of QOV_IMPORT_TRACE (tests/kernel/xam/CMakeLists.txt).

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/import_trace.h"
#include "kernel/export_unit.h"
#include "system/memory.h"
#include "system_modules_fixture.h"

namespace qov::kernel::xam {
// A test-only export of the no-return form (no unit of the system has one yet); here it returns.
void QovTestNoReturn_entry(ppc_u32_t value) {}
QOV_EXPORT_NORETURN(QovTestNoReturn);
// A replacement of a guest function traces under a name of its own.
uint32_t QovTestReplacement_entry(ppc_u32_t value) {
  return value + 1;
}
QOV_TRAMPOLINE(__imp__QovTestReplacement, QovTestReplacement_entry, "qovcrt_QovTestReplacement")
QOV_EXPORT_UNIT(import_trace_test, "", QOV_IMPORT(QovTestNoReturn), QOV_IMPORT(QovTestReplacement));
}  // namespace qov::kernel::xam

namespace qov::test {
namespace {

class ImportTraceTest : public SystemModulesTest {
 protected:
  // Whether the trace is on for the value this process started with.
  static bool TraceExpected() {
    const char* value = std::getenv("QOV_IMPORT_TRACE");
    if (!value)
      return false;
    const std::string text = value;
    if (text == "1" || text == "yes")
      return true;
    EXPECT_TRUE(text.empty() || text == "0" || text == "0x1") << "no expectation for " << text;
    return false;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& line : log().Records()) {
      if (line.logger == "krnl")
        lines.push_back(line.message);
    }
    return lines;
  }
};

TEST_F(ImportTraceTest, OneLinePerImplementedCallAfterItReturns) {
  const char* value = std::getenv("QOV_IMPORT_TRACE");
  SCOPED_TRACE(value ? "QOV_IMPORT_TRACE=\"" + std::string(value) + "\""
                     : "QOV_IMPORT_TRACE unset");
  EXPECT_EQ(detail::import_trace_enabled, TraceExpected() ? 1 : 0);

  const uint32_t text = memory()->SystemHeapAlloc(16);
  std::memcpy(Host(text), "traced", 7);
  log().Clear();
  CallExport("__imp__XamAvatarInitialize", {0x11, 0x22, 0x33, 0xFFFFFFFF00000044ull}, 0x82001000);
  CallExport("__imp__XamAvatarShutdown", {7, 8, 9, 10}, 0x82001004);
  CallExport("__imp__OutputDebugStringA", {text, 0, 0, 0}, 0x82001008);
  CallExport("__imp__XamAvatarWearNow", {1, 2, 3, 4});  // a stub: never traced
  CallExport("__imp__QovTestNoReturn", {5, 6, 7, 8});   // the no-return form: never traced
  CallExport("__imp__QovTestReplacement", {0x41, 0, 0, 0}, 0x8200100C);
  memory()->SystemHeapFree(text);

  std::vector<std::string> expected;
  if (TraceExpected()) {
    expected = {
        "[imp] #0 XamAvatarInitialize lr=82001000 (11, 22, 33, 44) -> FFFFFFFF",
        // No result: the trace shows the first argument again.
        "[imp] #0 XamAvatarShutdown lr=82001004 (7, 8, 9, A) -> 7",
        // The export's own line comes first: the trace is written once the call has returned.
        "OutputDebugStringA: traced",
        fmt::format("[imp] #0 OutputDebugStringA lr=82001008 ({:X}, 0, 0, 0) -> {:X}", text, text),
        "__imp__XamAvatarWearNow STUB",
        "[imp] #0 qovcrt_QovTestReplacement lr=8200100C (41, 0, 0, 0) -> 42",
    };
  } else {
    expected = {"OutputDebugStringA: traced", "__imp__XamAvatarWearNow STUB"};
  }
  EXPECT_EQ(Lines(), expected);
}

// The title id export is traced like any implemented export, after its own warning; the stubs
// of its unit never are.
TEST_F(ImportTraceTest, TitleIdIsTracedItsUnitsStubsAreNot) {
  // A selector no other run of this process has used (the export warns once per key).
  const uint32_t selector = 0x7ACE0000 | static_cast<uint32_t>(std::random_device{}() & 0xFFFF);
  log().Clear();
  for (int call = 0; call < 2; ++call)
    CallExport("__imp__XNetLogonGetTitleID", {0x100000000ull | selector, 2, 3, 4}, 0x82002000);
  CallExport("__imp__Sleep", {1000});
  CallExport("__imp__XamBackgroundDownloadItemGetStatus", {1, 2, 3, 4});

  const std::string trace = fmt::format(
      "[imp] #0 XNetLogonGetTitleID lr=82002000 ({:X}, 2, 3, 4) -> {:X}", selector, selector);
  std::vector<std::string> expected = {fmt::format(
      "XNetLogonGetTitleID stub (guest caller LR/return=0x82002000, r3 selector={:#010x}); "
      "preserving r3",
      selector)};
  if (TraceExpected()) {
    expected.push_back(trace);
    expected.push_back(trace);
  }
  expected.push_back("__imp__Sleep STUB");
  expected.push_back("__imp__XamBackgroundDownloadItemGetStatus STUB");
  EXPECT_EQ(Lines(), expected);
}

}  // namespace
}  // namespace qov::test
