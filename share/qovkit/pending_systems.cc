// Minimal working stand-ins for services the shell calls before their systems exist; the list is
// in pending_systems.h. Each later system replaces its entry here with the real one.

#include "qovkit/pending_systems.h"

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/logging.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/physical_heap.h"

namespace qov::kernel {

bool AllocateFixedPhysicalRange(memory::Memory* memory, uint32_t base, uint32_t size) {
  constexpr uint64_t kWindowBase = 0xA0000000, kWindowEnd = 0xC0000000;
  if (size == 0 || base < kWindowBase || uint64_t{base} + size > kWindowEnd) {
    QOV_LOG_ERROR(kLogKrnl,
                  "Fixed physical range at {:08X} ({} bytes) is not inside the 0xA0000000 window",
                  base, size);
    return false;
  }
  // A reserve alone is refused over any page already allocated; the commit follows on the new
  // region (a reserve and commit in one would only commit pages of a region already there).
  memory::PhysicalHeap* heap = memory->vA0000000();
  constexpr uint32_t kReadWrite = memory::kGuestProtectRead | memory::kGuestProtectWrite;
  if (!heap->AllocFixed(base, size, 0x10000, memory::kGuestAllocReserve, kReadWrite)) {
    QOV_LOG_ERROR(kLogKrnl, "Fixed physical range at {:08X} ({} bytes) is already in use", base,
                  size);
    return false;
  }
  if (!heap->AllocFixed(base, size, 0x10000, memory::kGuestAllocCommit, kReadWrite)) {
    QOV_LOG_ERROR(kLogKrnl, "Fixed physical range at {:08X} ({} bytes) cannot be committed", base,
                  size);
    heap->Release(base);
    return false;
  }
  QOV_LOG_INFO(kLogKrnl, "Fixed physical range at {:08X}, {} bytes", base, size);
  return true;
}

}  // namespace qov::kernel
