#pragma once

// The freeze logger's thread records and the host services its reports use (thread CPU times,
// captures of another thread's stack, report names), shared by freeze_logger.cc and the
// platform's freeze_logger_posix.cc.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/freeze_logger.h"

namespace qov::diagnostics::freeze_logger::internal {

inline constexpr uint32_t kNameChars = 48;  // 47 characters and the terminating zero
inline constexpr uint32_t kNameWords = kNameChars / 8;
inline constexpr uint32_t kHostPcs = 24;
inline constexpr uint32_t kSpinSamples = 20;
inline constexpr uint32_t kGuestStackWords = 16;

// Text kept as atomic words, so that a report reading it while its thread rewrites it sees some
// mix of the two texts (always zero-terminated), never a data race.
struct AtomicName {
  std::atomic<uint64_t> words[kNameWords];

  void Store(const char* text, size_t length) {
    char bytes[kNameChars] = {};
    std::memcpy(bytes, text, length < kNameChars - 1 ? length : kNameChars - 1);
    for (uint32_t i = 0; i < kNameWords; ++i) {
      uint64_t word;
      std::memcpy(&word, bytes + i * 8, 8);
      words[i].store(word, std::memory_order_relaxed);
    }
  }
  std::string Load() const {
    char bytes[kNameChars];
    for (uint32_t i = 0; i < kNameWords; ++i) {
      const uint64_t word = words[i].load(std::memory_order_relaxed);
      std::memcpy(bytes + i * 8, &word, 8);
    }
    bytes[kNameChars - 1] = '\0';
    return std::string(bytes);
  }
};

// One registered guest thread. Its own thread writes the identity and the wait fields; the
// monitor and the reports read them without a lock, and the capture (on the thread itself, in a
// signal handler) writes the host and spin samples.
struct ThreadRecord {
  std::atomic<bool> in_use;
  std::atomic<uint32_t> guest_thread_id;
  std::atomic<uint32_t> host_thread_id;
  AtomicName name;
  std::atomic<uint64_t> wait_start_ns;  // 0: not in a kernel wait
  std::atomic<uint32_t> wait_handle;
  std::atomic<uint32_t> wait_type;
  std::atomic<uint64_t> wait_guest_lr;
  AtomicName wait_name;
  std::atomic<uint32_t> capture_count;
  std::atomic<uint64_t> host_pcs[kHostPcs];
  std::atomic<uint32_t> spin_sample_count;
  std::atomic<uint64_t> spin_pcs[kSpinSamples];
  std::atomic<const PPCContext*> guest_context;
  std::atomic<uint32_t> guest_stacks[kSpinSamples][kGuestStackWords];
  // The host's handle for reading the thread's CPU time, taken by the thread itself.
  std::atomic<int64_t> cpu_clock;
};

// ---- Host services (freeze_logger_posix.cc)

// The calling thread's CPU-time handle, for `ReadThreadCpuNs`.
int64_t CurrentThreadCpuClock();
// The thread's kernel plus user time; false when the thread has ended or cannot be read.
bool ReadThreadCpuNs(int64_t cpu_clock, uint64_t* cpu_ns);

// Samples the record's thread: its instruction pointer and frame-pointer return addresses into
// the host PCs (and the capture count), and in the sampling phase one spin sample with its guest
// stack. False when the thread did not answer in time; the record is then left as it was.
bool CaptureThread(ThreadRecord* record, bool sampling_phase);

// The local wall-clock time as "%Y%m%d-%H%M%S".
std::string LocalTimeText();

// How a report names a host address, so that a report a user sends can be resolved against the
// build: "exe+0x..." inside the program's own image (its load address subtracted, as the crash
// report prints frames), the module's file name and offset for another module, "?" for none.
std::string HostSymbol(uint64_t address);

// Names the calling host thread (as the system's thread lists show it).
void NameCurrentThread(const char* name);

// Sleeps the calling thread for good, in 1-second steps.
[[noreturn]] void SleepForever();

}  // namespace qov::diagnostics::freeze_logger::internal
