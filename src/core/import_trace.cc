/*
 * Writes one log line per traced import call, with its arguments and result, and thins out the
 * lines of imports on a fixed list. A listed call bumps a counter in a table shared by all
 * threads, and that count decides whether the line is written. Other imports skip the table and
 * its lock, and print as #0. The on/off flag is set once from the environment; the logging
 * function doesn't test it itself.
 */
#include "core/import_trace.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/logging.h"

namespace qov::detail {

// Only the first character counts: null, "" and "0" give 0, but so does "01", while "no" gives 1.
uint8_t ImportTraceFlagFor(const char* value) {
  return value && value[0] != '\0' && value[0] != '0' ? 1 : 0;
}

uint8_t import_trace_enabled = ImportTraceFlagFor(std::getenv("QOV_IMPORT_TRACE"));

namespace {

// Imports that games call in tight loops; their lines are rate-limited. Tested in this order:
// a name is counted under the first entry it contains.
constexpr const char* kNoisyImports[] = {
    "CriticalSection",
    "NtSetEvent",
    "NtClearEvent",
    "NtWaitFor",
    "KeWaitFor",
    "KeSetEvent",
    "KeDelayExecutionThread",
    "KeTlsGetValue",
    "KeTlsSetValue",
    "KeGetCurrentProcessType",
    "SpinLock",
    "XAudio",
    "XamInput",
    "XNotifyGetNext",
    "VdSwap",
    "VdGetSystemCommandBuffer",
    "VdRetrainEDRAM",
    "XNetGetEthernetLinkStatus",
    "KeQueryPerformanceFrequency",
    "CriticalRegion",
    "NtReleaseMutant",
    "KeReleaseMutant",
    "NtYieldExecution",
    "KeQuerySystemTime",
    "NtQuerySystemTime",
    "MmQueryAddressProtect",
    "MmGetPhysicalAddress",
    "KeResetEvent",
    "KePulseEvent",
    "NtPulseEvent",
    "ObReferenceObjectByHandle",
    "ObDereferenceObject",
    "KeSetBasePriorityThread",
    "KeQueryBasePriorityThread",
};

struct TraceCounters {
  std::mutex mutex;
  std::unordered_map<uint64_t, uint64_t> counts;
};

// Never freed, so a thread that still traces during process exit finds a live mutex and map.
TraceCounters& Counters() {
  static TraceCounters* counters = new TraceCounters();
  return *counters;
}

// Mixes the host thread id into the counter key, so each thread counts on its own.
uint64_t ThreadSalt() {
  thread_local uint64_t salt = [] {
    uint32_t tid = static_cast<uint32_t>(::gettid());
    uint64_t hash = 0xCBF29CE484222325ull;
    for (int i = 0; i < 4; ++i) {
      hash ^= (tid >> (8 * i)) & 0xFF;
      hash *= i < 3 ? 0x100000001B3ull : 0x22BFEB334B90D7AFull;
    }
    return hash;
  }();
  return salt;
}

// Matches anywhere in the name, so a "__imp__" prefix does not matter.
bool IsNoisy(std::string_view name) {
  for (const char* noisy : kNoisyImports) {
    if (name.find(noisy) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void ImportTraceLog(const char* import_name, uint32_t lr, uint32_t r3, uint32_t r4, uint32_t r5,
                    uint32_t r6, uint32_t result) {
  std::string_view name(import_name);
  uint64_t n = 0;
  if (IsNoisy(name)) {
    // Counts per name pointer (its low 32 bits), call site and thread, not per list entry.
    uint64_t key = ((reinterpret_cast<uint64_t>(import_name) << 32) | lr) ^ ThreadSalt();
    TraceCounters& counters = Counters();
    {
      std::lock_guard lock(counters.mutex);
      n = ++counters.counts[key];
    }
    // Calls 1 to 40 are logged, then 5000, 10000 and so on.
    if (n > 40 && n % 5000 != 0) return;
  }
  constexpr std::string_view kPrefix = "__imp__";
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());

  auto loggers = GetLoggers();
  if (loggers.empty()) {
    GetLogger(kLogKrnl);  // Initialises logging with the default configuration.
    loggers = GetLoggers();
  }
  if (loggers.size() < 5 || !loggers[kLogKrnl].logger) return;
  spdlog::logger& krnl = *loggers[kLogKrnl].logger;
  // The count has already advanced here, so numbering moves on even while info lines are off.
  if (!krnl.should_log(spdlog::level::info)) return;
  krnl.log(spdlog::source_loc{__FILE__, __LINE__, "qov::detail::ImportTraceLog"},
           spdlog::level::info, "[imp] #{} {} lr={:08X} ({:X}, {:X}, {:X}, {:X}) -> {:X}", n, name,
           lr, r3, r4, r5, r6, result);
}

}  // namespace qov::detail
