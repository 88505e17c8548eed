// CopyFileA of a 256 MiB file through the virtual file system against a plain loop of 64 KiB
// host reads and writes over the same files, on tmpfs (/dev/shm) and on disk (/var/tmp), in one
// run. The copy's 64 KiB chunks go through the file system's open files, so the ratio shows what
// the layers cost over the bare system calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/virtual_file_system.h"
#include "kernel_bench.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/thread_state.h"

extern "C" void __imp__CopyFileA(PPCContext& ctx, uint8_t* base);

namespace {

constexpr size_t kFileSize = 256u << 20;
constexpr size_t kChunk = 64u << 10;

struct CopyFolder {
  const char* root_name;  // the guest device's root name
  const char* host_root;  // where its host folder is made
};
constexpr CopyFolder kFolders[] = {{"shm", "/dev/shm"}, {"disk", "/var/tmp"}};

// The host folder of one kind, mounted once, with its 256 MiB source file.
std::filesystem::path PrepareFolder(const CopyFolder& folder) {
  const std::filesystem::path path =
      std::filesystem::path(folder.host_root) / ("qov-copy-bench-" + std::to_string(::getpid()));
  std::error_code ec;
  if (std::filesystem::exists(path / "source.bin", ec))
    return path;
  std::filesystem::create_directories(path, ec);
  const int fd = ::open((path / "source.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0)
    return {};
  std::vector<uint8_t> chunk(kChunk);
  for (size_t done = 0; done < kFileSize; done += kChunk) {
    for (size_t i = 0; i < kChunk; i += 8)
      std::memcpy(&chunk[i], &done, sizeof(done));
    if (::write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) {
      ::close(fd);
      return {};
    }
  }
  ::close(fd);
  qov::bench::BenchRuntime()->file_system()->MountHostFolder(folder.root_name, path, false);
  return path;
}

// The calling thread as a guest caller of the export: a thread state bound to the runtime's
// kernel state, and the two paths in guest memory.
struct GuestCaller {
  explicit GuestCaller(qov::Runtime* runtime, const std::string& from, const std::string& to)
      : memory(runtime->memory()), state(0xFFFFFFFF, 0, 0, memory) {
    state.context()->kernel_state = runtime->kernel_state();
    qov::runtime::ThreadState::Bind(&state);
    paths = memory->SystemHeapAlloc(512);
    std::strcpy(reinterpret_cast<char*>(memory->GuestToHost(paths)), from.c_str());
    std::strcpy(reinterpret_cast<char*>(memory->GuestToHost(paths + 256)), to.c_str());
  }
  ~GuestCaller() {
    memory->SystemHeapFree(paths);
    qov::runtime::ThreadState::Unbind(&state);
  }
  uint32_t Copy() {
    PPCContext& ctx = *state.context();
    ctx.r3.u64 = paths;
    ctx.r4.u64 = paths + 256;
    ctx.r5.u64 = 0;
    __imp__CopyFileA(ctx, memory->virtual_membase());
    return ctx.r3.u32;
  }

  qov::memory::Memory* memory;
  qov::runtime::ThreadState state;
  uint32_t paths = 0;
};

void BM_CopyFileA(benchmark::State& state) {
  const CopyFolder& folder = kFolders[state.range(0)];
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  if (!runtime || PrepareFolder(folder).empty()) {
    state.SkipWithError("no runtime or no source file");
    return;
  }
  const std::string root = std::string(folder.root_name) + ":\\";
  GuestCaller caller(runtime, root + "source.bin", root + "copy.bin");
  for (auto _ : state) {
    if (caller.Copy() != 1) {
      state.SkipWithError("CopyFileA failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  state.SetLabel(folder.host_root);
}

// The reference: open both files and move 64 KiB chunks with read and write.
void BM_PlainCopyLoop(benchmark::State& state) {
  const CopyFolder& folder = kFolders[state.range(0)];
  const std::filesystem::path path = PrepareFolder(folder);
  if (path.empty()) {
    state.SkipWithError("no source file");
    return;
  }
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    const int in = ::open((path / "source.bin").c_str(), O_RDONLY);
    const int out = ::open((path / "plain.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ssize_t got;
    while ((got = ::read(in, buffer.data(), kChunk)) > 0) {
      if (::write(out, buffer.data(), static_cast<size_t>(got)) != got)
        break;
    }
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  state.SetLabel(folder.host_root);
}

// Interleaved per folder, so each pair runs under the same machine load.
BENCHMARK(BM_PlainCopyLoop)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CopyFileA)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainCopyLoop)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CopyFileA)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The folders go when the program ends.
struct Cleanup {
  ~Cleanup() {
    for (const CopyFolder& folder : kFolders) {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(folder.host_root) /
                                      ("qov-copy-bench-" + std::to_string(::getpid())),
                                  ec);
    }
  }
} g_cleanup;

}  // namespace
