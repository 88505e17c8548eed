#pragma once

// The converted-index cache's internal types, shared by the processor's two source files.

#include <cstdint>
#include <vector>

#include "graphics/primitive_processor.h"

namespace qov::graphics {

// A hash map from cache key to entry index with open addressing and linear probing. Erasing
// shifts the following cluster back (no tombstones), clearing keeps the slot array, and the
// array only grows: a frame that caches no more entries than an earlier one allocates nothing.
// A key whose low word is 0 (count 0) is never stored; such a slot is empty.
class PrimitiveProcessor::CacheKeyMap {
 public:
  static constexpr uint64_t kNotFound = UINT64_MAX;

  uint64_t Find(const CacheKey& key) const;
  void Insert(const CacheKey& key, uint64_t value);
  void Erase(const CacheKey& key);
  // Calls `visit(value)` for every stored value, then empties the map.
  template <typename Visit>
  void Clear(Visit visit) {
    if (size_ == 0)
      return;
    for (Slot& slot : slots_) {
      if (slot.key.low != 0) {
        visit(slot.value);
        slot = Slot{};
      }
    }
    size_ = 0;
  }
  void Release() {
    slots_ = {};
    size_ = 0;
  }
  size_t size() const { return size_; }

 private:
  struct Slot {
    CacheKey key;
    uint64_t value = 0;
  };
  static uint64_t Hash(const CacheKey& key);
  size_t Home(const CacheKey& key) const { return Hash(key) & (slots_.size() - 1); }
  void Grow();

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// One lookup and its commit, on the GPU command thread's stack. After construction hit() tells
// whether result() holds the cached conversion; otherwise the caller converts, and on success
// calls SetResult. The destructor stores a set result unless a write overlapped the range since
// the lookup (the data may have changed under the conversion).
class PrimitiveProcessor::CacheTransaction {
 public:
  CacheTransaction(PrimitiveProcessor& processor, const CacheKey& key);
  ~CacheTransaction();
  CacheTransaction(const CacheTransaction&) = delete;
  CacheTransaction& operator=(const CacheTransaction&) = delete;

  bool hit() const { return state_ == State::kHit; }
  const CachedResult& result() const { return result_; }
  void SetResult(const CachedResult& result) {
    result_ = result;
    state_ = State::kFilled;
  }

 private:
  enum class State { kOpen, kFilled, kHit };
  PrimitiveProcessor& processor_;
  CacheKey key_;  // all zero when the draw bypasses the cache
  CachedResult result_;
  State state_ = State::kOpen;
};

}  // namespace qov::graphics
