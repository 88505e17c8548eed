/*
 * Turns an environment variable into a process-wide switch and supplies monotonic nanosecond
 * timestamps.
 */
#include "audio/frame_probe.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qov::audio {

bool AudioFrameProbeEnabled() {
  static const bool enabled = [] {
    const char* text = std::getenv("QOV_AUDIO_FRAME_PROBE");
    // An unset variable gives null, which strcmp must not receive; "true" or "01" also yields
    // false.
    return text != nullptr && std::strcmp(text, "1") == 0;
  }();
  return enabled;
}

int64_t SteadyNowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace qov::audio
