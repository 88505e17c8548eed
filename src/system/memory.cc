#include "system/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/clock.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "system/memory_diagnostics.h"
#include "system/memory_recovery.h"
#include "system/mmio_handler.h"

namespace qov::memory {
namespace {

struct ViewRange {
  uint64_t first;
  uint64_t last;
  uint64_t file_offset;
};

// Guest ranges and the mapping-file bytes behind them. A view maps at base + first with the file
// offset aligned down to the allocation granularity (0x1'0000'1000 becomes 0x1'0000'0000, which
// puts guest 0xE0000000 at host +0x1000).
constexpr ViewRange kViews[Memory::kViewCount] = {
    {0x0'0000'0000, 0x0'3FFF'FFFF, 0x0'0000'0000},  // v00000000 virtual
    {0x0'4000'0000, 0x0'7EFF'FFFF, 0x0'4000'0000},  // v40000000 virtual
    {0x0'7F00'0000, 0x0'7FFF'FFFF, 0x1'0000'0000},  // v7F000000 first 16 MiB of physical
    {0x0'8000'0000, 0x0'8FFF'FFFF, 0x0'8000'0000},  // v80000000 image
    {0x0'9000'0000, 0x0'9FFF'FFFF, 0x0'8000'0000},  // v90000000 same bytes as v80000000
    {0x0'A000'0000, 0x0'BFFF'FFFF, 0x1'0000'0000},  // vA0000000 physical
    {0x0'C000'0000, 0x0'DFFF'FFFF, 0x1'0000'0000},  // vC0000000 physical
    {0x0'E000'0000, 0x0'FFFF'FFFF, 0x1'0000'1000},  // vE0000000 physical
    {0x1'0000'0000, 0x1'1FFF'FFFF, 0x1'0000'0000},  // physical, host only
};

// Bases 2^32 and up; under the sanitizers the low ones hold shadow memory, so go on to 2^46.
constexpr int kFirstBaseBit = 32;
constexpr int kLastBaseBit = 46;

std::atomic<Memory*> g_active_memory{nullptr};

// How long a report waits for a lock before it calls the heap busy: a freeze report must not hang
// on the lock of a heap whose holder is stuck (the freeze may be that stuck holder).
constexpr auto kReportLockPatience = std::chrono::milliseconds(100);

template <typename Mutex>
bool LockBriefly(std::unique_lock<Mutex>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + kReportLockPatience;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Freeze reports: the heap summary of the active Memory. The active-memory lock may be held by a
// summary waiting for a stuck heap: then the report says so instead of waiting.
void WriteGuestStateForFreezeReport(std::FILE* file, uint64_t /*now_ns*/) {
  std::unique_lock lock(Memory::ActiveMemoryLock(), std::defer_lock);
  if (!LockBriefly(lock)) {
    std::fputs("(heap busy)\n", file);
    return;
  }
  Memory* memory = Memory::active();
  if (memory == nullptr) {
    std::fputs("(no memory)\n", file);
    return;
  }
  memory->DumpHeapSummary(file, nullptr);
}

}  // namespace

Memory* Memory::active() { return g_active_memory.load(std::memory_order_acquire); }

std::mutex& Memory::ActiveMemoryLock() {
  static std::mutex* mutex = new std::mutex();  // the freeze logger may report during exit
  return *mutex;
}

Memory::Memory()
    : system_page_size_(static_cast<uint32_t>(PageSize())),
      system_allocation_granularity_(static_cast<uint32_t>(AllocationGranularity())) {}

Memory::~Memory() {
  // Nothing that reads the active Memory may see this one from here on: the freeze-report
  // provider and the summary thread use it only under this lock.
  {
    std::lock_guard lock(ActiveMemoryLock());
    Memory* self = this;
    g_active_memory.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  }
  StopHeapSummaryThread();

  // A worker still inside guest memory keeps it: unmapping under it would crash the process
  // where leaving the mapping costs only address space at exit.
  std::vector<std::shared_ptr<MemoryAccessGate>> occupied;
  {
    std::lock_guard lock(access_gates_mutex_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAccessGateWaitMs);
    for (const std::shared_ptr<MemoryAccessGate>& gate : access_gates_) {
      if (!gate->Close(deadline))
        occupied.push_back(gate);
    }
    access_gates_.clear();
  }
  const bool keep_mapped = !occupied.empty();
  // The device-register handler is process-wide (one at a time): it goes in any case, so that a
  // later Memory can install its own.
  mmio_handler_.reset();
  if (keep_mapped) {
    QOV_LOG_WARN(kLogSys,
                 "Memory: a worker is still inside guest memory after {} ms; the guest address "
                 "space stays mapped until it has left",
                 kAccessGateWaitMs);
    // The views and the mapping go with the last worker out of its gate.
    struct LingeringMapping {
      std::array<uint8_t*, kViewCount> views;
      FileMappingHandle mapping;
      ~LingeringMapping() {
        for (int i = 0; i < kViewCount; ++i) {
          if (views[i] != nullptr)
            UnmapFileView(views[i], kViews[i].last - kViews[i].first + 1);
        }
        if (mapping != kFileMappingHandleInvalid)
          CloseFileMappingHandle(mapping);
      }
    };
    auto lingering = std::make_shared<LingeringMapping>();
    for (int i = 0; i < kViewCount; ++i)
      lingering->views[i] = std::exchange(views_[i], nullptr);
    lingering->mapping = std::exchange(mapping_, kFileMappingHandleInvalid);
    for (const std::shared_ptr<MemoryAccessGate>& gate : occupied)
      gate->KeepUntilEmpty(lingering);
    virtual_membase_ = nullptr;
    physical_membase_ = nullptr;
    return;
  }
  for (PhysicalWriteCallbackEntry* entry : physical_write_callbacks_) delete entry;
  physical_write_callbacks_.clear();

  if (virtual_membase_ != nullptr) {
    v00000000_.ReleaseAllPages();
    v40000000_.ReleaseAllPages();
    v80000000_.ReleaseAllPages();
    v90000000_.ReleaseAllPages();
    vA0000000_.ReleaseAllPages();
    vC0000000_.ReleaseAllPages();
    vE0000000_.ReleaseAllPages();
    physical_.ReleaseAllPages();
  }
  if (mapping_ != kFileMappingHandleInvalid) {
    UnmapViews();
    CloseFileMappingHandle(mapping_);
    mapping_ = kFileMappingHandleInvalid;
    mapping_base_ = nullptr;
  }
  virtual_membase_ = nullptr;
  physical_membase_ = nullptr;
}

std::shared_ptr<MemoryAccessGate> Memory::CreateAccessGate() {
  auto gate = std::make_shared<MemoryAccessGate>();
  std::lock_guard lock(access_gates_mutex_);
  access_gates_.push_back(gate);
  return gate;
}

bool Memory::MapViews(uint8_t* base) {
  for (int i = 0; i < kViewCount; ++i) {
    const ViewRange& v = kViews[i];
    uint64_t offset = v.file_offset / system_allocation_granularity_ * system_allocation_granularity_;
    views_[i] = static_cast<uint8_t*>(MapFileView(mapping_, base + v.first, v.last - v.first + 1,
                                                  PageAccess::kReadWrite, offset));
    if (views_[i] == nullptr) {
      UnmapViews();
      return false;
    }
  }
  return true;
}

void Memory::UnmapViews() {
  for (int i = 0; i < kViewCount; ++i) {
    if (views_[i] != nullptr) {
      UnmapFileView(views_[i], kViews[i].last - kViews[i].first + 1);
      views_[i] = nullptr;
    }
  }
}

bool Memory::Initialize() {
  file_name_ = fmt::format("ombrel_memory_{}", Clock::QueryHostTickCount());

  mapping_ = CreateFileMappingHandle(file_name_, kMappingSize, PageAccess::kReadWrite, false);
  if (mapping_ == kFileMappingHandleInvalid) {
    const int error = errno;
    QOV_LOG_ERROR(kLogSys, "Unable to reserve the 4gb guest address space.");
    // The backing is a memory file as large as the address space: a file-size limit below that
    // (ulimit -f) refuses it with EFBIG.
    QOV_LOG_ERROR(kLogSys, "The guest memory's backing of {} bytes could not be made: {}",
                  uint64_t{kMappingSize}, std::strerror(error));
    return false;
  }

  for (int k = kFirstBaseBit; k <= kLastBaseBit; ++k) {
    uint8_t* base = reinterpret_cast<uint8_t*>(uintptr_t{1} << k);
    if (MapViews(base)) {
      mapping_base_ = base;
      break;
    }
  }
  if (mapping_base_ == nullptr) {
    QOV_LOG_ERROR(kLogSys, "Unable to find a continuous block in the 64bit address space.");
    return false;
  }
  virtual_membase_ = mapping_base_;
  physical_membase_ = mapping_base_ + kPhysicalOffset;

  v00000000_.Initialize(this, virtual_membase_, HeapType::kGuestVirtual, 0x00000000, 0x40000000,
                        0x1000);
  v40000000_.Initialize(this, virtual_membase_, HeapType::kGuestVirtual, 0x40000000,
                        0x40000000 - 0x01000000, 0x10000);
  v80000000_.Initialize(this, virtual_membase_, HeapType::kGuestXex, 0x80000000, 0x10000000,
                        0x10000);
  v90000000_.Initialize(this, virtual_membase_, HeapType::kGuestXex, 0x90000000, 0x10000000,
                        0x1000);
  physical_.Initialize(this, physical_membase_, HeapType::kGuestPhysical, 0, 0x20000000, 0x1000);
  // The `physical` view stays read-write: devices and the GPU touch any physical page through it.
  physical_.set_protects_host_pages(false);
  vA0000000_.Initialize(this, virtual_membase_, HeapType::kGuestPhysical, 0xA0000000, 0x20000000,
                        0x10000, &physical_);
  vC0000000_.Initialize(this, virtual_membase_, HeapType::kGuestPhysical, 0xC0000000, 0x20000000,
                        0x1000000, &physical_);
  vE0000000_.Initialize(this, virtual_membase_, HeapType::kGuestPhysical, 0xE0000000, 0x1FD00000,
                        0x1000, &physical_);

  // Guest 0 is never handed out; by default any access to its first 64 KiB faults.
  v00000000_.AllocFixed(0x00000000, 0x10000, 0x10000, kGuestAllocReserve | kGuestAllocCommit,
                        cvars::protect_zero ? 0 : kGuestProtectRead | kGuestProtectWrite);
  physical_.AllocFixed(0x1FFF0000, 0x10000, 0x10000, kGuestAllocReserve, 0);
  vC0000000_.AllocFixed(0xC0000000, 0x01000000, 32, kGuestAllocReserve | kGuestAllocCommit,
                        kGuestProtectRead | kGuestProtectWrite);
  // All physical memory is backed from here on, whatever the heaps say.
  AllocFixed(physical_membase_, 0x20000000, AllocationType::kCommit, PageAccess::kReadWrite);

  mmio_handler_ = runtime::MMIOHandler::Install(
      virtual_membase_, physical_membase_, physical_membase_ + 0x1FFFFFFF,
      &Memory::GuestAddressFromHostThunk, this, &Memory::AccessViolationCallbackThunk, this);
  if (!mmio_handler_) {
    QOV_LOG_ERROR(kLogSys, "Unable to install MMIO handlers");
    return false;
  }
  QOV_LOG_DEBUG(kLogSys, "Installed MMIO handler for physical address translation");

  uint32_t unused_address = 0;
  vA0000000_.Alloc(0x340000, 0x10000, kGuestAllocReserve, 0, false, &unused_address);
  uint32_t image_address = 0;
  v80000000_.Alloc(0x40000, 0x1000, kGuestAllocCommit, kGuestProtectRead | kGuestProtectWrite,
                   false, &image_address);
  const uint32_t fixed_word = 0x383F6E2A;  // host order: a big-endian guest read gives 0x2A6E3F38
  std::memcpy(GuestToHost(0x8000001C), &fixed_word, 4);

  {
    std::lock_guard lock(ActiveMemoryLock());
    g_active_memory.exchange(this, std::memory_order_acq_rel);
  }
  diagnostics::freeze_logger::SetGuestStateProvider(&WriteGuestStateForFreezeReport);
  if (cvars::log_heap_summary_seconds != 0) {
    StartHeapSummaryThread(cvars::log_heap_summary_seconds);
  }
  return true;
}

uint32_t Memory::GuestAddressFromHost(const void* host_address) const {
  const uint64_t offset =
      static_cast<uint64_t>(static_cast<const uint8_t*>(host_address) - virtual_membase_);
  const uint64_t window_start = uint64_t{vE0000000_.heap_base()} + vE0000000_.host_address_offset();
  if (offset < window_start) return static_cast<uint32_t>(offset);
  if (offset <= window_start + vE0000000_.heap_size() - 1) {
    return static_cast<uint32_t>(offset - vE0000000_.host_address_offset());
  }
  return static_cast<uint32_t>(offset);
}

uint32_t Memory::ToPhysicalAddress(uint32_t address) const {
  const BaseHeap* heap = const_cast<Memory*>(this)->HeapForAddress(address);
  if (heap == nullptr || heap->heap_type() != HeapType::kGuestPhysical) return 0xFFFFFFFF;
  return address - heap->heap_base() + (heap->heap_base() >= 0xE0000000 ? 0x1000 : 0);
}

BaseHeap* Memory::HeapForAddress(uint32_t address) {
  if (address <= 0x3FFFFFFF) return &v00000000_;
  if (address <= 0x7EFFFFFF) return &v40000000_;
  if (address <= 0x7FFFFFFF) return nullptr;
  if (address <= 0x8FFFFFFF) return &v80000000_;
  if (address <= 0x9FFFFFFF) return &v90000000_;
  if (address <= 0xBFFFFFFF) return &vA0000000_;
  if (address <= 0xDFFFFFFF) return &vC0000000_;
  if (address < 0xFFD00000) return &vE0000000_;
  return nullptr;
}

BaseHeap* Memory::HeapForAllocation(bool physical, uint32_t page_size) {
  if (physical) {
    if (page_size <= 0x1000) return &vE0000000_;
    if (page_size <= 0x10000) return &vA0000000_;
    return &vC0000000_;
  }
  return page_size <= 0x1000 ? static_cast<BaseHeap*>(&v00000000_) : &v40000000_;
}

namespace {

// A guest range that the host translation maps as one contiguous block inside one view: within
// 4 GiB and crossing neither 0xE0000000, where the host offset gains 0x1000, nor 0xFFD00000, where
// it loses it again (the window's host bytes end there, in front of the `physical` view).
bool IsContiguousGuestRange(uint32_t address, uint32_t size) {
  const uint64_t end = uint64_t{address} + size;
  if (end > 0x1'0000'0000ull) return false;
  for (const uint64_t boundary : {uint64_t{0xE0000000}, uint64_t{0xFFD00000}}) {
    if (address < boundary && end > boundary)
      return false;
  }
  return true;
}

}  // namespace

uint64_t Memory::MappingOffset(uint32_t address) const {
  const uint64_t host = static_cast<uint64_t>(GuestToHost(address) - virtual_membase_);
  for (const ViewRange& view : kViews) {
    if (host >= view.first && host <= view.last) {
      const uint64_t file_offset =
          view.file_offset / system_allocation_granularity_ * system_allocation_granularity_;
      return file_offset + (host - view.first);
    }
  }
  return host;
}

bool Memory::Zero(uint32_t address, uint32_t size) { return Fill(address, size, 0); }

bool Memory::Fill(uint32_t address, uint32_t size, uint8_t value) {
  if (!IsContiguousGuestRange(address, size)) {
    QOV_LOG_ERROR(kLogSys, "Memory::Fill refused: {:08X} bytes at {:08X} leave one host block",
                  size, address);
    return false;
  }
  std::memset(GuestToHost(address), value, size);
  return true;
}

bool Memory::Copy(uint32_t dest, uint32_t src, uint32_t size) {
  if (!IsContiguousGuestRange(dest, size) || !IsContiguousGuestRange(src, size)) {
    QOV_LOG_ERROR(kLogSys,
                  "Memory::Copy refused: {:08X} bytes from {:08X} to {:08X} leave one host block",
                  size, src, dest);
    return false;
  }
  uint8_t* const to = GuestToHost(dest);
  const uint8_t* const from = GuestToHost(src);
  // Two views may show the same bytes at different host addresses, so whether the ranges overlap,
  // and which way to copy, comes from their mapping-file offsets. The bytes are stored through
  // the destination's view, so its write watches fire.
  const uint64_t to_offset = MappingOffset(dest);
  const uint64_t from_offset = MappingOffset(src);
  const bool overlap = to_offset < from_offset + size && from_offset < to_offset + size;
  const int64_t host_distance = to - from;
  const int64_t file_distance = static_cast<int64_t>(to_offset - from_offset);
  if (!overlap) {
    std::memcpy(to, from, size);
  } else if (host_distance == file_distance || file_distance == 0) {
    // One view (memmove sees the overlap itself), or the same bytes.
    std::memmove(to, from, size);
  } else {
    // Aliased views: steps no longer than the distance never read a byte already overwritten.
    const uint64_t step = static_cast<uint64_t>(file_distance < 0 ? -file_distance : file_distance);
    if (file_distance < 0) {
      for (uint64_t done = 0; done < size; done += step) {
        std::memcpy(to + done, from + done, std::min<uint64_t>(step, size - done));
      }
    } else {
      for (uint64_t left = size; left != 0;) {
        const uint64_t n = std::min<uint64_t>(step, left);
        left -= n;
        std::memcpy(to + left, from + left, n);
      }
    }
  }
  return true;
}

uint32_t Memory::SystemHeapAlloc(uint32_t size, uint32_t alignment, uint32_t system_heap_flags) {
  BaseHeap* heap = system_heap_flags == 2 ? static_cast<BaseHeap*>(&vE0000000_) : &v00000000_;
  uint32_t address = 0;
  if (!heap->AllocFromSystemRange(size, alignment, kGuestAllocReserve | kGuestAllocCommit,
                                  kGuestProtectRead | kGuestProtectWrite, false, &address)) {
    return 0;
  }
  Zero(address, size);
  return address;
}

void Memory::SystemHeapFree(uint32_t address) {
  if (address == 0) return;
  BaseHeap* heap = HeapForAddress(address);
  if (heap == nullptr) {
    QOV_LOG_ERROR(kLogSys, "SystemHeapFree: no heap owns {:08X}", address);
    return;
  }
  heap->Release(address);
}

bool Memory::AddVirtualMappedRange(uint32_t virtual_address, uint32_t mask, uint32_t size,
                                   void* context, uint32_t (*read_callback)(void*, void*, uint32_t),
                                   void (*write_callback)(void*, void*, uint32_t, uint32_t)) {
  if (AllocFixed(GuestToHost(virtual_address), size, AllocationType::kCommit,
                 PageAccess::kNoAccess) == nullptr) {
    QOV_LOG_ERROR(kLogSys, "Unable to map range; commit/protect failed");
    return false;
  }
  return mmio_handler_->RegisterRange(virtual_address, mask, size, context, read_callback,
                                      write_callback);
}

bool Memory::AccessViolationCallbackThunk(GlobalCriticalRegion::Lock lock, void* context,
                                          void* host_address, bool is_write) {
  return static_cast<Memory*>(context)->AccessViolationCallback(std::move(lock), host_address,
                                                                is_write);
}

bool Memory::AccessViolationCallback(GlobalCriticalRegion::Lock lock, void* host_address,
                                     bool is_write) {
  GlobalCriticalRegion::Lock held = std::move(lock);
  auto* host = static_cast<uint8_t*>(host_address);
  if (host < virtual_membase_ || host >= physical_membase_) return false;
  const uint32_t guest = GuestAddressFromHost(host);
  BaseHeap* heap = HeapForAddress(guest);
  if (heap == nullptr) return false;
  if (heap->heap_type() == HeapType::kGuestPhysical) {
    return PhysicalAccessViolation(std::move(held), static_cast<PhysicalHeap*>(heap), host, guest,
                                   is_write);
  }

  // A committed page whose host protection went stale (narrower than the page's current guest
  // protection): the one host page gets that protection back. The page's current protection
  // decides, not its allocation's: an access the guest forbade itself (a read-only Protect, a
  // no-access guard page) is the guest's access violation, as on the console.
  RegionInfo info{};
  if (!heap->QueryRegionInfo(guest, &info) || info.state != kPageStateCommitted) return false;
  const uint32_t allocation_protect = info.allocation_protect;
  const PageAccess allowed = GuestProtectToPageAccess(info.protect);
  if (is_write ? allowed != PageAccess::kReadWrite : !IsReadable(allowed)) return false;
  const uintptr_t page = reinterpret_cast<uintptr_t>(host) & ~(uintptr_t{system_page_size_} - 1);
  if (!memory::Protect(reinterpret_cast<void*>(page), system_page_size_, allowed)) {
    return false;
  }
  diagnostics::freeze_logger::RecordMemoryRecovery(0, guest, allocation_protect);
  NoteRecoveredPage(RecoveryList::kStaleVirtual, page, guest, allocation_protect);
  return true;
}

// Heap summaries ------------------------------------------------------------------------------

void Memory::DumpHeapSummary(std::FILE* file, const char* reason) {
  struct Row {
    const char* label;
    BaseHeap* heap;
    uint32_t low, high;
  };
  const Row rows[] = {
      {"v00000000 guest", &v00000000_, 0x00000000, 0x2FFFFFFF},
      {"v00000000 system", &v00000000_, 0x30000000, 0x3FFFFFFF},
      {"v40000000 guest", &v40000000_, 0x40000000, 0x6FFFFFFF},
      {"v40000000 stacks/system", &v40000000_, 0x70000000, 0x7EFFFFFF},
      {"v80000000 xex", &v80000000_, 0x80000000, 0x8FFFFFFF},
      {"v90000000 xex", &v90000000_, 0x90000000, 0x9FFFFFFF},
      {"physical (512 MB)", &physical_, 0x00000000, 0x1FFFFFFF},
  };
  constexpr double kMiB = 1048576.0;
  // A heap whose lock cannot be had in a moment is reported busy (once waited for, not again).
  BaseHeap* busy[std::size(rows)] = {};
  size_t busy_count = 0;
  for (const Row& row : rows) {
    std::unique_lock lock(row.heap->mutex(), std::defer_lock);
    const bool known_busy = std::find(busy, busy + busy_count, row.heap) != busy + busy_count;
    if (known_busy || !LockBriefly(lock)) {
      if (!known_busy)
        busy[busy_count++] = row.heap;
      if (file != nullptr) {
        std::fprintf(file, "heap %-24s %08X-%08X (heap busy)\n", row.label, row.low, row.high);
      } else {
        QOV_LOG_WARN(kLogSys, "[heap-summary] {} {}: {:08X}-{:08X} (heap busy)",
                     reason != nullptr ? reason : "", row.label, row.low, row.high);
      }
      continue;
    }
    const RangeStats stats = row.heap->GetRangeStats(row.low, row.high);
    lock.unlock();
    if (file != nullptr) {
      std::fprintf(file, "heap %-24s %08X-%08X free=%.1f MB of %.1f MB largest_free=%.1f MB\n",
                   row.label, row.low, row.high, stats.free_bytes / kMiB, stats.total_bytes / kMiB,
                   stats.largest_free_bytes / kMiB);
    } else {
      QOV_LOG_WARN(kLogSys,
                   "[heap-summary] {} {}: {:08X}-{:08X} free={:.1f} MB of {:.1f} MB, "
                   "largest_free={:.1f} MB",
                   reason != nullptr ? reason : "", row.label, row.low, row.high,
                   stats.free_bytes / kMiB, stats.total_bytes / kMiB,
                   stats.largest_free_bytes / kMiB);
    }
  }
  if (file != nullptr) DumpHeapRegions(&physical_, file);
}

void Memory::DumpHeapRegions(BaseHeap* heap, std::FILE* file) {
  struct Bucket {
    const char* label;
    uint64_t bound;  // regions below this many bytes
    uint32_t regions;
    uint64_t bytes;
  };
  Bucket buckets[] = {{"<64KB", 0x10000, 0, 0},
                      {"<1MB", 0x100000, 0, 0},
                      {"<4MB", 0x400000, 0, 0},
                      {"<16MB", 0x1000000, 0, 0},
                      {">=16MB", UINT64_MAX, 0, 0}};
  std::unique_lock lock(heap->mutex(), std::defer_lock);
  const bool held = LockBriefly(lock);
  std::fprintf(file, "regions of heap %08X-%08X (page %#x):%s\n", heap->heap_base(),
               static_cast<uint32_t>(uint64_t{heap->heap_base()} + heap->heap_size() - 1),
               heap->page_size(), held ? "" : " (heap busy)");
  if (!held)
    return;
  const uint32_t count = heap->PageCount();
  for (uint32_t p = 0; p < count;) {
    PageTableEntry entry = heap->EntryLocked(p);
    if (entry.state == 0) {
      ++p;
      continue;
    }
    const uint32_t pages = std::max<uint32_t>(entry.region_page_count, 1);
    const uint64_t bytes = uint64_t{pages} * heap->page_size();
    std::fprintf(file, "  %08X %9llu KB\n", heap->heap_base() + p * heap->page_size(),
                 static_cast<unsigned long long>(bytes / 1024));
    for (Bucket& bucket : buckets) {
      if (bytes < bucket.bound) {
        ++bucket.regions;
        bucket.bytes += bytes;
        break;
      }
    }
    p += pages;
  }
  for (const Bucket& bucket : buckets) {
    std::fprintf(file, "  size %-7s regions=%u total=%.1f MB\n", bucket.label, bucket.regions,
                 bucket.bytes / 1048576.0);
  }
}

void Memory::AccumulateHeapStats(BaseHeap* const* heaps, uint32_t count,
                                 uint32_t* unreserved_pages, uint32_t* reserved_pages,
                                 uint32_t* reserved_4k_units, uint32_t* reserved_bytes) {
  for (uint32_t i = 0; i < count; ++i) {
    BaseHeap* heap = heaps[i];
    const uint32_t unreserved = heap->unreserved_page_count();
    const uint32_t reserved = heap->PageCount() - unreserved;
    *unreserved_pages += unreserved;
    *reserved_pages += reserved;
    *reserved_4k_units += static_cast<uint32_t>(uint64_t{reserved} * heap->page_size() / 4096);
    *reserved_bytes += reserved * heap->page_size();
  }
}

void Memory::StartHeapSummaryThread(uint32_t period_seconds) {
  summary_stop_ = false;
  summary_thread_ = std::thread([this, period_seconds] {
    const auto period = std::chrono::seconds(period_seconds);
    while (true) {
      {
        std::unique_lock lock(summary_mutex_);
        if (summary_wake_.wait_for(lock, period, [this] { return summary_stop_; })) return;
      }
      std::lock_guard active_lock(ActiveMemoryLock());
      Memory* memory = active();
      if (memory == nullptr) return;
      memory->DumpHeapSummary(nullptr, "periodic");
    }
  });
}

void Memory::StopHeapSummaryThread() {
  if (!summary_thread_.joinable()) return;
  {
    std::lock_guard lock(summary_mutex_);
    summary_stop_ = true;
  }
  summary_wake_.notify_all();
  summary_thread_.join();
}

}  // namespace qov::memory
