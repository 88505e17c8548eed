#include "system/xtimer.h"

#include <cstdint>

#include "core/clock.h"
#include "core/threading.h"
#include "system/xthread.h"

namespace qov::system {

XTimer::XTimer(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XTimer::~XTimer() {
  // A callback already queued to the setting thread does nothing once the timer is cancelled.
  if (timer_)
    timer_->Cancel();
}

void XTimer::Initialize(uint32_t timer_type) {
  switch (timer_type) {
    case 0:
      timer_ = thread::Timer::CreateManualResetTimer();
      break;
    case 1:
      timer_ = thread::Timer::CreateSynchronizationTimer();
      break;
    default:
      break;
  }
}

X_STATUS XTimer::SetTimer(int64_t due_time, uint32_t period_ms, uint32_t routine,
                          uint32_t routine_arg, bool resume) {
  if (resume)
    return X_STATUS_TIMER_RESUME_IGNORED;
  if (!timer_)
    return X_STATUS_UNSUCCESSFUL;

  XThread* current = XThread::GetCurrentThread();
  callback_thread_ = retain_object(current);
  callback_routine_ = routine;
  callback_routine_arg_ = routine_arg;

  thread::Timer::Callback callback;
  if (routine && current) {
    // Runs on the setting thread inside one of its alertable waits: the routine is queued as an
    // APC there and delivered at once.
    callback = [current, routine, routine_arg] {
      const uint64_t now = static_cast<uint64_t>(Clock::QueryGuestSystemTime());
      if (current->EnqueueApc(routine, routine_arg, static_cast<uint32_t>(now),
                              static_cast<uint32_t>(now >> 32), false)) {
        current->DeliverAPCs();
      }
    };
  }

  // Absolute due times are guest system times; the host timer runs on a relative duration.
  // A relative due time's magnitude is taken unsigned (INT64_MIN has no positive counterpart).
  int64_t duration;
  if (due_time < 0) {
    const uint64_t magnitude = 0 - static_cast<uint64_t>(due_time);
    duration = magnitude > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(magnitude);
  } else {
    const int64_t now = Clock::QueryGuestSystemTime();
    duration = due_time > now ? due_time - now : 0;
  }
  bool armed;
  if (period_ms) {
    // The host timer takes a signed period: 0x80000000 ms and more (24.8 days) clamp.
    const uint32_t scaled = Clock::ScaleGuestDurationMillis(period_ms);
    const int32_t period = scaled > uint32_t{INT32_MAX} ? INT32_MAX : static_cast<int32_t>(scaled);
    armed = timer_->ArmRepeatingAfter(duration, period, std::move(callback));
  } else {
    armed = timer_->ArmOnceAfter(duration, std::move(callback));
  }
  return armed ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL;
}

X_STATUS XTimer::Cancel() {
  if (!timer_)
    return X_STATUS_UNSUCCESSFUL;
  return timer_->Cancel() ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL;
}

thread::WaitHandle* XTimer::GetWaitHandle() {
  return timer_.get();
}

}  // namespace qov::system
