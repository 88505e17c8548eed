#pragma once

// Guest spin locks and APC records: the operations behind the kernel's spin-lock and APC exports,
// used by the thread objects too.
//
// A spin lock is a big-endian guest word: 0 free, otherwise the X_KPCR address of its holder.
// Acquiring raises the holder's IRQL (X_KPCR +24) to 2 (dispatch level) and answers the old one.
//
// XAPC record (40 bytes, big-endian): +0 type (u16, 18), +2 processor mode (0 kernel, 1 user),
// +3 enqueued flag, +4 X_KTHREAD of the target, +8 list entry {forward, back}, +16 kernel routine,
// +20 rundown routine, +24 normal routine, +28 normal context, +32 argument 1, +36 argument 2.
// APC list heads are list entries in the X_KTHREAD; an empty head links to itself.

#include <cstdint>

namespace qov::memory {
class Memory;
}

namespace qov::system {

namespace apc {
inline constexpr uint32_t kRecordSize = 40;
inline constexpr uint16_t kRecordType = 18;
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

// Spins until the lock at `lock_address` is free and takes it for `pcr_address`; raises the
// IRQL byte of that X_KPCR to 2 and answers the previous value. A `pcr_address` of 0 (a host
// thread without a guest context) takes the lock with a placeholder owner and raises nothing.
uint8_t AcquireGuestSpinLock(memory::Memory* memory, uint32_t lock_address, uint32_t pcr_address);
// Frees the lock and restores the IRQL byte.
void ReleaseGuestSpinLock(memory::Memory* memory, uint32_t lock_address, uint32_t pcr_address,
                          uint8_t old_irql);

// Initialises a list head as empty (linked to itself).
void InitializeGuestListHead(memory::Memory* memory, uint32_t head);
bool GuestListIsEmpty(memory::Memory* memory, uint32_t head);
void InsertGuestListTail(memory::Memory* memory, uint32_t head, uint32_t entry);
// Unlinks an entry (which must be linked).
void RemoveGuestListEntry(memory::Memory* memory, uint32_t entry);

// Fills an XAPC: user mode with a normal routine (mode as given), kernel mode without one.
void InitializeApc(memory::Memory* memory, uint32_t apc, uint32_t kthread, uint32_t kernel_routine,
                   uint32_t rundown_routine, uint32_t normal_routine, uint32_t processor_mode,
                   uint32_t normal_context);
// Under the target thread's APC lock: stores the arguments and appends the record to the list of
// its mode. False when the record is already queued, names no thread or the thread has ended. The
// caller wakes the thread (`XThread::NotifyApcQueued`) for a user-mode record.
bool InsertQueueApc(memory::Memory* memory, uint32_t apc, uint32_t arg1, uint32_t arg2,
                    uint32_t caller_pcr);
// Unlinks a queued record under the target thread's lock; false when it was not queued.
bool RemoveQueueApc(memory::Memory* memory, uint32_t apc, uint32_t caller_pcr);

}  // namespace qov::system
