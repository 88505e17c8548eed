// Decoding an LZX-compressed 16 MiB image against reading its file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "system/executable_image.h"
#include "tools/xex_writer/xex_writer.h"

namespace {

struct ImageFile {
  std::filesystem::path path;
  size_t size = 0;
  ImageFile() {
    // About a quarter varied bytes and the rest structured, so the stream has real matches.
    std::vector<uint8_t> image(16u << 20, 0);
    // The fixed seed gives the same bytes in every run, which keeps the compressed size and the
    // timings comparable.
    std::mt19937 rng(5);
    image[0] = 'M';
    image[1] = 'Z';
    // Starts at 2 to keep the two signature bytes. Every fourth byte is random; the others change
    // once per 1024 bytes, so 4097 to 4099 all hold 4, and the value wraps to 0 at 262144.
    for (size_t i = 2; i < image.size(); ++i) {
      image[i] = (i % 4 == 0) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i >> 10);
    }
    qov::tools::XexWriteOptions o;
    o.compression = qov::system::xex::Compression::kLzx;
    o.lzx_window_size = 0x20000;
    o.lzx_chunks_per_block = 16;
    auto file = qov::tools::WriteXex(image, o);
    // The process id keeps two benchmark processes running at once from sharing, or deleting, one
    // file.
    path = std::filesystem::temp_directory_path() / ("qov_bench_" + std::to_string(getpid()) + ".xex");
    // The stream is a temporary, closed at the end of this statement, so the data is flushed
    // before Read opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    size = file.size();
  }
  ~ImageFile() { std::filesystem::remove(path); }
  std::vector<uint8_t> Read() const {
    std::ifstream in(path, std::ios::binary);
    // Allocating and zeroing this buffer is part of the time in both benchmarks.
    std::vector<uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
  }
};

const ImageFile& Image() {
  static ImageFile file;
  return file;
}

void BM_ReadImageFile(benchmark::State& state) {
  Image();  // written once, outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(Image().Read());
  // Counts compressed file bytes, whereas the decode benchmark counts 16 MiB of output per round,
  // so compare the two by time and not by rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Image().size));
}
BENCHMARK(BM_ReadImageFile)->Unit(benchmark::kMillisecond);

void BM_ReadAndDecodeLzxImage16MiB(benchmark::State& state) {
  qov::system::ImageKeys keys;
  Image();
  for (auto _ : state) {
    // The read is timed here too; subtract the time of BM_ReadImageFile to get the decoding alone.
    auto bytes = Image().Read();
    qov::system::ExecutableImage image;
    std::string error;
    if (!qov::system::DecodeXex(bytes, keys, &image, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(image.image.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (16u << 20)));
}
BENCHMARK(BM_ReadAndDecodeLzxImage16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
