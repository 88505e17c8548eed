#pragma once

// Bounded logging for lines that a guest or a library may repeat without end (a refused guest
// request every frame, a frame the library refuses 160 times a second): the first `first`
// occurrences are logged, after them every `every`-th, and those later lines carry the count so
// far, so that the log shows both the start and how often it went on.
//
// Thread-safe; one relaxed atomic increment per occurrence.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qov::audio {

class LogLimiter {
 public:
  constexpr LogLimiter(uint32_t first, uint32_t every) : first_(first), every_(every) {}

  // The occurrence's number (1 for the first) when it is to be logged, else 0.
  uint64_t Next() {
    const uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= first_)
      return n;
    return every_ != 0 && (n - first_) % every_ == 0 ? n : 0;
  }
  // What a logged line adds: nothing for the first ones, the count for the later ones.
  std::string Suffix(uint64_t n) const {
    return n <= first_ ? std::string() : fmt::format(" ({} times so far)", n);
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  uint32_t first_;
  uint32_t every_;
  std::atomic<uint64_t> count_{0};
};

}  // namespace qov::audio
