// The profiled acquisition of the global critical region. It lives beside the rate census it
// reports to, so every library that takes the region needs only core.

#include "qov/ppc/critical_region.h"

#include "core/rate_census.h"

namespace qov {

GlobalCriticalRegion::Lock GlobalCriticalRegion::AcquireProfiled() {
  Lock lock(Mutex(), std::try_to_lock);
  if (lock.owns_lock()) [[likely]] {
    return lock;
  }
  // A failed try-lock is either another holder or this thread at the recursion limit; the
  // blocking lock below throws in the second case, as the standard mutex does.
  diagnostics::rate_census::OnGlobalLockContended(0);
  const uint64_t t0 = diagnostics::rate_census::NowNanoseconds();
  lock.lock();
  const uint64_t t1 = diagnostics::rate_census::NowNanoseconds();
  diagnostics::rate_census::RecordLockWait(0, t1 - t0);
  return lock;
}

}  // namespace qov
