#include "core/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/logging.h"

namespace qov::memory {
namespace {

constexpr size_t kGranularity = 64 * 1024;

int ToHostProtection(PageAccess access) {
  switch (access) {
    case PageAccess::kReadOnly:
      return PROT_READ;
    case PageAccess::kReadWrite:
      return PROT_READ | PROT_WRITE;
    case PageAccess::kExecuteReadOnly:
      return PROT_READ | PROT_EXEC;
    case PageAccess::kExecuteReadWrite:
      return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
      return PROT_NONE;
  }
}

// The shadow's mark for pages whose access it no longer knows: a failed mprotect may have changed
// part of its range (at the host's mapping limit it fails after splitting and changing the first
// mappings). QueryProtect answers false for such pages until a later change of them succeeds.
constexpr PageAccess kUnknownAccess = static_cast<PageAccess>(0x100);

// Values outside the five meaningful ones mean no access everywhere, the table included.
PageAccess Normalize(PageAccess access) {
  switch (access) {
    case PageAccess::kReadOnly:
    case PageAccess::kReadWrite:
    case PageAccess::kExecuteReadOnly:
    case PageAccess::kExecuteReadWrite:
      return access;
    default:
      return PageAccess::kNoAccess;
  }
}

// One mapping this layer made. `runs` maps the first address of each run of equally protected
// pages to its access; a run ends where the next starts or at the region's end. Adjacent runs
// never share an access, mirroring the host's own merging of neighbouring mappings.
struct Region {
  uintptr_t size = 0;
  bool is_view = false;
  // A view's own descriptor of its file (a duplicate, closed with the view, so that the caller
  // closing its handle cannot leave the number to another file) and the file offset of its start.
  int file = -1;
  uint64_t file_offset = 0;
  std::map<uintptr_t, PageAccess> runs;
};

class ShadowTable {
 public:
  std::mutex mutex;
  std::map<uintptr_t, Region> regions;

  // The region holding [begin, end), or regions.end().
  std::map<uintptr_t, Region>::iterator FindLocked(uintptr_t begin, uintptr_t end) {
    auto it = regions.upper_bound(begin);
    if (it == regions.begin()) return regions.end();
    --it;
    if (end > it->first + it->second.size || end <= begin) return regions.end();
    return it;
  }

  bool OverlapsLocked(uintptr_t begin, uintptr_t end) {
    auto it = regions.lower_bound(begin);
    if (it != regions.end() && it->first < end) return true;
    if (it == regions.begin()) return false;
    --it;
    return it->first + it->second.size > begin;
  }

  static PageAccess AccessAt(const Region& region, uintptr_t address) {
    auto it = region.runs.upper_bound(address);
    return std::prev(it)->second;
  }

  static void SetRange(Region& region, uintptr_t region_base, uintptr_t begin, uintptr_t end,
                       PageAccess access) {
    auto& runs = region.runs;
    uintptr_t region_end = region_base + region.size;
    PageAccess after = end < region_end ? AccessAt(region, end) : PageAccess::kNoAccess;
    runs.erase(runs.lower_bound(begin), runs.lower_bound(end));
    runs[begin] = access;
    if (end < region_end) runs[end] = after;
    // Merge with the neighbours.
    auto it = runs.find(begin);
    if (it != runs.begin() && std::prev(it)->second == access) it = runs.erase(it), --it;
    auto next = std::next(it);
    if (next != runs.end() && next->second == it->second) runs.erase(next);
  }
};

ShadowTable& Shadow() {
  static ShadowTable* table = new ShadowTable();  // never destroyed: used up to process exit
  return *table;
}

uintptr_t AlignDown(uintptr_t value, uintptr_t alignment) { return value & ~(alignment - 1); }
uintptr_t AlignUp(uintptr_t value, uintptr_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

void WarnIfMappingLimitLow() {
  static std::once_flag once;
  std::call_once(once, [] {
    uint64_t limit = HostMappingLimit();
    if (limit != 0 && limit < kLowHostMappingLimit) {
      QOV_LOG_WARN(kLogCore,
                   "vm.max_map_count is {}: every separately protected run of guest pages costs a "
                   "host mapping, and protection changes fail past the limit (raise it with "
                   "'sysctl vm.max_map_count={}')",
                   limit, kLowHostMappingLimit * 4);
    }
  });
}

// Maps anonymous pages of `size` bytes at `base` (or anywhere, aligned to the granularity).
void* MapAnonymous(uintptr_t base, size_t size, int prot) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (base != 0) {
    void* p = mmap(reinterpret_cast<void*>(base), size, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (p != reinterpret_cast<void*>(base)) {  // a kernel without MAP_FIXED_NOREPLACE
      munmap(p, size);
      return nullptr;
    }
    return p;
  }
  size_t padded = size + kGranularity;
  void* p = mmap(nullptr, padded, prot, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = AlignUp(raw, kGranularity);
  if (aligned > raw) munmap(p, aligned - raw);
  uintptr_t tail = raw + padded - (aligned + size);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

size_t PageSize() {
  static std::atomic<size_t> cached{0};
  size_t v = cached.load(std::memory_order_relaxed);
  if (v == 0) {
    v = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    cached.store(v, std::memory_order_relaxed);
  }
  return v;
}

size_t AllocationGranularity() { return PageSize() > kGranularity ? PageSize() : kGranularity; }

uint64_t HostMappingLimit() {
  FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r");
  if (f == nullptr) return 0;
  unsigned long long value = 0;
  if (std::fscanf(f, "%llu", &value) != 1) value = 0;
  std::fclose(f);
  return value;
}

void* AllocFixed(void* base, size_t size, AllocationType type, PageAccess access) {
  uint32_t t = static_cast<uint32_t>(type);
  if (t < 1 || t > 3 || size == 0) return nullptr;
  access = Normalize(access);
  const uintptr_t page = PageSize();
  uintptr_t begin = reinterpret_cast<uintptr_t>(base);
  bool reserve = (t & 1) != 0;
  bool commit = (t & 2) != 0;
  ShadowTable& shadow = Shadow();
  std::lock_guard lock(shadow.mutex);

  if (reserve) {
    begin = AlignDown(begin, AllocationGranularity());
    uintptr_t end = AlignUp(reinterpret_cast<uintptr_t>(base) + size, page);
    if (begin != 0 && shadow.OverlapsLocked(begin, end)) return nullptr;
    size_t length = (begin != 0 ? end - begin : AlignUp(size, page));
    void* p = MapAnonymous(begin, length, commit ? ToHostProtection(access) : PROT_NONE);
    if (p == nullptr) return nullptr;
    Region region;
    region.size = length;
    region.runs[reinterpret_cast<uintptr_t>(p)] = commit ? access : PageAccess::kNoAccess;
    shadow.regions.emplace(reinterpret_cast<uintptr_t>(p), std::move(region));
    return p;
  }

  // Commit inside a region of ours.
  begin = AlignDown(begin, page);
  uintptr_t end = AlignUp(reinterpret_cast<uintptr_t>(base) + size, page);
  auto it = shadow.FindLocked(begin, end);
  if (it == shadow.regions.end()) return nullptr;
  if (mprotect(reinterpret_cast<void*>(begin), end - begin, ToHostProtection(access)) != 0) {
    ShadowTable::SetRange(it->second, it->first, begin, end, kUnknownAccess);
    return nullptr;
  }
  ShadowTable::SetRange(it->second, it->first, begin, end, access);
  return reinterpret_cast<void*>(begin);
}

bool DeallocFixed(void* base, size_t size, DeallocationType type) {
  ShadowTable& shadow = Shadow();
  std::lock_guard lock(shadow.mutex);
  uintptr_t begin = reinterpret_cast<uintptr_t>(base);
  if (type == DeallocationType::kRelease) {
    auto it = shadow.regions.find(begin);
    if (it == shadow.regions.end() || it->second.is_view) return false;
    if (munmap(base, it->second.size) != 0) return false;
    shadow.regions.erase(it);
    return true;
  }
  if (type != DeallocationType::kDecommit || size == 0) return false;
  const uintptr_t page = PageSize();
  begin = AlignDown(begin, page);
  uintptr_t end = AlignUp(reinterpret_cast<uintptr_t>(base) + size, page);
  auto it = shadow.FindLocked(begin, end);
  if (it == shadow.regions.end() || it->second.is_view) return false;
  // Mapping fresh pages over the range drops the old contents; a later commit reads zeros.
  void* p = mmap(reinterpret_cast<void*>(begin), end - begin, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) return false;
  ShadowTable::SetRange(it->second, it->first, begin, end, PageAccess::kNoAccess);
  return true;
}

bool ZeroPages(void* base, size_t size) {
  if (size == 0) return false;
  const uintptr_t page = PageSize();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(base);
  if (begin % page != 0 || size % page != 0) return false;
  const uintptr_t end = begin + size;
  ShadowTable& shadow = Shadow();
  std::lock_guard lock(shadow.mutex);
  auto it = shadow.FindLocked(begin, end);
  if (it == shadow.regions.end()) return false;
  const Region& region = it->second;
  if (!region.is_view) {
    // Private anonymous pages: dropped, the next touch reads a fresh zero page.
    return madvise(base, size, MADV_DONTNEED) == 0;
  }
  // Punched out of the file: every view of these bytes reads zeros whatever its protection, and
  // the backing memory goes back to the host instead of being written.
  const uint64_t offset = region.file_offset + (begin - it->first);
  return fallocate(region.file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                   static_cast<off_t>(offset), static_cast<off_t>(size)) == 0;
}

bool Protect(void* base, size_t size, PageAccess access, PageAccess* out_old_access) {
  if (out_old_access != nullptr) *out_old_access = PageAccess::kNoAccess;
  if (size == 0) return false;
  access = Normalize(access);
  const uintptr_t page = PageSize();
  uintptr_t begin = AlignDown(reinterpret_cast<uintptr_t>(base), page);
  uintptr_t end = AlignUp(reinterpret_cast<uintptr_t>(base) + size, page);
  ShadowTable& shadow = Shadow();
  std::lock_guard lock(shadow.mutex);
  auto it = shadow.FindLocked(begin, end);
  if (it == shadow.regions.end()) return false;
  PageAccess old = ShadowTable::AccessAt(it->second, begin);
  if (mprotect(reinterpret_cast<void*>(begin), end - begin, ToHostProtection(access)) != 0) {
    ShadowTable::SetRange(it->second, it->first, begin, end, kUnknownAccess);
    return false;
  }
  ShadowTable::SetRange(it->second, it->first, begin, end, access);
  if (out_old_access != nullptr && old != kUnknownAccess)
    *out_old_access = old;
  return true;
}

bool QueryProtect(void* address, size_t& out_length, PageAccess& out_access) {
  out_access = PageAccess::kNoAccess;
  uintptr_t a = AlignDown(reinterpret_cast<uintptr_t>(address), PageSize());
  ShadowTable& shadow = Shadow();
  std::lock_guard lock(shadow.mutex);
  auto it = shadow.FindLocked(a, a + 1);
  if (it == shadow.regions.end()) return false;
  const Region& region = it->second;
  auto run = std::prev(region.runs.upper_bound(a));
  auto next = std::next(run);
  uintptr_t run_end = next == region.runs.end() ? it->first + region.size : next->first;
  if (run->second == kUnknownAccess)
    return false;
  out_length = run_end - a;
  out_access = run->second;
  return true;
}

FileMappingHandle CreateFileMappingHandle(const std::filesystem::path& path, size_t length,
                                          PageAccess access, bool commit) {
  WarnIfMappingLimitLow();
  std::string name = path.filename().string();
  if (name.empty()) name = "qov_mapping";
  // memfd names are limited to 249 bytes; they only show in /proc/<pid>/maps.
  if (name.size() > 249) name.resize(249);
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return kFileMappingHandleInvalid;
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return kFileMappingHandleInvalid;
  }
  (void)access;
  (void)commit;
  return fd;
}

void CloseFileMappingHandle(FileMappingHandle handle) {
  if (handle != kFileMappingHandleInvalid) close(static_cast<int>(handle));
}

void* MapFileView(FileMappingHandle handle, void* base, size_t length, PageAccess access,
                  size_t file_offset) {
  if (access != PageAccess::kReadOnly && access != PageAccess::kReadWrite &&
      access != PageAccess::kExecuteReadOnly && access != PageAccess::kExecuteReadWrite) {
    return nullptr;
  }
  if (handle == kFileMappingHandleInvalid || length == 0) return nullptr;
  const uintptr_t granularity = AllocationGranularity();
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  if (b % granularity != 0 || file_offset % granularity != 0) return nullptr;
  length = AlignUp(length, PageSize());
  ShadowTable& shadow = Shadow();
  std::lock_guard lock(shadow.mutex);
  if (b != 0 && shadow.OverlapsLocked(b, b + length)) return nullptr;
  int flags = MAP_SHARED | MAP_FIXED_NOREPLACE;
  if (b == 0) {
    // Views start on the allocation granularity: take an aligned placeholder and map over it.
    void* placeholder = MapAnonymous(0, length, PROT_NONE);
    if (placeholder == nullptr) return nullptr;
    base = placeholder;
    flags = MAP_SHARED | MAP_FIXED;
  }
  void* p = mmap(base, length, ToHostProtection(access), flags, static_cast<int>(handle),
                 static_cast<off_t>(file_offset));
  if (p == MAP_FAILED) {
    if (b == 0) munmap(base, length);
    return nullptr;
  }
  if (p != base) {
    munmap(p, length);
    return nullptr;
  }
  const int file = fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
  if (file < 0) {
    munmap(p, length);
    return nullptr;
  }
  Region region;
  region.size = length;
  region.is_view = true;
  region.file = file;
  region.file_offset = file_offset;
  region.runs[reinterpret_cast<uintptr_t>(p)] = access;
  shadow.regions.emplace(reinterpret_cast<uintptr_t>(p), std::move(region));
  return p;
}

bool UnmapFileView(void* base, size_t length) {
  (void)length;
  ShadowTable& shadow = Shadow();
  std::lock_guard lock(shadow.mutex);
  auto it = shadow.regions.find(reinterpret_cast<uintptr_t>(base));
  if (it == shadow.regions.end() || !it->second.is_view) return false;
  if (munmap(base, it->second.size) != 0) return false;
  close(it->second.file);
  shadow.regions.erase(it);
  return true;
}

}  // namespace qov::memory

namespace qov::thread {

uint32_t LogicalProcessorCount() {
  static std::atomic<uint32_t> cached{0};
  uint32_t v = cached.load(std::memory_order_relaxed);
  if (v == 0) {
    v = std::thread::hardware_concurrency();
    cached.store(v, std::memory_order_relaxed);
  }
  return v;
}

}  // namespace qov::thread
