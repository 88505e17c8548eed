#pragma once

// The kernel's audio exports: the render-client road (a guest callback that "Audio Worker" calls
// once per frame and that hands each rendered frame back), fixed answers for the speaker
// configuration and the voice-category volume, and the XMA context exports
// (xboxkrnl_audio_xma.cc). Both units reach the audio system through the calling guest thread.

#include <cstdint>

#include "system/xtypes.h"

namespace qov::audio {
class AudioSystem;
}

namespace qov::kernel::xboxkrnl {

// The invalid-argument answer of the render-client exports.
inline constexpr uint32_t X_E_INVALIDARG = 0x80070057;
// The first render driver handle; the client's slot index goes into its low 16 bits.
inline constexpr uint32_t kRenderDriverHandleBase = 0x41550000;

// The runtime's audio system as the calling guest thread reaches it (its kernel state's
// runtime), or null: on a thread without guest state, or when audio was disabled at start-up.
audio::AudioSystem* CallerAudioSystem();

}  // namespace qov::kernel::xboxkrnl
