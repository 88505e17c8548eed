// The stub unit of the system library: a stub with its warnings filtered against an empty
// indirect call (BM_EmptyIndirectCall, export_bench.cc), a stub that logs into a null sink,
// XNetLogonGetTitleID on a key it has seen (one thread and eight) against a plain mutex and hash
// set look-up, and binding every ordinal of the unit once.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/null_sink.h>

#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/logging.h"
#include "kernel_bench.h"
#include "qov/ppc/context.h"
#include "system/export_table.h"
#include "system/import_registry.h"
#include "system/kernel_module.h"
#include "system/kernel_state.h"

extern "C" void __imp__XamShutdown(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__XNetLogonGetTitleID(PPCContext& ctx, uint8_t* base);

namespace {

PPCFunc* volatile g_stub = &__imp__XamShutdown;
PPCFunc* volatile g_title_id = &__imp__XNetLogonGetTitleID;

// Sets the "krnl" logger's level while it exists.
class KrnlLevel {
 public:
  explicit KrnlLevel(spdlog::level::level_enum level)
      : logger_(qov::GetLogger(qov::kLogKrnl)), saved_(logger_->level()) {
    logger_->set_level(level);
  }
  ~KrnlLevel() { logger_->set_level(saved_); }

 private:
  spdlog::logger* logger_;
  spdlog::level::level_enum saved_;
};

void BM_StubWarningsOff(benchmark::State& state) {
  KrnlLevel level(spdlog::level::err);
  qov::bench::CallInLoop(state, g_stub);
}
BENCHMARK(BM_StubWarningsOff);

// The whole record is built and handed to the sinks; only the writing is left out.
void BM_StubWarningsOnNullSink(benchmark::State& state) {
  const std::vector<spdlog::sink_ptr> sinks = qov::GetLogSinks(qov::kLogKrnl);
  for (const spdlog::sink_ptr& sink : sinks)
    qov::RemoveLogSink(sink);
  auto null_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  qov::AddLogSink(null_sink);
  {
    KrnlLevel level(spdlog::level::warn);
    qov::bench::CallInLoop(state, g_stub);
  }
  qov::RemoveLogSink(null_sink);
  for (const spdlog::sink_ptr& sink : sinks)
    qov::AddLogSink(sink);
}
BENCHMARK(BM_StubWarningsOnNullSink);

// A key the export has seen: one look-up under its mutex, no record. The benchmark's threads have
// no guest context, so every call is the key (LR 0, selector).
void BM_TitleIdKnownKey(benchmark::State& state) {
  constexpr uint32_t kSelector = 0x6E1F0C37;
  if (state.thread_index() == 0) {
    KrnlLevel level(spdlog::level::err);
    PPCContext first{};
    first.r3.u64 = kSelector;
    g_title_id(first, nullptr);
  }
  alignas(64) PPCContext ctx{};
  for (auto _ : state) {
    ctx.r3.u64 = kSelector;
    g_title_id(ctx, nullptr);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_TitleIdKnownKey)->Threads(1)->Threads(8)->UseRealTime();

// The same work written plainly: an uncontended std::mutex and an unordered_set find.
void BM_MutexAndSetFind(benchmark::State& state) {
  static std::mutex mutex;
  static std::unordered_set<uint64_t> keys = {0x6E1F0C37, 0x82250628000000FFull};
  uint64_t key = 0x6E1F0C37;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(keys.find(key) != keys.end());
  }
}
BENCHMARK(BM_MutexAndSetFind);

// Binding each of the unit's 993 ordinals once, on a module with an empty thunk cache. Each
// iteration takes 993 of the dispatcher's 16,384 thunks.
void BM_BindAllOrdinals(benchmark::State& state) {
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  if (!runtime) {
    state.SkipWithError("runtime set-up failed");
    return;
  }
  std::vector<uint16_t> ordinals;
  const qov::kernel::ImportRegistry& registry = qov::kernel::GetImportRegistry();
  for (const qov::kernel::ImportUnit& unit : registry.units()) {
    if (std::string_view(unit.name) != "xam_misc")
      continue;
    for (size_t i = unit.first; i < unit.first + unit.count; ++i) {
      const qov::runtime::Export* row = runtime->export_tables()->GetExportByName(
          "xam.xex", std::string_view(registry.pairs()[i].name).substr(7));
      if (row)
        ordinals.push_back(row->ordinal);
    }
  }
  if (ordinals.size() != 993) {
    state.SkipWithError("the unit's ordinals are not all in the table");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    qov::system::object_ref<qov::system::KernelModule> module(
        new qov::system::KernelModule(runtime->kernel_state(), "qov:\\xam.xex"));
    state.ResumeTiming();
    for (uint16_t ordinal : ordinals) {
      if (module->GetProcAddressByOrdinal(ordinal) == 0) {
        state.SkipWithError("the thunk range is used up");
        return;
      }
    }
    state.PauseTiming();
    module.reset();
    state.ResumeTiming();
  }
  state.counters["ordinals"] = static_cast<double>(ordinals.size());
}
BENCHMARK(BM_BindAllOrdinals)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
