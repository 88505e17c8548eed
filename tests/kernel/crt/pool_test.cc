// The constant-time pool on arenas from malloc: the edge cases of its layout and merging, and a
// seeded random run of mixed operations against a plain model of its placement rules.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kernel/crt/heap.h"

namespace qov::test {
namespace {

using namespace qov::kernel::crt;

// Memory from malloc has to go back through free; the default deleter of unique_ptr would call
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A malloc arena (16-aligned) with room for `size` bytes from its base.
struct Arena {
  explicit Arena(size_t size) : memory(static_cast<uint8_t*>(std::malloc(size))) {}
  uint8_t* base() const { return memory.get(); }
  std::unique_ptr<uint8_t, FreeDeleter> memory;
};

// The pool handle is the arena's base address, so this is also the distance from the start of the
// arena.
uint64_t Offset(const O1HeapPool* pool, const void* block) {
  return static_cast<const uint8_t*>(block) - reinterpret_cast<const uint8_t*>(pool);
}

TEST(O1HeapPoolTest, InitRefusesBadArenasAndLaysOutTheFirstFragment) {
  Arena arena(4096);
  EXPECT_EQ(o1heapInit(nullptr, 4096), nullptr);
  EXPECT_EQ(o1heapInit(arena.base() + 8, 4000), nullptr);  // not a multiple of 16
  // One byte short of the least usable arena: 576 bytes ahead of the first fragment plus one
  // fragment of 32.
  EXPECT_EQ(o1heapInit(arena.base(), 607), nullptr);

  // 608 bytes: capacity 32, one request of 1 to 16 bytes.
  O1HeapPool* small = o1heapInit(arena.base(), 608);
  ASSERT_EQ(small, reinterpret_cast<O1HeapPool*>(arena.base()));
  EXPECT_TRUE(o1heapCheckInvariants(small));
  EXPECT_EQ(o1heapGetStats(small).capacity, 32u);
  // 17 bytes and the 16-byte header make 33, rounded up to a 64-byte fragment, which a capacity of
  // 32 cannot supply.
  EXPECT_EQ(o1heapAllocate(small, 17), nullptr);
  EXPECT_EQ(o1heapGetStats(small).oom_count, 1u);
  void* only = o1heapAllocate(small, 16);
  ASSERT_NE(only, nullptr);
  // The first fragment starts at 576 and its header takes 16 bytes, so the block begins at 592.
  EXPECT_EQ(Offset(small, only), 592u);
  EXPECT_EQ(o1heapAllocate(small, 1), nullptr);
  EXPECT_EQ(o1heapGetStats(small).oom_count, 2u);
  EXPECT_TRUE(o1heapCheckInvariants(small));

  // A fresh pool: capacity rounded down to 32, every other counter 0.
  O1HeapPool* pool = o1heapInit(arena.base(), 4000);
  // The second init on the same memory starts over: the failures counted for the small pool must
  // not show up here.
  const O1HeapStats stats = o1heapGetStats(pool);
  // 4000 - 576 is 3424, which is already 107 * 32, so the mask leaves it as it is.
  EXPECT_EQ(stats.capacity, (4000u - 576u) & ~31u);
  EXPECT_EQ(stats.allocated + stats.peak_allocated + stats.peak_request + stats.oom_count, 0u);
  // Fragments are handed out in powers of two. The largest that fits in 3424 is 2048, and the
  // header takes 16 of it.
  EXPECT_EQ(o1heapGetMaxAllocation(pool), 2048u - 16u);
  EXPECT_EQ(o1heapAllocate(pool, 0), nullptr);
  // A request for 0 bytes returns null without counting as a failure.
  EXPECT_EQ(o1heapGetStats(pool).oom_count, 0u);
}

TEST(O1HeapPoolTest, FragmentSizesAndMerging) {
  Arena arena(8192);
  O1HeapPool* pool = o1heapInit(arena.base(), 576 + 4096);
  ASSERT_NE(pool, nullptr);
  void* a = o1heapAllocate(pool, 17);   // 64-byte fragment
  void* b = o1heapAllocate(pool, 16);   // 32-byte fragment
  void* c = o1heapAllocate(pool, 100);  // 128
  void* d = o1heapAllocate(pool, 1);
  // Each request is cut from the front of the remaining space, so the fragments start 0, 64, 96
  // and 224 bytes after 576, and each block lies 16 bytes further.
  EXPECT_EQ(Offset(pool, a), 592u);
  EXPECT_EQ(Offset(pool, b), 592u + 64);
  EXPECT_EQ(Offset(pool, c), 592u + 96);
  EXPECT_EQ(Offset(pool, d), 592u + 224);
  EXPECT_EQ(o1heapGetStats(pool).allocated, 64u + 32 + 128 + 32);

  // a, c, then b: one free fragment of 224 bytes in bin 2 ([128, 256)), reused whole.
  o1heapFree(pool, a);
  // c lies between b and d, both still in use, so nothing merges yet. Freeing b next has to join
  // on both sides at once: 64 + 32 + 128 = 224.
  o1heapFree(pool, c);
  o1heapFree(pool, b);
  EXPECT_TRUE(o1heapCheckInvariants(pool));
  EXPECT_EQ(o1heapGetStats(pool).allocated, 32u);
  EXPECT_NE(pool->nonempty_mask & (1u << 2), 0u);
  // A bin holds the address of the fragment's header, not of the block 16 bytes after it.
  EXPECT_EQ(pool->bins[2], reinterpret_cast<uint64_t>(arena.base()) + 576);
  // Freeing d merges the 224 bytes, d and the rest of the arena into the whole capacity.
  o1heapFree(pool, d);
  // Comparing the whole mask, not one bit, also shows that no stray fragment is left in another
  // bin.
  EXPECT_EQ(pool->nonempty_mask, uint64_t{1} << 7);  // 4096 = 32 * 2^7
  EXPECT_EQ(o1heapGetStats(pool).allocated, 0u);
  // Resizing to 0 frees the block and returns null; the count checked next tells that apart from a
  // mere refusal.
  EXPECT_EQ(o1heapReallocate(pool, o1heapAllocate(pool, 8), 0), nullptr);
  EXPECT_EQ(o1heapGetStats(pool).allocated, 0u);
}

TEST(O1HeapPoolTest, ResizeKeepsGrowsForwardAndMovesBackward) {
  Arena arena(8192);
  O1HeapPool* pool = o1heapInit(arena.base(), 576 + 4096);
  auto* a = static_cast<uint8_t*>(o1heapAllocate(pool, 100));  // 128 at 576
  const O1HeapStats before = o1heapGetStats(pool);
  // 90 + 16 still rounds to 128, so the fragment is kept, and the peak request stays at 100.
  EXPECT_EQ(o1heapReallocate(pool, a, 90), a);
  const O1HeapStats after = o1heapGetStats(pool);
  EXPECT_EQ(after.allocated, before.allocated);
  EXPECT_EQ(after.peak_allocated, before.peak_allocated);
  EXPECT_EQ(after.peak_request, before.peak_request);

  // The rest of the arena follows a: growth happens in place.
  std::memset(a, 0xA1, 100);
  EXPECT_EQ(o1heapReallocate(pool, a, 400), a);  // 512-byte fragment
  EXPECT_EQ(o1heapGetStats(pool).allocated, 512u);
  EXPECT_EQ(a[99], 0xA1);

  // p (free, 512) | x (128, used) | guard (used): x can only grow down into p.
  Arena second(8192);
  O1HeapPool* pool2 = o1heapInit(second.base(), 576 + 4096);
  void* p = o1heapAllocate(pool2, 400);                         // 512 at 576
  auto* x = static_cast<uint8_t*>(o1heapAllocate(pool2, 100));  // 128 at 1088
  void* guard = o1heapAllocate(pool2, 16);                      // 32 at 1216
  ASSERT_NE(guard, nullptr);
  // 112 is all that a 128-byte fragment holds after its header, so the check covers bytes beyond
  // the 100 requested.
  for (int i = 0; i < 112; ++i)
    x[i] = static_cast<uint8_t>(i);
  o1heapFree(pool2, p);
  auto* moved = static_cast<uint8_t*>(o1heapReallocate(pool2, x, 300));  // 512: 640 - 512 left
  EXPECT_EQ(moved, static_cast<uint8_t*>(p));
  for (int i = 0; i < 112; ++i)
    ASSERT_EQ(moved[i], i) << i;
  EXPECT_EQ(o1heapGetStats(pool2).allocated, 512u + 32);
  EXPECT_TRUE(o1heapCheckInvariants(pool2));

  // A failed resize leaves the block alone.
  EXPECT_EQ(o1heapReallocate(pool2, moved, 1u << 20), nullptr);
  EXPECT_EQ(moved[5], 5);
  EXPECT_EQ(o1heapGetStats(pool2).oom_count, 1u);
}

// The placement rules of the pool, kept with plain containers: fragments by offset and the bins
// as lists, newest first.
class PoolModel {
 public:
  explicit PoolModel(uint64_t capacity) : capacity_(capacity) {
    fragments_[0] = {capacity, false};
    BinIt(0);
  }

  // Offsets are from the first fragment; -1 for null.
  int64_t Allocate(uint64_t amount) {
    if (amount == 0)
      return -1;
    // Recorded before the size check, so a refused request raises the peak too; a request for 0
    // does not.
    peak_request_ = std::max(peak_request_, amount);
    // Besides refusing what can never fit, this keeps the rounding in FSize away from overflow.
    if (amount > capacity_ - 16)
      return Oom();
    const uint64_t want = FSize(amount);
    // The wanted size is a power of two and so the lower bound of its bin: the front of any bin
    // from there up is large enough, and no list needs searching. A want of 64 starts at bin 1,
    // which covers [64, 128).
    for (unsigned k = Bin(want); k < 64; ++k) {
      if (bins_[k].empty())
        continue;
      const uint64_t x = bins_[k].front();
      // UnbinIt finds the bin from the current size, so it must run before the size changes. The
      // same order holds in each merge below.
      UnbinIt(x);
      Split(x, want);
      fragments_[x].used = true;
      allocated_ += want;
      peak_allocated_ = std::max(peak_allocated_, allocated_);
      return static_cast<int64_t>(x);
    }
    return Oom();
  }

  void Free(uint64_t x) {
    fragments_[x].used = false;
    // Must come before the merging, while the size is still that of the freed fragment alone.
    allocated_ -= fragments_[x].size;
    auto it = fragments_.find(x);
    // No two free fragments are ever adjacent, so one merge on each side is enough. After merging
    // backward, `it` stands for the joined fragment, which the forward step then extends.
    if (it != fragments_.begin()) {
      auto prev = std::prev(it);
      if (!prev->second.used) {
        UnbinIt(prev->first);
        prev->second.size += it->second.size;
        fragments_.erase(it);
        it = prev;
      }
    }
    auto next = std::next(it);
    if (next != fragments_.end() && !next->second.used) {
      UnbinIt(next->first);
      it->second.size += next->second.size;
      fragments_.erase(next);
    }
    BinIt(it->first);
  }

  int64_t Reallocate(uint64_t x, uint64_t amount) {
    if (amount == 0) {
      Free(x);
      return -1;
    }
    peak_request_ = std::max(peak_request_, amount);
    if (amount > capacity_ - 16)
      return Oom();
    const uint64_t want = FSize(amount);
    auto it = fragments_.find(x);
    const uint64_t cur = it->second.size;
    auto next = std::next(it);
    const bool n_free = next != fragments_.end() && !next->second.used;
    const uint64_t n_size = n_free ? next->second.size : 0;
    const bool p_free = it != fragments_.begin() && !std::prev(it)->second.used;
    const uint64_t p_size = p_free ? std::prev(it)->second.size : 0;
    if (want <= cur) {
      // Sizes are multiples of 32, so a difference below 32 means the sizes are equal.
      if (cur - want < 32)
        return static_cast<int64_t>(x);
      allocated_ -= cur - want;
      // Taking the free neighbour first makes it one fragment with the part cut off. Shrinking 512
      // to 128 before a free 96 leaves a single free 480.
      if (n_free)
        Absorb(x, next);
      Split(x, want);
      return static_cast<int64_t>(x);
    }
    // Growing forward is tried before growing backward because the block then keeps its address.
    if (n_free && cur + n_size >= want) {
      Absorb(x, next);
      Split(x, want);
      allocated_ += fragments_[x].size - cur;
      peak_allocated_ = std::max(peak_allocated_, allocated_);
      return static_cast<int64_t>(x);
    }
    if (p_free && p_size + cur + n_size >= want) {
      const uint64_t p = std::prev(it)->first;
      UnbinIt(p);
      // The following free fragment is taken even when the one before would suffice; otherwise the
      // part split off could end up next to it as a second free fragment.
      if (n_free)
        Absorb(x, next);
      fragments_[p].size += fragments_[x].size;
      fragments_.erase(x);
      fragments_[p].used = true;
      Split(p, want);
      allocated_ += fragments_[p].size - cur;
      peak_allocated_ = std::max(peak_allocated_, allocated_);
      return static_cast<int64_t>(p);
    }
    // The old fragment is freed only after the new one is obtained, so a failure leaves it in
    // place and the peak counts both. Going from 128 to 512 this way adds 512 before the 128 is
    // given back.
    const int64_t q = Allocate(amount);
    if (q < 0)
      return -1;
    Free(x);
    return q;
  }

  uint64_t allocated() const { return allocated_; }
  uint64_t peak_allocated() const { return peak_allocated_; }
  uint64_t peak_request() const { return peak_request_; }
  uint64_t oom_count() const { return oom_; }
  uint64_t FragmentSize(uint64_t x) const { return fragments_.at(x).size; }

 private:
  struct Fragment {
    uint64_t size;
    bool used;
  };
  // The 16 is the block header. 1 to 16 bytes give 32, 17 to 48 give 64.
  static uint64_t FSize(uint64_t amount) { return std::bit_ceil(amount + 16); }
  // Bin k holds sizes in [32 * 2^k, 32 * 2^(k+1)): 32 goes to bin 0, 224 to bin 2, 4096 to bin 7.
  static unsigned Bin(uint64_t size) { return std::bit_width(size / 32) - 1; }
  int64_t Oom() {
    ++oom_;
    return -1;
  }
  void BinIt(uint64_t x) { bins_[Bin(fragments_[x].size)].push_front(x); }
  void UnbinIt(uint64_t x) { bins_[Bin(fragments_[x].size)].remove(x); }
  // x takes the free fragment `next` whole.
  void Absorb(uint64_t x, std::map<uint64_t, Fragment>::iterator next) {
    // The fragment must leave its bin while its entry still exists, as the bin is worked out from
    // the size stored there.
    UnbinIt(next->first);
    fragments_[x].size += next->second.size;
    fragments_.erase(next);
  }
  // Cuts x down to `size`, the rest (32 bytes or more) becoming a free fragment.
  void Split(uint64_t x, uint64_t size) {
    // x must not be in a bin when it is cut, and the fragment after it must not be free, since the
    // rest is binned without merging.
    const uint64_t rest = fragments_[x].size - size;
    if (rest < 32)
      return;
    fragments_[x].size = size;
    fragments_[x + size] = {rest, false};
    BinIt(x + size);
  }

  uint64_t capacity_;
  // Keyed by offset and covering the capacity without gaps, so the map's neighbours are the
  // neighbours in memory.
  std::map<uint64_t, Fragment> fragments_;
  std::array<std::list<uint64_t>, 64> bins_;
  uint64_t allocated_ = 0, peak_allocated_ = 0, peak_request_ = 0, oom_ = 0;
};

TEST(O1HeapPoolTest, RandomOperationsFollowTheModel) {
  constexpr uint64_t kArena = 576 + (1u << 20);
  Arena arena(kArena);
  O1HeapPool* pool = o1heapInit(arena.base(), kArena);
  ASSERT_NE(pool, nullptr);
  // The model's offset 0 is this address; a block lies 16 bytes past its fragment's offset.
  uint8_t* const first = arena.base() + 576;
  PoolModel model(o1heapGetStats(pool).capacity);

  struct Live {
    uint8_t* block;
    uint64_t size;
    uint8_t pattern;
  };
  std::vector<Live> live;
  // The fixed seed makes each run repeat the same operations, so the op number in a failure
  // message can be reached again.
  std::mt19937_64 random(0x5eed28);
  auto amount = [&] {
    switch (random() % 4) {
      case 0:
        return random() % 33;  // around the granule (0 included)
      case 1:
        return random() % 1024;
      case 2:
        return random() % 16384;
      default:
        return random() % (1u << 16);
    }
  };
  // Block bytes are (pattern + index) mod 256: a window of this ramp.
  std::vector<uint8_t> ramp((1u << 16) + 256);
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<uint8_t>(i);
  // The largest window still fits the ramp: pattern 255 and size 65535 end at 65790, below its
  // 65792 bytes.
  auto check_pattern = [&](const Live& l) {
    return std::memcmp(l.block, ramp.data() + l.pattern, l.size) == 0;
  };
  auto fill = [&](const Live& l, uint64_t from, uint64_t to) {
    std::memcpy(l.block + from, ramp.data() + l.pattern + from, to - from);
  };
  auto expect_at = [&](const void* block, int64_t offset) {
    return offset < 0 ? block == nullptr : block == first + offset + 16;
  };
  uint8_t next_pattern = 1;

  for (int op = 0; op < 1000000; ++op) {
    const uint64_t choice = random() % 10;
    // Four in ten operations allocate, three free and three resize; with nothing live, an
    // allocation is forced.
    if (live.empty() || choice < 4) {
      const uint64_t size = amount();
      auto* block = static_cast<uint8_t*>(o1heapAllocate(pool, size));
      // Pool and model must see the same calls in the same order, because the newest free fragment
      // of a bin is used first.
      const int64_t expected = model.Allocate(size);
      ASSERT_TRUE(expect_at(block, expected)) << "allocate " << size << " at op " << op;
      if (block != nullptr) {
        Live l{block, size, next_pattern++};
        fill(l, 0, size);
        live.push_back(l);
      }
    } else if (choice < 7) {
      const size_t index = random() % live.size();
      ASSERT_TRUE(check_pattern(live[index])) << "free at op " << op;
      const uint64_t x = live[index].block - first - 16;
      o1heapFree(pool, live[index].block);
      model.Free(x);
      // The last entry fills the gap, which avoids shifting the rest; the order of `live` has no
      // meaning.
      live[index] = live.back();
      live.pop_back();
    } else {
      const size_t index = random() % live.size();
      Live& l = live[index];
      ASSERT_TRUE(check_pattern(l)) << "resize at op " << op;
      const uint64_t size = amount();
      const uint64_t x = l.block - first - 16;
      auto* block = static_cast<uint8_t*>(o1heapReallocate(pool, l.block, size));
      const int64_t expected = model.Reallocate(x, size);
      ASSERT_TRUE(expect_at(block, expected)) << "resize " << size << " at op " << op;
      if (size == 0) {
        live[index] = live.back();
        live.pop_back();
      } else if (block != nullptr) {
        l.block = block;
        // Only the bytes common to both sizes must survive. Growing from 100 to 300 checks 100
        // bytes, then fills 100 to 300; shrinking leaves nothing to fill. After a failed resize
        // the entry is untouched, and its next check covers the old contents.
        const uint64_t kept = std::min(l.size, size);
        l.size = kept;
        ASSERT_TRUE(check_pattern(l)) << "contents after resize at op " << op;
        fill(l, kept, size);
        l.size = size;
      }
    }
    ASSERT_TRUE(o1heapCheckInvariants(pool)) << "op " << op;
    const O1HeapStats stats = o1heapGetStats(pool);
    ASSERT_EQ(stats.allocated, model.allocated()) << "op " << op;
    ASSERT_EQ(stats.peak_allocated, model.peak_allocated()) << "op " << op;
    ASSERT_EQ(stats.peak_request, model.peak_request()) << "op " << op;
    ASSERT_EQ(stats.oom_count, model.oom_count()) << "op " << op;
  }
  // Without a single refusal, the run would not have compared the failure paths of pool and model.
  EXPECT_GT(model.oom_count(), 0u);  // the run reached the arena's limits
}

}  // namespace
}  // namespace qov::test
