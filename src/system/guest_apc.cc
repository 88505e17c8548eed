#include "system/guest_apc.h"

#include <cstring>

#include "core/threading.h"
#include "system/memory.h"
#include "system/xthread.h"
#include "system/xtypes.h"

namespace qov::system {

namespace {

uint32_t Load(memory::Memory* memory, uint32_t address) {
  return LoadBE32(memory->GuestToHost(address));
}
void Store(memory::Memory* memory, uint32_t address, uint32_t value) {
  StoreBE32(memory->GuestToHost(address), value);
}

// Owner word of a lock taken by a thread without a control region.
constexpr uint32_t kHostOwner = 0xFFFFFFFF;

}  // namespace

uint8_t AcquireGuestSpinLock(memory::Memory* memory, uint32_t lock_address, uint32_t pcr_address) {
  auto* word = reinterpret_cast<uint32_t*>(memory->GuestToHost(lock_address));
  const uint32_t owner = __builtin_bswap32(pcr_address ? pcr_address : kHostOwner);
  uint32_t expected = 0;
  uint32_t spins = 0;
  while (!__atomic_compare_exchange_n(word, &expected, owner, true, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    expected = 0;
    if (++spins > 64) {
      thread::Yield();
      spins = 0;
    } else {
      __builtin_ia32_pause();
    }
  }
  if (!pcr_address)
    return 0;
  uint8_t* irql = memory->GuestToHost(pcr_address) + XThread::kPcrIrqlOffset;
  uint8_t old_irql = __atomic_load_n(irql, __ATOMIC_RELAXED);
  __atomic_store_n(irql, uint8_t{2}, __ATOMIC_RELAXED);
  return old_irql;
}

void ReleaseGuestSpinLock(memory::Memory* memory, uint32_t lock_address, uint32_t pcr_address,
                          uint8_t old_irql) {
  if (pcr_address) {
    __atomic_store_n(memory->GuestToHost(pcr_address) + XThread::kPcrIrqlOffset, old_irql,
                     __ATOMIC_RELAXED);
  }
  __atomic_store_n(reinterpret_cast<uint32_t*>(memory->GuestToHost(lock_address)), 0u,
                   __ATOMIC_RELEASE);
}

void InitializeGuestListHead(memory::Memory* memory, uint32_t head) {
  Store(memory, head, head);
  Store(memory, head + 4, head);
}

bool GuestListIsEmpty(memory::Memory* memory, uint32_t head) {
  return Load(memory, head) == head;
}

void InsertGuestListTail(memory::Memory* memory, uint32_t head, uint32_t entry) {
  const uint32_t tail = Load(memory, head + 4);
  Store(memory, entry, head);
  Store(memory, entry + 4, tail);
  Store(memory, tail, entry);
  Store(memory, head + 4, entry);
}

void RemoveGuestListEntry(memory::Memory* memory, uint32_t entry) {
  const uint32_t next = Load(memory, entry);
  const uint32_t prev = Load(memory, entry + 4);
  Store(memory, prev, next);
  Store(memory, next + 4, prev);
  Store(memory, entry, 0);
  Store(memory, entry + 4, 0);
}

void InitializeApc(memory::Memory* memory, uint32_t apc, uint32_t kthread, uint32_t kernel_routine,
                   uint32_t rundown_routine, uint32_t normal_routine, uint32_t processor_mode,
                   uint32_t normal_context) {
  uint8_t* p = memory->GuestToHost(apc);
  std::memset(p, 0, apc::kRecordSize);
  p[0] = 0;
  p[1] = apc::kRecordType;
  p[apc::kModeOffset] = normal_routine ? static_cast<uint8_t>(processor_mode) : 0;
  p[apc::kEnqueuedOffset] = 0;
  Store(memory, apc + apc::kThreadOffset, kthread);
  Store(memory, apc + apc::kKernelRoutineOffset, kernel_routine);
  Store(memory, apc + apc::kRundownRoutineOffset, rundown_routine);
  Store(memory, apc + apc::kNormalRoutineOffset, normal_routine);
  Store(memory, apc + apc::kNormalContextOffset, normal_routine ? normal_context : 0);
}

bool InsertQueueApc(memory::Memory* memory, uint32_t apc, uint32_t arg1, uint32_t arg2,
                    uint32_t caller_pcr) {
  uint8_t* p = memory->GuestToHost(apc);
  const uint32_t kthread = Load(memory, apc + apc::kThreadOffset);
  if (!kthread)
    return false;
  const uint32_t lock = kthread + XThread::kApcLockOffset;
  uint8_t irql = AcquireGuestSpinLock(memory, lock, caller_pcr);
  // A thread that has ended (its flag set under this lock before its APCs run down) takes none.
  const bool terminated =
      __atomic_load_n(memory->GuestToHost(kthread) + XThread::kTerminatedOffset, __ATOMIC_ACQUIRE);
  if (p[apc::kEnqueuedOffset] || terminated) {
    ReleaseGuestSpinLock(memory, lock, caller_pcr, irql);
    return false;
  }
  Store(memory, apc + apc::kArg1Offset, arg1);
  Store(memory, apc + apc::kArg2Offset, arg2);
  const uint32_t head =
      kthread + (p[apc::kModeOffset] ? XThread::kUserApcListOffset : XThread::kKernelApcListOffset);
  InsertGuestListTail(memory, head, apc + apc::kListEntryOffset);
  p[apc::kEnqueuedOffset] = 1;
  ReleaseGuestSpinLock(memory, lock, caller_pcr, irql);
  return true;
}

bool RemoveQueueApc(memory::Memory* memory, uint32_t apc, uint32_t caller_pcr) {
  uint8_t* p = memory->GuestToHost(apc);
  const uint32_t kthread = Load(memory, apc + apc::kThreadOffset);
  if (!kthread)
    return false;
  const uint32_t lock = kthread + XThread::kApcLockOffset;
  uint8_t irql = AcquireGuestSpinLock(memory, lock, caller_pcr);
  bool removed = false;
  if (p[apc::kEnqueuedOffset]) {
    RemoveGuestListEntry(memory, apc + apc::kListEntryOffset);
    p[apc::kEnqueuedOffset] = 0;
    removed = true;
  }
  ReleaseGuestSpinLock(memory, lock, caller_pcr, irql);
  return removed;
}

}  // namespace qov::system
