// The PM4 interpreter's hot paths over a recording back end, each beside its reference in the
// same run:
//   - bulk type-0 writes of 4 KiB runs of ALU constants through a back end that copies constant
//     runs with the byte-swapping copy (goal: within 2x of CopyAndSwap32Unaligned of the same
//     bytes), and the base path that loops over WriteRegister (registers per second);
//   - a mixed stream of NOP, type-0, PM4_SET_CONSTANT and PM4_MEM_WRITE packets (words per
//     second; tens of millions or more);
//   - the wake latency from SetRingWriteIndex to the end of a one-packet batch while the worker
//     yields (goal: within 2x of a bare futex wake between two threads), and the idle worst case
//     of a queued call, which nothing wakes (about 5 ms by design).
// Compare the figures of one run as ratios.

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/logging.h"
#include "graphics/command_processor.h"
#include "graphics/recording_graphics_system.h"  // tests/graphics
#include "graphics/xenos.h"
#include "system/memory.h"
#include "system/runtime.h"

namespace {

using qov::graphics::CommandProcessor;
using qov::graphics::recording::RecordingCommandProcessor;
using qov::graphics::recording::RecordingGraphicsSystem;
using qov::graphics::xenos::PM4Type3Opcode;
using enum PM4Type3Opcode;

constexpr uint32_t kBuffer = 0x01000000;

constexpr uint32_t Type0(uint32_t index, uint32_t count) {
  return ((count - 1) << 16) | index;
}
constexpr uint32_t Type3(PM4Type3Opcode opcode, uint32_t count) {
  return 0xC0000000u | ((count - 1) << 16) | (static_cast<uint32_t>(opcode) << 8);
}

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The guest memory of the runtime below (one memory per process: it owns the access handler).
qov::memory::Memory& GuestMemory();

// Writes the words big-endian at the buffer; returns their count.
uint32_t PutWords(const std::vector<uint32_t>& words) {
  uint8_t* host = GuestMemory().PhysicalToHost(kBuffer);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t word = __builtin_bswap32(words[i]);
    std::memcpy(host + 4 * i, &word, 4);
  }
  return static_cast<uint32_t>(words.size());
}

// One type-0 packet of 1,024 ALU constants (4 KiB) from 0x4000.
std::vector<uint32_t> ConstantRun() {
  std::vector<uint32_t> words{Type0(0x4000, 1024)};
  for (uint32_t i = 0; i < 1024; ++i)
    words.push_back(0x3F800000 + i);
  return words;
}

void BM_Type0ConstantRunCopied(benchmark::State& state) {
  RecordingGraphicsSystem graphics;
  RecordingCommandProcessor* processor = graphics.CreateStandalone(&GuestMemory());
  processor->set_worker_running(false);
  processor->copy_constant_runs = true;
  const uint32_t count = PutWords(ConstantRun());
  for (auto _ : state) {
    processor->ExecutePacket(kBuffer, count);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Type0ConstantRunCopied);

void BM_CopyAndSwap32Reference(benchmark::State& state) {
  PutWords(ConstantRun());
  std::vector<uint32_t> registers(1024);
  const uint8_t* source = GuestMemory().PhysicalToHost(kBuffer + 4);
  for (auto _ : state) {
    qov::memory::CopyAndSwap32Unaligned(registers.data(), source, 1024);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_CopyAndSwap32Reference);

void BM_Type0ConstantRunBasePath(benchmark::State& state) {
  RecordingGraphicsSystem graphics;
  RecordingCommandProcessor* processor = graphics.CreateStandalone(&GuestMemory());
  processor->set_worker_running(false);
  const uint32_t count = PutWords(ConstantRun());
  for (auto _ : state) {
    processor->ExecutePacket(kBuffer, count);
  }
  state.counters["registers/s"] =
      benchmark::Counter(double(state.iterations()) * 1024, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Type0ConstantRunBasePath);

void BM_MixedStream(benchmark::State& state) {
  RecordingGraphicsSystem graphics;
  RecordingCommandProcessor* processor = graphics.CreateStandalone(&GuestMemory());
  processor->set_worker_running(false);
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 64; ++i) {
    words.insert(words.end(), {Type3(PM4_NOP, 2), 0, 0});
    words.insert(words.end(), {Type0(0x2000 + i, 4), 1, 2, 3, 4});
    words.insert(words.end(), {Type3(PM4_SET_CONSTANT, 5), 0x10, 1, 2, 3, 4});
    words.insert(words.end(), {Type3(PM4_MEM_WRITE, 3), (0x00100000 + 8 * i) | 2, 5, 6});
  }
  const uint32_t count = PutWords(words);
  for (auto _ : state) {
    processor->ExecutePacket(kBuffer, count);
  }
  state.counters["words/s"] =
      benchmark::Counter(double(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixedStream);

// A bare futex wake: a waiter blocked in FUTEX_WAIT stamps the time it woke.
void BM_FutexWakeReference(benchmark::State& state) {
  std::atomic<uint32_t> word{0};
  std::atomic<uint64_t> woke_ns{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    uint32_t seen = 0;
    while (!stop.load()) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
              nullptr, 0);
      seen = word.load();
      woke_ns.store(NowNs(), std::memory_order_release);
    }
  });
  for (auto _ : state) {
    woke_ns.store(0);
    // Let the waiter block again.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const uint64_t start = NowNs();
    word.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
    uint64_t woke;
    while ((woke = woke_ns.load(std::memory_order_acquire)) == 0) {
    }
    state.SetIterationTime(double(woke - start) * 1e-9);
  }
  stop = true;
  word.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
  waiter.join();
}
BENCHMARK(BM_FutexWakeReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The worker of a real runtime (tool mode off, the recording back end) over a 64 KiB ring.
struct WorkerRig {
  qov::Runtime* runtime = nullptr;
  RecordingGraphicsSystem* graphics = nullptr;
  uint32_t ring = 0;  // physical
  uint32_t write_index = 0;
};

WorkerRig& Rig() {
  static WorkerRig* rig = [] {
    auto* r = new WorkerRig();
    r->runtime = new qov::Runtime("/tmp", "/tmp", "");
    qov::RuntimeSetup setup;
    auto graphics = std::make_unique<RecordingGraphicsSystem>();
    r->graphics = graphics.get();
    setup.graphics_system = std::move(graphics);
    if (r->runtime->Setup(0x82250000, 0x01376AF4, 0x82000000, 0x01A60000, nullptr,
                          std::move(setup)) != 0)
      std::abort();
    qov::GetLogger(qov::kLogCore)->set_level(spdlog::level::warn);
    const uint32_t block = r->runtime->memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
    r->ring = r->runtime->memory()->ToPhysicalAddress(block);
    r->graphics->recorder()->InitializeRingBuffer(r->ring, 13);  // 64 KiB
    return r;
  }();
  return *rig;
}

qov::memory::Memory& GuestMemory() {
  return *Rig().runtime->memory();
}

// One NOP packet into the ring; its new write index.
uint32_t PutNop(WorkerRig& rig) {
  uint8_t* host = rig.runtime->memory()->PhysicalToHost(rig.ring + 4 * rig.write_index);
  const uint32_t word = __builtin_bswap32(Type3(PM4_NOP, 1));
  std::memcpy(host, &word, 4);
  std::memset(host + 4, 0, 4);
  rig.write_index = (rig.write_index + 2) % 0x4000;
  return rig.write_index;
}

void BM_RingWakeWhileYielding(benchmark::State& state) {
  WorkerRig& rig = Rig();
  RecordingCommandProcessor* processor = rig.graphics->recorder();
  for (auto _ : state) {
    const uint32_t index = PutNop(rig);
    const uint32_t batches = processor->batches.load(std::memory_order_acquire);
    const uint64_t start = NowNs();
    processor->SetRingWriteIndex(index);
    while (processor->batches.load(std::memory_order_acquire) == batches) {
    }
    state.SetIterationTime(double(processor->last_batch_ns.load() - start) * 1e-9);
  }
}
BENCHMARK(BM_RingWakeWhileYielding)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A queued call found by the idle worker's polling, which waits up to 5 ms at a time.
void BM_QueuedCallWhileIdle(benchmark::State& state) {
  WorkerRig& rig = Rig();
  RecordingCommandProcessor* processor = rig.graphics->recorder();
  for (auto _ : state) {
    // Past the 501 yields: the worker is in its 5 ms waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<uint64_t> ran_ns{0};
    const uint64_t start = NowNs();
    processor->CallInThread([&] { ran_ns.store(NowNs(), std::memory_order_release); });
    uint64_t ran;
    while ((ran = ran_ns.load(std::memory_order_acquire)) == 0) {
      std::this_thread::yield();
    }
    state.SetIterationTime(double(ran - start) * 1e-9);
  }
}
BENCHMARK(BM_QueuedCallWhileIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
