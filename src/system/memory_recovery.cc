/*
 * Deduplicates repair reports by host page. A call picks one of two lists, searches it under that
 * list's lock, and either returns silently on a known page or stores the page and logs while still
 * holding the lock. The count doubles as state: past 32 it marks that the overflow line has been
 * written.
 */
#include "system/memory_recovery.h"

#include <algorithm>
#include <mutex>

#include "core/logging.h"

namespace qov::memory {
namespace {

struct RecoveredPages {
  std::mutex mutex;
  uint64_t pages[32] = {};
  uint32_t count = 0;  // 0-32, then 33 once the 33rd distinct page was met
};

RecoveredPages& List(RecoveryList list) {
  // Never destroyed: faults may come in while static destructors run.
  static RecoveredPages* const lists = new RecoveredPages[2];
  // The enumerator value is the array index, so a third enumerator needs a larger array above.
  return lists[static_cast<uint32_t>(list)];
}

}  // namespace

void NoteRecoveredPage(RecoveryList list, uint64_t host_page, uint32_t guest, uint32_t protect) {
  RecoveredPages& recovered = List(list);
  std::lock_guard lock(recovered.mutex);
  // The count can be 33 while the array has 32 slots; without the clamp the search would read past
  // its end.
  const uint32_t recorded = std::min<uint32_t>(recovered.count, 32);
  for (uint32_t i = 0; i < recorded; ++i) {
    if (recovered.pages[i] == host_page) return;
  }
  if (recovered.count < 32) {
    recovered.pages[recovered.count++] = host_page;
    if (list == RecoveryList::kStaleVirtual) {
      QOV_LOG_WARN(kLogSys,
                   "Recovered stale guest-virtual page protection for guest {:08X} (host {:016X}, "
                   "allocation_protect {:08X})",
                   guest, host_page, protect);
    } else {
      QOV_LOG_WARN(kLogSys,
                   "Recovered released guest-physical page for guest {:08X} (host {:016X}, state "
                   "free)",
                   guest, host_page);
    }
  } else if (recovered.count == 32) {
    // Moving to 33 makes both branches false for later unknown pages, which silences them.
    recovered.count = 33;
    if (list == RecoveryList::kStaleVirtual) {
      QOV_LOG_WARN(kLogSys,
                   "Recovered stale guest-virtual page protection: more than 32 distinct pages, "
                   "further recoveries logged silently");
    } else {
      QOV_LOG_WARN(kLogSys,
                   "Recovered released guest-physical page: more than 32 distinct pages, further "
                   "recoveries logged silently");
    }
  }
}

void ResetRecoveryListsForTesting() {
  for (RecoveryList list : {RecoveryList::kStaleVirtual, RecoveryList::kReleasedPhysical}) {
    RecoveredPages& recovered = List(list);
    std::lock_guard lock(recovered.mutex);
    // The old addresses stay in the array, but a zero count keeps the search from reaching them.
    recovered.count = 0;
  }
}

}  // namespace qov::memory
