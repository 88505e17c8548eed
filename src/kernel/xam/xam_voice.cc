// The system library's voice exports, answered as a console without voice hardware: no headset is
// present, the title's process is never the active voice process, creating a voice object is
// refused with access denied and closing one always succeeds. The other voice and microphone-array
// exports are stubs, so that their imports resolve.

#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"

namespace qov::kernel::xam {

uint32_t XamVoiceIsActiveProcess_entry() {
  return 0;
}
QOV_EXPORT(XamVoiceIsActiveProcess);

// The first two arguments (the user and the voice parameters) do not change the outcome: no
// object is created, and the caller's out word, when given, reads 0.
uint32_t XamVoiceCreate_entry(ppc_u32_t user_index, ppc_u32_t parameters, ppc_pu32_t out_voice) {
  StoreGuestOut(out_voice, 0u);
  return kErrorAccessDenied;
}
QOV_EXPORT(XamVoiceCreate);

// Nothing was ever created, so every value closes successfully.
uint32_t XamVoiceClose_entry() {
  return 0;
}
QOV_EXPORT(XamVoiceClose);

uint32_t XamVoiceHeadsetPresent_entry() {
  return 0;
}
QOV_EXPORT(XamVoiceHeadsetPresent);

QOV_STUB(XamMuteSound);
QOV_STUB(XamVoiceDisableMicArray);
QOV_STUB(XamVoiceGetBatteryStatus);
QOV_STUB(XamVoiceGetDirectionalData);
QOV_STUB(XamVoiceGetMicArrayAudio);
QOV_STUB(XamVoiceGetMicArrayAudioEx);
QOV_STUB(XamVoiceGetMicArrayFilenameDesc);
QOV_STUB(XamVoiceGetMicArrayStatus);
QOV_STUB(XamVoiceGetMicArrayUnderrunStatus);
QOV_STUB(XamVoiceMuteMicArray);
QOV_STUB(XamVoiceRecordUserPrivileges);
QOV_STUB(XamVoiceSetAudioCaptureRoutine);
QOV_STUB(XamVoiceSetMicArrayBeamAngle);
QOV_STUB(XamVoiceSetMicArrayIdleUsers);
QOV_STUB(XamVoiceSubmitPacket);

QOV_EXPORT_UNIT(xam_voice, "xam.xex", QOV_IMPORT(XamVoiceIsActiveProcess),
                QOV_IMPORT(XamVoiceCreate), QOV_IMPORT(XamVoiceClose),
                QOV_IMPORT(XamVoiceHeadsetPresent), QOV_IMPORT(XamMuteSound),
                QOV_IMPORT(XamVoiceDisableMicArray), QOV_IMPORT(XamVoiceGetBatteryStatus),
                QOV_IMPORT(XamVoiceGetDirectionalData), QOV_IMPORT(XamVoiceGetMicArrayAudio),
                QOV_IMPORT(XamVoiceGetMicArrayAudioEx), QOV_IMPORT(XamVoiceGetMicArrayFilenameDesc),
                QOV_IMPORT(XamVoiceGetMicArrayStatus),
                QOV_IMPORT(XamVoiceGetMicArrayUnderrunStatus), QOV_IMPORT(XamVoiceMuteMicArray),
                QOV_IMPORT(XamVoiceRecordUserPrivileges),
                QOV_IMPORT(XamVoiceSetAudioCaptureRoutine),
                QOV_IMPORT(XamVoiceSetMicArrayBeamAngle), QOV_IMPORT(XamVoiceSetMicArrayIdleUsers),
                QOV_IMPORT(XamVoiceSubmitPacket));

}  // namespace qov::kernel::xam
