// Physical write watches and the fault recoveries in the physical windows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "../common/fault_probe.h"
#include "core/exception_handler.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "log_lines.h"
#include "system/memory.h"
#include "system/memory_recovery.h"

namespace qov::memory {
namespace {

using test::LogLines;

constexpr uint32_t kRw = kGuestProtectRead | kGuestProtectWrite;
constexpr uint32_t kPage = 0x1000;
// Physical memory seen read-write through all three windows: the window at 0xC0000000 holds
// physical 0-16 MiB from start-up; the other two get the same pages committed.
constexpr uint32_t kPhysical = 0x100000;
constexpr uint32_t kSize = 0x40000;

// Records every callback: which client, the range and the exact flag.
struct Recorder {
  struct Call {
    int client;
    uint32_t start;
    uint32_t length;
    bool exact;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  static constexpr int kPages = kSize / kPage;
  std::atomic<int> per_page[kPages] = {};

  struct Client {
    Recorder* recorder;
    int id;
  };
  Client clients[2] = {{this, 0}, {this, 1}};

  static PhysicalRange Callback(void* context, uint32_t start, uint32_t length, bool exact) {
    auto* client = static_cast<Client*>(context);
    Recorder* self = client->recorder;
    {
      std::lock_guard lock(self->mutex);
      self->calls.push_back({client->id, start, length, exact});
    }
    for (uint32_t p = start; p < start + length; p += kPage) {
      if (p >= kPhysical && p - kPhysical < kSize) self->per_page[(p - kPhysical) / kPage]++;
    }
    return {start, length};
  }
  std::vector<Call> Take() {
    std::lock_guard lock(mutex);
    std::vector<Call> taken;
    taken.swap(calls);
    return taken;
  }
};

class WriteWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<Memory>();
    ASSERT_TRUE(memory_->Initialize());
    ASSERT_TRUE(memory_->vA0000000()->AllocFixed(Window(A(), kPhysical), kSize, 0,
                                                 kGuestAllocReserve | kGuestAllocCommit, kRw));
    ASSERT_TRUE(memory_->vE0000000()->AllocFixed(Window(E(), kPhysical), kSize, 0,
                                                 kGuestAllocReserve | kGuestAllocCommit, kRw));
  }
  void TearDown() override {
    for (PhysicalWriteCallbackEntry* entry : entries_) {
      memory_->UnregisterPhysicalWriteCallback(entry);
    }
    memory_.reset();
  }

  PhysicalHeap* A() { return memory_->vA0000000(); }
  PhysicalHeap* C() { return memory_->vC0000000(); }
  PhysicalHeap* E() { return memory_->vE0000000(); }
  static uint32_t Window(PhysicalHeap* view, uint32_t physical) {
    return view->FromPhysicalAddress(physical);
  }
  uint8_t* Host(PhysicalHeap* view, uint32_t physical) {
    return memory_->GuestToHost(Window(view, physical));
  }
  PageAccess HostAccess(PhysicalHeap* view, uint32_t physical) {
    size_t run = 0;
    PageAccess access = PageAccess::kNoAccess;
    EXPECT_TRUE(QueryProtect(Host(view, physical), run, access));
    return access;
  }
  bool Watched(PhysicalHeap* view, uint32_t physical) {
    return view->IsWatched(Window(view, physical));
  }
  void RegisterClients(int count) {
    for (int i = 0; i < count; ++i) {
      entries_.push_back(
          memory_->RegisterPhysicalWriteCallback(Recorder::Callback, &recorder_.clients[i]));
    }
  }
  // A guest store through a window: faults on an armed page.
  void Write(PhysicalHeap* view, uint32_t physical, uint8_t value) {
    *reinterpret_cast<volatile uint8_t*>(Host(view, physical)) = value;
  }

  std::unique_ptr<Memory> memory_;
  Recorder recorder_;
  std::vector<PhysicalWriteCallbackEntry*> entries_;
};

TEST_F(WriteWatchTest, AWriteThroughOneWindowFiresOncePerPageAndLeavesTheOthersArmed) {
  RegisterClients(2);
  memory_->WatchPhysicalRange(kPhysical, 3 * kPage, true, false);
  for (PhysicalHeap* view : {A(), C(), E()}) {
    for (uint32_t p = 0; p < 3; ++p) {
      EXPECT_TRUE(Watched(view, kPhysical + p * kPage));
      EXPECT_EQ(HostAccess(view, kPhysical + p * kPage), PageAccess::kReadOnly);
    }
    EXPECT_FALSE(Watched(view, kPhysical + 3 * kPage));
  }
  // Reads do not fault.
  EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(Host(A(), kPhysical + kPage + 0x10)), 0);
  EXPECT_TRUE(recorder_.Take().empty());

  Write(A(), kPhysical + kPage + 0x10, 0x5A);
  std::vector<Recorder::Call> calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].client, i) << "registration order";
    EXPECT_EQ(calls[i].start, kPhysical + kPage);
    EXPECT_EQ(calls[i].length, kPage);
    EXPECT_FALSE(calls[i].exact);
  }
  EXPECT_EQ(*memory_->PhysicalToHost(kPhysical + kPage + 0x10), 0x5A) << "the write completed";
  EXPECT_FALSE(Watched(A(), kPhysical + kPage));
  EXPECT_EQ(HostAccess(A(), kPhysical + kPage), PageAccess::kReadWrite);
  EXPECT_TRUE(Watched(A(), kPhysical));
  EXPECT_TRUE(Watched(A(), kPhysical + 2 * kPage));
  for (PhysicalHeap* view : {C(), E()}) {
    EXPECT_TRUE(Watched(view, kPhysical + kPage));
    EXPECT_EQ(HostAccess(view, kPhysical + kPage), PageAccess::kReadOnly);
  }
  Write(A(), kPhysical + kPage + 0x20, 1);
  EXPECT_TRUE(recorder_.Take().empty()) << "a second write runs nothing";

  // The same physical page through the window at 0xE0000000 (0x1000 lower in the window).
  Write(E(), kPhysical + kPage, 2);
  EXPECT_EQ(recorder_.Take().size(), 2u);
  EXPECT_FALSE(Watched(E(), kPhysical + kPage));
  EXPECT_TRUE(Watched(C(), kPhysical + kPage));

  // Arming again re-arms only what was unwatched; one write still fires once per client.
  memory_->WatchPhysicalRange(kPhysical, 3 * kPage, true, false);
  memory_->WatchPhysicalRange(kPhysical, 3 * kPage, true, false);
  Write(C(), kPhysical, 3);
  EXPECT_EQ(recorder_.Take().size(), 2u);
}

TEST_F(WriteWatchTest, WithoutCallbacksTheWholeFourMegabyteBlockIsUnwatched) {
  memory_->WatchPhysicalRange(kPhysical, kSize, true, false);
  memory_->WatchPhysicalRange(0x400000, kPage, true, false);  // the next block (window C only)
  Write(C(), kPhysical + 5 * kPage, 1);
  for (uint32_t offset = 0; offset < kSize; offset += kPage) {
    ASSERT_FALSE(Watched(C(), kPhysical + offset));
    ASSERT_EQ(HostAccess(C(), kPhysical + offset), PageAccess::kReadWrite);
    ASSERT_TRUE(Watched(A(), kPhysical + offset));
  }
  EXPECT_TRUE(Watched(C(), 0x400000));
}

TEST_F(WriteWatchTest, OnlyReadWritePagesAreArmed) {
  // Read-only through window A, free in window E, read-write in window C.
  ASSERT_TRUE(A()->AllocFixed(Window(A(), 0x200000), 0x10000, 0,
                              kGuestAllocReserve | kGuestAllocCommit, kGuestProtectRead));
  memory_->WatchPhysicalRange(0x200000, 2 * kPage, true, false);
  EXPECT_FALSE(Watched(A(), 0x200000));
  EXPECT_FALSE(Watched(E(), 0x200000));
  EXPECT_TRUE(Watched(C(), 0x200000));
  EXPECT_EQ(HostAccess(E(), 0x200000), PageAccess::kReadWrite) << "not touched";
  // Neither flag, or data providers alone, arms nothing; with both the pages become
  // inaccessible.
  memory_->WatchPhysicalRange(kPhysical, kPage, false, false);
  memory_->WatchPhysicalRange(kPhysical, kPage, false, true);
  EXPECT_FALSE(Watched(A(), kPhysical));
  memory_->WatchPhysicalRange(kPhysical, kPage, true, true);
  EXPECT_TRUE(Watched(A(), kPhysical));
  EXPECT_EQ(HostAccess(A(), kPhysical), PageAccess::kNoAccess);
}

TEST_F(WriteWatchTest, NotificationsOfReadsAndUnwatchedRangesDoNothing) {
  RegisterClients(1);
  memory_->WatchPhysicalRange(kPhysical, kPage, true, false);
  EXPECT_FALSE(A()->NotifyWriteWatches(GlobalCriticalRegion::Acquire(), Window(A(), kPhysical),
                                       kPage, false, false, true));
  EXPECT_FALSE(A()->NotifyWriteWatches(GlobalCriticalRegion::Acquire(),
                                       Window(A(), kPhysical + kPage), kPage, true, false, true));
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_TRUE(Watched(A(), kPhysical));
  // The region is released on every path.
  std::thread other([] { GlobalCriticalRegion::Acquire(); });
  other.join();
}

TEST_F(WriteWatchTest, HeapOperationsNotifyBeforeChangingWatchedPages) {
  RegisterClients(1);
  memory_->WatchPhysicalRange(kPhysical, kSize, true, false);
  // Protect to read-only keeps the watches; to read-write fires them with the exact flag.
  ASSERT_TRUE(A()->Protect(Window(A(), kPhysical), 0x10000, kGuestProtectRead));
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_TRUE(Watched(A(), kPhysical));
  ASSERT_TRUE(A()->Protect(Window(A(), kPhysical), 0x10000, kRw));
  std::vector<Recorder::Call> calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start, kPhysical);
  EXPECT_EQ(calls[0].length, 0x10000u);
  EXPECT_TRUE(calls[0].exact);
  EXPECT_FALSE(Watched(A(), kPhysical));
  EXPECT_TRUE(Watched(A(), kPhysical + 0x10000)) << "exact: nothing beyond the range";
  EXPECT_EQ(HostAccess(A(), kPhysical), PageAccess::kReadWrite);

  ASSERT_TRUE(E()->Decommit(Window(E(), kPhysical + kPage), 2 * kPage));
  calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start, kPhysical + kPage);
  EXPECT_EQ(calls[0].length, 2 * kPage);
  EXPECT_TRUE(calls[0].exact);
  EXPECT_FALSE(Watched(E(), kPhysical + kPage));
  EXPECT_TRUE(Watched(E(), kPhysical));

  // Release needs a region of its own in the physical heap (physical 0-16 MiB is one region).
  uint32_t region = 0;
  ASSERT_TRUE(A()->Alloc(0x20000, 0x10000, kGuestAllocReserve | kGuestAllocCommit, kRw, false,
                         &region));
  const uint32_t region_physical = A()->ToPhysicalAddress(region);
  memory_->WatchPhysicalRange(region_physical, 0x20000, true, false);
  ASSERT_TRUE(A()->IsWatched(region + 0x1F000));
  uint32_t released = 0;
  ASSERT_TRUE(A()->Release(region, &released));
  EXPECT_EQ(released, 0x20000u);
  calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start, region_physical);
  EXPECT_EQ(calls[0].length, 0x20000u);
  EXPECT_TRUE(calls[0].exact);
  EXPECT_FALSE(A()->IsWatched(region + 0x1F000));
}

// A file read into guest memory, as the host-write path's producer.
struct FileReader {
  int fd;
  bool operator()(std::span<uint8_t> buffer, uint64_t offset, size_t* produced) const {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    *produced = n > 0 ? static_cast<size_t>(n) : 0;
    return n >= 0;
  }
};

int TemporaryFileWith(const std::vector<uint8_t>& data) {
  char path[] = "/tmp/qov_watch_read_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0)
    return fd;
  unlink(path);
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(WriteWatchTest, FileReadThroughTheHostWritePathReportsItsPages) {
  std::vector<uint8_t> data(2 * kPage);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const int fd = TemporaryFileWith(data);
  ASSERT_GE(fd, 0);

  RegisterClients(1);
  memory_->WatchPhysicalRange(kPhysical, kSize, true, false);
  uint8_t* target = Host(A(), kPhysical + 0x800);
  // The kernel does not fault on a watched page: a plain read fails instead.
  errno = 0;
  EXPECT_EQ(pread(fd, target, data.size(), 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_TRUE(recorder_.Take().empty());

  size_t written = 0;
  EXPECT_TRUE(
      memory_->WriteFromHost(Window(A(), kPhysical + 0x800), 2 * kPage, FileReader{fd}, &written));
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(std::memcmp(target, data.data(), data.size()), 0);
  // The three host pages written were reported, each once, and only in the window written.
  for (uint32_t page = 0; page < 3; ++page) {
    EXPECT_EQ(recorder_.per_page[page].load(), 1) << page;
    EXPECT_FALSE(Watched(A(), kPhysical + page * kPage));
    EXPECT_TRUE(Watched(E(), kPhysical + page * kPage)) << "other windows stay armed";
  }
  EXPECT_TRUE(Watched(A(), kPhysical + 3 * kPage));

  // A short file ends the write early; a failing producer writes nothing; ranges outside the
  // physical windows are written straight.
  EXPECT_TRUE(
      memory_->WriteFromHost(Window(A(), kPhysical + 0x8000), 4 * kPage, FileReader{fd}, &written));
  EXPECT_EQ(written, data.size());
  EXPECT_FALSE(memory_->WriteFromHost(Window(A(), kPhysical), kPage, FileReader{-1}, &written));
  EXPECT_EQ(written, 0u);
  uint32_t virtual_buffer = 0;
  ASSERT_TRUE(
      memory_->v00000000()->Alloc(kPage, 0, kGuestAllocReserveCommit, kRw, false, &virtual_buffer));
  EXPECT_TRUE(memory_->WriteFromHost(virtual_buffer, 16, FileReader{fd}, &written));
  EXPECT_EQ(written, 16u);
  EXPECT_EQ(std::memcmp(memory_->GuestToHost(virtual_buffer), data.data(), 16), 0);
  close(fd);
}

// Another thread re-arms the pages while reads land in them: every read completes with the
// file's bytes (a system call straight into the pages failed once a re-arm came between the
// watches' notification and the read).
TEST_F(WriteWatchTest, ReadsUnderRearmingAlwaysLand) {
  constexpr uint32_t kBytes = 4 * kPage;
  std::vector<uint8_t> data(kBytes);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 13 + 5);
  const int fd = TemporaryFileWith(data);
  ASSERT_GE(fd, 0);
  RegisterClients(1);
  std::atomic<bool> stop{false};
  std::thread rearm([&] {
    ExceptionHandler::PrepareThread();
    while (!stop.load(std::memory_order_relaxed)) {
      memory_->WatchPhysicalRange(kPhysical, kBytes, true, false);
    }
  });
  const uint32_t guest = Window(A(), kPhysical);
  uint8_t* host = Host(A(), kPhysical);
  int failed = 0, wrong = 0;
  for (int i = 0; i < 20000 && failed + wrong < 10; ++i) {
    size_t written = 0;
    failed += !memory_->WriteFromHost(guest, kBytes, FileReader{fd}, &written) || written != kBytes;
    wrong += std::memcmp(host, data.data(), kBytes) != 0;
    host[i % kBytes] ^= 0xFF;  // a guest store between reads (faults when the page is armed)
  }
  stop = true;
  rearm.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  close(fd);
}

TEST_F(WriteWatchTest, EightThreadsWritingArmedPagesFireOncePerPageAndWindow) {
  RegisterClients(1);
  memory_->WatchPhysicalRange(kPhysical, kSize, true, false);
  LogLines log;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      PhysicalHeap* views[3] = {A(), C(), E()};
      for (int round = 0; round < 3; ++round) {
        PhysicalHeap* view = views[(t + round) % 3];
        for (int i = 0; i < Recorder::kPages; ++i) {
          const int page = (i * 5 + t * 11) % Recorder::kPages;  // different orders per thread
          Write(view, kPhysical + page * kPage + t, static_cast<uint8_t>(t));
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (int page = 0; page < Recorder::kPages; ++page) {
    EXPECT_EQ(recorder_.per_page[page].load(), 3) << "page " << page;
  }
  EXPECT_EQ(log.Count("Recovered stale physical page protection"), 0)
      << "a write that waited while another thread unwatched its page is no recovery";
}

// A callback that logs, run by a fault on the alternate signal stack.
struct StackProbe {
  bool on_alternate_stack = false;
  size_t headroom = 0;
  static PhysicalRange Callback(void* context, uint32_t start, uint32_t length, bool exact) {
    auto* self = static_cast<StackProbe*>(context);
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0) {
      self->on_alternate_stack = true;
      const char* here = reinterpret_cast<const char*>(&current);
      self->headroom = static_cast<size_t>(here - static_cast<const char*>(current.ss_sp));
    }
    QOV_LOG_INFO(kLogSys, "watch callback for {:08X}+{:X} (exact {}) on the signal stack", start,
                 length, exact);
    return {start, length};
  }
};

TEST_F(WriteWatchTest, CallbacksRunOnTheAlternateSignalStackAndMayLog) {
  StackProbe probe;
  entries_.push_back(memory_->RegisterPhysicalWriteCallback(StackProbe::Callback, &probe));
  memory_->WatchPhysicalRange(kPhysical, kPage, true, false);
  // Paint this thread's alternate stack (not in use now) to see how deep the fault path goes.
  stack_t stack;
  ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
  ASSERT_EQ(stack.ss_flags & SS_DISABLE, 0) << "the thread has an alternate signal stack";
  std::memset(stack.ss_sp, 0xA5, stack.ss_size);
  LogLines log;
  Write(A(), kPhysical, 1);
  EXPECT_TRUE(log.Contains("watch callback for 00100000+1000"));
  const auto* bytes = static_cast<const uint8_t*>(stack.ss_sp);
  size_t untouched = 0;
  while (untouched < stack.ss_size && bytes[untouched] == 0xA5) ++untouched;
  const size_t used = stack.ss_size - untouched;
#if !defined(QOV_SANITIZER_ADDRESS) && !defined(QOV_SANITIZER_THREAD)
  EXPECT_TRUE(probe.on_alternate_stack);
  EXPECT_GE(probe.headroom, 128u * 1024) << "room left for the callback and its logging";
  EXPECT_LT(used, stack.ss_size / 4) << "the fault path with a logging callback used " << used;
#endif
  RecordProperty("signal_stack_bytes_used", static_cast<int>(used));
}

TEST_F(WriteWatchTest, StalePhysicalProtectionIsRepaired) {
  uint8_t* host = Host(A(), kPhysical + 3 * kPage);
  ASSERT_TRUE(Protect(host, kPage, PageAccess::kReadOnly));
  const uint64_t before = diagnostics::freeze_logger::GetMemoryRecoveryStats(2).count;
  LogLines log;
  EXPECT_TRUE(test::ProbeWrite(host + 8));
  EXPECT_EQ(log.Count("Recovered stale physical page protection for guest A0103008"), 1);
  const auto stats = diagnostics::freeze_logger::GetMemoryRecoveryStats(2);
  EXPECT_EQ(stats.count, before + 1);
  EXPECT_EQ(stats.last_guest_address, 0xA0103008u);
  EXPECT_EQ(stats.last_protect, kRw);
}

TEST_F(WriteWatchTest, ReleasedPhysicalPageIsRepaired) {
  uint32_t guest = 0;
  ASSERT_TRUE(
      A()->Alloc(0x10000, 0x10000, kGuestAllocReserve | kGuestAllocCommit, kRw, false, &guest));
  ASSERT_TRUE(A()->Release(guest));
  uint8_t* host = memory_->GuestToHost(guest);
  ASSERT_TRUE(Protect(host, kPage, PageAccess::kNoAccess));
  const uint64_t before = diagnostics::freeze_logger::GetMemoryRecoveryStats(1).count;
  LogLines log;
  EXPECT_TRUE(test::ProbeRead(host));
  EXPECT_EQ(diagnostics::freeze_logger::GetMemoryRecoveryStats(1).count, before + 1);
  EXPECT_LE(log.Count(fmt::format("Recovered released guest-physical page for guest {:08X}", guest)),
            1);
}

TEST_F(WriteWatchTest, UnhandledPhysicalWriteFaultIsReported) {
  uint32_t guest = 0;
  ASSERT_TRUE(E()->Alloc(kPage, kPage, kGuestAllocReserve | kGuestAllocCommit, kGuestProtectRead,
                         false, &guest));
  LogLines log;
  EXPECT_FALSE(memory_->AccessViolationCallback(GlobalCriticalRegion::Acquire(),
                                                memory_->GuestToHost(guest), true));
  const std::string expected = fmt::format(
      "Unhandled guest physical write fault: guest={:08X} host={:016X} phys={:08X} "
      "guest_protect=00000001 physical_protect=00000001",
      guest, reinterpret_cast<uintptr_t>(memory_->GuestToHost(guest)),
      memory_->ToPhysicalAddress(guest));
  EXPECT_EQ(log.Count(expected), 1) << expected;
  // Faults in the device range without a window, and above the last window, are not handled.
  EXPECT_FALSE(memory_->AccessViolationCallback(GlobalCriticalRegion::Acquire(),
                                                memory_->virtual_membase() + 0x7F100000, true));
  EXPECT_FALSE(memory_->AccessViolationCallback(GlobalCriticalRegion::Acquire(),
                                                memory_->virtual_membase() + 0xFFD01000, false));
}

TEST(MemoryRecoveryListTest, ThirtyTwoDistinctPagesAreLoggedThenOneLine) {
  static int runs = 0;
  if (runs++ > 0) GTEST_SKIP() << "the list is full after the first run in this process";
  LogLines log;
  // Pages no other test uses; earlier repairs in this process may have used some of the 32.
  const uint64_t base = 0x7E00'0000'0000ull;
  for (uint64_t i = 0; i < 40; ++i) {
    NoteRecoveredPage(RecoveryList::kReleasedPhysical, base + i * kPage, 0xA0000000, 0);
  }
  const int pages = log.Count("Recovered released guest-physical page for guest");
  EXPECT_GE(pages, 1);
  EXPECT_LE(pages, 32);
  EXPECT_EQ(log.Count("Recovered released guest-physical page: more than 32 distinct pages"), 1);
  log.Clear();
  for (uint64_t i = 0; i < 41; ++i) {
    NoteRecoveredPage(RecoveryList::kReleasedPhysical, base + i * kPage, 0xA0000000, 0);
  }
  EXPECT_TRUE(log.Lines().empty()) << "repeats and pages beyond the 32nd log nothing";
}

// Arming at the host's mapping limit: the protection change fails, is logged, and the pages stay
// unwatched (they are still writable).
TEST_F(WriteWatchTest, ArmingAtTheMappingLimitLeavesNoWritablePageWatched) {
#if defined(QOV_SANITIZER_ADDRESS) || defined(QOV_SANITIZER_THREAD)
  GTEST_SKIP() << "exhausting the host mappings starves the sanitizer runtime";
#else
  // Split one reservation into alternating mappings until the kernel refuses another one.
  const size_t pages = 2 * 70000;
  auto* filler = static_cast<uint8_t*>(mmap(nullptr, pages * kPage, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(filler, MAP_FAILED);
  size_t split = 0;
  for (; split < pages / 2; ++split) {
    if (mprotect(filler + 2 * split * kPage, kPage, PROT_READ) != 0) break;
  }
  ASSERT_LT(split, pages / 2) << "the host mapping limit was not reached";
  LogLines log;
  memory_->WatchPhysicalRange(kPhysical + kPage, kPage, true, false);
  const bool watched = Watched(A(), kPhysical + kPage);
  const PageAccess access = HostAccess(A(), kPhysical + kPage);
  munmap(filler, pages * kPage);
  EXPECT_FALSE(watched);
  EXPECT_EQ(access, PageAccess::kReadWrite);
  EXPECT_TRUE(log.Contains("host protection change of 1 pages at guest A0101000 failed"));
  // With mappings to spare again, arming works.
  memory_->WatchPhysicalRange(kPhysical + kPage, kPage, true, false);
  EXPECT_TRUE(Watched(A(), kPhysical + kPage));
#endif
}

}  // namespace
}  // namespace qov::memory
