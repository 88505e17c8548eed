// The detiler on a 1280x720 surface of 32-bit blocks (a guest frame) against memcpy of the same
// bytes; goal: within 3x of memcpy. Compare the rates of one run as ratios.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "graphics/detiler.h"
#include "graphics/texture_layout.h"

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
// Widening the first factor makes the whole product size_t arithmetic: 1280 * 720 * 4 = 3,686,400
// bytes.
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;

// Byte i holds i * 7 modulo 256, so neighbouring bytes differ; byte 37, for example, holds 259 -
// 256 = 3.
std::vector<uint8_t> MakeSource(size_t bytes) {
  std::vector<uint8_t> source(bytes);
  for (size_t i = 0; i < bytes; ++i)
    source[i] = static_cast<uint8_t>(i * 7);
  return source;
}

void BM_MemcpyFrame(benchmark::State& state) {
  const std::vector<uint8_t> source = MakeSource(kFrameBytes);
  std::vector<uint8_t> dest(kFrameBytes, 0);
  for (auto _ : state) {
    std::memcpy(dest.data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_MemcpyFrame);

// Shared body of the detile and linear-copy benchmarks: the buffers are built before the loop, so
// only Detile2D is timed.
void RunDetile(benchmark::State& state, bool tiled, qov::graphics::xenos::Endian endian) {
  qov::graphics::Detile2DInfo info;
  info.bytes_per_block = 4;
  info.tiled = tiled;
  // The pitch changes unit with the layout: 1280 blocks when tiled, 5120 bytes when linear.
  info.pitch = tiled ? kWidth : kWidth * 4;
  info.endian = endian;
  info.width = kWidth;
  info.height = kHeight;
  // A tiled surface can reach past width * height * 4, so its source is sized by the layout's
  // upper bound; the last argument, 2, is log2 of the 4-byte block.
  const size_t source_bytes =
      tiled ? qov::graphics::texture_layout::GetTiledAddressUpperBound2D(kWidth, kHeight, kWidth, 2)
            : kFrameBytes;
  const std::vector<uint8_t> source = MakeSource(source_bytes);
  std::vector<uint8_t> dest(kFrameBytes, 0);
  for (auto _ : state) {
    if (!qov::graphics::Detile2D(info, source, dest)) {
      // SkipWithError only records the failure, so the break is what ends the loop.
      state.SkipWithError("detile refused");
      break;
    }
    benchmark::ClobberMemory();
  }
  // Counts the bytes of the output frame even when the tiled source is larger, which keeps the
  // rate comparable with BM_MemcpyFrame.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

void BM_DetileFrame(benchmark::State& state) {
  RunDetile(state, true, qov::graphics::xenos::Endian::kNone);
}
BENCHMARK(BM_DetileFrame);

void BM_DetileFrame8in32(benchmark::State& state) {
  RunDetile(state, true, qov::graphics::xenos::Endian::k8in32);
}
BENCHMARK(BM_DetileFrame8in32);

void BM_CopyLinearFrame8in32(benchmark::State& state) {
  RunDetile(state, false, qov::graphics::xenos::Endian::k8in32);
}
BENCHMARK(BM_CopyLinearFrame8in32);

}  // namespace
