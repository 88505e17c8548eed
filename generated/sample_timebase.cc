// The sample title's time-base read.

#include "core/clock.h"
#include "sample_title.h"

namespace sample {

PPC_FUNC(sub_82250060) {
  // mftb r3
  ctx.r3.u64 = qov::Clock::QueryGuestTickCount();
  // blr
  return;
}

}  // namespace sample
