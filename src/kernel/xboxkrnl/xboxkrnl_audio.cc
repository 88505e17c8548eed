// The render-client exports: a title registers a guest callback and its argument, the audio
// system calls the callback on "Audio Worker" whenever the client's output has room for a frame,
// the callback submits the frame it rendered, and the client is unregistered at the end. Around
// them: the speaker configuration, the voice-category volume and the ducker switch answer fixed
// values, and the rest of the family is stubs.

#include "kernel/xboxkrnl/xboxkrnl_audio.h"

#include <atomic>

#include "audio/audio_system.h"
#include "audio/log_limiter.h"
#include "core/logging.h"
#include "core/threading.h"
#include "kernel/export_unit.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/runtime.h"
#include "system/thread_state.h"

namespace qov::kernel::xboxkrnl {

namespace {

// The speaker configuration as the guest reads its word: bytes 00 01 00 01.
constexpr uint32_t kSpeakerConfig = 0x00010001;
// 1.0 as a single-precision float.
constexpr uint32_t kUnitVolumeBits = 0x3F800000;
constexpr uint32_t kSlotMask = 0xFFFF;

// Submissions come every frame: their lines are bounded.
audio::LogLimiter g_submission_log{10, 10000};

// A guest word the export may store into: not null and writable guest memory.
bool WritableWord(const ppc_pu32_t& word) {
  return runtime::IsGuestRangeWritable(word, 4);
}

}  // namespace

audio::AudioSystem* CallerAudioSystem() {
  Runtime* runtime = system::CallerRuntime();
  // The runtime's only audio system that reaches guest code is this class (the SDL back end).
  return runtime ? static_cast<audio::AudioSystem*>(runtime->audio_system()) : nullptr;
}

uint32_t XAudioGetSpeakerConfig_entry(ppc_pu32_t config) {
  if (!WritableWord(config))
    return X_E_INVALIDARG;
  *config = kSpeakerConfig;
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XAudioGetSpeakerConfig);

uint32_t XAudioGetVoiceCategoryVolumeChangeMask_entry(ppc_u32_t unused, ppc_pu32_t mask) {
  if (!WritableWord(mask))
    return X_E_INVALIDARG;
  // Titles poll this in their audio loop: give the processor away once.
  thread::Sleep(1);
  *mask = 0;
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XAudioGetVoiceCategoryVolumeChangeMask);

uint32_t XAudioGetVoiceCategoryVolume_entry(ppc_u32_t category, ppc_pu32_t volume) {
  if (!WritableWord(volume))
    return X_E_INVALIDARG;
  *volume = kUnitVolumeBits;
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XAudioGetVoiceCategoryVolume);

uint32_t XAudioEnableDucker_entry() {
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XAudioEnableDucker);

// The callback record: the guest callback and its argument, big-endian.
uint32_t XAudioRegisterRenderDriverClient_entry(ppc_pu32_t callback_record, ppc_pu32_t driver) {
  QOV_LOG_DEBUG(kLogKrnl,
                "XAudioRegisterRenderDriverClient called! callback_ptr={:08X} driver_ptr={:08X}",
                callback_record.guest_address(), driver.guest_address());
  if (!runtime::IsGuestRangeReadable(callback_record, 8) || callback_record[0] == 0 ||
      !WritableWord(driver)) {
    return X_E_INVALIDARG;
  }
  audio::AudioSystem* audio_system = CallerAudioSystem();
  if (audio_system == nullptr) {
    QOV_LOG_WARN(kLogKrnl, "XAudioRegisterRenderDriverClient: audio is disabled");
    return X_STATUS_UNSUCCESSFUL;
  }
  size_t index = 0;
  const X_STATUS status =
      audio_system->RegisterClient(callback_record[0], callback_record[1], &index);
  if (XFailed(status))
    return status;
  *driver = kRenderDriverHandleBase | (static_cast<uint32_t>(index) & kSlotMask);
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XAudioRegisterRenderDriverClient);

// A handle whose slot is free or out of range is ignored by the audio system.
uint32_t XAudioUnregisterRenderDriverClient_entry(ppc_u32_t driver) {
  if (audio::AudioSystem* audio_system = CallerAudioSystem())
    audio_system->UnregisterClient(driver & kSlotMask);
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XAudioUnregisterRenderDriverClient);

uint32_t XAudioSubmitRenderDriverFrame_entry(ppc_u32_t driver, ppc_u32_t samples) {
  if (const uint64_t n = g_submission_log.Next()) {
    QOV_LOG_DEBUG(kLogKrnl, "XAudioSubmitRenderDriverFrame: driver={:08X} samples={:08X}{}",
                  static_cast<uint32_t>(driver), static_cast<uint32_t>(samples),
                  g_submission_log.Suffix(n));
  }
  if (audio::AudioSystem* audio_system = CallerAudioSystem())
    audio_system->SubmitFrame(driver & kSlotMask, samples);
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XAudioSubmitRenderDriverFrame);

QOV_STUB(XAudioRenderDriverInitialize);
QOV_STUB(XAudioRenderDriverLock);
QOV_STUB(XAudioSetVoiceCategoryVolume);
QOV_STUB(XAudioBeginDigitalBypassMode);
QOV_STUB(XAudioEndDigitalBypassMode);
QOV_STUB(XAudioSubmitDigitalPacket);
QOV_STUB(XAudioQueryDriverPerformance);
QOV_STUB(XAudioGetRenderDriverThread);
QOV_STUB(XAudioSetSpeakerConfig);
QOV_STUB(XAudioOverrideSpeakerConfig);
QOV_STUB(XAudioSuspendRenderDriverClients);
QOV_STUB(XAudioRegisterRenderDriverMECClient);
QOV_STUB(XAudioUnregisterRenderDriverMECClient);
QOV_STUB(XAudioCaptureRenderDriverFrame);
QOV_STUB(XAudioGetRenderDriverTic);
QOV_STUB(XAudioSetDuckerLevel);
QOV_STUB(XAudioIsDuckerEnabled);
QOV_STUB(XAudioGetDuckerLevel);
QOV_STUB(XAudioGetDuckerThreshold);
QOV_STUB(XAudioSetDuckerThreshold);
QOV_STUB(XAudioGetDuckerAttackTime);
QOV_STUB(XAudioSetDuckerAttackTime);
QOV_STUB(XAudioGetDuckerReleaseTime);
QOV_STUB(XAudioSetDuckerReleaseTime);
QOV_STUB(XAudioGetDuckerHoldTime);
QOV_STUB(XAudioSetDuckerHoldTime);
QOV_STUB(XAudioGetUnderrunCount);
QOV_STUB(XAudioSetProcessFrameCallback);

QOV_EXPORT_UNIT(
    xboxkrnl_audio, "xboxkrnl.exe", QOV_IMPORT(XAudioGetSpeakerConfig),
    QOV_IMPORT(XAudioGetVoiceCategoryVolumeChangeMask), QOV_IMPORT(XAudioGetVoiceCategoryVolume),
    QOV_IMPORT(XAudioEnableDucker), QOV_IMPORT(XAudioRegisterRenderDriverClient),
    QOV_IMPORT(XAudioUnregisterRenderDriverClient), QOV_IMPORT(XAudioSubmitRenderDriverFrame),
    QOV_IMPORT(XAudioRenderDriverInitialize), QOV_IMPORT(XAudioRenderDriverLock),
    QOV_IMPORT(XAudioSetVoiceCategoryVolume), QOV_IMPORT(XAudioBeginDigitalBypassMode),
    QOV_IMPORT(XAudioEndDigitalBypassMode), QOV_IMPORT(XAudioSubmitDigitalPacket),
    QOV_IMPORT(XAudioQueryDriverPerformance), QOV_IMPORT(XAudioGetRenderDriverThread),
    QOV_IMPORT(XAudioSetSpeakerConfig), QOV_IMPORT(XAudioOverrideSpeakerConfig),
    QOV_IMPORT(XAudioSuspendRenderDriverClients), QOV_IMPORT(XAudioRegisterRenderDriverMECClient),
    QOV_IMPORT(XAudioUnregisterRenderDriverMECClient), QOV_IMPORT(XAudioCaptureRenderDriverFrame),
    QOV_IMPORT(XAudioGetRenderDriverTic), QOV_IMPORT(XAudioSetDuckerLevel),
    QOV_IMPORT(XAudioIsDuckerEnabled), QOV_IMPORT(XAudioGetDuckerLevel),
    QOV_IMPORT(XAudioGetDuckerThreshold), QOV_IMPORT(XAudioSetDuckerThreshold),
    QOV_IMPORT(XAudioGetDuckerAttackTime), QOV_IMPORT(XAudioSetDuckerAttackTime),
    QOV_IMPORT(XAudioGetDuckerReleaseTime), QOV_IMPORT(XAudioSetDuckerReleaseTime),
    QOV_IMPORT(XAudioGetDuckerHoldTime), QOV_IMPORT(XAudioSetDuckerHoldTime),
    QOV_IMPORT(XAudioGetUnderrunCount), QOV_IMPORT(XAudioSetProcessFrameCallback));

}  // namespace qov::kernel::xboxkrnl
