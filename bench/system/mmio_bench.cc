// Device-register accesses through the fault path against a direct CheckStore, the first write to
// a write-watched page, and a bare SIGSEGV round trip (a plain signal handler that skips the
// faulting instruction) as the yardstick for both.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <ucontext.h>

#include <cstring>
#include <memory>

#include "../../tests/common/fault_probe.h"
#include "core/memory.h"
#include "system/memory.h"
#include "system/mmio_handler.h"

namespace qov::memory {
namespace {

constexpr uint32_t kWindow = 0x7FC80000;

void SkipProbeRead(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  uc->uc_mcontext.gregs[REG_RIP] += 2;  // movb (%rdi), %cl
}

// The kernel's part alone: fault, signal delivery, a handler that moves the instruction pointer,
// sigreturn.
void BM_BareSigsegvRoundTrip(benchmark::State& state) {
  void* page = AllocFixed(nullptr, 0x1000, AllocationType::kReserve, PageAccess::kNoAccess);
  struct sigaction action, previous;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = SkipProbeRead;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previous);
  for (auto _ : state) benchmark::DoNotOptimize(test::qov_probe_read(page));
  sigaction(SIGSEGV, &previous, nullptr);
  DeallocFixed(page, 0, DeallocationType::kRelease);
}
BENCHMARK(BM_BareSigsegvRoundTrip);

struct Device {
  uint32_t last = 0;
  static uint32_t Read(void*, void* context, uint32_t address) { return address; }
  static void Write(void*, void* context, uint32_t address, uint32_t value) {
    static_cast<Device*>(context)->last = value;
  }
};

struct DeviceFixture {
  DeviceFixture() {
    ok = memory.Initialize() && memory.AddVirtualMappedRange(kWindow, 0xFFFF0000, 0xFFFF, &device,
                                                             Device::Read, Device::Write);
  }
  Memory memory;
  Device device;
  bool ok = false;
};

// A guest store to a device register that faults: dispatcher, decoding, callback, resume.
void BM_DeviceStoreThroughFault(benchmark::State& state) {
  DeviceFixture f;
  if (!f.ok) return state.SkipWithError("no guest memory");
  uint8_t* reg = f.memory.GuestToHost(kWindow + 0x10);
  uint32_t value = 0;
  for (auto _ : state) {
    asm volatile("movbel %0, (%1)" : : "r"(value), "r"(reg) : "memory");
    ++value;
  }
  benchmark::DoNotOptimize(f.device.last);
}
BENCHMARK(BM_DeviceStoreThroughFault);

void BM_DeviceLoadThroughFault(benchmark::State& state) {
  DeviceFixture f;
  if (!f.ok) return state.SkipWithError("no guest memory");
  uint8_t* reg = f.memory.GuestToHost(kWindow + 0x10);
  for (auto _ : state) {
    uint32_t value;
    asm volatile("movbel (%1), %0" : "=r"(value) : "r"(reg) : "memory");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DeviceLoadThroughFault);

// The same store as translated code makes it when it knows the address is a device register.
void BM_DeviceStoreDirect(benchmark::State& state) {
  DeviceFixture f;
  if (!f.ok) return state.SkipWithError("no guest memory");
  runtime::MMIOHandler* handler = runtime::MMIOHandler::global_handler_;
  uint32_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(handler->CheckStore(kWindow + 0x10, value++));
}
BENCHMARK(BM_DeviceStoreDirect);

PhysicalRange CountWrite(void* context, uint32_t start, uint32_t length, bool) {
  ++*static_cast<uint64_t*>(context);
  return {start, length};
}

// The first write to an armed page: fault, trigger, one client callback, re-protection of the
// page, resume. The pages are re-armed (outside the timing) every 256 writes.
void BM_FirstWriteToArmedPage(benchmark::State& state) {
  Memory memory;
  if (!memory.Initialize()) return state.SkipWithError("no guest memory");
  constexpr uint32_t kPages = 256;
  constexpr uint32_t kPhysical = 0x100000;
  uint64_t calls = 0;
  PhysicalWriteCallbackEntry* entry = memory.RegisterPhysicalWriteCallback(CountWrite, &calls);
  uint8_t* base = memory.GuestToHost(0xC0000000 + kPhysical);
  uint32_t next = kPages;
  for (auto _ : state) {
    if (next == kPages) {
      state.PauseTiming();
      memory.WatchPhysicalRange(kPhysical, kPages * 0x1000, true, false);
      next = 0;
      state.ResumeTiming();
    }
    *reinterpret_cast<volatile uint8_t*>(base + next * 0x1000) = 1;
    ++next;
  }
  state.counters["callbacks_per_write"] =
      benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
  memory.UnregisterPhysicalWriteCallback(entry);
}
BENCHMARK(BM_FirstWriteToArmedPage);

}  // namespace
}  // namespace qov::memory
