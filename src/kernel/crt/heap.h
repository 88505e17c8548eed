#pragma once

// The guest C-runtime heap in guest memory (heap.cc): a constant-time segment pool allocator and
// the segmented heap built on it, with the host functions that stand in for the guest's
// RtlAllocateHeap, RtlFreeHeap, RtlSizeHeap and RtlReAllocateHeap.
//
// The pool manages one contiguous arena: the instance record at the arena's start and a 16-byte
// header in front of every fragment, all in host byte order and holding host addresses (the
// arena is guest memory addressed from the host; the guest never reads the bookkeeping, but a
// stray guest store can overwrite it). Free fragments sit in 64 power-of-two bins with a mask of
// the non-empty ones, so allocation, release and resizing are constant-time. The pool locks
// nothing: its owner serialises every call. Every link an operation follows is first checked
// against the arena's 32-byte grid and against the links that should name it back; a broken one
// changes nothing (release and resizing refuse, allocation drops the bin it heads) and counts a
// fault, so the host never writes outside the arena and never takes a used fragment for a free
// one.
//
// The heap is a list of segments carved out of guest memory, one pool at the start of each; it
// grows by a segment when no segment can serve a request. Every block handed to the guest is
// preceded by a 16-byte header holding the size the guest asked for (host order) and a check
// word tied to the block's address; release, resizing and size queries accept only such a
// block.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qov/ppc/context.h"

namespace qov::memory {
class Memory;
}

namespace qov::kernel::crt {

// --- The pool -------------------------------------------------------------------------------

inline constexpr size_t kO1HeapFragmentHeader = 16;  // also the arena base's alignment
inline constexpr size_t kO1HeapGranule = 32;         // smallest fragment
inline constexpr size_t kO1HeapBinCount = 64;
inline constexpr size_t kO1HeapInstanceSize = 576;  // where the first fragment starts
inline constexpr size_t kO1HeapMinArena = kO1HeapInstanceSize + kO1HeapGranule;
inline constexpr uint64_t kO1HeapCapacityLimit = uint64_t{1} << 63;

struct O1HeapStats {
  uint64_t capacity;
  uint64_t allocated;
  uint64_t peak_allocated;
  uint64_t peak_request;
  uint64_t oom_count;
};

// The instance record at the arena base (host order, host addresses).
struct O1HeapPool {
  uint64_t bins[kO1HeapBinCount];  // first free fragment of each bin, 0 when empty
  uint64_t nonempty_mask;
  uint64_t arena_end;  // one past the last byte of the last fragment
  uint64_t capacity;   // (arena size - 576) rounded down to 32, at most 2^63
  uint64_t allocated;
  uint64_t peak_allocated;
  uint64_t peak_request;
  uint64_t oom_count;
  uint64_t fault_count;  // broken links met (a stray guest store into the arena)
};
static_assert(sizeof(O1HeapPool) == kO1HeapInstanceSize);

// The arena as a pool, or null for a null base, a base that is not a multiple of 16 or a size
// below 608 bytes.
O1HeapPool* o1heapInit(void* base, uint64_t size);
// A block of at least `amount` bytes aligned to 16, or null (amount 0, or no room: oom_count
// grows then).
void* o1heapAllocate(O1HeapPool* pool, uint64_t amount);
// Releases a block of this pool (null: nothing), merging it with free neighbours. False, with
// nothing changed, when `block` is no used block of this pool or its links are broken.
bool o1heapFree(O1HeapPool* pool, void* block);
// The bytes a used block of this pool holds (its fragment less the 16-byte header), or 0 when
// `block` is none: off the arena's grid, not in use, or with broken links.
uint64_t o1heapUsableSize(const O1HeapPool* pool, const void* block);
// The block resized in place, moved down into a free predecessor, or copied to a new block; null
// when there is no room or the block is refused as by o1heapFree (the block is then untouched),
// or when `amount` is 0 (the block is freed).
void* o1heapReallocate(O1HeapPool* pool, void* block, uint64_t amount);
O1HeapStats o1heapGetStats(const O1HeapPool* pool);
// The consistency of the counters, the bin mask and each bin's head (one pass over the 64 bins);
// false once a broken link was met.
bool o1heapCheckInvariants(const O1HeapPool* pool);
// The largest power of two not above the capacity, minus 16.
uint64_t o1heapGetMaxAllocation(const O1HeapPool* pool);

// --- The heap -------------------------------------------------------------------------------

inline constexpr uint32_t kQovHeapMinSegment = 0x400000;      // 4 MiB
inline constexpr uint32_t kQovHeapGrowthSegment = 0x4000000;  // 64 MiB
inline constexpr uint32_t kQovHeapBlockHeader = 16;
inline constexpr uint32_t kQovHeapZeroFlag = 0x8;  // RtlAllocateHeap's HEAP_ZERO_MEMORY

class QovHeap {
 public:
  struct Segment {
    O1HeapPool* pool;  // host address of the segment's first byte
    uint32_t base;     // guest address of the first byte
    uint32_t end;      // guest address one past the last byte
  };

  QovHeap() = default;
  QovHeap(const QovHeap&) = delete;
  QovHeap& operator=(const QovHeap&) = delete;

  // Makes the first segment of `size` bytes (at least 4 MiB, rounded up to 16) in `memory`.
  // Meant to run once, before any guest code; false after logging the reason.
  bool Init(uint32_t size, memory::Memory* memory);

  // Guest address of a block of `size` bytes (0 counted as 1), zero-filled when asked; 0 when
  // neither the segments nor one added segment can serve it.
  uint32_t Alloc(uint32_t size, bool zero);
  // Releases a block; 0 is ignored. An address outside every segment, or one inside that is no
  // block in use (released already, inside a block, or with its header overwritten), logs a
  // warning and changes nothing.
  void Free(uint32_t block);
  // The size the block was asked with, or 0xFFFFFFFF for 0 and for what Free would refuse.
  uint32_t Size(uint32_t block);
  // The block resized (new bytes zero-filled when asked), or 0 with the old block untouched.
  // Block 0 and blocks outside the segments get a new block; an address inside that is no block
  // in use answers 0 with a warning.
  uint32_t Realloc(uint32_t block, uint32_t size, bool zero);

  O1HeapStats GetStats();
  size_t segment_count();
  std::vector<Segment> segments();

  // Mutex held by the caller.
  bool AllocateSegmentLocked(uint32_t size);
  uint32_t AllocLocked(uint32_t size, bool zero);
  const Segment* FindSegmentLocked(uint32_t address) const;
  O1HeapStats GetStatsLocked() const;

 private:
  struct Totals;
  // A guest address as a block in use, checked; `header` is null when it is none.
  struct Block {
    bool in_segment = false;  // inside a segment, past its first 16 bytes
    bool damaged = false;     // a block whose fragment links are broken (logged)
    const Segment* segment = nullptr;
    void* header = nullptr;
    uint32_t size = 0;
  };
  Block FindBlockLocked(uint32_t block);
  // False (logged) when the guest overwrote the segment's pool instance.
  bool UsableLocked(const Segment& segment);
  // Logs the broken links an operation on the segment's pool met since `faults_before`.
  void NoteFaultsLocked(const Segment& segment, uint64_t faults_before);
  Totals TotalsLocked() const;
  uint8_t* HostLocked(uint32_t guest_address) const;
  static uint8_t* HostInLocked(const Segment& segment, uint32_t guest_address);
  uint32_t GuestLocked(const Segment& segment, const void* host) const;
  bool TryAllocInSegmentLocked(const Segment& segment, uint32_t size, bool zero, uint32_t* address);
  void ReleaseSegmentMemoryLocked(uint32_t base, bool from_system_heap);

  std::mutex mutex_;
  std::vector<Segment> segments_;
  uint8_t* virtual_membase_ = nullptr;
  uint32_t segment_size_ = 0;
  memory::Memory* memory_ = nullptr;
};

// The process-wide heap: empty (every request fails) until InitHeap.
QovHeap& GetQovHeap();
// Sets up the process-wide heap with `size_mb` MiB; false (logged, nothing set up) for a value
// outside the range of the setting qovcrt_heap_size_mb (1 to 2048), whatever it came from.
bool InitHeap(uint32_t size_mb, memory::Memory* memory);

// The replacement trampolines (C linkage, like the import trampolines), traced under their own
// names. Nothing registers them: a translation binds them to guest routines of its choice.
//   qovcrt_RtlAllocateHeap(heap, flags, size) -> block or 0
//   qovcrt_RtlFreeHeap(heap, flags, block) -> 1
//   qovcrt_RtlSizeHeap(heap, flags, block) -> size or 0xFFFFFFFF
//   qovcrt_RtlReAllocateHeap(heap, flags, block, size) -> block or 0
// The heap handle is ignored, and of the flags only 0x8 (zero-fill) counts.
#define QOVCRT_HEAP_REPLACEMENTS(X) \
  X(RtlAllocateHeap) X(RtlFreeHeap) X(RtlSizeHeap) X(RtlReAllocateHeap)
#define QOVCRT_DECLARE(name) extern "C" void qovcrt_##name(PPCContext& ctx, uint8_t* base);
QOVCRT_HEAP_REPLACEMENTS(QOVCRT_DECLARE)
#undef QOVCRT_DECLARE

}  // namespace qov::kernel::crt
