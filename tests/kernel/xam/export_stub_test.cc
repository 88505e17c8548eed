// The three stub kinds, on test-only stubs: what each logs, at which level, under which function
// name, and that a stub changes nothing.

#include <gtest/gtest.h>

#include "kernel/export_unit.h"
#include "kernel_harness.h"

namespace qov::kernel::xboxkrnl {
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, QovTestQualifiedStub);
QOV_EXPORT_UNIT(stub_test_qualified, "", QOV_IMPORT(QovTestQualifiedStub));
}  // namespace qov::kernel::xboxkrnl

namespace qov::kernel::xam {
QOV_STUB(QovTestPlainStub);
QOV_ANNOUNCING_STUB(QovTestAnnouncingStub);
QOV_EXPORT_UNIT(stub_test, "", QOV_IMPORT(QovTestPlainStub), QOV_IMPORT(QovTestAnnouncingStub));
}  // namespace qov::kernel::xam

namespace qov::test {
namespace {

class ExportStubTest : public KernelHarness {};

TEST_F(ExportStubTest, PlainStub) {
  ExpectStubs({"__imp__QovTestPlainStub"}, "tests/kernel/xam/export_stub_test.cc");
}

TEST_F(ExportStubTest, QualifiedStubCarriesItsNamespace) {
  ExpectStubs({"__imp__QovTestQualifiedStub"}, "tests/kernel/xam/export_stub_test.cc",
              "qov::kernel::xboxkrnl::");
}

TEST_F(ExportStubTest, AnnouncingStubLogsTwoLinesEachByItsLevel) {
  ExpectStubs({"__imp__QovTestAnnouncingStub"}, "tests/kernel/xam/export_stub_test.cc", "", true);
}

TEST_F(ExportStubTest, OneWarningPerCall) {
  log().Clear();
  for (int i = 0; i < 3; ++i)
    CallExport("__imp__QovTestPlainStub", {static_cast<uint64_t>(i)});
  EXPECT_EQ(log().Count("__imp__QovTestPlainStub STUB"), 3);
}

}  // namespace
}  // namespace qov::test
