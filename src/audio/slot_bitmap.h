#pragma once

// A lock-free allocator of small indices: one bit per entry in 64-bit words, a set bit meaning
// free. Entry i lives in word i / 64 at bit 63 - (i mod 64), so the leading-zero count of a word
// names its lowest free entry and Acquire always hands out the lowest free index. Acquire and
// Release are safe against each other from any number of threads (one compare-and-exchange per
// word); Resize is not, and runs before the bitmap is shared.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

namespace qov::audio {

class SlotBitmap {
 public:
  // Entries from the old size on are free; entries past `entries` in the last word never are.
  void Resize(uint32_t entries) {
    const uint32_t count = (entries + 63) / 64;
    auto words = std::make_unique<std::atomic<uint64_t>[]>(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t value = ~uint64_t{0};
      if (i < word_count_) {
        // Keep the old entries' state and free the new ones of this word.
        const uint64_t old = words_[i].load(std::memory_order_relaxed);
        const uint32_t old_in_word = std::min<uint32_t>(64, entries_ - i * 64);
        const uint64_t old_mask = old_in_word == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> old_in_word);
        value = (old & old_mask) | ~old_mask;
      }
      const uint32_t in_word = std::min<uint32_t>(64, entries - i * 64);
      if (in_word < 64)
        value &= ~(~uint64_t{0} >> in_word);
      words[i].store(value, std::memory_order_relaxed);
    }
    words_ = std::move(words);
    word_count_ = count;
    entries_ = entries;
  }

  // The lowest free index, now taken; -1 when none is free.
  int32_t Acquire() {
    for (uint32_t i = 0; i < word_count_; ++i) {
      uint64_t word = words_[i].load(std::memory_order_relaxed);
      while (word != 0) {
        const int z = std::countl_zero(word);
        const uint64_t taken = word & ~(uint64_t{1} << (63 - z));
        if (words_[i].compare_exchange_weak(word, taken, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
          return static_cast<int32_t>(i * 64 + z);
        }
      }
    }
    return -1;
  }

  void Release(uint32_t index) {
    if (index >= entries_)
      return;
    words_[index / 64].fetch_or(uint64_t{1} << (63 - index % 64), std::memory_order_release);
  }

  uint32_t size() const { return entries_; }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  uint32_t word_count_ = 0;
  uint32_t entries_ = 0;
};

}  // namespace qov::audio
