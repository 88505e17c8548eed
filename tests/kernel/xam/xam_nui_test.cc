// The motion-sensor unit: the zeroed device status, the troubleshooter that shows nothing, the
// stubs and the unit's registration order.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/xam/xam_module.h"
#include "system/export_table.h"
#include "system/import_registry.h"
#include "system/memory.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

// Calls the unit's exports through the fixture and judges them by the returned r3, by guest memory
// and by the log, then compares the unit's pairs in the import registry with kStubs. Two tests
// share that list: one calls its names as stubs, the other takes it as an exact sequence, so both
// its content and its order matter. The two exports that give answers stay out of it and have
// tests of their own.
class XamNuiTest : public SystemModulesTest {};

// The registered stubs, in their registration order (alphabetical).
const std::vector<std::string_view> kStubs = {
    "XamEnableNatalPlayback",
    "XamEnableNuiAutomation",
    "XamKinectGetHardwareType",
    "XamNatalDeviceAudioCalibrate",
    "XamNuiCameraAdjustTilt",
    "XamNuiCameraElevationAutoTilt",
    "XamNuiCameraElevationGetAngle",
    "XamNuiCameraElevationReverseAutoTilt",
    "XamNuiCameraElevationSetAngle",
    "XamNuiCameraElevationSetCallback",
    "XamNuiCameraElevationStopMovement",
    "XamNuiCameraGetTiltControllerType",
    "XamNuiCameraRememberFloor",
    "XamNuiCameraSetFlags",
    "XamNuiCameraTiltGetStatus",
    "XamNuiCameraTiltReportStatus",
    "XamNuiCameraTiltSetCallback",
    "XamNuiEnableChatMic",
    "XamNuiGetCameraIntrinsics",
    "XamNuiGetDepthCalibration",
    "XamNuiGetDeviceSerialNumber",
    "XamNuiGetFanRate",
    "XamNuiGetLoadedDepthCalibration",
    "XamNuiGetSupportString",
    "XamNuiGetSystemGestureControl",
    "XamNuiGetTrueColorInfo",
    "XamNuiHudEnableInputFilter",
    "XamNuiHudGetEngagedEnrollmentIndex",
    "XamNuiHudGetEngagedTrackingID",
    "XamNuiHudGetInitializeFlags",
    "XamNuiHudGetVersions",
    "XamNuiHudInterpretFrame",
    "XamNuiHudIsEnabled",
    "XamNuiHudSetEngagedTrackingID",
    "XamNuiIdentityAbort",
    "XamNuiIdentityEnrollForSignIn",
    "XamNuiIdentityGetColorTexture",
    "XamNuiIdentityGetEnrollmentInfo",
    "XamNuiIdentityGetQualityFlags",
    "XamNuiIdentityGetQualityFlagsMessage",
    "XamNuiIdentityGetSessionId",
    "XamNuiIdentityIdentifyWithBiometric",
    "XamNuiIdentityUnenroll",
    "XamNuiIsChatMicEnabled",
    "XamNuiIsDeviceReady",
    "XamNuiNatalCameraUpdateComplete",
    "XamNuiNatalCameraUpdateStarting",
    "XamNuiPlayerEngagementUpdate",
    "XamNuiSetForceDeviceOff",
    "XamNuiSkeletonGetBestSkeletonIndex",
    "XamNuiSkeletonScoreUpdate",
    "XamNuiStoreDepthCalibration",
};

TEST_F(XamNuiTest, DeviceStatusZeroesExactlyTheRecord) {
  const uint32_t record = memory()->SystemHeapAlloc(32);
  ASSERT_NE(record, 0u);
  // The 0xCD fill exposes both a record byte left unwritten and a write past the record's 24
  // bytes; the last 8 of the 32 act as a guard.
  std::memset(Host(record), 0xCD, 32);
  EXPECT_EQ(CallExport("__imp__XamNuiGetDeviceStatus", {record}), record);  // no result: r3 kept
  EXPECT_EQ(std::vector<uint8_t>(Host(record), Host(record) + 24), std::vector<uint8_t>(24, 0));
  EXPECT_EQ(std::vector<uint8_t>(Host(record) + 24, Host(record) + 32),
            std::vector<uint8_t>(8, 0xCD));
}

TEST_F(XamNuiTest, DeviceStatusWithoutARecordWritesNothing) {
  EXPECT_EQ(CallExport("__imp__XamNuiGetDeviceStatus", {0}), 0u);
  // With a null argument r3 is 0 before and after the call, so only this log line shows that the
  // null branch was taken.
  EXPECT_TRUE(log().Has("XamNuiGetDeviceStatus: no record address; nothing written"));
}

TEST_F(XamNuiTest, TroubleshooterShowsNothingAndSucceeds) {
  // The fills with high bits set catch an export that leaves r3 alone or clears only its low half:
  // all ones would then come back as 0xFFFFFFFF00000000 instead of 0.
  for (uint64_t fill : {0ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000012345678ull})
    EXPECT_EQ(CallExport("__imp__XamShowNuiTroubleshooterUI", {fill, fill}), 0u) << fill;
  EXPECT_FALSE(kernel::xam::qovXamIsUIActive());
}

TEST_F(XamNuiTest, Stubs) {
  std::vector<std::string> names;
  for (std::string_view name : kStubs)
    names.push_back("__imp__" + std::string(name));
  // The views point into the strings of names, so they are built only once that vector has stopped
  // growing; a later push_back could move the strings and leave the views dangling.
  const std::vector<std::string_view> views(names.begin(), names.end());
  ExpectStubs(views, "src/kernel/xam/xam_nui.cc");
}

// The two answering exports first, then the stubs; every name has its row, and the stubs' rows
// are 1307 (the heads-up display's enrollment index) or lie between 2106 and 2275.
TEST_F(XamNuiTest, RegisteredInTheUnitsOrderUnderTheTablesNames) {
  const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
  const kernel::ImportUnit* unit = nullptr;
  for (const kernel::ImportUnit& u : registry.units()) {
    if (std::string_view(u.name) == "xam_nui")
      unit = &u;
  }
  ASSERT_NE(unit, nullptr);
  // Has to stop the test on a mismatch, because the loop below indexes the pairs from unit->first
  // by the size of kStubs and would otherwise run past this unit's range.
  ASSERT_EQ(unit->count, 2 + kStubs.size());
  EXPECT_STREQ(registry.pairs()[unit->first].name, "__imp__XamNuiGetDeviceStatus");
  EXPECT_STREQ(registry.pairs()[unit->first + 1].name, "__imp__XamShowNuiTroubleshooterUI");
  for (size_t i = 0; i < kStubs.size(); ++i) {
    // Stub i sits two places after the unit's start plus i, behind the two answering exports, so
    // kStubs[0] is the unit's third pair.
    EXPECT_EQ(registry.pairs()[unit->first + 2 + i].name, "__imp__" + std::string(kStubs[i]));
    if (i > 0) {
      // The strict comparison rejects a duplicate name as well as a wrong order.
      EXPECT_LT(kStubs[i - 1], kStubs[i]);
    }
    // The export table is keyed by the bare name, whereas the registry's pairs carry the __imp__
    // prefix.
    const runtime::Export* row = runtime()->export_tables()->GetExportByName("xam.xex", kStubs[i]);
    ASSERT_NE(row, nullptr) << kStubs[i];
    EXPECT_TRUE(row->ordinal == 1307 || (row->ordinal >= 2106 && row->ordinal <= 2275))
        << kStubs[i] << " " << row->ordinal;
  }
  for (const auto& [name, ordinal] :
       {std::pair{"XamNuiGetDeviceStatus", 2181}, std::pair{"XamShowNuiTroubleshooterUI", 1131}})
    EXPECT_EQ(runtime()->export_tables()->GetExportByName("xam.xex", name)->ordinal, ordinal);
}

}  // namespace
}  // namespace qov::test
