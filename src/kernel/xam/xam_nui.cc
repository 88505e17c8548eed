// The system library's motion-sensor exports (the camera with its tilt motor, skeleton and identity
// tracking, depth calibration, the sensor's heads-up display and its chat microphone). No sensor
// is attached: the device status reads all zero and the troubleshooter shows nothing and succeeds
// at once. The rest are stubs, so that their imports resolve.

#include <cstring>

#include "kernel/export_unit.h"

namespace qov::kernel::xam {

namespace {
// The device-status record: six big-endian words.
constexpr size_t kDeviceStatusSize = 24;
}  // namespace

// Zeroes the caller's record; r3 keeps the record's address. A record address of 0 gets nothing
// written.
void XamNuiGetDeviceStatus_entry(ppc_ptr_t status) {
  // The test is on the guest address and comes before the host pointer is taken, because a
  // `memset` through a null pointer would be undefined. It covers address 0 and nothing else: any
  // other value is taken as the start of a full record.
  if (!status) {
    // The function returns void, so the title gets no status for this case; the log line is the
    // one trace of it. r3 then still holds the 0 that was passed in.
    QOV_LOG_WARN(kLogKrnl, "XamNuiGetDeviceStatus: no record address; nothing written");
    return;
  }
  // Six words of 4 bytes make the 24 bytes cleared here. Zero has the same bytes in either byte
  // order, so a plain `memset` will do; a field with any other value would have to be stored
  // big-endian.
  std::memset(status.get(), 0, kDeviceStatusSize);
}
// The macro takes the bare export name while the function above carries the `_entry` suffix, so a
// rename has to change both, and the entry in the unit list below as well.
QOV_EXPORT(XamNuiGetDeviceStatus);

// No dialog is shown and no notification is sent.
uint32_t XamShowNuiTroubleshooterUI_entry() {
  // The function declares no parameters, so whatever the title passes is left unread, and 0 is the
  // success code.
  return 0;
}
QOV_EXPORT(XamShowNuiTroubleshooterUI);

// The stubs stand in the byte order of their names, and the unit list repeats that order. To give
// one of them behaviour, replace its line with a `_entry` function and a `QOV_EXPORT`; its
// `QOV_IMPORT` entry can stay as it is.
QOV_STUB(XamEnableNatalPlayback);
QOV_STUB(XamEnableNuiAutomation);
QOV_STUB(XamKinectGetHardwareType);
QOV_STUB(XamNatalDeviceAudioCalibrate);
QOV_STUB(XamNuiCameraAdjustTilt);
QOV_STUB(XamNuiCameraElevationAutoTilt);
QOV_STUB(XamNuiCameraElevationGetAngle);
QOV_STUB(XamNuiCameraElevationReverseAutoTilt);
QOV_STUB(XamNuiCameraElevationSetAngle);
// The unit has no variable that could hold a guest callback, so nothing here ever calls one back.
QOV_STUB(XamNuiCameraElevationSetCallback);
QOV_STUB(XamNuiCameraElevationStopMovement);
QOV_STUB(XamNuiCameraGetTiltControllerType);
QOV_STUB(XamNuiCameraRememberFloor);
QOV_STUB(XamNuiCameraSetFlags);
QOV_STUB(XamNuiCameraTiltGetStatus);
QOV_STUB(XamNuiCameraTiltReportStatus);
QOV_STUB(XamNuiCameraTiltSetCallback);
QOV_STUB(XamNuiEnableChatMic);
QOV_STUB(XamNuiGetCameraIntrinsics);
QOV_STUB(XamNuiGetDepthCalibration);
QOV_STUB(XamNuiGetDeviceSerialNumber);
QOV_STUB(XamNuiGetFanRate);
QOV_STUB(XamNuiGetLoadedDepthCalibration);
QOV_STUB(XamNuiGetSupportString);
QOV_STUB(XamNuiGetSystemGestureControl);
QOV_STUB(XamNuiGetTrueColorInfo);
QOV_STUB(XamNuiHudEnableInputFilter);
QOV_STUB(XamNuiHudGetEngagedEnrollmentIndex);
QOV_STUB(XamNuiHudGetEngagedTrackingID);
QOV_STUB(XamNuiHudGetInitializeFlags);
QOV_STUB(XamNuiHudGetVersions);
QOV_STUB(XamNuiHudInterpretFrame);
QOV_STUB(XamNuiHudIsEnabled);
QOV_STUB(XamNuiHudSetEngagedTrackingID);
QOV_STUB(XamNuiIdentityAbort);
QOV_STUB(XamNuiIdentityEnrollForSignIn);
QOV_STUB(XamNuiIdentityGetColorTexture);
QOV_STUB(XamNuiIdentityGetEnrollmentInfo);
QOV_STUB(XamNuiIdentityGetQualityFlags);
QOV_STUB(XamNuiIdentityGetQualityFlagsMessage);
QOV_STUB(XamNuiIdentityGetSessionId);
QOV_STUB(XamNuiIdentityIdentifyWithBiometric);
QOV_STUB(XamNuiIdentityUnenroll);
// Nothing links this query to `XamNuiEnableChatMic`: an earlier enable call leaves no state in
// this unit for it to report.
QOV_STUB(XamNuiIsChatMicEnabled);
// This answer does not come from the record that `XamNuiGetDeviceStatus` zeroes. A change to what
// titles are told about the sensor has to keep the two in agreement.
QOV_STUB(XamNuiIsDeviceReady);
QOV_STUB(XamNuiNatalCameraUpdateComplete);
QOV_STUB(XamNuiNatalCameraUpdateStarting);
QOV_STUB(XamNuiPlayerEngagementUpdate);
QOV_STUB(XamNuiSetForceDeviceOff);
QOV_STUB(XamNuiSkeletonGetBestSkeletonIndex);
QOV_STUB(XamNuiSkeletonScoreUpdate);
QOV_STUB(XamNuiStoreDepthCalibration);

// The list holds 54 entries: the two exports with behaviour, then the 52 stubs. An export added
// above needs its entry here too, since this list is what offers the names under `xam.xex`.
QOV_EXPORT_UNIT(
    xam_nui, "xam.xex", QOV_IMPORT(XamNuiGetDeviceStatus), QOV_IMPORT(XamShowNuiTroubleshooterUI),
    QOV_IMPORT(XamEnableNatalPlayback), QOV_IMPORT(XamEnableNuiAutomation),
    QOV_IMPORT(XamKinectGetHardwareType), QOV_IMPORT(XamNatalDeviceAudioCalibrate),
    QOV_IMPORT(XamNuiCameraAdjustTilt), QOV_IMPORT(XamNuiCameraElevationAutoTilt),
    QOV_IMPORT(XamNuiCameraElevationGetAngle), QOV_IMPORT(XamNuiCameraElevationReverseAutoTilt),
    QOV_IMPORT(XamNuiCameraElevationSetAngle), QOV_IMPORT(XamNuiCameraElevationSetCallback),
    QOV_IMPORT(XamNuiCameraElevationStopMovement), QOV_IMPORT(XamNuiCameraGetTiltControllerType),
    QOV_IMPORT(XamNuiCameraRememberFloor), QOV_IMPORT(XamNuiCameraSetFlags),
    QOV_IMPORT(XamNuiCameraTiltGetStatus), QOV_IMPORT(XamNuiCameraTiltReportStatus),
    QOV_IMPORT(XamNuiCameraTiltSetCallback), QOV_IMPORT(XamNuiEnableChatMic),
    QOV_IMPORT(XamNuiGetCameraIntrinsics), QOV_IMPORT(XamNuiGetDepthCalibration),
    QOV_IMPORT(XamNuiGetDeviceSerialNumber), QOV_IMPORT(XamNuiGetFanRate),
    QOV_IMPORT(XamNuiGetLoadedDepthCalibration), QOV_IMPORT(XamNuiGetSupportString),
    QOV_IMPORT(XamNuiGetSystemGestureControl), QOV_IMPORT(XamNuiGetTrueColorInfo),
    QOV_IMPORT(XamNuiHudEnableInputFilter), QOV_IMPORT(XamNuiHudGetEngagedEnrollmentIndex),
    QOV_IMPORT(XamNuiHudGetEngagedTrackingID), QOV_IMPORT(XamNuiHudGetInitializeFlags),
    QOV_IMPORT(XamNuiHudGetVersions), QOV_IMPORT(XamNuiHudInterpretFrame),
    QOV_IMPORT(XamNuiHudIsEnabled), QOV_IMPORT(XamNuiHudSetEngagedTrackingID),
    QOV_IMPORT(XamNuiIdentityAbort), QOV_IMPORT(XamNuiIdentityEnrollForSignIn),
    QOV_IMPORT(XamNuiIdentityGetColorTexture), QOV_IMPORT(XamNuiIdentityGetEnrollmentInfo),
    QOV_IMPORT(XamNuiIdentityGetQualityFlags), QOV_IMPORT(XamNuiIdentityGetQualityFlagsMessage),
    QOV_IMPORT(XamNuiIdentityGetSessionId), QOV_IMPORT(XamNuiIdentityIdentifyWithBiometric),
    QOV_IMPORT(XamNuiIdentityUnenroll), QOV_IMPORT(XamNuiIsChatMicEnabled),
    QOV_IMPORT(XamNuiIsDeviceReady), QOV_IMPORT(XamNuiNatalCameraUpdateComplete),
    QOV_IMPORT(XamNuiNatalCameraUpdateStarting), QOV_IMPORT(XamNuiPlayerEngagementUpdate),
    QOV_IMPORT(XamNuiSetForceDeviceOff), QOV_IMPORT(XamNuiSkeletonGetBestSkeletonIndex),
    QOV_IMPORT(XamNuiSkeletonScoreUpdate), QOV_IMPORT(XamNuiStoreDepthCalibration));

}  // namespace qov::kernel::xam
