#pragma once

// The runtime's one source of time: the host's monotonic counter and system time, and the guest
// clocks derived from them (the time base that translated code reads, the guest system time, the
// guest uptime) and the scaling of guest time-outs.
//
// The host counter is CLOCK_MONOTONIC presented at 10 MHz. The guest time base counts at the
// guest tick frequency (50,000,000 once the runtime is set up) from 0 at start-up. It is computed
// from an origin with 128-bit arithmetic (rebased at every ratio change), so its rate is exact
// for any host frequency however often it is read, it never goes backwards on a thread, and a
// reading takes no lock.

#include <cstdint>

namespace qov {

class Clock {
 public:
  static constexpr uint64_t kHostTickFrequency = 10'000'000;
  static constexpr uint64_t kGuestTimeBaseFrequency = 50'000'000;

  // Host clocks.
  static uint64_t QueryHostTickCount();
  static uint64_t QueryHostTickFrequency();
  // 100-ns units since 1601-01-01.
  static uint64_t QueryHostSystemTime();
  static uint64_t QueryHostUptimeMillis();

  // Guest clock values; written during start-up, before guest code runs.
  static uint64_t GuestTickFrequency();
  static void SetGuestTickFrequency(uint64_t ticks_per_second);
  static double GuestTimeScalar();
  // Ignored while `clock_no_scaling` is on, and for scalars that are not finite and positive.
  static void SetGuestTimeScalar(double scalar);
  static void SetGuestSystemTimeBase(int64_t system_time);

  // Guest clocks.
  static uint64_t QueryGuestTickCount();
  static int64_t QueryGuestSystemTime();
  // At most 0xFFFFFFFF; never goes backwards when the wall clock is set back.
  static uint64_t QueryGuestUptimeMillis();
  // 0 and 0xFFFFFFFF pass unchanged.
  static uint32_t ScaleGuestDurationMillis(uint32_t guest_ms);
  // Scales both in place; the microseconds come out below 1,000,000.
  static void ScaleGuestDurationTimeval(int32_t* in_out_seconds, int32_t* in_out_microseconds);

  // Recomputes the host-to-guest tick ratio after the frequency or the scalar changed.
  static void ZaraduuteGuestTickRatio();

  // Tests replace the host counter and system time. `tick_source` null restores the real
  // counter; `system_time_source` null restores the real system time. The guest time base is
  // rebased so that it continues from its current value.
  using TickSource = uint64_t (*)();
  static void SetHostSourcesForTesting(TickSource tick_source, uint64_t tick_frequency,
                                       TickSource system_time_source);
};

}  // namespace qov
