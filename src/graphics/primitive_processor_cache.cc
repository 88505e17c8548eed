// The converted-index cache: per frame, the results of index conversions by key, indexed a second
// time by guest address in 2048 buckets of 256 KiB so that a CPU write drops exactly the entries
// over it. A two-level occupancy bitmap finds the non-empty buckets of a written range, so an
// invalidation costs the occupied buckets it meets and the entries listed in them, never a scan
// of the whole cache. Entries are recycled through a free list.

#include <algorithm>
#include <bit>

#include "core/debugging.h"
#include "graphics/primitive_processor.h"
#include "graphics/primitive_processor_cache.h"
#include "graphics/xenos.h"

namespace qov::graphics {

namespace {

constexpr uint64_t kNone = UINT64_MAX;
constexpr const char* kLinkMessage = "Cache entries only store list links within two buckets";

}  // namespace

// CacheKeyMap ---------------------------------------------------------------------------------

uint64_t PrimitiveProcessor::CacheKeyMap::Hash(const CacheKey& key) {
  // A 128-to-64-bit mix (multiply, fold): cheap, and every key bit reaches the low bits.
  const unsigned __int128 product =
      static_cast<unsigned __int128>(key.low ^ 0x9E3779B97F4A7C15ull) *
      (key.high ^ 0xC2B2AE3D27D4EB4Full ^ (key.low >> 29));
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t PrimitiveProcessor::CacheKeyMap::Find(const CacheKey& key) const {
  if (slots_.empty())
    return kNotFound;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.key.low == 0)
      return kNotFound;
    if (slot.key == key)
      return slot.value;
  }
}

void PrimitiveProcessor::CacheKeyMap::Insert(const CacheKey& key, uint64_t value) {
  if ((size_ + 1) * 2 > slots_.size())
    Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.key.low == 0) {
      slot.key = key;
      slot.value = value;
      ++size_;
      return;
    }
    if (slot.key == key) {
      slot.value = value;
      return;
    }
  }
}

void PrimitiveProcessor::CacheKeyMap::Erase(const CacheKey& key) {
  if (slots_.empty())
    return;
  const size_t mask = slots_.size() - 1;
  size_t i = Home(key);
  for (;; i = (i + 1) & mask) {
    if (slots_[i].key.low == 0)
      return;
    if (slots_[i].key == key)
      break;
  }
  // Backward shift: move every later member of the cluster whose home does not lie in (i, j]
  // into the hole, so that probes never stop early.
  size_t hole = i;
  for (size_t j = (i + 1) & mask; slots_[j].key.low != 0; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j].key);
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  --size_;
}

void PrimitiveProcessor::CacheKeyMap::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.key.low != 0)
      Insert(slot.key, slot.value);
  }
}

// CacheTransaction ----------------------------------------------------------------------------

PrimitiveProcessor::CacheTransaction::CacheTransaction(PrimitiveProcessor& processor,
                                                       const CacheKey& key)
    : processor_(processor), key_(key) {
  const int32_t min_indices = cvars::primitive_processor_cache_min_indices;
  if (min_indices < 0 || key.count() < static_cast<uint32_t>(min_indices)) {
    key_ = CacheKey{};
    return;
  }
  if (key.count() == 0)
    return;
  {
    std::lock_guard lock(processor_.cache_mutex_);
    const uint64_t index =
        processor_.cache_map_ ? processor_.cache_map_->Find(key) : CacheKeyMap::kNotFound;
    if (index != CacheKeyMap::kNotFound) {
      result_ = processor_.cache_entries_[index].result;
      state_ = State::kHit;
      return;
    }
    // From here on a write over the range keeps this conversion from being stored.
    processor_.pending_ = {true, false, key.base(), key.base() + key.byte_size()};
  }
  // Outside the cache lock: both take the global critical region, under which the callback takes
  // the cache lock. Armed before the caller reads the guest data it converts.
  if (processor_.cache_callback_ == nullptr) {
    processor_.cache_callback_ =
        processor_.memory_.RegisterPhysicalWriteCallback(&InvalidationCallback, &processor_);
  }
  processor_.memory_.WatchPhysicalRange(key.base(), key.byte_size(), true, false);
}

PrimitiveProcessor::CacheTransaction::~CacheTransaction() {
  if (key_.count() == 0 || state_ == State::kHit)
    return;
  std::lock_guard lock(processor_.cache_mutex_);
  const bool invalidated = processor_.pending_.invalidated;
  processor_.pending_ = {};
  if (state_ == State::kFilled && !invalidated) {
    processor_.CommitLocked(key_, result_);
  }
}

// The cache ------------------------------------------------------------------------------------

void PrimitiveProcessor::SetBucketHeadLocked(uint32_t bucket, uint64_t index) {
  cache_bucket_heads_[bucket] = index;
  const uint32_t word = bucket / 64;
  const uint64_t bit = uint64_t{1} << (bucket % 64);
  if (index != kNone) {
    cache_occupancy_[word] |= bit;
    cache_occupancy_summary_ |= uint64_t{1} << word;
  } else {
    cache_occupancy_[word] &= ~bit;
    if (cache_occupancy_[word] == 0)
      cache_occupancy_summary_ &= ~(uint64_t{1} << word);
  }
}

void PrimitiveProcessor::CommitLocked(const CacheKey& key, const CachedResult& result) {
  uint64_t index = cache_free_head_;
  if (index != kNone) {
    cache_free_head_ = cache_entries_[index].previous[0];
  } else {
    index = cache_entries_.size();
    cache_entries_.push_back(CacheEntry{});
  }
  const uint32_t first = FirstBucket(key);
  const uint32_t last = LastBucket(key);
  QOV_FATAL_ASSERT(last - first + 1 <= 2, kLinkMessage);
  CacheEntry& entry = cache_entries_[index];
  for (uint32_t slot = 0; slot <= last - first; ++slot) {
    const uint32_t bucket = first + slot;
    entry.previous[slot] = kNone;
    const bool occupied = (cache_occupancy_[bucket / 64] >> (bucket % 64)) & 1;
    if (occupied) {
      const uint64_t head = cache_bucket_heads_[bucket];
      entry.next[slot] = head;
      CacheEntry& old_head = cache_entries_[head];
      old_head.previous[bucket - FirstBucket(old_head.key)] = index;
    } else {
      entry.next[slot] = kNone;
    }
    SetBucketHeadLocked(bucket, index);
  }
  entry.key = key;
  entry.result = result;
  if (!cache_map_)
    cache_map_ = std::make_unique<CacheKeyMap>();
  cache_map_->Insert(key, index);
}

void PrimitiveProcessor::RemoveEntryLocked(uint64_t index) {
  CacheEntry& entry = cache_entries_[index];
  cache_map_->Erase(entry.key);
  const uint32_t first = FirstBucket(entry.key);
  const uint32_t last_link = LastBucket(entry.key) - first;
  QOV_FATAL_ASSERT(last_link <= 1, kLinkMessage);
  for (uint32_t slot = 0; slot <= last_link; ++slot) {
    const uint32_t bucket = first + slot;
    const uint64_t previous = entry.previous[slot];
    const uint64_t next = entry.next[slot];
    if (previous != kNone) {
      CacheEntry& p = cache_entries_[previous];
      p.next[bucket - FirstBucket(p.key)] = next;
    } else {
      SetBucketHeadLocked(bucket, next);
    }
    if (next != kNone) {
      CacheEntry& n = cache_entries_[next];
      n.previous[bucket - FirstBucket(n.key)] = previous;
    }
  }
  entry.previous[0] = cache_free_head_;
  cache_free_head_ = index;
}

memory::PhysicalRange PrimitiveProcessor::OnPhysicalMemoryInvalidated(uint32_t start,
                                                                      uint32_t length, bool exact) {
  if (length == 0 || start >= xenos::kPhysicalMemorySize)
    return {0, 0xFFFFFFFF};
  uint32_t end = start + std::min(length, xenos::kPhysicalMemorySize - start);
  if (!exact) {
    start &= 0x1FFC0000;
    end = (end + 0x3FFFF) & 0x7FFC0000;
  }
  std::lock_guard lock(cache_mutex_);
  if (pending_.active && pending_.start < end && pending_.end > start)
    pending_.invalidated = true;
  const uint32_t first_bucket = start >> kCacheBucketSizeLog2;
  const uint32_t last_bucket = (end - 1) >> kCacheBucketSizeLog2;
  for (uint32_t word = first_bucket / 64; word <= last_bucket / 64; ++word) {
    if (((cache_occupancy_summary_ >> word) & 1) == 0)
      continue;
    uint64_t bits = cache_occupancy_[word];
    if (word == first_bucket / 64)
      bits &= ~uint64_t{0} << (first_bucket % 64);
    if (word == last_bucket / 64 && last_bucket % 64 != 63)
      bits &= (uint64_t{2} << (last_bucket % 64)) - 1;
    while (bits != 0) {
      const uint32_t bucket = word * 64 + static_cast<uint32_t>(std::countr_zero(bits));
      bits &= bits - 1;
      // Dropping an entry that spans two buckets may have emptied this one already.
      if (((cache_occupancy_[word] >> (bucket % 64)) & 1) == 0)
        continue;
      uint64_t index = cache_bucket_heads_[bucket];
      while (index != kNone) {
        const CacheEntry& entry = cache_entries_[index];
        const uint32_t link = bucket - FirstBucket(entry.key);
        QOV_FATAL_ASSERT(link <= 1, kLinkMessage);
        const uint64_t next = entry.next[link];
        const uint32_t base = entry.key.base();
        if (base < end && base + entry.key.byte_size() > start)
          RemoveEntryLocked(index);
        index = next;
      }
    }
  }
  // Whether or not something was dropped, no live entry overlaps the examined range now: a
  // "don't care" answer would let guest memory stop watching the pages of neighbouring entries.
  return {start, end - start};
}

memory::PhysicalRange PrimitiveProcessor::InvalidationCallback(void* context, uint32_t start,
                                                               uint32_t length, bool exact) {
  return static_cast<PrimitiveProcessor*>(context)->OnPhysicalMemoryInvalidated(start, length,
                                                                                exact);
}

void PrimitiveProcessor::ClearCacheLocked() {
  if (cache_map_) {
    cache_map_->Clear([this](uint64_t index) {
      cache_entries_[index].previous[0] = cache_free_head_;
      cache_free_head_ = index;
    });
  }
  std::fill(std::begin(cache_occupancy_), std::end(cache_occupancy_), 0);
  cache_occupancy_summary_ = 0;
}

void PrimitiveProcessor::EndFrame() {
  if (cache_callback_ == nullptr)
    return;
  std::lock_guard lock(cache_mutex_);
  ClearCacheLocked();
}

void PrimitiveProcessor::ShutdownCommon() {
  if (cache_callback_ != nullptr) {
    {
      std::lock_guard lock(cache_mutex_);
      ClearCacheLocked();
      cache_free_head_ = kNone;
    }
    memory_.UnregisterPhysicalWriteCallback(cache_callback_);
    cache_callback_ = nullptr;
  }
  std::lock_guard lock(cache_mutex_);
  cache_entries_ = {};
  cache_free_head_ = kNone;
  if (cache_map_)
    cache_map_->Release();
}

PrimitiveProcessor::~PrimitiveProcessor() {
  ShutdownCommon();
}

size_t PrimitiveProcessor::cached_entry_count() const {
  std::lock_guard lock(cache_mutex_);
  return cache_map_ ? cache_map_->size() : 0;
}

size_t PrimitiveProcessor::cache_entry_store_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_entries_.size();
}

}  // namespace qov::graphics
