#pragma once

// The guest's 4 GiB big-endian address space and its 512 MiB of physical memory: one shared host
// mapping seen through nine views at a 2^k host base, so that several guest ranges show the same
// bytes, and eight page-table heaps that keep the allocation state of the ranges.
//
//   guest 0x00000000-0x7EFFFFFF  virtual memory (heaps v00000000 with 4 KiB pages, v40000000 64
//   KiB) guest 0x7F000000-0x7FFFFFFF  the first 16 MiB of physical memory (device register windows)
//   guest 0x80000000-0x9FFFFFFF  image memory, 0x90000000 showing the bytes of 0x80000000
//   guest 0xA0000000-0xFFFFFFFF  three windows onto physical memory (64 KiB, 16 MiB, 4 KiB pages);
//                                 guest 0xE0000000 sits 0x1000 higher in host memory
//   host  base+0x100000000       physical memory, host only
//
// The runtime creates one Memory, calls Initialize, and destroys it at shutdown. Translations and
// heap lookups read values fixed at initialisation and take no lock.
//
// Memory's methods live in three sources: memory.cc (set-up and teardown, translations, heap
// lookups, fill and copy, the system heap, heap summaries), physical_write_watch.cc (the write
// watches, the host-write path with its range check and the access-violation handling) and
// function_dispatcher.cc (the
// function table in guest memory).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/memory.h"
#include "qov/ppc/critical_region.h"
#include "system/base_heap.h"
#include "system/memory_access_gate.h"
#include "system/physical_heap.h"

namespace qov::runtime {
class MMIOHandler;
}

namespace qov::memory {

// Host offset one past the guest mapping: guest 0xFFFFFFFF lies 0x1000 higher in host memory
// (the guest address rule), so the mapping's guest part ends at host base + 4 GiB + 4 KiB.
inline constexpr uint64_t kGuestMappingHostEnd = 0x1'0000'1000ull;
// Where the guest address rule starts adding 0x1000.
inline constexpr uint32_t kShiftedViewBase = 0xE0000000;

// Whether [address, address + length) crosses 0xE0000000, where host and guest offsets part by
// 0x1000: one host range there would end 0x1000 short of the guest range, on bytes the guest
// reaches as physical memory through another view. Such a range is refused, never split.
constexpr bool CrossesViewBoundary(uint32_t address, uint64_t length) {
  return address < kShiftedViewBase && uint64_t{address} + length > kShiftedViewBase;
}

// Whether [address, address + length), taken by the guest address rule, runs past the end of
// the guest mapping.
constexpr bool RunsPastGuestMapping(uint32_t address, uint64_t length) {
  return uint64_t{address} + (address >= kShiftedViewBase ? 0x1000u : 0u) + length >
         kGuestMappingHostEnd;
}

// Whether the range is one host range inside the guest mapping: it neither runs past the
// mapping's end nor crosses 0xE0000000.
constexpr bool IsOneHostRange(uint32_t address, uint64_t length) {
  return !RunsPastGuestMapping(address, length) && !CrossesViewBoundary(address, length);
}

// A physical range reported back by a write-watch client.
struct PhysicalRange {
  uint32_t start;
  uint32_t length;
};
using PhysicalWriteCallbackFn = PhysicalRange (*)(void* context, uint32_t physical_start,
                                                  uint32_t length, bool exact_range);
struct PhysicalWriteCallbackEntry {
  PhysicalWriteCallbackFn callback;
  void* context;
};

class Memory {
 public:
  // Size of the shared host mapping: 4 GiB of guest virtual space, 512 MiB of physical memory and
  // one spare page.
  static constexpr uint64_t kMappingSize = 0x1'2000'1000ull;
  static constexpr uint64_t kPhysicalOffset = 0x1'0000'0000ull;
  static constexpr int kViewCount = 9;

  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Builds the address space. False after logging the reason; the caller then destroys the object
  // (what was built stays until then).
  bool Initialize();

  const std::filesystem::path& file_name() const { return file_name_; }
  uint8_t* virtual_membase() const { return virtual_membase_; }
  uint8_t* physical_membase() const { return physical_membase_; }
  uint32_t system_page_size() const { return system_page_size_; }
  uint32_t system_allocation_granularity() const { return system_allocation_granularity_; }

  // virtual membase + address (+ 0x1000 in the 0xE0000000 window with a 64 KiB granularity).
  uint8_t* GuestToHost(uint32_t address) const {
    uint32_t offset = 0;
    if (address >= 0xE0000000 && address < 0xFFD00000) offset = vE0000000_.host_address_offset();
    return virtual_membase_ + address + offset;
  }
  template <typename T>
  T GuestToHostAs(uint32_t address) const {
    return reinterpret_cast<T>(GuestToHost(address));
  }
  uint8_t* PhysicalToHost(uint32_t physical_address) const {
    return physical_membase_ + (physical_address & 0x1FFFFFFF);
  }
  uint32_t GuestAddressFromHost(const void* host_address) const;
  static uint32_t GuestAddressFromHostThunk(void* context, const void* host_address) {
    return static_cast<Memory*>(context)->GuestAddressFromHost(host_address);
  }
  // The physical address of a guest address in one of the physical windows, else 0xFFFFFFFF.
  uint32_t ToPhysicalAddress(uint32_t address) const;

  // The heap owning a guest address (never `physical`), or null.
  BaseHeap* HeapForAddress(uint32_t address);
  BaseHeap* HeapForAllocation(bool physical, uint32_t page_size);

  // Byte fill and copy on the host translations. Refused (false) for a range that runs past 4 GiB
  // or crosses 0xE0000000 or 0xFFD00000, where host and guest offsets part by 0x1000 and join
  // again. Copy is correct for ranges that overlap through aliasing views (0xA0000000 and
  // 0xC0000000, 0x80000000 and 0x90000000): it compares the bytes' places in the mapping, not
  // their host addresses, and stores through the destination, so its write watches fire.
  bool Zero(uint32_t address, uint32_t size);
  bool Fill(uint32_t address, uint32_t size, uint8_t value);
  bool Copy(uint32_t dest, uint32_t src, uint32_t size);

  // Kernel structures: flags 2 allocates physical memory (0xE0000000 window, from the top of
  // physical memory), anything else virtual memory in 0x30000000-0x3FFFFFFF from the bottom.
  // Zero-filled read-write memory, or 0.
  uint32_t SystemHeapAlloc(uint32_t size, uint32_t alignment = 0x20, uint32_t system_heap_flags = 1);
  void SystemHeapFree(uint32_t address);

  VirtualHeap* v00000000() { return &v00000000_; }
  VirtualHeap* v40000000() { return &v40000000_; }
  VirtualHeap* v80000000() { return &v80000000_; }
  VirtualHeap* v90000000() { return &v90000000_; }
  VirtualHeap* physical_heap() { return &physical_; }
  PhysicalHeap* vA0000000() { return &vA0000000_; }
  PhysicalHeap* vC0000000() { return &vC0000000_; }
  PhysicalHeap* vE0000000() { return &vE0000000_; }
  runtime::MMIOHandler* mmio_handler() const { return mmio_handler_.get(); }

  // A new gate for a worker that may outlive its owner's wait (memory_access_gate.h). The
  // destructor closes every gate, waits up to kAccessGateWaitMs for the workers inside, and
  // leaves the views mapped (logged) when one is still inside.
  static constexpr uint32_t kAccessGateWaitMs = 1000;
  std::shared_ptr<MemoryAccessGate> CreateAccessGate();

  // Device register windows: commits the host pages of the range with no access so that every
  // access faults into the device-register handler, then registers the callbacks there.
  bool AddVirtualMappedRange(uint32_t virtual_address, uint32_t mask, uint32_t size, void* context,
                             uint32_t (*read_callback)(void*, void*, uint32_t),
                             void (*write_callback)(void*, void*, uint32_t, uint32_t));

  // Physical write watches. A client registers a callback (the handle it gets back is the entry)
  // and arms physical ranges; the first write to an armed host page through one of the three
  // physical windows runs every callback, in registration order, on the writing thread with the
  // global critical region held, for the physical range of the whole host pages written. A
  // callback must not touch watched guest memory or take a heap lock. Register and unregister
  // hold the region only for the list change; an unknown handle is freed, null does nothing.
  PhysicalWriteCallbackEntry* RegisterPhysicalWriteCallback(PhysicalWriteCallbackFn callback,
                                                            void* context);
  void UnregisterPhysicalWriteCallback(PhysicalWriteCallbackEntry* entry);
  // Arms the range in the windows at 0xA0000000, 0xC0000000 and 0xE0000000, in that order; in
  // each only the pages that window's table holds read-write (see PhysicalHeap::ArmWriteWatches).
  void WatchPhysicalRange(uint32_t physical_address, uint32_t length, bool invalidation,
                          bool data_providers);
  // The host-write path: every system call that writes into guest memory (a file read into a
  // guest buffer) goes through here. The host kernel does not fault on a watched (read-only) page
  // but fails the call with EFAULT, and a page re-armed while the call runs would fail it or keep
  // the write from the watch clients. So in the physical windows, where the watches live,
  // `produce` fills a bounce buffer and the bytes reach guest memory through ordinary stores,
  // which fire the watches as guest stores do; elsewhere `produce` writes straight into guest
  // memory. `produce(context, buffer, offset, &n)` writes up to buffer.size() bytes of the data
  // that starts `offset` bytes into the write, sets n and returns false on failure; fewer bytes
  // than asked, or a failure, end the write. False only when the first call failed;
  // `out_written` gets the bytes that reached guest memory. Callers check that the range is
  // writable guest memory (IsGuestRangeAccessible). Call it holding no heap lock.
  using HostWriteProducer = bool (*)(void* context, std::span<uint8_t> buffer, uint64_t offset,
                                     size_t* out_produced);
  bool WriteFromHost(uint32_t address, uint32_t length, HostWriteProducer produce, void* context,
                     size_t* out_written);
  template <typename Produce>
  bool WriteFromHost(uint32_t address, uint32_t length, Produce&& produce, size_t* out_written) {
    using F = std::remove_reference_t<Produce>;
    return WriteFromHost(
        address, length,
        [](void* context, std::span<uint8_t> buffer, uint64_t offset, size_t* out_produced) {
          return (*static_cast<F*>(context))(buffer, offset, out_produced);
        },
        &produce, out_written);
  }
  // The one range check of transfers between guest memory and the host (WriteFromHost's callers,
  // the file, socket and memory exports): true when [address, address + length) is not empty,
  // does not start at guest 0, ends within 4 GiB inside one heap, and every page of it is
  // committed with `access` (kReadWrite for a write into guest memory, kReadOnly for a read of
  // it). Callers for which an empty transfer is fine check the length first.
  bool IsGuestRangeAccessible(uint32_t address, uint64_t length, PageAccess access);
  // Size of the bounce buffer of the host-write path: the most one call of `produce` is asked
  // for in the physical windows.
  static constexpr uint32_t kHostWriteBounceSize = 0x40000;
  // The registered callbacks; read under the global critical region.
  const std::vector<PhysicalWriteCallbackEntry*>& physical_write_callbacks() const {
    return physical_write_callbacks_;
  }

  // Faults inside guest memory that are not device-register accesses. Takes over `lock` (the
  // global critical region) and releases it on every path. True when execution may resume.
  bool AccessViolationCallback(GlobalCriticalRegion::Lock lock, void* host_address, bool is_write);
  static bool AccessViolationCallbackThunk(GlobalCriticalRegion::Lock lock, void* context,
                                           void* host_address, bool is_write);

  // The guest-memory function table that translated code indexes for indirect calls; defined
  // with the function dispatcher.
  bool InitializeFunctionTable(uint32_t code_base, uint32_t code_size, uint32_t image_base,
                               uint32_t image_size);
  void SetFunction(uint32_t guest_address, void* host_function);

  // Diagnostics. With a file: seven heap-range lines and the `physical` heap's regions; without:
  // seven warning lines on "sys" tagged with `reason`. A heap whose lock is not free within
  // 100 ms is reported "(heap busy)", so a report never hangs on a stuck heap.
  void DumpHeapSummary(std::FILE* file, const char* reason);
  void LogHeapSummary(const char* reason) { DumpHeapSummary(nullptr, reason); }
  // Lists a heap's regions and their size classes, holding the heap's lock throughout ("(heap
  // busy)" when it is not free within 100 ms).
  static void DumpHeapRegions(BaseHeap* heap, std::FILE* file);
  // Adds each heap's free and reserved page counts (the caller zeroes the outputs).
  static void AccumulateHeapStats(BaseHeap* const* heaps, uint32_t count,
                                  uint32_t* unreserved_pages, uint32_t* reserved_pages,
                                  uint32_t* reserved_4k_units, uint32_t* reserved_bytes);

  // The Memory that Initialize published last, or null once it is destroyed. Use it only under
  // ActiveMemoryLock(): the destructor clears it under the same lock before tearing anything down.
  static Memory* active();
  static std::mutex& ActiveMemoryLock();

 private:
  bool MapViews(uint8_t* base);
  // The place in the mapping file of the byte a guest address shows.
  uint64_t MappingOffset(uint32_t address) const;
  void UnmapViews();
  void StartHeapSummaryThread(uint32_t period_seconds);
  // The access-violation path of the physical windows: write-watch hits, released pages and stale
  // host protection. Takes over `lock`.
  bool PhysicalAccessViolation(GlobalCriticalRegion::Lock lock, PhysicalHeap* heap, uint8_t* host,
                               uint32_t guest, bool is_write);
  void StopHeapSummaryThread();

  std::filesystem::path file_name_;
  uint32_t system_page_size_ = 0;
  uint32_t system_allocation_granularity_ = 0;
  uint8_t* virtual_membase_ = nullptr;
  uint8_t* physical_membase_ = nullptr;

  // Function-table fields.
  uint32_t function_table_base_ = 0;
  uint32_t function_table_code_base_ = 0;
  uint32_t function_table_code_size_ = 0;
  uint32_t function_table_thunk_reserve_ = 0;

  FileMappingHandle mapping_ = kFileMappingHandleInvalid;
  uint8_t* mapping_base_ = nullptr;
  uint8_t* views_[kViewCount] = {};

  std::unique_ptr<runtime::MMIOHandler> mmio_handler_;
  std::mutex access_gates_mutex_;
  std::vector<std::shared_ptr<MemoryAccessGate>> access_gates_;

  VirtualHeap v00000000_;
  VirtualHeap v40000000_;
  VirtualHeap v80000000_;
  VirtualHeap v90000000_;
  VirtualHeap physical_;
  PhysicalHeap vA0000000_;
  PhysicalHeap vC0000000_;
  PhysicalHeap vE0000000_;

  std::vector<PhysicalWriteCallbackEntry*> physical_write_callbacks_;

  // The heap-summary thread: waits on `summary_wake_` for its period; the destructor sets
  // `summary_stop_`, signals and joins it.
  std::thread summary_thread_;
  std::mutex summary_mutex_;
  std::condition_variable summary_wake_;
  bool summary_stop_ = false;
};

}  // namespace qov::memory
