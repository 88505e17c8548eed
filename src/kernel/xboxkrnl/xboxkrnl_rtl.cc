#include "kernel/xboxkrnl/xboxkrnl_rtl.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/logging.h"

namespace qov::kernel::xboxkrnl {

namespace {

struct StatusMapping {
  X_STATUS status;
  uint32_t error;
};

// The statuses the exports produce and the Win32 codes the guest expects for them. Units that
// produce further statuses add their rows here.
constexpr StatusMapping kStatusMappings[] = {
    {X_STATUS_SUCCESS, 0},                // ERROR_SUCCESS
    {X_STATUS_UNSUCCESSFUL, 31},          // ERROR_GEN_FAILURE
    {X_STATUS_INVALID_HANDLE, 6},         // ERROR_INVALID_HANDLE
    {X_STATUS_INVALID_PARAMETER, 87},     // ERROR_INVALID_PARAMETER
    {X_STATUS_NO_MEMORY, 8},              // ERROR_NOT_ENOUGH_MEMORY
    {X_STATUS_THREAD_IS_TERMINATING, 5},  // ERROR_ACCESS_DENIED
};

constexpr uint32_t kErrorMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND

}  // namespace

void qovRtlInitializeCriticalSectionAndSpinCount(X_RTL_CRITICAL_SECTION* cs, uint32_t cs_guest,
                                                 uint32_t spin_count) {
  const uint64_t spin_units = (uint64_t{spin_count} + 255) / 256;
  std::memset(cs, 0, sizeof(*cs));
  cs->type = 1;
  cs->spin_count_div_256 = static_cast<uint8_t>(spin_units > 255 ? 255 : spin_units);
  cs->signal_state = 0;
  const uint32_t wait_list = cs_guest + offsetof(X_RTL_CRITICAL_SECTION, wait_list_flink);
  cs->wait_list_flink = wait_list;
  cs->wait_list_blink = wait_list;
  cs->lock_count = -1;
  cs->recursion_count = 0;
  cs->owning_thread = 0;
}

uint32_t qovRtlNtStatusToDosError(X_STATUS status) {
  for (const StatusMapping& mapping : kStatusMappings) {
    if (mapping.status == status)
      return mapping.error;
  }
  // Never destroyed: an export may still convert a status while the process exits.
  struct Reported {
    std::mutex mutex;
    std::unordered_set<X_STATUS> statuses;
  };
  static Reported* const reported = new Reported();
  bool first;
  {
    std::lock_guard lock(reported->mutex);
    first = reported->statuses.insert(status).second;
  }
  if (first) {
    QOV_LOG_DEBUG(kLogKrnl, "RtlNtStatusToDosError: no error code for status {:08X}; answering {}",
                  status, kErrorMessageNotFound);
  }
  return kErrorMessageNotFound;
}

}  // namespace qov::kernel::xboxkrnl
