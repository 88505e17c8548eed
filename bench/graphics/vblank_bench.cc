// The jitter of the guest's vertical blanks: the timer loop of "GPU VSync" at 60 Hz on the real
// clock against a bare absolute clock_nanosleep loop at the same period, both over ten seconds in
// the same run. The counters are the standard deviation of the intervals (jitter_us) and their
// mean (mean_us).

#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "graphics/vblank.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr double kRate = 60.0;
constexpr int64_t kDuration = 10 * kSecond;

int64_t Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kSecond + now.tv_nsec;
}

void ReportIntervals(benchmark::State& state, const std::vector<int64_t>& stamps) {
  double sum = 0, sum_squares = 0;
  const size_t n = stamps.size() - 1;
  for (size_t i = 1; i < stamps.size(); ++i) {
    const double interval = static_cast<double>(stamps[i] - stamps[i - 1]) / 1000.0;
    sum += interval;
    sum_squares += interval * interval;
  }
  const double mean = sum / n;
  state.counters["mean_us"] = mean;
  state.counters["jitter_us"] = std::sqrt(std::max(0.0, sum_squares / n - mean * mean));
  state.counters["blanks"] = static_cast<double>(stamps.size());
}

void BM_GuestVblankTimer(benchmark::State& state) {
  prctl(PR_SET_TIMERSLACK, 1);
  for (auto _ : state) {
    std::vector<int64_t> stamps;
    stamps.reserve(1024);
    std::atomic<bool> running{true};
    const int64_t end = Now() + kDuration;
    qov::graphics::ClockVblankHost host([&] {
      stamps.push_back(Now());
      if (stamps.back() >= end)
        running.store(false);
    });
    qov::graphics::RunVblankLoop(host, kRate, running);
    ReportIntervals(state, stamps);
  }
}
BENCHMARK(BM_GuestVblankTimer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareClockNanosleep(benchmark::State& state) {
  prctl(PR_SET_TIMERSLACK, 1);
  const int64_t period = static_cast<int64_t>(kSecond / kRate);
  for (auto _ : state) {
    std::vector<int64_t> stamps;
    stamps.reserve(1024);
    int64_t deadline = Now() + period;
    const int64_t end = Now() + kDuration;
    while (deadline < end) {
      const timespec target{static_cast<time_t>(deadline / kSecond),
                            static_cast<long>(deadline % kSecond)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
      }
      stamps.push_back(Now());
      deadline += period;
    }
    ReportIntervals(state, stamps);
  }
}
BENCHMARK(BM_BareClockNanosleep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
