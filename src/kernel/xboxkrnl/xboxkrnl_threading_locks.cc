// The threading unit's read-write locks and interlocked lists: records in the game's own memory.
//
// X_ERWLOCK (56 bytes, big-endian): +0 lock count (-1 free, 0 one holder, +1 for every further
// holder or waiter), +4 writers waiting, +8 readers waiting, +12 readers holding the lock, +16 the
// writer event (an auto-reset X_KEVENT), +32 the reader semaphore (an X_KSEMAPHORE, limit
// 0x7FFFFFFF), +52 the spin lock that guards +0 to +15. The counters change only under the spin
// lock at IRQL 2; a thread that must wait frees it first and blocks on the embedded event or
// semaphore. Hand-over is direct: a releaser that wakes waiters has already counted them in, so a
// woken thread owns the lock without looking again.
//
// X_SLIST_HEADER (8 bytes, big-endian): +0 the first entry's guest address, +4 depth, +6 a
// sequence number that every push advances. An entry's first word links the next one. Every
// change is one 64-bit compare-and-swap of the header; entry links are read and written with
// relaxed atomic accesses of the same bytes, since a popping thread may read a link that a
// pushing thread is rewriting (the compare-and-swap then fails and it reads again).

#include <cstdint>

#include "core/logging.h"
#include "kernel/export_unit.h"
#include "kernel/xboxkrnl/xboxkrnl_threading.h"
#include "kernel/xboxkrnl/xboxkrnl_threading_internal.h"
#include "system/memory.h"
#include "system/xtypes.h"

namespace qov::kernel::xboxkrnl {

using system::CallingKernelState;
using threading::CallerContext;

namespace {

constexpr uint32_t kLockCountOffset = 0;
constexpr uint32_t kWritersWaitingOffset = 4;
constexpr uint32_t kReadersWaitingOffset = 8;
constexpr uint32_t kReaderEntryCountOffset = 12;
constexpr uint32_t kWriterEventOffset = 16;
constexpr uint32_t kReaderSemaphoreOffset = 32;
constexpr uint32_t kSpinLockOffset = 52;
constexpr uint32_t kReaderSemaphoreLimit = 0x7FFFFFFF;
// Waits on the embedded objects: the executive's reason, kernel mode, not alertable, no limit.
constexpr uint32_t kLockWaitReason = 7;

// One read-write lock operation: the spin lock taken (IRQL raised to 2) for the counters.
class LockRecord {
 public:
  explicit LockRecord(uint8_t* lock)
      : lock_(lock),
        context_(CallerContext()),
        irql_(qovKeKfAcquireSpinLock(context_, SpinLock(), true)) {}
  ~LockRecord() { Unlock(); }
  LockRecord(const LockRecord&) = delete;
  LockRecord& operator=(const LockRecord&) = delete;

  int32_t Get(uint32_t offset) const { return static_cast<int32_t>(LoadBE32(lock_ + offset)); }
  void Set(uint32_t offset, int32_t value) {
    StoreBE32(lock_ + offset, static_cast<uint32_t>(value));
  }
  int32_t Add(uint32_t offset, int32_t delta) {
    const int32_t value = Get(offset) + delta;
    Set(offset, value);
    return value;
  }

  // Frees the spin lock and restores the IRQL (once).
  void Unlock() {
    if (!held_)
      return;
    held_ = false;
    qovKeKfReleaseSpinLock(context_, SpinLock(), irql_, true);
  }

  void WaitOn(uint32_t offset) {
    Unlock();
    qovKeWaitForSingleObject(lock_ + offset, kLockWaitReason, 0, 0, nullptr);
  }
  void SetWriterEvent() {
    Unlock();
    qovKeSetEvent(lock_ + kWriterEventOffset, 1, 0);
  }
  void ReleaseReaders(int32_t count) {
    Unlock();
    qovKeReleaseSemaphore(lock_ + kReaderSemaphoreOffset, 1, count, 0);
  }

 private:
  uint32_t* SpinLock() const { return reinterpret_cast<uint32_t*>(lock_ + kSpinLockOffset); }

  uint8_t* lock_;
  PPCContext* context_;
  uint8_t irql_;
  bool held_ = true;
};

}  // namespace

// ---- Read-write locks --------------------------------------------------------------------------

void ExInitializeReadWriteLock_entry(ppc_ptr_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("ExInitializeReadWriteLock", "lock");
    return;
  }
  auto* bytes = static_cast<uint8_t*>(lock.get());
  StoreBE32(bytes + kLockCountOffset, 0xFFFFFFFFu);
  StoreBE32(bytes + kWritersWaitingOffset, 0);
  StoreBE32(bytes + kReadersWaitingOffset, 0);
  StoreBE32(bytes + kReaderEntryCountOffset, 0);
  // The writer event, as KeInitializeEvent makes it (an event bound here before is released).
  threading::InitializeEventHeader(bytes + kWriterEventOffset, 1, 0);
  // The reader semaphore, as KeInitializeSemaphore makes it: a semaphore with no count, whatever
  // these bytes were bound to before (+33 to +35 and +40 to +47 are not written).
  threading::InitializeSemaphoreHeader(bytes + kReaderSemaphoreOffset, 0, kReaderSemaphoreLimit);
  StoreBE32(bytes + kSpinLockOffset, 0);
}
QOV_EXPORT(ExInitializeReadWriteLock);

void ExAcquireReadWriteLockExclusive_entry(ppc_ptr_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("ExAcquireReadWriteLockExclusive", "lock");
    return;
  }
  LockRecord record(static_cast<uint8_t*>(lock.get()));
  if (record.Add(kLockCountOffset, 1) == 0)
    return;
  record.Add(kWritersWaitingOffset, 1);
  record.WaitOn(kWriterEventOffset);
}
QOV_EXPORT(ExAcquireReadWriteLockExclusive);

uint32_t ExTryToAcquireReadWriteLockExclusive_entry(ppc_ptr_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("ExTryToAcquireReadWriteLockExclusive", "lock");
    return 0;
  }
  LockRecord record(static_cast<uint8_t*>(lock.get()));
  if (record.Get(kLockCountOffset) >= 0)
    return 0;
  record.Set(kLockCountOffset, 0);
  return 1;
}
QOV_EXPORT(ExTryToAcquireReadWriteLockExclusive);

void ExAcquireReadWriteLockShared_entry(ppc_ptr_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("ExAcquireReadWriteLockShared", "lock");
    return;
  }
  LockRecord record(static_cast<uint8_t*>(lock.get()));
  const int32_t count = record.Add(kLockCountOffset, 1);
  if (count == 0 ||
      (record.Get(kReaderEntryCountOffset) != 0 && record.Get(kWritersWaitingOffset) == 0)) {
    record.Add(kReaderEntryCountOffset, 1);
    return;
  }
  record.Add(kReadersWaitingOffset, 1);
  record.WaitOn(kReaderSemaphoreOffset);
}
QOV_EXPORT(ExAcquireReadWriteLockShared);

uint32_t ExTryToAcquireReadWriteLockShared_entry(ppc_ptr_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("ExTryToAcquireReadWriteLockShared", "lock");
    return 0;
  }
  LockRecord record(static_cast<uint8_t*>(lock.get()));
  if (record.Get(kLockCountOffset) < 0 ||
      (record.Get(kReaderEntryCountOffset) != 0 && record.Get(kWritersWaitingOffset) == 0)) {
    record.Add(kLockCountOffset, 1);
    record.Add(kReaderEntryCountOffset, 1);
    return 1;
  }
  return 0;
}
QOV_EXPORT(ExTryToAcquireReadWriteLockShared);

void ExReleaseReadWriteLock_entry(ppc_ptr_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("ExReleaseReadWriteLock", "lock");
    return;
  }
  LockRecord record(static_cast<uint8_t*>(lock.get()));
  const int32_t old_count = record.Get(kLockCountOffset);
  record.Set(kLockCountOffset, old_count - 1);
  if (old_count <= 0) {
    record.Set(kReaderEntryCountOffset, 0);
    return;
  }
  if (record.Get(kReaderEntryCountOffset) != 0) {
    // A reader leaves; the last one hands the lock to a waiting writer.
    if (record.Add(kReaderEntryCountOffset, -1) != 0)
      return;
    record.Add(kWritersWaitingOffset, -1);
    record.SetWriterEvent();
    return;
  }
  // The writer leaves: every waiting reader enters together, else one waiting writer.
  const int32_t readers = record.Get(kReadersWaitingOffset);
  if (readers > 0) {
    record.Set(kReadersWaitingOffset, 0);
    record.Set(kReaderEntryCountOffset, readers);
    record.ReleaseReaders(readers);
    return;
  }
  record.Add(kWritersWaitingOffset, -1);
  record.SetWriterEvent();
}
QOV_EXPORT(ExReleaseReadWriteLock);

// ---- Interlocked lists -------------------------------------------------------------------------

namespace {

// The header as one value: first entry in the high word, depth and sequence in the low one (the
// big-endian bytes read as a number).
struct SListHeader {
  uint32_t first;
  uint16_t depth;
  uint16_t sequence;

  static SListHeader FromRaw(uint64_t raw) {
    const uint64_t v = __builtin_bswap64(raw);
    return {static_cast<uint32_t>(v >> 32), static_cast<uint16_t>(v >> 16),
            static_cast<uint16_t>(v)};
  }
  uint64_t ToRaw() const {
    return __builtin_bswap64((uint64_t{first} << 32) | (uint64_t{depth} << 16) | sequence);
  }
};

uint64_t* HeaderWord(void* header) {
  return static_cast<uint64_t*>(header);
}

uint32_t* EntryLink(uint32_t entry) {
  return reinterpret_cast<uint32_t*>(CallingKernelState()->memory()->GuestToHost(entry));
}

}  // namespace

uint32_t InterlockedPushEntrySList_entry(ppc_ptr_t header, ppc_u32_t entry) {
  if (!header || !entry) [[unlikely]] {
    threading::LogNoRecord("InterlockedPushEntrySList", header ? "list entry" : "list header");
    return 0;
  }
  uint64_t* word = HeaderWord(header.get());
  uint32_t* link = EntryLink(entry);
  uint64_t raw = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  for (;;) {
    const SListHeader old = SListHeader::FromRaw(raw);
    // The first-entry word as it lies in memory (big-endian) becomes the new entry's link.
    __atomic_store_n(link, static_cast<uint32_t>(raw), __ATOMIC_RELAXED);
    const SListHeader next{entry, static_cast<uint16_t>(old.depth + 1),
                           static_cast<uint16_t>(old.sequence + 1)};
    if (__atomic_compare_exchange_n(word, &raw, next.ToRaw(), true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return old.first;
    }
  }
}
QOV_EXPORT(InterlockedPushEntrySList);

uint32_t InterlockedPopEntrySList_entry(ppc_ptr_t header) {
  if (!header) [[unlikely]] {
    threading::LogNoRecord("InterlockedPopEntrySList", "list header");
    return 0;
  }
  uint64_t* word = HeaderWord(header.get());
  uint64_t raw = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  for (;;) {
    const SListHeader old = SListHeader::FromRaw(raw);
    if (!old.first)
      return 0;
    const uint32_t next =
        __builtin_bswap32(__atomic_load_n(EntryLink(old.first), __ATOMIC_RELAXED));
    const SListHeader updated{next, static_cast<uint16_t>(old.depth - 1), old.sequence};
    if (__atomic_compare_exchange_n(word, &raw, updated.ToRaw(), true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return old.first;
    }
  }
}
QOV_EXPORT(InterlockedPopEntrySList);

uint32_t InterlockedFlushSList_entry(ppc_ptr_t header) {
  if (!header) [[unlikely]] {
    threading::LogNoRecord("InterlockedFlushSList", "list header");
    return 0;
  }
  const uint64_t raw = __atomic_exchange_n(HeaderWord(header.get()), uint64_t{0}, __ATOMIC_ACQ_REL);
  return SListHeader::FromRaw(raw).first;
}
QOV_EXPORT(InterlockedFlushSList);

}  // namespace qov::kernel::xboxkrnl
