#pragma once

// Host virtual memory: reservations, commits, protections and shared file mappings seen through
// views at chosen addresses, in a small portable access vocabulary. Every operation reports failure
// through its result only and logs nothing; callers decide what to report.
//
// Linux stand-ins:
// - Linux cannot query a page's protection, so this layer keeps a shadow table of every region it
//   mapped (anonymous reservations and file views) with the protection runs of its pages.
//   `QueryProtect` answers from that table; addresses this layer did not map are unknown to it.
//   A failed protection change (a commit or `Protect`) may have changed part of its range, so its
//   pages become unknown as well until a later change of them succeeds.
// - File mappings are memfds. Views are mapped with MAP_FIXED_NOREPLACE, so a view never replaces
//   whatever already lives at its address.
// - The reported allocation granularity is 64 KiB (view bases and file offsets must be multiples of
//   it), so that the guest window at 0xE0000000 keeps the translated code's +0x1000 rule.
// - A view is mapped with the access it is given, and its pages are backed by the mapping's pages
//   (the kernel allocates a memfd page on first touch). Committing view pages therefore makes no
//   new pages: it only sets the protection of that view's range, and a page committed through one
//   view is readable and writable through every other view that maps it with read-write access.
//   We chose this over fanning each commit out to every aliasing view: the guest's aliases then
//   agree without any cross-view bookkeeping, and only pages protected on purpose (a narrower
//   commit, `Protect`, write watches) split a view into several host mappings. The price is that an
//   untouched guest page of a read-write view does not fault; the page-table heaps, not the host,
//   say which guest pages are allocated.
// - Release and decommit of view pages fail as they do for section views elsewhere: a view goes
//   away only through `UnmapFileView`.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace qov::memory {

// Host page access as bit values (read 1, write 2, execute 4). Only 0, 1, 3, 5 and 7 are
// meaningful; every other value means no access.
enum class PageAccess : uint32_t {
  kNoAccess = 0,
  kReadOnly = 1,
  kReadWrite = 3,
  kExecuteReadOnly = 5,
  kExecuteReadWrite = 7,
};

enum class AllocationType : uint32_t {
  kReserve = 1,
  kCommit = 2,
  kReserveCommit = 3,
};

enum class DeallocationType : uint32_t {
  kRelease = 1,
  kDecommit = 2,
};

using FileMappingHandle = intptr_t;
inline constexpr FileMappingHandle kFileMappingHandleInvalid = -1;

// Host page size and allocation granularity, fetched once.
size_t PageSize();
size_t AllocationGranularity();

// Reserves and/or commits. A reservation (the reserve bit) maps new anonymous pages: at `base`
// (rounded down to the granularity; refused when anything is mapped there) or, with a null base,
// wherever the host puts it, granularity-aligned. A commit alone sets the access of pages inside a
// region this layer mapped (an anonymous reservation or a view). Null on failure.
void* AllocFixed(void* base, size_t size, AllocationType type, PageAccess access);
// Release (the whole reservation that starts at `base`; size ignored) or decommit (the range:
// contents dropped, no access) of anonymous reservations. View pages refuse both.
bool DeallocFixed(void* base, size_t size, DeallocationType type);
// Gives whole pages inside one region zero contents, whatever their access: a view's bytes are
// punched out of its file (every view of them reads zeros, and the host takes the memory back),
// an anonymous reservation's pages are dropped. `base` and `size` are multiples of the page
// size. False for a range this layer did not map or when the host refuses.
bool ZeroPages(void* base, size_t size);
// Changes the access of pages inside one region. `out_old_access` is set to kNoAccess first and to
// the previous access of the first page on success.
bool Protect(void* base, size_t size, PageAccess access, PageAccess* out_old_access = nullptr);
// The current access of the page holding `address` and the length of the run of pages with equal
// access from that page on (within its region). `out_access` is kNoAccess first. False for an
// address this layer did not map and for a page whose last protection change failed.
bool QueryProtect(void* address, size_t& out_length, PageAccess& out_access);

// A shared mapping of `length` bytes named after the last component of `path`. The mapping's pages
// are zero until touched whether or not `commit` is set (a memfd is sparse).
FileMappingHandle CreateFileMappingHandle(const std::filesystem::path& path, size_t length,
                                          PageAccess access, bool commit);
void CloseFileMappingHandle(FileMappingHandle handle);
// Maps `length` bytes at file `file_offset` at `base` (null: anywhere). The access must be 1, 3, 5
// or 7; `base` and `file_offset` must be multiples of the allocation granularity. Null on failure.
void* MapFileView(FileMappingHandle handle, void* base, size_t length, PageAccess access,
                  size_t file_offset);
// Unmaps the view that starts at `base`; `length` is ignored (the whole view goes).
bool UnmapFileView(void* base, size_t length);

// The number of separate host mappings a process may hold (vm.max_map_count), 0 when unknown.
// Every protection run costs one; the first file mapping logs a warning when the limit is low.
uint64_t HostMappingLimit();
inline constexpr uint64_t kLowHostMappingLimit = 262144;

// True when `access` grants read access (1, 3, 5, 7).
constexpr bool IsReadable(PageAccess access) {
  uint32_t v = static_cast<uint32_t>(access);
  return v == 1 || v == 3 || v == 5 || v == 7;
}

}  // namespace qov::memory

namespace qov::thread {
// The number of hardware threads the standard library reports, cached once non-zero.
uint32_t LogicalProcessorCount();
}  // namespace qov::thread
