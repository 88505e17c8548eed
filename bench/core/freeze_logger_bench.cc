// The freeze logger's ring push, which runs inside every kernel event and wait call, against the
// least such a push can cost: an atomic fetch-add that picks the slot and a 64-byte copy into it,
// measured in the same run. Each is run on one thread and on eight at once.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "core/freeze_logger.h"

namespace {

namespace freeze = qov::diagnostics::freeze_logger;

freeze::SyncEvent BenchEvent() {
  freeze::SyncEvent event{};
  event.kind = freeze::kSyncSetEvent;
  event.type = 2;
  event.host_thread_id = 1234;
  event.handle = 0xF8000000;
  event.time_ns = 1;
  std::strcpy(event.name, "bench");
  return event;
}

// The anchor: slot = fetch-add of a shared counter, then 64 bytes copied into the slot.
struct alignas(64) AnchorSlot {
  unsigned char bytes[64];
};
AnchorSlot g_anchor_ring[4096];
std::atomic<uint64_t> g_anchor_counter{0};

void BM_AnchorFetchAddMemcpy64(benchmark::State& state) {
  AnchorSlot payload{};
  std::memset(payload.bytes, 0x5A, sizeof(payload.bytes));
  for (auto _ : state) {
    const uint64_t n = g_anchor_counter.fetch_add(1, std::memory_order_relaxed);
    AnchorSlot* slot = &g_anchor_ring[n % 4096];
    std::memcpy(slot->bytes, payload.bytes, sizeof(payload.bytes));
    benchmark::DoNotOptimize(slot);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AnchorFetchAddMemcpy64);
BENCHMARK(BM_AnchorFetchAddMemcpy64)->Threads(8)->UseRealTime();

// The push of a filled payload: fetch-add, sequence stores, the copy and the recorded count.
void BM_RingPush(benchmark::State& state) {
  const freeze::SyncEvent event = BenchEvent();
  for (auto _ : state)
    freeze::testing::PushEntry(event);
}
BENCHMARK(BM_RingPush);
BENCHMARK(BM_RingPush)->Threads(8)->UseRealTime();

// What an event export pays: the payload filled (time, thread ids, name) and pushed.
void BM_RecordSyncEvent(benchmark::State& state) {
  freeze::testing::SetEnabled(true);
  for (auto _ : state)
    freeze::RecordSyncEvent(freeze::kSyncSetEvent, 0xF8000000, 2, "bench");
}
BENCHMARK(BM_RecordSyncEvent);
BENCHMARK(BM_RecordSyncEvent)->Threads(8)->UseRealTime();

}  // namespace
