/*
 * Works guest spin locks, circular lists and APC queues directly in guest memory, whose words are
 * big-endian. Queueing or removing an APC takes the target thread's lock, tests the record's
 * enqueued flag, then edits the list and the flag before the lock is freed. The list helpers take
 * no lock themselves, so callers must hold whatever guards the list. A record must be initialised
 * before it is queued, because its thread field says which lock and lists to use.
 */
#include "system/guest_apc.h"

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

// Owner word of a lock taken without a control region.
constexpr uint32_t kPlaceholderOwner = 0xFFFFFFFF;

// The swap makes a native store of the result land in guest memory as a big-endian address:
// 0x80012000 becomes 0x00200180 on a little-endian host. The placeholder is non-zero, so a lock
// taken without a control region still reads as held.
uint32_t OwnerWord(uint32_t pcr_address) {
  return __builtin_bswap32(pcr_address ? pcr_address : kPlaceholderOwner);
}

// The IRQL byte is the holder's own, but runtime code acting for a thread (a host thread passing
// the target's context) may touch it too: accessed atomically, without ordering.
uint8_t* IrqlByte(memory::Memory* memory, uint32_t pcr_address) {
  return memory->GuestToHost(pcr_address) + XThread::kPcrIrqlOffset;
}

}  // namespace

uint8_t GetGuestIrql(memory::Memory* memory, uint32_t pcr_address) {
  return __atomic_load_n(IrqlByte(memory, pcr_address), __ATOMIC_RELAXED);
}

void SetGuestIrql(memory::Memory* memory, uint32_t pcr_address, uint8_t irql) {
  __atomic_store_n(IrqlByte(memory, pcr_address), irql, __ATOMIC_RELAXED);
}

uint8_t AcquireGuestSpinLock(memory::Memory* memory, void* lock, uint32_t pcr_address,
                             bool change_irql) {
  // Stays 0 when the IRQL is left alone. The release must get the same change_irql, or it would
  // store this 0 as the holder's level.
  uint8_t previous = 0;
  if (change_irql && pcr_address) {
    // A read and a store, not a locked exchange: the level is the holder's own, and whoever acts
    // for the holder does so while the holder waits.
    previous = GetGuestIrql(memory, pcr_address);
    SetGuestIrql(memory, pcr_address, kDispatchLevel);
  }
  auto* word = static_cast<uint32_t*>(lock);
  const uint32_t owner = OwnerWord(pcr_address);
  for (;;) {
    // A failed exchange writes the current owner into expected. Without the reset to 0, the next
    // attempt would match that owner and take a held lock.
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(word, &expected, owner, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED)) [[likely]] {
      return previous;
    }
    thread::Yield();
  }
}

// Slow path of AcquireGuestSpinLockAt, entered after its inline attempt has failed, hence the
// yield before the first try. The caller has already raised the IRQL.
void SpinForGuestSpinLock(uint32_t* word, uint32_t owner) {
  for (;;) {
    thread::Yield();
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(word, &expected, owner, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED)) {
      return;
    }
  }
}

uint8_t AcquireGuestSpinLock(memory::Memory* memory, uint32_t lock_address, uint32_t pcr_address,
                             bool change_irql) {
  return AcquireGuestSpinLock(memory, memory->GuestToHost(lock_address), pcr_address, change_irql);
}

bool TryAcquireGuestSpinLock(memory::Memory* memory, void* lock, uint32_t pcr_address) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(static_cast<uint32_t*>(lock), &expected,
                                     OwnerWord(pcr_address), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED);
}

void ReleaseGuestSpinLock(memory::Memory* memory, void* lock, uint32_t pcr_address,
                          uint8_t previous_irql, bool change_irql) {
  __atomic_exchange_n(static_cast<uint32_t*>(lock), 0u, __ATOMIC_SEQ_CST);
  // A level of 2 or more was raised by someone else before this lock: it stays.
  if (change_irql && pcr_address && previous_irql < kDispatchLevel)
    SetGuestIrql(memory, pcr_address, previous_irql);
}

void ReleaseGuestSpinLock(memory::Memory* memory, uint32_t lock_address, uint32_t pcr_address,
                          uint8_t previous_irql, bool change_irql) {
  ReleaseGuestSpinLock(memory, memory->GuestToHost(lock_address), pcr_address, previous_irql,
                       change_irql);
}

void InitializeGuestListHead(memory::Memory* memory, uint32_t head) {
  Store(memory, head, head);
  Store(memory, head + 4, head);
}

bool GuestListIsEmpty(memory::Memory* memory, uint32_t head) {
  return Load(memory, head) == head;
}

void InsertGuestListTail(memory::Memory* memory, uint32_t head, uint32_t entry) {
  // The list is circular, so the place in front of the head is the tail.
  InsertGuestListBefore(memory, head, entry);
}

void InsertGuestListBefore(memory::Memory* memory, uint32_t before, uint32_t entry) {
  // Read before the back link at before + 4 is overwritten below. With an empty head H, prev is H
  // too, so both of the entry's links become H and both of H's links become the entry.
  const uint32_t prev = Load(memory, before + 4);
  Store(memory, entry, before);
  Store(memory, entry + 4, prev);
  Store(memory, prev, entry);
  Store(memory, before + 4, entry);
}

void RemoveGuestListEntry(memory::Memory* memory, uint32_t entry) {
  const uint32_t next = Load(memory, entry);
  const uint32_t prev = Load(memory, entry + 4);
  // For a sole entry, next and prev are both the head, which ends up linked to itself and so reads
  // as empty.
  Store(memory, prev, next);
  Store(memory, next + 4, prev);
}

void InitializeApc(memory::Memory* memory, uint32_t apc, uint32_t kthread, uint32_t kernel_routine,
                   uint32_t rundown_routine, uint32_t normal_routine, uint32_t processor_mode,
                   uint32_t normal_context) {
  uint8_t* p = memory->GuestToHost(apc);
  Store(memory, apc + apc::kThreadOffset, kthread);
  Store(memory, apc + apc::kKernelRoutineOffset, kernel_routine);
  Store(memory, apc + apc::kRundownRoutineOffset, rundown_routine);
  Store(memory, apc + apc::kNormalRoutineOffset, normal_routine);
  p[apc::kTypeOffset] = apc::kRecordType;
  p[apc::kTypeOffset + 1] = 0;
  p[apc::kModeOffset] = normal_routine ? static_cast<uint8_t>(processor_mode) : 0;
  Store(memory, apc + apc::kNormalContextOffset, normal_routine ? normal_context : 0);
  // A record still on a list must not be initialised again: the flag would call it free while its
  // neighbours still point at it.
  p[apc::kEnqueuedOffset] = 0;
}

bool InsertQueueApc(memory::Memory* memory, uint32_t apc, uint32_t arg1, uint32_t arg2,
                    uint32_t caller_pcr) {
  uint8_t* p = memory->GuestToHost(apc);
  const uint32_t kthread = Load(memory, apc + apc::kThreadOffset);
  if (!kthread)
    return false;
  const uint8_t* kt = memory->GuestToHost(kthread);
  const uint32_t lock = kthread + XThread::kApcLockOffset;
  const uint8_t irql = AcquireGuestSpinLock(memory, lock, caller_pcr);
  // A thread that has begun to end (its flag is set under this lock before its APCs run down)
  // takes none, so nothing is queued after the rundown.
  const bool accepting = kt[XThread::kApcAcceptedOffset] != 0 &&
                         !__atomic_load_n(kt + XThread::kTerminatedOffset, __ATOMIC_ACQUIRE);
  if (!accepting || p[apc::kEnqueuedOffset]) {
    ReleaseGuestSpinLock(memory, lock, caller_pcr, irql);
    return false;
  }
  Store(memory, apc + apc::kArg1Offset, arg1);
  Store(memory, apc + apc::kArg2Offset, arg2);
  const uint32_t head =
      kthread + (p[apc::kModeOffset] ? XThread::kUserApcListOffset : XThread::kKernelApcListOffset);
  const uint32_t entry = apc + apc::kListEntryOffset;
  // The head as insertion point means the tail, also for a special APC that meets no normal one.
  // With S1, N1, N2 queued, a special S2 stops at N1 and the order becomes S1, S2, N1, N2.
  uint32_t before = head;
  if (!Load(memory, apc + apc::kNormalRoutineOffset)) {
    // Special APCs stay ahead of the others, in the order they came.
    for (uint32_t at = Load(memory, head); at != head; at = Load(memory, at)) {
      // Links hold the address of the entry at +8, not of the record: a link of 0x1008 belongs to
      // the record at 0x1000.
      const uint32_t record = at - apc::kListEntryOffset;
      if (Load(memory, record + apc::kNormalRoutineOffset)) {
        before = at;
        break;
      }
    }
  }
  InsertGuestListBefore(memory, before, entry);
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
  const uint8_t irql = AcquireGuestSpinLock(memory, lock, caller_pcr);
  bool removed = false;
  // Tested under the lock, so when two callers remove the same queued record, one unlinks it and
  // the other gets false.
  if (p[apc::kEnqueuedOffset]) {
    p[apc::kEnqueuedOffset] = 0;
    RemoveGuestListEntry(memory, apc + apc::kListEntryOffset);
    removed = true;
  }
  ReleaseGuestSpinLock(memory, lock, caller_pcr, irql);
  return removed;
}

}  // namespace qov::system
