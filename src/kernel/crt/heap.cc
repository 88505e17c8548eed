// The constant-time segment pool and the guest C-runtime heap on it (heap.h).

#include "kernel/crt/heap.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/cvar.h"
#include "core/logging.h"
#include "kernel/export_unit.h"
#include "system/base_heap.h"
#include "system/memory.h"

// Nothing reads the switch: the heap is set up when the image record asks for it.
QOV_DEFINE_BOOL(qovcrt_heap_enable, false,
                "Enable o1heap-backed CRT heap for RtlAllocateHeap/Free/Size/ReAlloc", "crt");
QOV_CVAR_LIFECYCLE(qovcrt_heap_enable, qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_UINT32(qovcrt_heap_size_mb, 256, "Heap size in megabytes", "crt");
QOV_CVAR_RANGE(qovcrt_heap_size_mb, 1, 2048);
QOV_CVAR_LIFECYCLE(qovcrt_heap_size_mb, qov::cvar::FlagLifecycle::kInitOnly);

namespace qov::kernel::crt {

// --- The pool -------------------------------------------------------------------------------

namespace {

constexpr uint64_t kUsedBit = 1;

// A fragment header. The free-list links exist only while the fragment is free; a used
// fragment's bytes from offset 16 on belong to the caller.
struct Fragment {
  uint64_t next;       // following fragment in address order, 0 for the last
  uint64_t prev;       // preceding fragment in address order (0 for the first) | used bit
  uint64_t next_free;  // following fragment in the same bin
  uint64_t prev_free;  // preceding fragment in the same bin
};
static_assert(sizeof(Fragment) == kO1HeapGranule);

inline Fragment* AsFragment(uint64_t address) {
  return reinterpret_cast<Fragment*>(address);
}
inline uint64_t AddressOf(const void* pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}

inline bool IsUsed(const Fragment* f) {
  return (f->prev & kUsedBit) != 0;
}
inline void SetUsed(Fragment* f, bool used) {
  f->prev = (f->prev & ~kUsedBit) | (used ? kUsedBit : 0);
}

inline unsigned BinOf(uint64_t size) {
  return static_cast<unsigned>(std::bit_width(size / kO1HeapGranule) - 1);
}

// The smallest power of two at least amount + 16 (amount below 2^63).
inline uint64_t FragmentSizeFor(uint64_t amount) {
  return uint64_t{1} << (64 - std::countl_zero(amount + kO1HeapFragmentHeader - 1));
}

// The arena lives in guest memory, so every link is a value the guest may have overwritten: a
// stray store past the end of a block lands in the next fragment's header. Each operation reads
// the links it will follow, checks them against the arena's grid and against each other, and
// changes nothing when they disagree (the pool counts a fault instead). So a broken link never
// makes the host write outside the arena, and never makes a used fragment look free.
struct Arena {
  uint64_t first;  // the first fragment
  uint64_t end;    // one past the last byte of the last fragment
};

Arena ArenaOf(const O1HeapPool* pool) {
  return {AddressOf(pool) + kO1HeapInstanceSize, pool->arena_end};
}

// Whether a fragment of at least one granule can start at `address`.
inline bool OnGrid(const Arena& arena, uint64_t address) {
  return address >= arena.first && address < arena.end && arena.end - address >= kO1HeapGranule &&
         (address - arena.first) % kO1HeapGranule == 0;
}

// A fragment's place in address order, read once and checked: `next` is 0 for the last fragment
// or a later fragment that names `f` as its predecessor; `prev` is 0 for the first fragment or an
// earlier one on the grid (whether it names `f` as its successor matters only for a merge with
// it, which checks that).
struct Place {
  Fragment* prev;
  Fragment* next;
  uint64_t size;
};

[[gnu::always_inline]] inline bool ReadPlace(const Arena& arena, const Fragment* f, Place* out) {
  const uint64_t self = AddressOf(f);
  const uint64_t next = f->next;
  const uint64_t prev = f->prev & ~kUsedBit;
  if (next == 0) {
    out->size = arena.end - self;
  } else {
    if (next <= self || !OnGrid(arena, next) || (AsFragment(next)->prev & ~kUsedBit) != self)
      return false;
    out->size = next - self;
  }
  if (prev == 0 ? self != arena.first : prev >= self || !OnGrid(arena, prev))
    return false;
  out->prev = AsFragment(prev);
  out->next = AsFragment(next);
  return true;
}

// A missing neighbour counts as used.
inline bool IsFree(const Fragment* f) {
  return f != nullptr && !IsUsed(f);
}

// Whether a free fragment's bin links agree with its bin: each neighbour in the list names it
// back, and without a predecessor it heads bin `k`.
[[gnu::always_inline]] inline bool BinLinksSound(const O1HeapPool* pool, const Arena& arena,
                                                 const Fragment* f, unsigned k) {
  const uint64_t self = AddressOf(f);
  const uint64_t next_free = f->next_free;
  const uint64_t prev_free = f->prev_free;
  if (next_free != 0 && (!OnGrid(arena, next_free) || AsFragment(next_free)->prev_free != self)) {
    return false;
  }
  if (prev_free == 0)
    return pool->bins[k] == self;
  return OnGrid(arena, prev_free) && AsFragment(prev_free)->next_free == self;
}

// A free neighbour with its size, checked as a whole, or false.
[[gnu::always_inline]] inline bool ReadFreeNeighbour(const O1HeapPool* pool, const Arena& arena,
                                                     Fragment* f, Place* out) {
  return ReadPlace(arena, f, out) && BinLinksSound(pool, arena, f, BinOf(out->size));
}

void NoteFault(O1HeapPool* pool) {
  ++pool->fault_count;
}

[[gnu::always_inline]] inline void Link(Fragment* a, Fragment* b) {
  a->next = AddressOf(b);
  if (b != nullptr)
    b->prev = AddressOf(a) | (b->prev & kUsedBit);
}

// Files `f` at the head of its bin. A head that is no free fragment of the arena starts the bin
// afresh: the fragments behind it are never handed out again.
[[gnu::always_inline]] inline void Bin(O1HeapPool* pool, const Arena& arena, Fragment* f,
                                       uint64_t size) {
  const unsigned k = BinOf(size);
  const uint64_t head = pool->bins[k];
  f->next_free = 0;
  f->prev_free = 0;
  if (head != 0) {
    if (OnGrid(arena, head) && !IsUsed(AsFragment(head)) && AsFragment(head)->prev_free == 0) {
      f->next_free = head;
      AsFragment(head)->prev_free = AddressOf(f);
    } else {
      NoteFault(pool);
    }
  }
  pool->bins[k] = AddressOf(f);
  pool->nonempty_mask |= uint64_t{1} << k;
}

// Unlinks a free fragment whose links were checked (BinLinksSound).
[[gnu::always_inline]] inline void Unbin(O1HeapPool* pool, Fragment* f, uint64_t size) {
  const unsigned k = BinOf(size);
  if (f->next_free != 0)
    AsFragment(f->next_free)->prev_free = f->prev_free;
  if (f->prev_free != 0)
    AsFragment(f->prev_free)->next_free = f->next_free;
  if (pool->bins[k] == AddressOf(f)) {
    pool->bins[k] = f->next_free;
    if (pool->bins[k] == 0)
      pool->nonempty_mask &= ~(uint64_t{1} << k);
  }
  f->next_free = 0;
  f->prev_free = 0;
}

// Drops a bin whose head is broken; what it held is never handed out again.
void AbandonBin(O1HeapPool* pool, unsigned k) {
  pool->bins[k] = 0;
  pool->nonempty_mask &= ~(uint64_t{1} << k);
  NoteFault(pool);
}

// Makes the fragment at `address` free with `prev` as its predecessor.
[[gnu::always_inline]] inline Fragment* MakeFreeFragment(uint64_t address, Fragment* prev) {
  Fragment* f = AsFragment(address);
  f->prev = AddressOf(prev);
  f->next_free = 0;
  f->prev_free = 0;
  return f;
}

void NotePeak(O1HeapPool* pool) {
  pool->peak_allocated = std::max(pool->peak_allocated, pool->allocated);
}

// A growing block `keep` (used, `cur` bytes before) now spans `merged` bytes up to `after`: it
// keeps `size` of them, and the rest becomes a free fragment when it is a granule or more.
[[gnu::always_inline]] inline void TakeMerged(O1HeapPool* pool, const Arena& arena, Fragment* keep,
                                              uint64_t cur, uint64_t merged, uint64_t size,
                                              Fragment* after) {
  const uint64_t leftover = merged - size;
  if (leftover >= kO1HeapGranule) {
    Fragment* t = MakeFreeFragment(AddressOf(keep) + size, keep);
    Link(t, after);
    Link(keep, t);
    Bin(pool, arena, t, leftover);
    pool->allocated += size - cur;
  } else {
    Link(keep, after);
    pool->allocated += merged - cur;
  }
  NotePeak(pool);
}

// The used fragment of a block with its place, or null when `block` is none: off the grid, not in
// use, or with links that disagree.
[[gnu::always_inline]] inline Fragment* UsedFragment(const Arena& arena, const void* block,
                                                     Place* place) {
  const uint64_t address = AddressOf(block) - kO1HeapFragmentHeader;
  if (!OnGrid(arena, address))
    return nullptr;
  Fragment* x = AsFragment(address);
  return IsUsed(x) && ReadPlace(arena, x, place) ? x : nullptr;
}

// The free neighbours of a used fragment that an operation may merge with, checked; false (a
// fault) when one of them is broken.
struct Neighbours {
  bool p_free = false;
  bool n_free = false;
  uint64_t p_size = 0;
  uint64_t n_size = 0;
  Fragment* after_n = nullptr;  // the fragment after a free `next`
};

[[gnu::always_inline]] inline bool ReadNeighbours(const O1HeapPool* pool, const Arena& arena,
                                                  const Fragment* x, const Place& place,
                                                  Neighbours* out) {
  out->p_free = IsFree(place.prev);
  out->n_free = IsFree(place.next);
  if (out->p_free) {
    out->p_size = AddressOf(x) - AddressOf(place.prev);
    if (place.prev->next != AddressOf(x) ||
        !BinLinksSound(pool, arena, place.prev, BinOf(out->p_size))) {
      return false;
    }
  }
  if (out->n_free) {
    Place n_place;
    if (!ReadFreeNeighbour(pool, arena, place.next, &n_place))
      return false;
    out->n_size = n_place.size;
    out->after_n = n_place.next;
  }
  return true;
}

// A used block's fragment with its place and free neighbours, all checked; null, with a fault
// counted, when anything is broken.
[[gnu::always_inline]] inline Fragment* CheckedBlock(O1HeapPool* pool, const Arena& arena,
                                                     const void* block, Place* place,
                                                     Neighbours* around) {
  Fragment* x = UsedFragment(arena, block, place);
  if (x == nullptr || !ReadNeighbours(pool, arena, x, *place, around)) [[unlikely]] {
    NoteFault(pool);
    return nullptr;
  }
  return x;
}

}  // namespace

O1HeapPool* o1heapInit(void* base, uint64_t size) {
  if (base == nullptr || AddressOf(base) % kO1HeapFragmentHeader != 0 || size < kO1HeapMinArena) {
    return nullptr;
  }
  auto* pool = static_cast<O1HeapPool*>(base);
  const uint64_t capacity =
      std::min<uint64_t>(size - kO1HeapInstanceSize, kO1HeapCapacityLimit) & ~(kO1HeapGranule - 1);
  std::memset(pool, 0, sizeof(*pool));
  pool->capacity = capacity;
  pool->arena_end = AddressOf(base) + kO1HeapInstanceSize + capacity;
  Fragment* first = MakeFreeFragment(AddressOf(base) + kO1HeapInstanceSize, nullptr);
  first->next = 0;
  Bin(pool, ArenaOf(pool), first, capacity);
  return pool;
}

void* o1heapAllocate(O1HeapPool* pool, uint64_t amount) {
  if (amount == 0)
    return nullptr;
  pool->peak_request = std::max(pool->peak_request, amount);
  if (amount > pool->capacity - kO1HeapFragmentHeader) [[unlikely]] {
    ++pool->oom_count;
    return nullptr;
  }
  const Arena arena = ArenaOf(pool);
  const uint64_t size = FragmentSizeFor(amount);
  const unsigned optimal = BinOf(size);
  const uint64_t at_least_optimal = ~((uint64_t{1} << optimal) - 1);
  for (;;) {
    const uint64_t candidates = pool->nonempty_mask & at_least_optimal;
    if (candidates == 0) [[unlikely]] {
      ++pool->oom_count;
      return nullptr;
    }
    const unsigned k = static_cast<unsigned>(std::countr_zero(candidates));
    const uint64_t head = pool->bins[k];
    Fragment* x = AsFragment(head);
    Place place;
    if (!OnGrid(arena, head) || IsUsed(x) || !ReadPlace(arena, x, &place) ||
        BinOf(place.size) != k || !BinLinksSound(pool, arena, x, k)) [[unlikely]] {
      AbandonBin(pool, k);
      continue;
    }
    Unbin(pool, x, place.size);
    const uint64_t leftover = place.size - size;
    if (leftover >= kO1HeapGranule) {
      Fragment* y = MakeFreeFragment(AddressOf(x) + size, x);
      Link(y, place.next);
      Link(x, y);
      Bin(pool, arena, y, leftover);
    }
    // Without a split the leftover is 0: every size is a multiple of 32.
    pool->allocated += size;
    NotePeak(pool);
    SetUsed(x, true);
    return reinterpret_cast<uint8_t*>(x) + kO1HeapFragmentHeader;
  }
}

bool o1heapFree(O1HeapPool* pool, void* block) {
  if (block == nullptr)
    return true;
  const Arena arena = ArenaOf(pool);
  Place place;
  Neighbours around;
  Fragment* x = CheckedBlock(pool, arena, block, &place, &around);
  if (x == nullptr) [[unlikely]]
    return false;
  const uint64_t s = place.size;
  SetUsed(x, false);
  pool->allocated -= s;
  Fragment* p = place.prev;
  Fragment* n = place.next;
  if (around.p_free && around.n_free) {
    Unbin(pool, p, around.p_size);
    Unbin(pool, n, around.n_size);
    Link(p, around.after_n);
    Bin(pool, arena, p, around.p_size + s + around.n_size);
  } else if (around.p_free) {
    Unbin(pool, p, around.p_size);
    Link(p, n);
    Bin(pool, arena, p, around.p_size + s);
  } else if (around.n_free) {
    Unbin(pool, n, around.n_size);
    Link(x, around.after_n);
    Bin(pool, arena, x, s + around.n_size);
  } else {
    Bin(pool, arena, x, s);
  }
  return true;
}

uint64_t o1heapUsableSize(const O1HeapPool* pool, const void* block) {
  Place place;
  if (block == nullptr || UsedFragment(ArenaOf(pool), block, &place) == nullptr)
    return 0;
  return place.size - kO1HeapFragmentHeader;
}

void* o1heapReallocate(O1HeapPool* pool, void* block, uint64_t amount) {
  if (block == nullptr)
    return o1heapAllocate(pool, amount);
  if (amount == 0) {
    o1heapFree(pool, block);
    return nullptr;
  }
  const Arena arena = ArenaOf(pool);
  Place place;
  Neighbours around;
  Fragment* x = CheckedBlock(pool, arena, block, &place, &around);
  if (x == nullptr) [[unlikely]]
    return nullptr;
  pool->peak_request = std::max(pool->peak_request, amount);
  if (amount > pool->capacity - kO1HeapFragmentHeader) [[unlikely]] {
    ++pool->oom_count;
    return nullptr;
  }
  const uint64_t cur = place.size;
  const uint64_t size = FragmentSizeFor(amount);
  Fragment* p = place.prev;
  Fragment* n = place.next;
  const uint64_t p_size = around.p_size;
  const uint64_t n_size = around.n_size;

  if (size <= cur) {
    const uint64_t leftover = cur - size;
    if (leftover < kO1HeapGranule)
      return block;
    Fragment* t = MakeFreeFragment(AddressOf(x) + size, x);
    if (around.n_free) {
      Unbin(pool, n, n_size);
      Link(t, around.after_n);
      Bin(pool, arena, t, leftover + n_size);
    } else {
      Link(t, n);
      Bin(pool, arena, t, leftover);
    }
    x->next = AddressOf(t);
    pool->allocated -= leftover;
    return block;
  }

  if (around.n_free && cur + n_size >= size) {
    Unbin(pool, n, n_size);
    TakeMerged(pool, arena, x, cur, cur + n_size, size, around.after_n);
    return block;
  }

  if (around.p_free && p_size + cur + n_size >= size) {
    Unbin(pool, p, p_size);
    Fragment* e = n;
    if (around.n_free) {
      Unbin(pool, n, n_size);
      e = around.after_n;
    }
    // The ranges overlap when the predecessor is smaller than the block.
    std::memmove(reinterpret_cast<uint8_t*>(p) + kO1HeapFragmentHeader, block,
                 cur - kO1HeapFragmentHeader);
    SetUsed(p, true);
    TakeMerged(pool, arena, p, cur, p_size + cur + n_size, size, e);
    return reinterpret_cast<uint8_t*>(p) + kO1HeapFragmentHeader;
  }

  void* moved = o1heapAllocate(pool, amount);
  if (moved == nullptr)
    return nullptr;
  std::memcpy(moved, block, cur - kO1HeapFragmentHeader);
  o1heapFree(pool, block);
  return moved;
}

O1HeapStats o1heapGetStats(const O1HeapPool* pool) {
  return {pool->capacity, pool->allocated, pool->peak_allocated, pool->peak_request,
          pool->oom_count};
}

bool o1heapCheckInvariants(const O1HeapPool* pool) {
  // A broken link met once means the arena was written behind the pool's back.
  if (pool->fault_count != 0)
    return false;
  const Arena arena = ArenaOf(pool);
  for (unsigned k = 0; k < kO1HeapBinCount; ++k) {
    const uint64_t head = pool->bins[k];
    const bool bit = (pool->nonempty_mask >> k) & 1;
    if (bit != (head != 0))
      return false;
    // Each bin's head is a free fragment of the arena, of the bin's size, heading its list.
    Place place;
    if (head != 0 && (!OnGrid(arena, head) || IsUsed(AsFragment(head)) ||
                      !ReadPlace(arena, AsFragment(head), &place) || BinOf(place.size) != k ||
                      !BinLinksSound(pool, arena, AsFragment(head), k))) {
      return false;
    }
  }
  const uint64_t granule_mask = kO1HeapGranule - 1;
  if (pool->capacity < kO1HeapGranule || pool->capacity > kO1HeapCapacityLimit ||
      (pool->capacity & granule_mask) != 0) {
    return false;
  }
  if (pool->allocated > pool->capacity || (pool->allocated & granule_mask) != 0)
    return false;
  if (pool->allocated > pool->peak_allocated || pool->peak_allocated > pool->capacity ||
      (pool->peak_allocated & granule_mask) != 0) {
    return false;
  }
  if (pool->peak_request >= pool->capacity && pool->oom_count == 0)
    return false;
  if (pool->peak_request == 0) {
    return pool->peak_allocated == 0 && pool->allocated == 0 && pool->oom_count == 0;
  }
  return pool->peak_request + kO1HeapFragmentHeader <= pool->peak_allocated || pool->oom_count > 0;
}

uint64_t o1heapGetMaxAllocation(const O1HeapPool* pool) {
  return std::bit_floor(pool->capacity) - kO1HeapFragmentHeader;
}

// --- The heap -------------------------------------------------------------------------------

namespace {

// 32-bit sizes rounded up to 16 in 64 bits, so nothing wraps near 4 GiB.
constexpr uint64_t RoundUp16(uint64_t size) {
  return (size + 15) & ~uint64_t{15};
}

// The header in front of every guest block (host order).
struct BlockHeader {
  uint64_t size;   // as the guest asked for it, 0 counted as 1
  uint64_t check;  // CheckWord of the block's guest address while the block is in use
};
static_assert(sizeof(BlockHeader) == kQovHeapBlockHeader);

// Tied to the block's address, so that a header copied elsewhere, or guest data that happens to
// lie on the pool's grid inside a larger block, does not pass for a block. A release overwrites
// it with the pool's free-list links.
constexpr uint64_t kBlockCheck = 0x516F7643'48656170ull;
constexpr uint64_t CheckWord(uint32_t block) {
  return kBlockCheck ^ block;
}

// What the pool's instance says of its arena, as the segment's own bounds require it: a guest
// store into the instance would otherwise move the bounds every link is checked against.
bool InstanceIntact(const QovHeap::Segment& segment) {
  const uint64_t size = uint64_t{segment.end} - segment.base;
  const uint64_t capacity = (size - kO1HeapInstanceSize) & ~uint64_t{kO1HeapGranule - 1};
  return segment.pool->capacity == capacity &&
         segment.pool->arena_end ==
             reinterpret_cast<uint64_t>(segment.pool) + kO1HeapInstanceSize + capacity;
}

}  // namespace

struct QovHeap::Totals {
  uint64_t capacity = 0;
  uint64_t allocated = 0;
  uint64_t oom_count = 0;
};

QovHeap::Totals QovHeap::TotalsLocked() const {
  Totals totals;
  for (const Segment& segment : segments_) {
    totals.capacity += segment.pool->capacity;
    totals.allocated += segment.pool->allocated;
    totals.oom_count += segment.pool->oom_count;
  }
  return totals;
}

bool QovHeap::Init(uint32_t size, memory::Memory* memory) {
  memory_ = memory;
  if (memory == nullptr) {
    QOV_LOG_ERROR(kLogKrnl, "qovcrt_heap: memory is null");
    return false;
  }
  virtual_membase_ = memory->virtual_membase();
  if (virtual_membase_ == nullptr) {
    QOV_LOG_ERROR(kLogKrnl, "qovcrt_heap: virtual_membase is null");
    return false;
  }
  segment_size_ =
      size <= kQovHeapMinSegment ? kQovHeapMinSegment : static_cast<uint32_t>(RoundUp16(size));
  std::lock_guard lock(mutex_);
  // Segments of an earlier call stay where they are: Init is meant to run once.
  segments_.clear();
  if (!AllocateSegmentLocked(segment_size_))
    return false;
  QOV_LOG_INFO(kLogKrnl, "qovcrt_heap: initialized with {} segment(s), capacity={}MB",
               segments_.size(), TotalsLocked().capacity >> 20);
  return true;
}

void QovHeap::ReleaseSegmentMemoryLocked(uint32_t base, bool from_system_heap) {
  if (from_system_heap) {
    memory_->SystemHeapFree(base);
  } else if (memory::BaseHeap* heap = memory_->HeapForAddress(base)) {
    heap->Release(base);
  }
}

bool QovHeap::AllocateSegmentLocked(uint32_t size) {
  if (memory_ == nullptr) {
    QOV_LOG_ERROR(kLogKrnl, "qovcrt_heap: kernel memory is null during segment allocation");
    return false;
  }
  const uint64_t rounded = size < kQovHeapMinSegment ? kQovHeapMinSegment : RoundUp16(size);
  bool from_system_heap = false;
  uint32_t base = 0;
  // A size that rounds past 32 bits fits in no heap.
  if (rounded <= UINT32_MAX) {
    size = static_cast<uint32_t>(rounded);
    base = memory_->SystemHeapAlloc(size, 32, 1);
    from_system_heap = base != 0;
    memory::BaseHeap* heap = base == 0 ? memory_->HeapForAllocation(false, 4096) : nullptr;
    if (heap != nullptr &&
        !heap->Alloc(size, 16, memory::kGuestAllocReserve | memory::kGuestAllocCommit,
                     memory::kGuestProtectRead | memory::kGuestProtectWrite, true, &base)) {
      base = 0;
    }
  }
  if (base == 0) {
    QOV_LOG_ERROR(kLogKrnl,
                  "qovcrt_heap: failed to allocate {} bytes from both system and regular heaps",
                  rounded);
    return false;
  }

  const memory::BaseHeap* owner = memory_->HeapForAddress(base);
  uint8_t* host = virtual_membase_ + base + (owner != nullptr ? owner->host_address_offset() : 0);
  if (host == nullptr) {
    QOV_LOG_ERROR(kLogKrnl, "qovcrt_heap: TranslateVirtual failed for guest base 0x{:08X}", base);
    ReleaseSegmentMemoryLocked(base, from_system_heap);
    return false;
  }
  O1HeapPool* pool = o1heapInit(host, size);
  if (pool == nullptr) {
    QOV_LOG_ERROR(kLogKrnl, "qovcrt_heap: o1heapInit failed for segment 0x{:08X} size {}", base,
                  size);
    ReleaseSegmentMemoryLocked(base, from_system_heap);
    return false;
  }
  // A segment ends below 4 GiB: both sources allocate inside a heap.
  const uint32_t end = static_cast<uint32_t>(uint64_t{base} + size);
  segments_.push_back({pool, base, end});
  QOV_LOG_INFO(kLogKrnl, "qovcrt_heap: added segment guest=0x{:08X}-0x{:08X} size={}MB", base, end,
               size >> 20);
  return true;
}

uint32_t QovHeap::GuestLocked(const Segment& segment, const void* host) const {
  return segment.base + static_cast<uint32_t>(static_cast<const uint8_t*>(host) -
                                              reinterpret_cast<const uint8_t*>(segment.pool));
}

uint8_t* QovHeap::HostLocked(uint32_t guest_address) const {
  return HostInLocked(*FindSegmentLocked(guest_address), guest_address);
}

uint8_t* QovHeap::HostInLocked(const Segment& segment, uint32_t guest_address) {
  return reinterpret_cast<uint8_t*>(segment.pool) + (guest_address - segment.base);
}

bool QovHeap::UsableLocked(const Segment& segment) {
  if (InstanceIntact(segment)) [[likely]]
    return true;
  QOV_LOG_WARN(kLogKrnl, "qovcrt_heap: segment 0x{:08X} has its pool instance overwritten; unused",
               segment.base);
  return false;
}

void QovHeap::NoteFaultsLocked(const Segment& segment, uint64_t faults_before) {
  if (segment.pool->fault_count != faults_before) [[unlikely]] {
    QOV_LOG_WARN(kLogKrnl,
                 "qovcrt_heap: broken links in segment 0x{:08X} refused ({} so far); memory "
                 "behind them stays unused",
                 segment.base, segment.pool->fault_count);
  }
}

bool QovHeap::TryAllocInSegmentLocked(const Segment& segment, uint32_t size, bool zero,
                                      uint32_t* address) {
  if (!UsableLocked(segment))
    return false;
  const uint64_t faults = segment.pool->fault_count;
  void* pool_block = o1heapAllocate(segment.pool, uint64_t{size} + kQovHeapBlockHeader);
  NoteFaultsLocked(segment, faults);
  if (pool_block == nullptr)
    return false;
  auto* header = static_cast<BlockHeader*>(pool_block);
  *address = GuestLocked(segment, header + 1);
  header->size = size;
  header->check = CheckWord(*address);
  if (zero)
    std::memset(header + 1, 0, size);
  return true;
}

QovHeap::Block QovHeap::FindBlockLocked(uint32_t block) {
  Block found;
  const Segment* segment = FindSegmentLocked(block);
  found.in_segment = segment != nullptr && block >= segment->base + kQovHeapBlockHeader;
  // Every block lies 16 bytes past a 16-aligned header; anything else is none (and its header
  // could not even be read as one).
  if (!found.in_segment || block % kQovHeapBlockHeader != 0 || !UsableLocked(*segment))
    return found;
  auto* header =
      reinterpret_cast<BlockHeader*>(HostInLocked(*segment, block - kQovHeapBlockHeader));
  // The pool checks the fragment (grid, used bit, links); the check word that it is a block.
  const bool checked = header->check == CheckWord(block);
  const uint64_t usable = o1heapUsableSize(segment->pool, header);
  const uint64_t size = header->size;
  if (checked && usable == 0) {
    // A block whose fragment links were overwritten (a store past the end of the block before
    // it): it stays in use, and the pool keeps the fault on record.
    const uint64_t faults = segment->pool->fault_count++;
    NoteFaultsLocked(*segment, faults);
    found.damaged = true;
    return found;
  }
  if (!checked || usable < kQovHeapBlockHeader || size > usable - kQovHeapBlockHeader)
    return found;
  found.segment = segment;
  found.header = header;
  found.size = static_cast<uint32_t>(size);
  return found;
}

uint32_t QovHeap::AllocLocked(uint32_t size, bool zero) {
  if (size == 0)
    size = 1;
  uint32_t address = 0;
  for (const Segment& segment : segments_) {
    if (TryAllocInSegmentLocked(segment, size, zero, &address))
      return address;
  }

  // Grow by one segment that can always serve the request: its pool must hold the request's
  // whole power-of-two fragment after the 576-byte instance. A request whose segment would not
  // fit in 32 bits could never be served, so it takes no guest memory at all.
  const uint64_t fragment = FragmentSizeFor(uint64_t{size} + kQovHeapBlockHeader);
  const uint64_t needed = RoundUp16(fragment + kO1HeapInstanceSize);
  const uint64_t growth = std::max<uint64_t>(
      {segment_size_, kQovHeapGrowthSegment, (uint64_t{size} + 47) & ~uint64_t{15}, needed});
  const bool grown = growth <= UINT32_MAX && AllocateSegmentLocked(static_cast<uint32_t>(growth));
  const Totals totals = TotalsLocked();
  if (!grown) {
    bool invariants_ok = true;
    for (const Segment& segment : segments_) {
      if (!o1heapCheckInvariants(segment.pool)) {
        invariants_ok = false;
        break;
      }
    }
    QOV_LOG_WARN(kLogKrnl,
                 "qovcrt_RtlAllocateHeap: o1heapAllocate({}) failed (segments={}, capacity={}MB, "
                 "allocated={}MB, free={}MB, oom_count={}, invariants_ok={})",
                 size, segments_.size(), totals.capacity >> 20, totals.allocated >> 20,
                 (totals.capacity - totals.allocated) >> 20, totals.oom_count, invariants_ok);
    return 0;
  }
  if (TryAllocInSegmentLocked(segments_.back(), size, zero, &address))
    return address;
  QOV_LOG_WARN(kLogKrnl,
               "qovcrt_RtlAllocateHeap: allocation still failed after growth for {} bytes "
               "(segments={}, capacity={}MB, allocated={}MB, free={}MB, oom_count={})",
               size, segments_.size(), totals.capacity >> 20, totals.allocated >> 20,
               (totals.capacity - totals.allocated) >> 20, totals.oom_count);
  return 0;
}

uint32_t QovHeap::Alloc(uint32_t size, bool zero) {
  std::lock_guard lock(mutex_);
  return AllocLocked(size, zero);
}

const QovHeap::Segment* QovHeap::FindSegmentLocked(uint32_t address) const {
  for (const Segment& segment : segments_) {
    if (address >= segment.base && address < segment.end)
      return &segment;
  }
  return nullptr;
}

void QovHeap::Free(uint32_t block) {
  if (block == 0)
    return;
  std::lock_guard lock(mutex_);
  const Segment* segment = FindSegmentLocked(block);
  if (segment == nullptr || block < segment->base + kQovHeapBlockHeader) {
    QOV_LOG_WARN(kLogKrnl, "qovcrt_RtlFreeHeap: skipping OOB ptr 0x{:08X}", block);
    return;
  }
  if (!UsableLocked(*segment))
    return;
  // The check word says it is a block; the pool checks its fragment as it releases it (one pass
  // on this hot path). The word goes first, so that a block merged into a free predecessor, whose
  // header the pool leaves in place, is no block to a second release.
  auto* header =
      reinterpret_cast<BlockHeader*>(HostInLocked(*segment, block - kQovHeapBlockHeader));
  // (A block lies 16 bytes past a 16-aligned header: anything else is none.)
  if (block % kQovHeapBlockHeader != 0 || header->check != CheckWord(block)) [[unlikely]] {
    QOV_LOG_WARN(kLogKrnl, "qovcrt_RtlFreeHeap: 0x{:08X} is no block in use; ignored", block);
    return;
  }
  header->check = 0;
  const uint64_t faults = segment->pool->fault_count;
  if (!o1heapFree(segment->pool, header)) [[unlikely]] {
    // A block whose fragment links were overwritten: it stays in use, on record as a fault.
    header->check = CheckWord(block);
    NoteFaultsLocked(*segment, faults);
  }
}

uint32_t QovHeap::Size(uint32_t block) {
  if (block == 0)
    return 0xFFFFFFFF;
  std::lock_guard lock(mutex_);
  const Block found = FindBlockLocked(block);
  return found.header ? found.size : 0xFFFFFFFF;
}

uint32_t QovHeap::Realloc(uint32_t block, uint32_t size, bool zero) {
  std::lock_guard lock(mutex_);
  if (block == 0)
    return AllocLocked(size, zero);
  if (size == 0)
    size = 1;
  const Block found = FindBlockLocked(block);
  if (!found.in_segment) {
    QOV_LOG_WARN(kLogKrnl, "qovcrt_RtlReAllocateHeap: OOB ptr 0x{:08X}, treating as new alloc({})",
                 block, size);
    return AllocLocked(size, zero);
  }
  if (!found.header) {
    if (!found.damaged) {
      QOV_LOG_WARN(kLogKrnl, "qovcrt_RtlReAllocateHeap: 0x{:08X} is no block in use; ignored",
                   block);
    }
    return 0;
  }
  const uint32_t old_size = found.size;
  const Segment segment = *found.segment;  // growth below may move the list
  const uint64_t faults = segment.pool->fault_count;

  if (void* resized =
          o1heapReallocate(segment.pool, found.header, uint64_t{size} + kQovHeapBlockHeader)) {
    auto* moved = static_cast<BlockHeader*>(resized);
    auto* data = reinterpret_cast<uint8_t*>(moved + 1);
    const uint32_t address = GuestLocked(segment, data);
    moved->size = size;
    moved->check = CheckWord(address);
    if (zero && old_size < size)
      std::memset(data + old_size, 0, size - old_size);
    return address;
  }
  if (segment.pool->fault_count != faults) {
    // A neighbour's links are broken: the block stays as it is, and stays in use.
    NoteFaultsLocked(segment, faults);
    return 0;
  }

  const uint32_t fresh = AllocLocked(size, false);
  if (fresh == 0) {
    QOV_LOG_WARN(kLogKrnl, "qovcrt_RtlReAllocateHeap: o1heapReallocate({}) failed", size);
    return 0;
  }
  uint8_t* target = HostLocked(fresh);
  std::memcpy(target, static_cast<uint8_t*>(found.header) + kQovHeapBlockHeader,
              std::min(old_size, size));
  if (zero && old_size < size)
    std::memset(target + old_size, 0, size - old_size);
  static_cast<BlockHeader*>(found.header)->check = 0;
  o1heapFree(segment.pool, found.header);
  return fresh;
}

O1HeapStats QovHeap::GetStatsLocked() const {
  O1HeapStats stats{};
  for (const Segment& segment : segments_) {
    const O1HeapStats s = o1heapGetStats(segment.pool);
    stats.capacity += s.capacity;
    stats.allocated += s.allocated;
    stats.peak_allocated += s.peak_allocated;
    stats.peak_request = std::max(stats.peak_request, s.peak_request);
    stats.oom_count += s.oom_count;
  }
  return stats;
}

O1HeapStats QovHeap::GetStats() {
  std::lock_guard lock(mutex_);
  return GetStatsLocked();
}

size_t QovHeap::segment_count() {
  std::lock_guard lock(mutex_);
  return segments_.size();
}

std::vector<QovHeap::Segment> QovHeap::segments() {
  std::lock_guard lock(mutex_);
  return segments_;
}

QovHeap& GetQovHeap() {
  static QovHeap heap;
  return heap;
}

bool InitHeap(uint32_t size_mb, memory::Memory* memory) {
  // The value may come from the command line or the environment, which set it unchecked; out of
  // its range the size in bytes would fall to the 4 MiB minimum, or wrap to it from 4096 on.
  if (!cvar::CheckFlagValue("qovcrt_heap_size_mb", fmt::format_int(size_mb).str())) {
    QOV_LOG_ERROR(kLogKrnl, "qovcrt_heap: qovcrt_heap_size_mb {} is outside 1-2048", size_mb);
    return false;
  }
  return GetQovHeap().Init(size_mb * 0x100000u, memory);
}

// --- The guest's heap functions ---------------------------------------------------------------

namespace {

using U32 = PPCValue<uint32_t>;

uint32_t RtlAllocateHeap_entry(U32 heap, U32 flags, U32 size) {
  return GetQovHeap().Alloc(size, (flags & kQovHeapZeroFlag) != 0);
}

uint32_t RtlFreeHeap_entry(U32 heap, U32 flags, U32 block) {
  GetQovHeap().Free(block);
  return 1;
}

uint32_t RtlSizeHeap_entry(U32 heap, U32 flags, U32 block) {
  return GetQovHeap().Size(block);
}

uint32_t RtlReAllocateHeap_entry(U32 heap, U32 flags, U32 block, U32 size) {
  return GetQovHeap().Realloc(block, size, (flags & kQovHeapZeroFlag) != 0);
}

}  // namespace

#define QOVCRT_TRAMPOLINE(name) QOV_TRAMPOLINE(qovcrt_##name, name##_entry, "qovcrt_" #name)
QOVCRT_HEAP_REPLACEMENTS(QOVCRT_TRAMPOLINE)
#undef QOVCRT_TRAMPOLINE

}  // namespace qov::kernel::crt
