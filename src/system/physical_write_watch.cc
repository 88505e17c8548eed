// Physical write watches: clients (the GPU's mirror of guest memory and its primitive cache)
// register a callback and arm watches over physical ranges; the host pages of those ranges in the
// three physical windows become read-only, and the first write to such a page through a window
// runs the callbacks so the client can drop what it derived from that memory. Each window keeps
// its own watch bit and host protection per host page: a write through one window unwatches the
// page in that window only.
//
// Also here: the handling of faults in the physical windows that are not watch hits (released
// pages, stale host protection).

#include <algorithm>
#include <cstring>

#include "core/freeze_logger.h"
#include "core/logging.h"
#include "system/memory.h"
#include "system/memory_recovery.h"
#include "system/physical_heap.h"

namespace qov::memory {
namespace {

constexpr uint32_t kWatchBlockMask = 0x3FFFFF;  // unwatching never leaves the 4 MiB block

bool ReadableAndWritable(uint32_t protect) {
  return (protect & kGuestProtectRead) != 0 && IsGuestWritable(protect);
}

// Calls `on_run(start, end)` for every run [start, end) of consecutive pages of [first, last] for
// which `in_run(page)` holds: host protection changes go per run, not per page.
template <typename InRun, typename OnRun>
void ForEachRun(uint64_t first, uint64_t last, InRun in_run, OnRun on_run) {
  uint64_t start = first;
  bool open = false;
  for (uint64_t i = first; i <= last; ++i) {
    const bool in = in_run(i);
    if (in && !open) {
      open = true;
      start = i;
    } else if (!in && open) {
      open = false;
      on_run(start, i);
    }
  }
  if (open)
    on_run(start, last + 1);
}

}  // namespace

// Write watches ------------------------------------------------------------------------------

bool PhysicalHeap::WatchablePage(uint64_t system_page) const {
  const int64_t offset =
      static_cast<int64_t>(system_page * system_page_size_) - host_address_offset_;
  const uint64_t window_page = static_cast<uint64_t>(std::max<int64_t>(offset, 0)) >>
                               page_size_shift_;
  if (window_page >= page_table_.size()) return false;
  return ReadableAndWritable(page_table_[window_page].current_protect);
}

uint8_t* PhysicalHeap::SystemPageHost(uint64_t system_page) const {
  return host_base_ + heap_base_ + system_page * system_page_size_;
}

bool PhysicalHeap::ProtectSystemPages(uint64_t first, uint64_t count, PageAccess access) {
  if (memory::Protect(SystemPageHost(first), count * system_page_size_, access)) return true;
  QOV_LOG_ERROR(kLogSys,
                "PhysicalHeap: host protection change of {} pages at guest {:08X} failed ({}); "
                "the host mapping limit may be reached",
                count,
                static_cast<uint32_t>(heap_base_ + first * system_page_size_ -
                                      host_address_offset_),
                std::strerror(errno));
  return false;
}

void PhysicalHeap::ArmWriteWatches(uint32_t physical_address, uint32_t length, bool invalidation,
                                   bool data_providers) {
  if (!invalidation && !data_providers) return;
  if (watch_bits_.empty()) return;
  const uint64_t d = physical_delta();
  uint64_t p = physical_address;
  uint64_t n = length;
  if (p < d) {
    if (d - p >= n) return;
    n -= d - p;
    p = d;
  }
  const uint64_t o = p - d;
  if (o >= heap_size_) return;
  n = std::min<uint64_t>(n, heap_size_ - o);
  if (n == 0) return;
  const uint64_t first = (o + host_address_offset_) / system_page_size_;
  const uint64_t last = std::min<uint64_t>((o + n + host_address_offset_ - 1) / system_page_size_,
                                           system_page_count_ - 1);
  const PageAccess access = data_providers ? PageAccess::kNoAccess : PageAccess::kReadOnly;

  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  ForEachRun(
      first, last, [&](uint64_t i) { return invalidation && !WatchBit(i) && WatchablePage(i); },
      [&](uint64_t start, uint64_t end) {
        for (uint64_t i = start; i < end; ++i)
          SetWatchBit(i);
        // A page stays marked only when its host page really is protected: a failed change (for
        // example at the host's mapping limit) leaves the run unwatched. Such a change may have
        // protected part of the run; the fault path puts those pages right.
        if (!ProtectSystemPages(start, end - start, access)) {
          for (uint64_t i = start; i < end; ++i)
            ClearWatchBit(i);
        }
      });
}

bool PhysicalHeap::NotifyWriteWatches(GlobalCriticalRegion::Lock lock, uint32_t address,
                                      uint32_t length, bool is_write, bool exact_range,
                                      bool reprotect) {
  GlobalCriticalRegion::Lock held = std::move(lock);
  return NotifyWriteWatchesLocked(address, length, is_write, exact_range, reprotect);
}

bool PhysicalHeap::NotifyWriteWatchesLocked(uint32_t address, uint32_t length, bool is_write,
                                            bool exact_range, bool reprotect) {
  if (!is_write || watch_bits_.empty()) return false;
  uint64_t a = address;
  uint64_t n = length;
  if (a < heap_base_) {
    if (heap_base_ - a >= n) return false;
    n -= heap_base_ - a;
    a = heap_base_;
  }
  const uint64_t o = a - heap_base_;
  if (o >= heap_size_) return false;
  n = std::min<uint64_t>(n, heap_size_ - o);
  if (n == 0) return false;
  uint64_t first = (o + host_address_offset_) / system_page_size_;
  uint64_t last = std::min<uint64_t>((o + n + host_address_offset_ - 1) / system_page_size_,
                                     system_page_count_ - 1);
  if (!AnyWatchBit(first, last)) return false;

  // The physical range of the whole host pages written.
  const uint32_t d = physical_delta();
  const int64_t hao = host_address_offset_;
  const uint64_t o1 =
      static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(first * system_page_size_) - hao, 0));
  const uint64_t o2 = static_cast<uint64_t>(
      std::max<int64_t>(static_cast<int64_t>((last + 1) * system_page_size_) - hao, 0));
  const uint32_t physical_start = static_cast<uint32_t>(o1 + d);
  const uint32_t physical_length =
      static_cast<uint32_t>(std::min<uint64_t>(heap_size_ - o1, o2 - o1));
  const bool exact = exact_range || !reprotect;

  uint32_t widest_start = 0;           // the largest start the callbacks reported
  uint32_t narrowest_last = 0xFFFFFFFF;  // the smallest last byte they reported
  if (memory_ != nullptr) {
    for (const PhysicalWriteCallbackEntry* entry : memory_->physical_write_callbacks()) {
      const PhysicalRange covered =
          entry->callback(entry->context, physical_start, physical_length, exact);
      if (exact) continue;
      uint32_t covered_last = covered.start;
      if (covered.length != 0) {
        const uint64_t end = uint64_t{covered.start} + covered.length - 1;
        covered_last = end > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(end);
      }
      widest_start = std::max(widest_start, covered.start);
      narrowest_last = std::min(narrowest_last, covered_last);
    }
  }

  if (!exact) {
    // Unwatch what every client reported as covered, never beyond the 4 MiB blocks of the
    // written range's first and last byte (with no client: those whole blocks).
    const uint32_t written_last = physical_start + physical_length - 1;
    const uint32_t start =
        std::max(physical_start & ~kWatchBlockMask, std::min(widest_start, physical_start));
    const uint32_t end =
        std::min(written_last | kWatchBlockMask, std::max(narrowest_last, written_last));
    auto to_system_page = [&](uint32_t physical) {
      uint64_t offset = physical >= d ? physical - d : 0;
      offset = std::min<uint64_t>(offset, heap_size_ - 1);
      return (offset + host_address_offset_) / system_page_size_;
    };
    first = to_system_page(start);
    last = std::min<uint64_t>(to_system_page(end), system_page_count_ - 1);
  }

  if (reprotect) {
    // Only pages that were armed get their write access back; a page whose guest protection is
    // no longer read-write keeps its host protection.
    ForEachRun(
        first, last, [&](uint64_t i) { return WatchBit(i) && WatchablePage(i); },
        [&](uint64_t start, uint64_t end) {
          ProtectSystemPages(start, end - start, PageAccess::kReadWrite);
        });
  }
  for (uint64_t i = first; i <= last; ++i) ClearWatchBit(i);
  return true;
}

bool PhysicalHeap::AnyWatchBit(uint64_t first, uint64_t last) const {
  // Word by word: the common unwatched write costs a few word tests.
  const uint64_t first_word = first / 64;
  const uint64_t last_word = last / 64;
  for (uint64_t w = first_word; w <= last_word; ++w) {
    uint64_t bits = watch_bits_[w];
    if (w == first_word) bits &= ~uint64_t{0} << (first % 64);
    if (w == last_word && last % 64 != 63) bits &= (uint64_t{1} << (last % 64 + 1)) - 1;
    if (bits != 0) return true;
  }
  return false;
}

bool PhysicalHeap::IsWatched(uint32_t address) const {
  if (address < heap_base_ || address - heap_base_ >= heap_size_ || watch_bits_.empty()) {
    return false;
  }
  return WatchBit((uint64_t{address} - heap_base_ + host_address_offset_) / system_page_size_);
}

PhysicalWriteCallbackEntry* Memory::RegisterPhysicalWriteCallback(PhysicalWriteCallbackFn callback,
                                                                  void* context) {
  auto* entry = new PhysicalWriteCallbackEntry{callback, context};
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  physical_write_callbacks_.push_back(entry);
  return entry;
}

void Memory::UnregisterPhysicalWriteCallback(PhysicalWriteCallbackEntry* entry) {
  if (entry == nullptr) return;
  {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    auto it = std::find(physical_write_callbacks_.begin(), physical_write_callbacks_.end(), entry);
    if (it != physical_write_callbacks_.end()) physical_write_callbacks_.erase(it);
  }
  delete entry;
}

void Memory::WatchPhysicalRange(uint32_t physical_address, uint32_t length, bool invalidation,
                                bool data_providers) {
  vA0000000_.ArmWriteWatches(physical_address, length, invalidation, data_providers);
  vC0000000_.ArmWriteWatches(physical_address, length, invalidation, data_providers);
  vE0000000_.ArmWriteWatches(physical_address, length, invalidation, data_providers);
}

bool Memory::IsGuestRangeAccessible(uint32_t address, uint64_t length, PageAccess access) {
  if (length == 0 || address == 0) return false;
  const uint64_t last = uint64_t{address} + length - 1;
  if (last > 0xFFFFFFFFu || CrossesViewBoundary(address, length)) return false;
  BaseHeap* heap = HeapForAddress(address);
  if (heap == nullptr) return false;
  // Exports check the same few records over and over, from many threads at once, and the query
  // takes the heap's lock: each thread keeps its last few answers that granted access, good while
  // the heap's page table has not changed since (one export checks several records per call, so
  // a single kept answer would be replaced on every check). An answer is the state at one moment
  // either way: the memory may change right after a query under the lock too. Refusals are asked
  // anew.
  struct Kept {
    const BaseHeap* heap = nullptr;
    uint64_t change_count = 0;
    uint32_t low = 0, high = 0;
    PageAccess access = PageAccess::kNoAccess;
  };
  static constexpr size_t kKeptCount = 4;
  static thread_local Kept kept[kKeptCount];
  static thread_local size_t next_kept = 0;
  const uint64_t change_count = heap->change_count();
  // A part of a range shares its answer only when that was full access (a read-only range may
  // hold writable pages).
  for (const Kept& k : kept) {
    if (k.heap == heap && k.change_count == change_count && address >= k.low && last <= k.high &&
        (k.access == PageAccess::kReadWrite || (address == k.low && last == k.high))) {
      return access == PageAccess::kReadWrite ? k.access == PageAccess::kReadWrite
                                              : k.access != PageAccess::kNoAccess;
    }
  }
  // The query refuses a range that leaves its heap (such as one across 0xE0000000, where host and
  // guest offsets part); free and reserved pages count as no access. A watched physical page
  // keeps its guest protection, so it still counts as writable: the host-write path takes its
  // fault.
  const PageAccess found = heap->QueryRangeAccess(address, static_cast<uint32_t>(last));
  if (found != PageAccess::kNoAccess) {
    kept[next_kept] = Kept{heap, change_count, address, static_cast<uint32_t>(last), found};
    next_kept = (next_kept + 1) % kKeptCount;
  }
  return access == PageAccess::kReadWrite ? found == PageAccess::kReadWrite
                                          : found != PageAccess::kNoAccess;
}

bool Memory::WriteFromHost(uint32_t address, uint32_t length, HostWriteProducer produce,
                           void* context, size_t* out_written) {
  *out_written = 0;
  const uint64_t end = uint64_t{address} + length;
  std::vector<uint8_t> bounce;
  uint64_t done = 0;
  while (done < length) {
    const uint32_t at = static_cast<uint32_t>(address + done);
    // A piece never leaves its heap, so its host bytes are one block.
    BaseHeap* heap = HeapForAddress(at);
    uint64_t piece_end = end;
    if (heap != nullptr) {
      piece_end = std::min(end, uint64_t{heap->heap_base()} + heap->heap_size());
    } else if (at < 0x80000000) {
      piece_end = std::min<uint64_t>(end, 0x80000000);
    }
    uint64_t piece = piece_end - at;
    size_t produced = 0;
    bool ok;
    if (heap == nullptr || heap->heap_type() != HeapType::kGuestPhysical) {
      ok = produce(context, std::span<uint8_t>(GuestToHost(at), piece), done, &produced);
      produced = std::min<size_t>(produced, piece);
    } else {
      piece = std::min<uint64_t>(piece, kHostWriteBounceSize);
      if (bounce.empty())
        bounce.resize(std::min<uint64_t>(length, kHostWriteBounceSize));
      ok = produce(context, std::span<uint8_t>(bounce.data(), piece), done, &produced);
      produced = std::min<size_t>(produced, piece);
      // Plain stores: a watched page faults, its clients hear of the write and the store goes on.
      if (ok)
        std::memcpy(GuestToHost(at), bounce.data(), produced);
    }
    if (!ok)
      return done != 0;
    done += produced;
    *out_written = done;
    if (produced < piece)
      break;
  }
  return true;
}

// Faults in the physical windows ---------------------------------------------------------------

bool Memory::PhysicalAccessViolation(GlobalCriticalRegion::Lock lock, PhysicalHeap* heap,
                                     uint8_t* host, uint32_t guest, bool is_write) {
  GlobalCriticalRegion::Lock held = std::move(lock);
  // A write to an armed page: the trigger runs the callbacks and restores write access.
  if (heap->NotifyWriteWatchesLocked(guest, 1, is_write, false, true))
    return true;
  // No watch fired. The region stays held through the steps below, so no page gets armed behind
  // their backs: a page whose watch bit is set is notified, never repaired.

  const uintptr_t page = reinterpret_cast<uintptr_t>(host) & ~(uintptr_t{system_page_size_} - 1);
  void* const page_pointer = reinterpret_cast<void*>(page);

  RegionInfo info{};
  if (heap->QueryRegionInfo(guest, &info) && info.state == kPageStateFree) {
    // A released page whose host protection stayed behind.
    if (memory::Protect(page_pointer, system_page_size_, PageAccess::kReadWrite)) {
      diagnostics::freeze_logger::RecordMemoryRecovery(1, guest, 0);
      NoteRecoveredPage(RecoveryList::kReleasedPhysical, page, guest, 0);
      return true;
    }
  }

  size_t run = 0;
  PageAccess current = PageAccess::kNoAccess;
  if (!memory::QueryProtect(host, run, current)) {
    // The page's last protection change failed, perhaps after changing part of its range (at the
    // host's mapping limit): give it the access its window page asks for, then run again.
    uint32_t protect = 0;
    const PageAccess wanted = heap->QueryProtect(guest, &protect)
                                  ? GuestProtectToPageAccess(protect)
                                  : PageAccess::kNoAccess;
    const bool allowed = is_write ? wanted == PageAccess::kReadWrite : IsReadable(wanted);
    if (allowed && memory::Protect(page_pointer, system_page_size_, wanted)) {
      QOV_LOG_WARN(kLogSys,
                   "Re-applied the host protection of guest {:08X} (host {:016X}, guest_protect "
                   "{:08X}) after a failed protection change",
                   guest, page, protect);
      return true;
    }
  }
  if (!is_write) return false;

  // Another thread may have unwatched the page while this one waited for the region: the write
  // simply runs again, with no recovery to report.
  if (current == PageAccess::kReadWrite || current == PageAccess::kExecuteReadWrite) {
    return true;
  }

  // Stale physical protection: the guest allows the write but the host page does not. The page's
  // current protection decides, never its allocation's: a store to a page the guest made
  // read-only is the guest's access violation.
  const uint32_t physical = ToPhysicalAddress(guest);
  uint32_t found = 0;
  auto find_protect = [&](BaseHeap* h, uint32_t address) {
    uint32_t protect = 0;
    if (h->QueryProtect(address, &protect) && IsGuestWritable(protect)) {
      found = protect;
      return true;
    }
    return false;
  };
  if (find_protect(heap, guest) ||
      (physical != 0xFFFFFFFF && find_protect(&physical_, physical))) {
    if (memory::Protect(page_pointer, system_page_size_, PageAccess::kReadWrite)) {
      diagnostics::freeze_logger::RecordMemoryRecovery(2, guest, found);
      QOV_LOG_WARN(kLogSys,
                   "Recovered stale physical page protection for guest {:08X} (host {:016X}, "
                   "guest_protect {:08X})",
                   guest, page, found);
      return true;
    }
  }

  uint32_t guest_protect = 0;
  if (!heap->QueryProtect(guest, &guest_protect)) guest_protect = 0;
  uint32_t physical_protect = 0;
  if (physical == 0xFFFFFFFF || !physical_.QueryProtect(physical, &physical_protect)) {
    physical_protect = 0;
  }
  QOV_LOG_ERROR(kLogSys,
                "Unhandled guest physical write fault: guest={:08X} host={:016X} phys={:08X} "
                "guest_protect={:08X} physical_protect={:08X}",
                guest, reinterpret_cast<uintptr_t>(host), physical, guest_protect,
                physical_protect);
  return false;
}

}  // namespace qov::memory
