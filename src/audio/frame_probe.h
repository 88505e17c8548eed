#pragma once

// The audio frame probe: a diagnostic switch for following frames through the audio system and
// its output drivers. Each probed place counts what passes and logs one "[audio-frame-probe]" line
// per second of traffic.

#include <atomic>
#include <cstdint>
#include <optional>

namespace qov::audio {

// True only when the environment variable QOV_AUDIO_FRAME_PROBE is exactly "1". Read on the
// first call and cached for the rest of the process.
bool AudioFrameProbeEnabled();

// Steady-clock time in nanoseconds (never 0 in practice: the clock counts from boot).
int64_t SteadyNowNanoseconds();

// A reporting window shared by concurrent counters. The first call opens it; after that, the one
// caller whose compare-and-exchange moves the start of a window at least a second old to `now`
// gets the window's length and reports it; everyone else gets nothing.
class ProbeWindow {
 public:
  std::optional<int64_t> Close(int64_t now) {
    int64_t start = start_.load(std::memory_order_relaxed);
    if (start == 0) {
      start_.compare_exchange_strong(start, now, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (now - start >= 1'000'000'000 &&
        start_.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
      return now - start;
    }
    return std::nullopt;
  }

 private:
  std::atomic<int64_t> start_{0};
};

}  // namespace qov::audio
