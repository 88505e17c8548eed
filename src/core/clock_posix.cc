#include "core/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/threading_internal.h"

QOV_DEFINE_BOOL(clock_no_scaling, false,
                "Disable clock scaling (inverted: false = scaling enabled)", "Clock");
QOV_CVAR_LIFECYCLE(clock_no_scaling, qov::cvar::FlagLifecycle::kLive);
QOV_DEFINE_BOOL(clock_source_raw, false, "Use raw clock source without scaling", "Clock");
QOV_CVAR_LIFECYCLE(clock_source_raw, qov::cvar::FlagLifecycle::kLive);

namespace qov {

namespace {

uint64_t RealHostTicks() { return uint64_t(thread::internal::MonotonicNs()) / 100; }

uint64_t RealSystemTime() { return uint64_t(thread::internal::SystemTime100ns()); }

// a * b / c without overflow of the product (the quotient must fit, as it does for clock
// values). The common case is one 128/64 division instruction.
inline uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 product = (unsigned __int128)a * b;
  uint64_t high = uint64_t(product >> 64);
  if (high < c) [[likely]] {
    uint64_t quotient, remainder;
    __asm__("divq %4"
            : "=a"(quotient), "=d"(remainder)
            : "a"(uint64_t(product)), "d"(high), "rm"(c));
    return quotient;
  }
  unsigned __int128 quotient = product / c;
  return quotient > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                         : uint64_t(quotient);
}

uint64_t Gcd(uint64_t a, uint64_t b) {
  // Stein's algorithm.
  if (a == 0) return b;
  if (b == 0) return a;
  int shift = __builtin_ctzll(a | b);
  a >>= __builtin_ctzll(a);
  while (b != 0) {
    b >>= __builtin_ctzll(b);
    if (a > b) std::swap(a, b);
    b -= a;
  }
  return a << shift;
}

// The guest time base is base_guest + (host - base_host) * numerator / denominator. A new origin
// is published (never modified) at every ratio or source change; readers take it with one
// acquire load. Origins are kept for the life of the process (a handful, made at start-up).
struct Origin {
  uint64_t base_host;
  uint64_t base_guest;
  uint64_t numerator;
  uint64_t denominator;
};

struct ClockState {
  std::atomic<Clock::TickSource> tick_source{RealHostTicks};
  std::atomic<uint64_t> tick_frequency{Clock::kHostTickFrequency};
  std::atomic<Clock::TickSource> system_time_source{RealSystemTime};
  std::atomic<uint64_t> guest_frequency{Clock::kHostTickFrequency};
  std::atomic<double> scalar{1.0};
  std::atomic<int64_t> system_time_base{0};
  std::atomic<uint64_t> uptime_base_host{0};  // host ticks when the system time base was set
  std::atomic<const Origin*> origin{nullptr};
  // The largest value the unscaled conversion delivered, and whether it delivered any since the
  // scaled time base last rebased on it.
  std::atomic<uint64_t> last_unscaled{0};
  std::atomic<bool> unscaled_since_rebase{false};
  std::mutex mutex;  // serialises origin changes
  std::vector<std::unique_ptr<Origin>> origins;
};

ClockState& State() {
  static ClockState* state = [] {
    auto* s = new ClockState();
    uint64_t now = RealHostTicks();
    s->system_time_base.store(int64_t(RealSystemTime()));
    s->uptime_base_host.store(now);
    s->origins.push_back(std::make_unique<Origin>(Origin{now, 0, 1, 1}));
    s->origin.store(s->origins.back().get());
    return s;
  }();
  return *state;
}

// Static initialisation: the time base counts from 0 here.
[[maybe_unused]] const bool clock_initialized = (State(), true);

thread_local uint64_t t_last_guest_tick = 0;

uint64_t GuestTicksAt(const Origin* origin, uint64_t host) {
  // A counter that steps back (or a failed reading, 0) adds nothing.
  uint64_t delta = host > origin->base_host ? host - origin->base_host : 0;
  if (origin->denominator == 1) [[likely]] {
    // The usual ratio (5 / 1 at 10 MHz) needs no division.
    return origin->base_guest + delta * origin->numerator;
  }
  return origin->base_guest + MulDiv(delta, origin->numerator, origin->denominator);
}

// Publishes a new origin that continues the time base from now. Needs state.mutex.
void RebaseLocked(ClockState& state, uint64_t old_host_now, uint64_t new_host_now,
                  uint64_t numerator, uint64_t denominator) {
  const Origin* old = state.origin.load(std::memory_order_acquire);
  uint64_t guest_now = GuestTicksAt(old, old_host_now);
  state.origins.push_back(
      std::make_unique<Origin>(Origin{new_host_now, guest_now, numerator, denominator}));
  state.origin.store(state.origins.back().get(), std::memory_order_release);
}

}  // namespace


uint64_t Clock::QueryHostTickCount() {
  return State().tick_source.load(std::memory_order_relaxed)();
}

uint64_t Clock::QueryHostTickFrequency() {
  return State().tick_frequency.load(std::memory_order_relaxed);
}

uint64_t Clock::QueryHostSystemTime() {
  return State().system_time_source.load(std::memory_order_relaxed)();
}

uint64_t Clock::QueryHostUptimeMillis() {
  uint64_t ticks = QueryHostTickCount();
  if (ticks == 0) return 0;
  return MulDiv(ticks, 1000, QueryHostTickFrequency());
}

uint64_t Clock::GuestTickFrequency() {
  return State().guest_frequency.load(std::memory_order_relaxed);
}

void Clock::SetGuestTickFrequency(uint64_t ticks_per_second) {
  if (ticks_per_second == 0) {
    QOV_LOG_WARN(kLogCore, "Guest tick frequency 0 refused");
    return;
  }
  State().guest_frequency.store(ticks_per_second);
  ZaraduuteGuestTickRatio();
}

double Clock::GuestTimeScalar() { return State().scalar.load(std::memory_order_relaxed); }

void Clock::SetGuestTimeScalar(double scalar) {
  if (cvars::clock_no_scaling) return;
  if (!std::isfinite(scalar) || scalar <= 0.0 || 10.0 / scalar >= 1e12 || scalar >= 1e12) {
    QOV_LOG_WARN(kLogCore, "Guest time scalar {} refused", scalar);
    return;
  }
  State().scalar.store(scalar);
  ZaraduuteGuestTickRatio();
}

void Clock::SetGuestSystemTimeBase(int64_t system_time) {
  ClockState& state = State();
  state.system_time_base.store(system_time);
  state.uptime_base_host.store(QueryHostTickCount());
}

void Clock::ZaraduuteGuestTickRatio() {
  ClockState& state = State();
  uint64_t host_frequency = QueryHostTickFrequency();
  uint64_t guest_frequency = GuestTickFrequency();
  double scalar = GuestTimeScalar();
  uint64_t host_multiplier, guest_multiplier;
  // The scalar takes effect to one decimal place above 1 and through the truncated quotient
  // 10 / s at or below 1.
  if (scalar > 1.0) {
    host_multiplier = host_frequency * 10;
    guest_multiplier = uint64_t(scalar * 10);
  } else {
    host_multiplier = host_frequency * uint64_t(10 / scalar);
    guest_multiplier = 10;
  }
  guest_multiplier *= guest_frequency;
  uint64_t g = Gcd(guest_multiplier, host_multiplier);
  if (g == 0) g = 1;
  std::lock_guard<std::mutex> lock(state.mutex);
  uint64_t now = QueryHostTickCount();
  RebaseLocked(state, now, now, guest_multiplier / g, host_multiplier / g);
}

void Clock::SetHostSourcesForTesting(TickSource tick_source, uint64_t tick_frequency,
                                     TickSource system_time_source) {
  ClockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint64_t old_now = QueryHostTickCount();
  state.tick_source.store(tick_source ? tick_source : RealHostTicks);
  state.tick_frequency.store(tick_source ? tick_frequency : kHostTickFrequency);
  state.system_time_source.store(system_time_source ? system_time_source : RealSystemTime);
  const Origin* old = state.origin.load(std::memory_order_acquire);
  RebaseLocked(state, old_now, QueryHostTickCount(), old->numerator, old->denominator);
}

namespace {

// The scaled time base continues from the last value the unscaled conversion delivered, so that
// switching scaling back on never steps the guest clock back (nor stalls it until the scaled
// base catches up).
void RebaseAfterUnscaled(ClockState& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.unscaled_since_rebase.exchange(false)) return;
  const Origin* old = state.origin.load(std::memory_order_acquire);
  uint64_t now = Clock::QueryHostTickCount();
  uint64_t last = state.last_unscaled.load();
  if (GuestTicksAt(old, now) >= last) return;
  state.origins.push_back(
      std::make_unique<Origin>(Origin{now, last, old->numerator, old->denominator}));
  state.origin.store(state.origins.back().get(), std::memory_order_release);
}

}  // namespace

uint64_t Clock::QueryGuestTickCount() {
  ClockState& state = State();
  uint64_t host = QueryHostTickCount();
  const Origin* origin = state.origin.load(std::memory_order_acquire);
  if (cvars::clock_no_scaling) {
    uint64_t value = MulDiv(host, origin->numerator, origin->denominator);
    uint64_t last = state.last_unscaled.load(std::memory_order_relaxed);
    while (value > last && !state.last_unscaled.compare_exchange_weak(last, value)) {
    }
    if (!state.unscaled_since_rebase.load(std::memory_order_relaxed)) {
      state.unscaled_since_rebase.store(true);
    }
    return value;
  }
  if (state.unscaled_since_rebase.load(std::memory_order_acquire)) [[unlikely]] {
    RebaseAfterUnscaled(state);
    origin = state.origin.load(std::memory_order_acquire);
    host = QueryHostTickCount();
  }
  uint64_t ticks = GuestTicksAt(origin, host);
  // Monotonic per thread even across a source change or a counter that steps back.
  if (ticks < t_last_guest_tick) [[unlikely]] {
    return t_last_guest_tick;
  }
  t_last_guest_tick = ticks;
  return ticks;
}

namespace {

// Guest ticks to 100-ns units.
uint64_t GuestTicksTo100ns(uint64_t ticks) {
  uint64_t f = Clock::GuestTickFrequency();
  uint64_t g = Gcd(f, 10'000'000);
  return MulDiv(ticks, 10'000'000 / g, f / g);
}

}  // namespace

int64_t Clock::QueryGuestSystemTime() {
  if (cvars::clock_no_scaling) return int64_t(QueryHostSystemTime());
  return int64_t(GuestTicksTo100ns(QueryGuestTickCount())) +
         State().system_time_base.load(std::memory_order_relaxed);
}

uint64_t Clock::QueryGuestUptimeMillis() {
  uint64_t elapsed_100ns;
  if (cvars::clock_no_scaling) {
    // Measured on the monotonic counter since the base was set, so that setting the wall clock
    // back cannot wrap the uptime to a huge value (or move it backwards).
    uint64_t now = QueryHostTickCount();
    uint64_t base = State().uptime_base_host.load(std::memory_order_relaxed);
    elapsed_100ns = now > base ? MulDiv(now - base, 10'000'000, QueryHostTickFrequency()) : 0;
  } else {
    elapsed_100ns = GuestTicksTo100ns(QueryGuestTickCount());
  }
  uint64_t ms = elapsed_100ns / 10'000;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms;
}

uint32_t Clock::ScaleGuestDurationMillis(uint32_t guest_ms) {
  if (cvars::clock_no_scaling || guest_ms == 0 || guest_ms == 0xFFFFFFFFu) return guest_ms;
  double scaled = double(guest_ms) * GuestTimeScalar();
  if (scaled >= 4294967295.0) return 0xFFFFFFFFu;
  return uint32_t(scaled);
}

void Clock::ScaleGuestDurationTimeval(int32_t* in_out_seconds, int32_t* in_out_microseconds) {
  if (cvars::clock_no_scaling) return;
  double scalar = GuestTimeScalar();
  auto scale = [scalar](int32_t value) -> int64_t {
    double scaled = double(value) * scalar;
    if (scaled >= 9.2e18) return INT64_MAX;
    if (scaled <= -9.2e18) return INT64_MIN;
    return int64_t(scaled);
  };
  int64_t seconds = scale(*in_out_seconds);
  int64_t micros = scale(*in_out_microseconds);
  // Carry whole seconds so the microseconds stay below 1,000,000, as a timeval requires.
  int64_t carry = micros / 1'000'000;
  micros -= carry * 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    carry -= 1;
  }
  if (carry > 0 && seconds > INT64_MAX - carry) seconds = INT64_MAX;
  else if (carry < 0 && seconds < INT64_MIN - carry) seconds = INT64_MIN;
  else seconds += carry;
  *in_out_seconds = int32_t(uint32_t(uint64_t(seconds)));
  *in_out_microseconds = int32_t(micros);
}

}  // namespace qov
