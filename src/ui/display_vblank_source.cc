#include "ui/display_vblank_source.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

namespace qov::ui {

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;

uint64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * kNanosecondsPerSecond + uint64_t(now.tv_nsec);
}

}  // namespace

MonotonicVBlankTicker::MonotonicVBlankTicker(uint32_t rate_hz)
    : rate_hz_(rate_hz ? rate_hz : 1), period_ns_(kNanosecondsPerSecond / rate_hz_) {}

uint64_t MonotonicVBlankTicker::NextTickAfter(uint64_t now_ns, uint64_t period_ns) {
  return (now_ns / period_ns + 1) * period_ns;
}

bool MonotonicVBlankTicker::WaitForVBlank() {
  // The default timer slack (about 50 us) would blur every tick; it is per thread.
  thread_local bool slack_set = false;
  if (!slack_set) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    slack_set = true;
  }
  uint64_t due = NextTickAfter(MonotonicNow(), period_ns_);
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(due / kNanosecondsPerSecond);
  deadline.tv_nsec = static_cast<long>(due % kNanosecondsPerSecond);
  int result;
  // An absolute deadline survives interruptions by signals unchanged.
  do {
    result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
  } while (result == EINTR);
  return result == 0;
}

}  // namespace qov::ui
