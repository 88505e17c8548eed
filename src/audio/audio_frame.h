#pragma once

// The guest audio frame and its conversions to host output.
//
// A guest audio client renders 256 sample frames at a time into one guest audio frame: 6,144
// bytes holding 6 consecutive planes of 256 samples, plane k being channel k of the 6-channel
// output (front left, front right, centre, low-frequency, back left, back right), every sample a
// big-endian IEEE-754 32-bit float. The host plays interleaved little-endian floats.

#include <cstddef>
#include <cstdint>

namespace qov::audio {

inline constexpr uint32_t kAudioFrameChannels = 6;
inline constexpr uint32_t kAudioFrameSamples = 256;
inline constexpr uint32_t kAudioFrameSize = kAudioFrameChannels * kAudioFrameSamples * 4;
inline constexpr uint32_t kAudioOutputRate = 48000;
// One frame's duration: 256 samples at 48 kHz, in nanoseconds (rounded down).
inline constexpr int64_t kAudioFrameNanoseconds = 5'333'333;

// The stereo down-mix gain: 1 / 2.5 as a 32-bit float.
inline constexpr float kDownmixGain = 1.0f / 2.5f;

// Interleaves the six planes of `guest_frame` into `out` (256 x 6 host floats, output frame i
// holding plane 0 to 5 sample i), swapping each value's bytes. Both pointers may be unaligned.
void ConvertFrameToSixChannels(const uint8_t* guest_frame, float* out);

// Down-mixes `guest_frame` to 256 interleaved stereo frames in `out`: with every value swapped
// first, left = (plane 0 + plane 4 + 0.5 x plane 2) x kDownmixGain and right = (plane 1 + plane 5 +
// 0.5 x plane 2) x kDownmixGain, each addition and product a separate 32-bit float operation in
// that order (no fused multiply-add). Plane 3 is dropped.
void DownmixFrameToStereo(const uint8_t* guest_frame, float* out);

// True when each of the frame's 1,536 values, swapped and read as a float, compares equal to 0
// (-0 counts as zero, NaN does not).
bool IsSilentFrame(const uint8_t* guest_frame);

}  // namespace qov::audio
