// Byte-reversing copies against memcpy of the same size, in cache (4 KiB: L1, 256 KiB: L2) and
// beyond the last-level cache (64 MiB). Compare the rates of one run as ratios.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "core/byte_order.h"

namespace {

struct Buffers {
  explicit Buffers(size_t bytes)
      : src(static_cast<uint8_t*>(std::aligned_alloc(64, bytes))),
        dst(static_cast<uint8_t*>(std::aligned_alloc(64, bytes))) {
    // Touch every page before timing.
    for (size_t i = 0; i < bytes; ++i) {
      src[i] = static_cast<uint8_t>(i);
    }
    std::memset(dst, 0, bytes);
  }
  ~Buffers() {
    std::free(src);
    std::free(dst);
  }
  uint8_t* src;
  uint8_t* dst;
};

template <typename Copy>
void RunCopy(benchmark::State& state, Copy copy) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  Buffers buffers(bytes);
  for (auto _ : state) {
    copy(buffers.dst, buffers.src, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Memcpy(benchmark::State& state) {
  RunCopy(state, [](uint8_t* d, const uint8_t* s, size_t n) { std::memcpy(d, s, n); });
}

void BM_CopyAndSwap32(benchmark::State& state) {
  RunCopy(state, [](uint8_t* d, const uint8_t* s, size_t n) {
    qov::memory::CopyAndSwap(reinterpret_cast<uint32_t*>(d), reinterpret_cast<const uint32_t*>(s),
                             n / 4);
  });
}

void BM_CopyAndSwap16(benchmark::State& state) {
  RunCopy(state, [](uint8_t* d, const uint8_t* s, size_t n) {
    qov::memory::CopyAndSwap(reinterpret_cast<uint16_t*>(d), reinterpret_cast<const uint16_t*>(s),
                             n / 2);
  });
}

// Unaligned by one element, the common case for data inside guest records.
void BM_CopyAndSwap32Unaligned(benchmark::State& state) {
  RunCopy(state, [](uint8_t* d, const uint8_t* s, size_t n) {
    qov::memory::CopyAndSwap32Unaligned(d + 4, s + 4, n / 4 - 1);
  });
}

void BM_CopyAndSwap32InPlace(benchmark::State& state) {
  RunCopy(state, [](uint8_t* d, const uint8_t*, size_t n) {
    qov::memory::CopyAndSwap32Aligned(d, d, n / 4);
  });
}

#define QOV_COPY_SIZES Arg(4 << 10)->Arg(256 << 10)->Arg(64 << 20)

BENCHMARK(BM_Memcpy)->QOV_COPY_SIZES;
BENCHMARK(BM_CopyAndSwap32)->QOV_COPY_SIZES;
BENCHMARK(BM_CopyAndSwap16)->QOV_COPY_SIZES;
BENCHMARK(BM_CopyAndSwap32Unaligned)->QOV_COPY_SIZES;
BENCHMARK(BM_CopyAndSwap32InPlace)->QOV_COPY_SIZES;

}  // namespace
