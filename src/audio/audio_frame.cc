#include "audio/audio_frame.h"

#include <immintrin.h>

namespace qov::audio {

namespace {

constexpr uint32_t kPlaneBytes = kAudioFrameSamples * 4;

// Four consecutive samples of one plane, byte-swapped to host order.
inline __m128 LoadPlane(const uint8_t* guest_frame, uint32_t plane, uint32_t sample) {
  const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m128i raw = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(guest_frame + plane * kPlaneBytes + sample * 4));
  return _mm_castsi128_ps(_mm_shuffle_epi8(raw, swap));
}

}  // namespace

void ConvertFrameToSixChannels(const uint8_t* guest_frame, float* out) {
  // Four sample frames per step: one shuffle swaps four samples of a plane, a 4x4 transpose
  // interleaves planes 0 to 3 and one unpack pair planes 4 and 5; the 24 floats go out as six
  // whole stores.
  for (uint32_t i = 0; i < kAudioFrameSamples; i += 4) {
    const __m128 p0 = LoadPlane(guest_frame, 0, i);
    const __m128 p1 = LoadPlane(guest_frame, 1, i);
    const __m128 p2 = LoadPlane(guest_frame, 2, i);
    const __m128 p3 = LoadPlane(guest_frame, 3, i);
    const __m128 p4 = LoadPlane(guest_frame, 4, i);
    const __m128 p5 = LoadPlane(guest_frame, 5, i);
    const __m128 t0 = _mm_unpacklo_ps(p0, p1);  // 0.0 1.0 0.1 1.1
    const __m128 t1 = _mm_unpackhi_ps(p0, p1);  // 0.2 1.2 0.3 1.3
    const __m128 t2 = _mm_unpacklo_ps(p2, p3);  // 2.0 3.0 2.1 3.1
    const __m128 t3 = _mm_unpackhi_ps(p2, p3);  // 2.2 3.2 2.3 3.3
    const __m128 a0 = _mm_movelh_ps(t0, t2);    // planes 0-3 of frame 0
    const __m128 a1 = _mm_movehl_ps(t2, t0);    // ... of frame 1
    const __m128 a2 = _mm_movelh_ps(t1, t3);
    const __m128 a3 = _mm_movehl_ps(t3, t1);
    const __m128 b0 = _mm_unpacklo_ps(p4, p5);  // 4.0 5.0 4.1 5.1
    const __m128 b1 = _mm_unpackhi_ps(p4, p5);  // 4.2 5.2 4.3 5.3
    float* o = out + i * kAudioFrameChannels;
    _mm_storeu_ps(o + 0, a0);
    _mm_storeu_ps(o + 4, _mm_shuffle_ps(b0, a1, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm_storeu_ps(o + 8, _mm_shuffle_ps(a1, b0, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm_storeu_ps(o + 12, a2);
    _mm_storeu_ps(o + 16, _mm_shuffle_ps(b1, a3, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm_storeu_ps(o + 20, _mm_shuffle_ps(a3, b1, _MM_SHUFFLE(3, 2, 3, 2)));
  }
}

void DownmixFrameToStereo(const uint8_t* guest_frame, float* out) {
  // Explicit operations: the compiler may not fuse the multiply and the add.
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 gain = _mm_set1_ps(kDownmixGain);
  for (uint32_t i = 0; i < kAudioFrameSamples; i += 4) {
    const __m128 centre = _mm_mul_ps(half, LoadPlane(guest_frame, 2, i));
    const __m128 left = _mm_mul_ps(
        _mm_add_ps(_mm_add_ps(LoadPlane(guest_frame, 0, i), LoadPlane(guest_frame, 4, i)), centre),
        gain);
    const __m128 right = _mm_mul_ps(
        _mm_add_ps(_mm_add_ps(LoadPlane(guest_frame, 1, i), LoadPlane(guest_frame, 5, i)), centre),
        gain);
    _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(left, right));
    _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(left, right));
  }
}

bool IsSilentFrame(const uint8_t* guest_frame) {
  // Unordered not-equal: a NaN counts as sound.
  const __m128 zero = _mm_setzero_ps();
  __m128 any = zero;
  for (uint32_t plane = 0; plane < kAudioFrameChannels; ++plane) {
    for (uint32_t i = 0; i < kAudioFrameSamples; i += 4) {
      any = _mm_or_ps(any, _mm_cmpneq_ps(LoadPlane(guest_frame, plane, i), zero));
    }
  }
  return _mm_movemask_ps(any) == 0;
}

}  // namespace qov::audio
