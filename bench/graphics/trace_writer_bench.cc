// The trace writer's compressed memory records (10 MiB and 512 KiB) against snappy::RawCompress
// of the same buffer plus a plain fwrite of its output, both timed in the same iterations; goal:
// the "ratio" counter within 1.1. And a Registers record of the whole register file (20,483
// values); goal: well under 1 ms.
//
// Both sides write to a file under the temporary folder; the file is started afresh (untimed)
// whenever it passes 256 MiB.

#include <benchmark/benchmark.h>
#include <snappy.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/logging.h"
#include "graphics/trace_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRestartBytes = 256ll << 20;

// Data that compresses about as well as guest textures and vertex data do: mostly repeats of
// earlier bytes, with fresh bytes mixed in.
std::vector<uint8_t> GuestLikeData(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525 + 1013904223;
    data[i] = (i < 64 || (x >> 29) == 0) ? static_cast<uint8_t>(x >> 20) : data[i - 64];
  }
  return data;
}

fs::path TempPath(const char* name) {
  return fs::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()));
}

// The writer logs every open and close; the restarts would flood the output.
void QuietGpuLog() {
  if (spdlog::logger* log = qov::GetLogger(qov::kLogGpu)) {
    log->set_level(spdlog::level::warn);
  }
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_MemoryRecordAgainstRawCompress(benchmark::State& state) {
  QuietGpuLog();
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> memory = GuestLikeData(size);
  std::vector<char> compressed(snappy::MaxCompressedLength(size));
  const fs::path writer_path = TempPath("qov_bench_writer.xtr");
  const fs::path reference_path = TempPath("qov_bench_reference.bin");

  qov::graphics::TraceWriter writer(memory.data());
  writer.Open(writer_path, 0);
  FILE* reference = std::fopen(reference_path.c_str(), "wb");
  int64_t written = 0;
  size_t compressed_length = 0;
  Clock::duration writer_time{}, reference_time{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    writer.WriteMemoryRead(0, static_cast<uint32_t>(size));
    const Clock::time_point t1 = Clock::now();
    snappy::RawCompress(reinterpret_cast<const char*>(memory.data()), size, compressed.data(),
                        &compressed_length);
    std::fwrite(compressed.data(), 1, compressed_length, reference);
    const Clock::time_point t2 = Clock::now();
    writer_time += t1 - t0;
    reference_time += t2 - t1;
    written += static_cast<int64_t>(compressed_length);
    if (written > kRestartBytes) {
      state.PauseTiming();
      writer.Open(writer_path, 0);
      std::fclose(reference);
      reference = std::fopen(reference_path.c_str(), "wb");
      written = 0;
      state.ResumeTiming();
    }
  }
  writer.Close();
  std::fclose(reference);
  fs::remove(writer_path);
  fs::remove(reference_path);

  const double n = static_cast<double>(state.iterations());
  state.counters["writer_us"] = Seconds(writer_time) / n * 1e6;
  state.counters["reference_us"] = Seconds(reference_time) / n * 1e6;
  state.counters["ratio"] = Seconds(writer_time) / Seconds(reference_time);
  state.counters["compressed_fraction"] = static_cast<double>(compressed_length) / size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * size);
}
BENCHMARK(BM_MemoryRecordAgainstRawCompress)->Arg(10 << 20)->Arg(512 << 10)->UseRealTime();

void BM_RegistersRecord(benchmark::State& state) {
  QuietGpuLog();
  // Register-file-like contents: mostly zero, some small integers and float bits.
  std::vector<uint32_t> registers(0x5003);
  for (size_t i = 0; i < registers.size(); ++i) {
    registers[i] = i % 7 == 0 ? 0x3F800000u + static_cast<uint32_t>(i) : (i % 5 == 0 ? i : 0);
  }
  const fs::path path = TempPath("qov_bench_registers.xtr");
  qov::graphics::TraceWriter writer(nullptr);
  writer.Open(path, 0);
  int64_t records = 0;
  for (auto _ : state) {
    writer.WriteRegisters(0, registers.data(), static_cast<uint32_t>(registers.size()), false);
    if (++records == 4096) {
      state.PauseTiming();
      writer.Open(path, 0);
      records = 0;
      state.ResumeTiming();
    }
  }
  writer.Close();
  fs::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * registers.size() * 4);
}
BENCHMARK(BM_RegistersRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
