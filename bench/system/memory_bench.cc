// Page-table heap allocation latency and the cost of one host fault taken by the exception
// dispatcher and resumed.

#include <benchmark/benchmark.h>

#include "../../tests/common/fault_probe.h"
#include "core/exception_handler.h"
#include "core/logging.h"
#include "core/memory.h"
#include "system/base_heap.h"

namespace qov::memory {
namespace {

constexpr uint32_t kRw = kGuestProtectRead | kGuestProtectWrite;

struct BenchHeap {
  explicit BenchHeap(uint32_t size, HeapType type = HeapType::kGuestXex) {
    mapping = CreateFileMappingHandle("qov_heap_bench", size, PageAccess::kReadWrite, false);
    view = static_cast<uint8_t*>(MapFileView(mapping, nullptr, size, PageAccess::kReadWrite, 0));
    heap.Initialize(nullptr, view - 0x10000000, type, 0x10000000, size, 0x1000);
  }
  ~BenchHeap() {
    UnmapFileView(view, 0);
    CloseFileMappingHandle(mapping);
  }
  FileMappingHandle mapping;
  uint8_t* view;
  VirtualHeap heap;
};

// Allocate and release one committed 4 KiB page in an empty 256 MiB heap: an image heap (no
// zeroing: its views alias) and a virtual heap, whose commit zeroes the page, written to each
// round as guest code would.
void BM_AllocReleaseEmptyHeap(benchmark::State& state) {
  const bool zeroing = state.range(0) != 0;
  BenchHeap h(0x10000000, zeroing ? HeapType::kGuestVirtual : HeapType::kGuestXex);
  uint32_t address = 0;
  for (auto _ : state) {
    h.heap.AllocRange(0x10000000, 0x1FFFFFFF, 0x1000, 0, 3, kRw, false, &address);
    *h.heap.TranslateRelative(address) = 1;
    h.heap.Release(address);
  }
  state.SetLabel(zeroing ? "virtual heap, zeroed commit" : "image heap");
}
BENCHMARK(BM_AllocReleaseEmptyHeap)->Arg(0)->Arg(1);

// Same for 8 KiB in a heap whose first `range(0)` pages alternate used and free: every 4 KiB hole
// is too small, so the search walks the whole fragmented part.
void BM_AllocReleaseFragmentedHeap(benchmark::State& state) {
  BenchHeap h(0x10000000);
  const uint32_t pages = static_cast<uint32_t>(state.range(0));
  for (uint32_t p = 0; p < pages; p += 2) {
    h.heap.AllocFixed(0x10000000 + p * 0x1000, 0x1000, 0, 3, kRw);
  }
  uint32_t address = 0;
  for (auto _ : state) {
    h.heap.Alloc(0x2000, 0, 3, kRw, false, &address);
    h.heap.Release(address);
  }
  state.counters["pages_scanned"] = pages;
}
BENCHMARK(BM_AllocReleaseFragmentedHeap)->Arg(1024)->Arg(16384);

bool ResumeProbe(ExceptionHandler::Exception* ex, void*) {
  if (ex->thread_context->rip != reinterpret_cast<uint64_t>(test::qov_probe_read_insn)) {
    return false;
  }
  ex->thread_context->rip += 2;
  ex->thread_context->int_registers[0] = 0;
  ex->modified_int_registers |= 1;
  return true;
}

// A read of a no-access page: fault, dispatcher, callback, register write-back and resume.
void BM_FaultRoundTrip(benchmark::State& state) {
  void* page = AllocFixed(nullptr, 0x1000, AllocationType::kReserve, PageAccess::kNoAccess);
  ExceptionHandler::Install(ResumeProbe, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(test::qov_probe_read(page));
  ExceptionHandler::Uninstall(ResumeProbe, nullptr);
  DeallocFixed(page, 0, DeallocationType::kRelease);
}
BENCHMARK(BM_FaultRoundTrip);

}  // namespace
}  // namespace qov::memory
