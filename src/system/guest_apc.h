#pragma once

// Guest spin locks and APC records: the one implementation behind the kernel's spin-lock and APC
// exports, used by the thread objects and the TLS bitmaps too. The export unit's internal entry
// points forward here; nothing here depends on the exports.
//
// A spin lock is a 32-bit guest word: 0 free, otherwise the big-endian guest address of its
// holder's processor-control region (X_KPCR), which nobody checks on release. It is taken with
// one locked compare-exchange per attempt and a host yield after every failed attempt, and freed
// with one locked exchange. The IRQL is the byte at X_KPCR +24; the lock operations that change
// it raise it to 2 (dispatch level) before taking the lock and, after freeing it, restore the
// previous level only when that was 0 or 1. Nothing acts on the level.
//
// XAPC record (40 bytes, big-endian): +0 type byte 18, +1 0, +2 processor mode (0 kernel, 1 user;
// it selects the list), +3 enqueued flag, +4 X_KTHREAD of the target, +8 list entry {forward,
// back}, +16 kernel routine, +20 rundown routine, +24 normal routine (0: a special APC), +28
// normal context, +32 argument 1, +36 argument 2. A thread's two APC lists are list heads in its
// X_KTHREAD (+116 kernel mode, +124 user mode; an empty head links to itself), guarded by the
// spin lock at X_KTHREAD +140; the byte at +139 is non-zero while the thread accepts APCs.

#include <cstdint>

namespace qov::memory {
class Memory;
}

namespace qov::system {

namespace apc {
inline constexpr uint32_t kRecordSize = 40;
inline constexpr uint8_t kRecordType = 18;
inline constexpr uint32_t kTypeOffset = 0;
inline constexpr uint32_t kModeOffset = 2;
inline constexpr uint32_t kEnqueuedOffset = 3;
inline constexpr uint32_t kThreadOffset = 4;
inline constexpr uint32_t kListEntryOffset = 8;
inline constexpr uint32_t kKernelRoutineOffset = 16;
inline constexpr uint32_t kRundownRoutineOffset = 20;
inline constexpr uint32_t kNormalRoutineOffset = 24;
inline constexpr uint32_t kNormalContextOffset = 28;
inline constexpr uint32_t kArg1Offset = 32;
inline constexpr uint32_t kArg2Offset = 36;
}  // namespace apc

// The level the lock operations raise the IRQL to.
inline constexpr uint8_t kDispatchLevel = 2;

// Takes the lock word at `lock` (a host pointer into guest memory) for the holder whose X_KPCR
// is at guest address `pcr_address`, spinning with a yield after each failed attempt. With
// `change_irql` the holder's IRQL byte is set to 2 first and its previous value answered;
// without, the IRQL is left alone and 0 answered. A `pcr_address` of 0 (no control region known)
// takes the lock with a placeholder owner and touches no IRQL.
uint8_t AcquireGuestSpinLock(memory::Memory* memory, void* lock, uint32_t pcr_address,
                             bool change_irql = true);
uint8_t AcquireGuestSpinLock(memory::Memory* memory, uint32_t lock_address, uint32_t pcr_address,
                             bool change_irql = true);
// One attempt to take the lock for `pcr_address`; the IRQL is left alone. True when taken.
bool TryAcquireGuestSpinLock(memory::Memory* memory, void* lock, uint32_t pcr_address);
// Frees the lock (whoever holds it); then, with `change_irql` and a previous IRQL below 2, stores
// `previous_irql` as the holder's IRQL.
void ReleaseGuestSpinLock(memory::Memory* memory, void* lock, uint32_t pcr_address,
                          uint8_t previous_irql, bool change_irql = true);
void ReleaseGuestSpinLock(memory::Memory* memory, uint32_t lock_address, uint32_t pcr_address,
                          uint8_t previous_irql, bool change_irql = true);

// The same take and free on host addresses, for callers that have them at hand (the spin-lock
// exports): `irql` is the holder's IRQL byte (X_KPCR +24), `owner` the lock word's value for it
// (the big-endian X_KPCR address). Inline, so that an uncontended pair is the locked
// compare-exchange and the locked exchange with only the IRQL byte around them.
[[gnu::cold, gnu::noinline]] void SpinForGuestSpinLock(uint32_t* word, uint32_t owner);
[[gnu::always_inline]] inline uint8_t AcquireGuestSpinLockAt(uint32_t* word, uint8_t* irql,
                                                             uint32_t owner) {
  const uint8_t previous = __atomic_load_n(irql, __ATOMIC_RELAXED);
  __atomic_store_n(irql, kDispatchLevel, __ATOMIC_RELAXED);
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(word, &expected, owner, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_RELAXED)) [[unlikely]] {
    SpinForGuestSpinLock(word, owner);
  }
  return previous;
}
[[gnu::always_inline]] inline void ReleaseGuestSpinLockAt(uint32_t* word, uint8_t* irql,
                                                          uint8_t previous_irql) {
  __atomic_exchange_n(word, 0u, __ATOMIC_SEQ_CST);
  if (previous_irql < kDispatchLevel)
    __atomic_store_n(irql, previous_irql, __ATOMIC_RELAXED);
}

// The IRQL byte of the X_KPCR at `pcr_address`: read, and store (the low byte, no comparison).
uint8_t GetGuestIrql(memory::Memory* memory, uint32_t pcr_address);
void SetGuestIrql(memory::Memory* memory, uint32_t pcr_address, uint8_t irql);

// Initialises a list head as empty (linked to itself).
void InitializeGuestListHead(memory::Memory* memory, uint32_t head);
bool GuestListIsEmpty(memory::Memory* memory, uint32_t head);
void InsertGuestListTail(memory::Memory* memory, uint32_t head, uint32_t entry);
// Links `entry` in front of the linked entry `before`.
void InsertGuestListBefore(memory::Memory* memory, uint32_t before, uint32_t entry);
// Unlinks a linked entry: its neighbours are joined; the entry's own links keep their values.
void RemoveGuestListEntry(memory::Memory* memory, uint32_t entry);

// Fills an XAPC (at guest address `apc`): thread, kernel, rundown and normal routine; type 18 and
// 0 in its first two bytes; with a normal routine the mode's low byte and the normal context,
// without one (a special APC) mode 0 and context 0; the enqueued flag 0. The list links and the
// arguments are left as they are.
void InitializeApc(memory::Memory* memory, uint32_t apc, uint32_t kthread, uint32_t kernel_routine,
                   uint32_t rundown_routine, uint32_t normal_routine, uint32_t processor_mode,
                   uint32_t normal_context);
// Queues the record on its thread's list of its mode, under the thread's APC lock taken for
// `caller_pcr` at IRQL 2: stores the arguments and links the record, at the tail when it has a
// normal routine, else (a special APC) ahead of the first queued record that has one, and sets
// the enqueued flag. False, with nothing changed, for a record without a thread, a thread that
// accepts no APCs (X_KTHREAD +139 is 0) or has begun to end, and a record already queued.
// Queueing wakes nothing: the caller decides whether the target is told (XThread::EnqueueApc
// tells it; a guest insert does not).
bool InsertQueueApc(memory::Memory* memory, uint32_t apc, uint32_t arg1, uint32_t arg2,
                    uint32_t caller_pcr);
// Unlinks a queued record and clears its enqueued flag under the target thread's APC lock (taken
// for `caller_pcr`); false when it was not queued or names no thread.
bool RemoveQueueApc(memory::Memory* memory, uint32_t apc, uint32_t caller_pcr);

}  // namespace qov::system
