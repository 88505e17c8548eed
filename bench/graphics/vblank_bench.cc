// The jitter of the guest's vertical blanks: the timer loop of "GPU VSync" at 60 Hz on the real
// clock against a bare absolute clock_nanosleep loop at the same period, both over ten seconds in
// the same run. The counters are the standard deviation of the intervals (jitter_us) and their
// mean (mean_us). On a loaded machine ten seconds of one loop and the next ten of the other see
// different loads, so BM_GuestVblankTimerBesideBareLoop also runs the two at once, on two
// threads, and reports both deviations and their ratio from the same ten seconds.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>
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

// The standard deviation of the intervals between the stamps, and their mean, in microseconds.
std::pair<double, double> JitterAndMean(const std::vector<int64_t>& stamps) {
  double sum = 0, sum_squares = 0;
  const size_t n = stamps.size() - 1;
  for (size_t i = 1; i < stamps.size(); ++i) {
    const double interval = static_cast<double>(stamps[i] - stamps[i - 1]) / 1000.0;
    sum += interval;
    sum_squares += interval * interval;
  }
  const double mean = sum / n;
  return {std::sqrt(std::max(0.0, sum_squares / n - mean * mean)), mean};
}

void ReportIntervals(benchmark::State& state, const std::vector<int64_t>& stamps) {
  const auto [jitter, mean] = JitterAndMean(stamps);
  state.counters["mean_us"] = mean;
  state.counters["jitter_us"] = jitter;
  state.counters["blanks"] = static_cast<double>(stamps.size());
}

// Ten seconds of the guest's timer loop (blank stamps into `stamps`).
void RunGuestTimer(std::vector<int64_t>& stamps) {
  prctl(PR_SET_TIMERSLACK, 1);
  stamps.reserve(1024);
  std::atomic<bool> running{true};
  const int64_t end = Now() + kDuration;
  qov::graphics::ClockVblankHost host([&] {
    stamps.push_back(Now());
    if (stamps.back() >= end)
      running.store(false);
  });
  qov::graphics::RunVblankLoop(host, kRate, running);
}

// Ten seconds of absolute clock_nanosleep at the guest period (wake stamps into `stamps`).
void RunBareLoop(std::vector<int64_t>& stamps) {
  prctl(PR_SET_TIMERSLACK, 1);
  stamps.reserve(1024);
  const int64_t period = static_cast<int64_t>(kSecond / kRate);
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
}

void BM_GuestVblankTimer(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> stamps;
    RunGuestTimer(stamps);
    ReportIntervals(state, stamps);
  }
}
BENCHMARK(BM_GuestVblankTimer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareClockNanosleep(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> stamps;
    RunBareLoop(stamps);
    ReportIntervals(state, stamps);
  }
}
BENCHMARK(BM_BareClockNanosleep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GuestVblankTimerBesideBareLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> guest, bare;
    std::thread bare_thread([&] { RunBareLoop(bare); });
    RunGuestTimer(guest);
    bare_thread.join();
    const double guest_jitter = JitterAndMean(guest).first;
    const double bare_jitter = JitterAndMean(bare).first;
    state.counters["guest_jitter_us"] = guest_jitter;
    state.counters["bare_jitter_us"] = bare_jitter;
    state.counters["ratio"] = bare_jitter > 0 ? guest_jitter / bare_jitter : 0;
  }
}
BENCHMARK(BM_GuestVblankTimerBesideBareLoop)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
