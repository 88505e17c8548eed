// Physical write watches, the host-write path and the fault recoveries in the physical windows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "../common/fault_probe.h"
#include "common/log_capture.h"
#include "core/exception_handler.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "log_levels.h"
#include "system/memory.h"
#include "system/memory_recovery.h"

namespace qov::memory {
namespace {

using test::LogCapture;

constexpr uint32_t kRw = kGuestProtectRead | kGuestProtectWrite;
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kSize = 0x40000;
// Each physical page has one window that holds it, and only that window arms it. The window at
// 0xC0000000 holds physical 0-16 MiB from start-up; the fixture gives each of the other two a
// range of its own above that.
constexpr uint32_t kPhysicalA = 0x01000000;
constexpr uint32_t kPhysicalC = 0x00100000;
constexpr uint32_t kPhysicalE = 0x01100000;

// Records every callback: which client, the range and the exact flag, and how often each
// physical page was reported.
struct Recorder {
  struct Call {
    int client;
    uint32_t start;
    uint32_t length;
    bool exact;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::map<uint32_t, int> per_page;

  struct Client {
    Recorder* recorder;
    int id;
  };
  Client clients[2] = {{this, 0}, {this, 1}};

  static PhysicalRange Callback(void* context, uint32_t start, uint32_t length, bool exact) {
    auto* client = static_cast<Client*>(context);
    Recorder* self = client->recorder;
    std::lock_guard lock(self->mutex);
    self->calls.push_back({client->id, start, length, exact});
    for (uint32_t p = start; p < start + length; p += kPage)
      ++self->per_page[p];
    return {start, length};
  }
  std::vector<Call> Take() {
    std::lock_guard lock(mutex);
    std::vector<Call> taken;
    taken.swap(calls);
    return taken;
  }
  int Reports(uint32_t physical_page) {
    std::lock_guard lock(mutex);
    auto it = per_page.find(physical_page);
    return it == per_page.end() ? 0 : it->second;
  }
};

class WriteWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRecoveryListsForTesting();
    memory_ = std::make_unique<Memory>();
    ASSERT_TRUE(memory_->Initialize());
    ASSERT_TRUE(A()->AllocFixed(Window(A(), kPhysicalA), kSize, 0, kGuestAllocReserveCommit, kRw));
    ASSERT_TRUE(E()->AllocFixed(Window(E(), kPhysicalE), kSize, 0, kGuestAllocReserveCommit, kRw));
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
  // The fixture's physical range of a window.
  uint32_t Owned(PhysicalHeap* view) {
    return view == A() ? kPhysicalA : view == C() ? kPhysicalC : kPhysicalE;
  }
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
  // No window has a page armed whose host page is writable: such a watch would never fire.
  void ExpectNoWritableWatchedPage() {
    for (PhysicalHeap* view : {A(), C(), E()}) {
      for (uint32_t offset = 0; offset < kSize; offset += kPage) {
        const uint32_t physical = Owned(view) + offset;
        if (Watched(view, physical)) {
          EXPECT_NE(HostAccess(view, physical), PageAccess::kReadWrite)
              << std::hex << "physical " << physical << " in the window at " << view->heap_base();
        }
      }
    }
  }

  std::unique_ptr<Memory> memory_;
  Recorder recorder_;
  std::vector<PhysicalWriteCallbackEntry*> entries_;
};

TEST_F(WriteWatchTest, AWriteFiresOncePerPageAndOnlyTheWindowThatHoldsAPageArmsIt) {
  RegisterClients(2);
  const uint32_t p = kPhysicalA;
  memory_->WatchPhysicalRange(p, 3 * kPage, true, false);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Watched(A(), p + i * kPage));
    EXPECT_EQ(HostAccess(A(), p + i * kPage), PageAccess::kReadOnly);
    // The same physical pages through the other windows belong to none of their regions.
    EXPECT_FALSE(Watched(C(), p + i * kPage));
    EXPECT_FALSE(Watched(E(), p + i * kPage));
  }
  EXPECT_FALSE(Watched(A(), p + 3 * kPage));
  // Reads do not fault.
  EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(Host(A(), p + kPage + 0x10)), 0);
  EXPECT_TRUE(recorder_.Take().empty());

  Write(A(), p + kPage + 0x10, 0x5A);
  std::vector<Recorder::Call> calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].client, i) << "registration order";
    EXPECT_EQ(calls[i].start, p + kPage);
    EXPECT_EQ(calls[i].length, kPage);
    EXPECT_FALSE(calls[i].exact);
  }
  EXPECT_EQ(*memory_->PhysicalToHost(p + kPage + 0x10), 0x5A) << "the write completed";
  EXPECT_FALSE(Watched(A(), p + kPage));
  EXPECT_EQ(HostAccess(A(), p + kPage), PageAccess::kReadWrite);
  EXPECT_TRUE(Watched(A(), p));
  EXPECT_TRUE(Watched(A(), p + 2 * kPage));
  Write(A(), p + kPage + 0x20, 1);
  EXPECT_TRUE(recorder_.Take().empty()) << "a second write runs nothing";

  // Each window arms its own pages; a write through one window leaves the others' armed.
  for (PhysicalHeap* view : {C(), E()}) {
    memory_->WatchPhysicalRange(Owned(view), kPage, true, false);
    EXPECT_TRUE(Watched(view, Owned(view)));
  }
  memory_->WatchPhysicalRange(p, 3 * kPage, true, false);
  memory_->WatchPhysicalRange(p, 3 * kPage, true, false);
  Write(E(), kPhysicalE, 2);
  EXPECT_EQ(recorder_.Take().size(), 2u);
  EXPECT_FALSE(Watched(E(), kPhysicalE));
  EXPECT_TRUE(Watched(C(), kPhysicalC));
  EXPECT_TRUE(Watched(A(), p + kPage)) << "re-armed";
  Write(A(), p + kPage, 3);
  EXPECT_EQ(recorder_.Take().size(), 2u) << "arming twice still fires once per client";
}

TEST_F(WriteWatchTest, WithoutCallbacksTheWholeFourMegabyteBlockIsUnwatched) {
  memory_->WatchPhysicalRange(kPhysicalC, kSize, true, false);
  memory_->WatchPhysicalRange(0x400000, kPage, true, false);  // the next block
  memory_->WatchPhysicalRange(kPhysicalA, kSize, true, false);
  Write(C(), kPhysicalC + 5 * kPage, 1);
  for (uint32_t offset = 0; offset < kSize; offset += kPage) {
    ASSERT_FALSE(Watched(C(), kPhysicalC + offset));
    ASSERT_EQ(HostAccess(C(), kPhysicalC + offset), PageAccess::kReadWrite);
    ASSERT_TRUE(Watched(A(), kPhysicalA + offset)) << "another window's pages";
  }
  EXPECT_TRUE(Watched(C(), 0x400000));
}

TEST_F(WriteWatchTest, OnlyReadWritePagesAreArmed) {
  // Read-only through window A, free in every window, read-write through window C.
  ASSERT_TRUE(A()->AllocFixed(Window(A(), 0x01200000), 0x10000, 0, kGuestAllocReserveCommit,
                              kGuestProtectRead));
  memory_->WatchPhysicalRange(0x01200000, 2 * kPage, true, false);
  memory_->WatchPhysicalRange(0x01300000, 2 * kPage, true, false);
  memory_->WatchPhysicalRange(0x00200000, 2 * kPage, true, false);
  EXPECT_FALSE(Watched(A(), 0x01200000));
  EXPECT_EQ(HostAccess(A(), 0x01200000), PageAccess::kReadOnly);
  for (PhysicalHeap* view : {A(), C(), E()})
    EXPECT_FALSE(Watched(view, 0x01300000));
  EXPECT_EQ(HostAccess(E(), 0x01300000), PageAccess::kReadWrite) << "not touched";
  EXPECT_TRUE(Watched(C(), 0x00200000));
  // Neither flag, or data providers alone, arms nothing; with both the pages become
  // inaccessible.
  memory_->WatchPhysicalRange(kPhysicalA, kPage, false, false);
  memory_->WatchPhysicalRange(kPhysicalA, kPage, false, true);
  EXPECT_FALSE(Watched(A(), kPhysicalA));
  memory_->WatchPhysicalRange(kPhysicalA, kPage, true, true);
  EXPECT_TRUE(Watched(A(), kPhysicalA));
  EXPECT_EQ(HostAccess(A(), kPhysicalA), PageAccess::kNoAccess);
}

TEST_F(WriteWatchTest, NotificationsOfReadsAndUnwatchedRangesDoNothing) {
  RegisterClients(1);
  memory_->WatchPhysicalRange(kPhysicalA, kPage, true, false);
  EXPECT_FALSE(A()->NotifyWriteWatches(GlobalCriticalRegion::Acquire(), Window(A(), kPhysicalA),
                                       kPage, false, false, true));
  EXPECT_FALSE(A()->NotifyWriteWatches(GlobalCriticalRegion::Acquire(),
                                       Window(A(), kPhysicalA + kPage), kPage, true, false, true));
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_TRUE(Watched(A(), kPhysicalA));
  // The region is released on every path.
  std::thread other([] { GlobalCriticalRegion::Acquire(); });
  other.join();
}

TEST_F(WriteWatchTest, HeapOperationsNotifyBeforeChangingWatchedPages) {
  RegisterClients(1);
  memory_->WatchPhysicalRange(kPhysicalA, kSize, true, false);
  memory_->WatchPhysicalRange(kPhysicalE, kSize, true, false);
  // Protect to read-only keeps the watches; to read-write fires them with the exact flag.
  ASSERT_TRUE(A()->Protect(Window(A(), kPhysicalA), 0x10000, kGuestProtectRead));
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_TRUE(Watched(A(), kPhysicalA));
  ASSERT_TRUE(A()->Protect(Window(A(), kPhysicalA), 0x10000, kRw));
  std::vector<Recorder::Call> calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start, kPhysicalA);
  EXPECT_EQ(calls[0].length, 0x10000u);
  EXPECT_TRUE(calls[0].exact);
  EXPECT_FALSE(Watched(A(), kPhysicalA));
  EXPECT_TRUE(Watched(A(), kPhysicalA + 0x10000)) << "exact: nothing beyond the range";
  EXPECT_EQ(HostAccess(A(), kPhysicalA), PageAccess::kReadWrite);

  ASSERT_TRUE(E()->Decommit(Window(E(), kPhysicalE + kPage), 2 * kPage));
  calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start, kPhysicalE + kPage);
  EXPECT_EQ(calls[0].length, 2 * kPage);
  EXPECT_TRUE(calls[0].exact);
  EXPECT_FALSE(Watched(E(), kPhysicalE + kPage));
  EXPECT_TRUE(Watched(E(), kPhysicalE));

  uint32_t region = 0;
  ASSERT_TRUE(A()->Alloc(0x20000, 0x10000, kGuestAllocReserveCommit, kRw, false, &region));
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

// A commit over armed pages gives them new host protection: their watches fire first, so that
// arming them again works and the next write is reported. (The commit used to make the pages
// writable with their watch bits still set, and arming skipped them from then on.)
TEST_F(WriteWatchTest, RecommittingWatchedPagesFiresTheirWatches) {
  RegisterClients(1);
  uint32_t g = 0;
  ASSERT_TRUE(A()->Alloc(0x10000, 0x10000, kGuestAllocReserveCommit, kRw, false, &g));
  const uint32_t physical = A()->ToPhysicalAddress(g);
  memory_->WatchPhysicalRange(physical, 0x10000, true, false);
  ASSERT_TRUE(A()->AllocFixed(g, 0x10000, 0x10000, kGuestAllocCommit, kRw));
  std::vector<Recorder::Call> calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start, physical);
  EXPECT_EQ(calls[0].length, 0x10000u);
  EXPECT_TRUE(calls[0].exact);
  memory_->WatchPhysicalRange(physical, 0x10000, true, false);
  Write(A(), physical + 0x10, 1);
  EXPECT_EQ(recorder_.Take().size(), 1u);
  ExpectNoWritableWatchedPage();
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
  memory_->WatchPhysicalRange(kPhysicalA, kSize, true, false);
  memory_->WatchPhysicalRange(kPhysicalE, kSize, true, false);
  uint8_t* target = Host(A(), kPhysicalA + 0x800);
  // The kernel does not fault on a watched page: a plain read fails instead.
  errno = 0;
  EXPECT_EQ(pread(fd, target, data.size(), 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_TRUE(recorder_.Take().empty());

  size_t written = 0;
  EXPECT_TRUE(
      memory_->WriteFromHost(Window(A(), kPhysicalA + 0x800), 2 * kPage, FileReader{fd}, &written));
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(std::memcmp(target, data.data(), data.size()), 0);
  // The three host pages written were reported, each once; the other window stays armed.
  for (uint32_t page = 0; page < 3; ++page) {
    EXPECT_EQ(recorder_.Reports(kPhysicalA + page * kPage), 1) << page;
    EXPECT_FALSE(Watched(A(), kPhysicalA + page * kPage));
    EXPECT_TRUE(Watched(E(), kPhysicalE + page * kPage));
  }
  EXPECT_TRUE(Watched(A(), kPhysicalA + 3 * kPage));

  // A short file ends the write early; a failing producer writes nothing; ranges outside the
  // physical windows are written straight.
  EXPECT_TRUE(memory_->WriteFromHost(Window(A(), kPhysicalA + 0x8000), 4 * kPage, FileReader{fd},
                                     &written));
  EXPECT_EQ(written, data.size());
  EXPECT_FALSE(memory_->WriteFromHost(Window(A(), kPhysicalA), kPage, FileReader{-1}, &written));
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
      memory_->WatchPhysicalRange(kPhysicalA, kBytes, true, false);
    }
  });
  const uint32_t guest = Window(A(), kPhysicalA);
  uint8_t* host = Host(A(), kPhysicalA);
  int failed = 0, wrong = 0;
  for (int i = 0; i < 20000 && failed + wrong < 10; ++i) {
    // Cleared first, by guest stores (they fault where a page is armed), so a read that lands
    // nothing cannot pass on the bytes of the one before.
    std::memset(host, 0, kBytes);
    size_t written = 0;
    failed += !memory_->WriteFromHost(guest, kBytes, FileReader{fd}, &written) || written != kBytes;
    wrong += std::memcmp(host, data.data(), kBytes) != 0;
  }
  stop = true;
  rearm.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  close(fd);
}

TEST_F(WriteWatchTest, EightThreadsWritingArmedPagesFireOncePerPageAndWindow) {
  RegisterClients(1);
  constexpr int kPages = kSize / kPage;
  for (PhysicalHeap* view : {A(), C(), E()}) {
    memory_->WatchPhysicalRange(Owned(view), kSize, true, false);
  }
  LogCapture log;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ExceptionHandler::PrepareThread();
      while (!go.load())
        std::this_thread::yield();
      PhysicalHeap* views[3] = {A(), C(), E()};
      for (int round = 0; round < 3; ++round) {
        PhysicalHeap* view = views[(t + round) % 3];
        for (int i = 0; i < kPages; ++i) {
          const int page = (i * 5 + t * 11) % kPages;  // different orders per thread
          Write(view, Owned(view) + page * kPage + t, static_cast<uint8_t>(t));
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (PhysicalHeap* view : {A(), C(), E()}) {
    for (int page = 0; page < kPages; ++page) {
      EXPECT_EQ(recorder_.Reports(Owned(view) + page * kPage), 1)
          << std::hex << "physical " << Owned(view) + page * kPage;
    }
  }
  EXPECT_EQ(log.Count("Recovered stale physical page protection"), 0)
      << "a write that waited while another thread unwatched its page is no recovery";

  // Then two writers and a client that keeps re-arming, at once. A writer that found its page's
  // watch already fired used to give up the region and then "repair" the page, which the client
  // had re-armed meanwhile: the page stayed watched and writable, and its watch went silent.
  std::atomic<bool> stop{false};
  std::thread rearm([&] {
    ExceptionHandler::PrepareThread();
    while (!stop.load())
      memory_->WatchPhysicalRange(kPhysicalA, 16 * kPage, true, false);
  });
  threads.clear();
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      ExceptionHandler::PrepareThread();
      for (int round = 0; round < 3000; ++round) {
        for (int page = 0; page < 16; ++page) {
          Write(A(), kPhysicalA + page * kPage + t, static_cast<uint8_t>(round));
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  stop = true;
  rearm.join();
  ExpectNoWritableWatchedPage();
  EXPECT_EQ(log.Count("Recovered stale physical page protection"), 0);
}

// Arming reads a window's page table holding the global critical region alone, so every change
// of the table takes the region as well (ThreadSanitizer checks): one thread arms a range while
// the test thread allocates in it, stores and releases. Each store completes, and arming and
// releasing leave the watch bits where they belong.
TEST_F(WriteWatchTest, ArmingWhileTheWindowAllocatesAndReleasesInTheRange) {
  RegisterClients(1);
  uint32_t first = 0;
  ASSERT_TRUE(A()->Alloc(0x10000, 0x10000, kGuestAllocReserveCommit, kRw, false, &first));
  const uint32_t physical = A()->ToPhysicalAddress(first);
  ASSERT_TRUE(A()->Release(first));
  std::atomic<bool> stop{false};
  std::thread arm([&] {
    ExceptionHandler::PrepareThread();
    while (!stop.load(std::memory_order_relaxed))
      memory_->WatchPhysicalRange(physical, 0x10000, true, false);
  });
  int moved = 0;
  for (int i = 0; i < 2000; ++i) {
    uint32_t a = 0;
    if (!A()->Alloc(0x10000, 0x10000, kGuestAllocReserveCommit, kRw, false, &a))
      break;
    moved += a != first;
    Write(A(), A()->ToPhysicalAddress(a) + (i % 16) * kPage, static_cast<uint8_t>(i));
    if (i == 1999) {
      // Armed once more, with the allocation in place: every page is watched and read-only.
      stop = true;
      arm.join();
      memory_->WatchPhysicalRange(physical, 0x10000, true, false);
      for (uint32_t offset = 0; offset < 0x10000; offset += kPage) {
        EXPECT_TRUE(Watched(A(), physical + offset));
        EXPECT_EQ(HostAccess(A(), physical + offset), PageAccess::kReadOnly);
      }
    }
    if (!A()->Release(a)) {
      ADD_FAILURE() << "release " << i;
      break;
    }
  }
  stop = true;
  if (arm.joinable())
    arm.join();
  EXPECT_EQ(moved, 0) << "the allocations left the armed range";
  for (uint32_t offset = 0; offset < 0x10000; offset += kPage)
    EXPECT_FALSE(Watched(A(), physical + offset)) << "a release notifies its watches";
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
  memory_->WatchPhysicalRange(kPhysicalA, kPage, true, false);
  // Paint this thread's alternate stack (not in use now) to see how deep the fault path goes.
  stack_t stack;
  ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
  ASSERT_EQ(stack.ss_flags & SS_DISABLE, 0) << "the thread has an alternate signal stack";
  std::memset(stack.ss_sp, 0xA5, stack.ss_size);
  LogCapture log;
  Write(A(), kPhysicalA, 1);
  EXPECT_TRUE(log.Has("watch callback for 01000000+1000"));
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
  uint8_t* host = Host(A(), kPhysicalA + 3 * kPage);
  ASSERT_TRUE(Protect(host, kPage, PageAccess::kReadOnly));
  const uint64_t before = diagnostics::freeze_logger::GetMemoryRecoveryStats(2).count;
  LogCapture log;
  EXPECT_TRUE(test::ProbeWrite(host + 8));
  EXPECT_EQ(log.Count("Recovered stale physical page protection for guest A1003008"), 1);
  const auto stats = diagnostics::freeze_logger::GetMemoryRecoveryStats(2);
  EXPECT_EQ(stats.count, before + 1);
  EXPECT_EQ(stats.last_guest_address, 0xA1003008u);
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
  LogCapture log;
  EXPECT_TRUE(test::ProbeRead(host));
  EXPECT_EQ(diagnostics::freeze_logger::GetMemoryRecoveryStats(1).count, before + 1);
  EXPECT_EQ(
      log.Count(fmt::format("Recovered released guest-physical page for guest {:08X}", guest)), 1);
}

TEST_F(WriteWatchTest, UnhandledPhysicalWriteFaultIsReported) {
  uint32_t guest = 0;
  ASSERT_TRUE(E()->Alloc(kPage, kPage, kGuestAllocReserve | kGuestAllocCommit, kGuestProtectRead,
                         false, &guest));
  LogCapture log;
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
  ResetRecoveryListsForTesting();
  LogCapture log;
  const uint64_t base = 0x7E00'0000'0000ull;
  for (uint64_t i = 0; i < 40; ++i) {
    NoteRecoveredPage(RecoveryList::kReleasedPhysical, base + i * kPage, 0xA0000000, 0);
  }
  EXPECT_EQ(log.Count("Recovered released guest-physical page for guest"), 32);
  EXPECT_EQ(log.Count("Recovered released guest-physical page: more than 32 distinct pages"), 1);
  log.Clear();
  for (uint64_t i = 0; i < 41; ++i) {
    NoteRecoveredPage(RecoveryList::kReleasedPhysical, base + i * kPage, 0xA0000000, 0);
  }
  EXPECT_TRUE(log.Empty()) << "repeats and pages beyond the 32nd log nothing";
}

// Arming at the host's mapping limit: the protection change fails, is logged, and the pages stay
// unwatched and writable. A change that fails part-way (it protected the first mappings of its
// run before the next split was refused) leaves pages read-only that the host layer's record
// still called writable, and the fault path used to let such a write run again forever: every
// page of the run must take its write.
TEST_F(WriteWatchTest, ArmingAtTheMappingLimitLeavesNoWritablePageWatched) {
#if defined(QOV_SANITIZER_ADDRESS) || defined(QOV_SANITIZER_THREAD)
  GTEST_SKIP() << "exhausting the host mappings starves the sanitizer runtime";
#else
  // The run below: host pages 12-15 of the 64 KiB window page at kPhysicalA. Pages 14-16 get a
  // mapping of their own that cannot merge with its neighbours (not dumped in a core file), so
  // arming pages 12-15 splits a mapping at page 12 and another at page 16.
  const uint32_t run = kPhysicalA + 12 * kPage;
  ASSERT_EQ(madvise(Host(A(), kPhysicalA + 14 * kPage), 3 * kPage, MADV_DONTDUMP), 0);
  // The writer exists before the limit is reached: a new thread needs mappings of its own.
  std::atomic<bool> go{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!go.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (uint32_t page = 0; page < 4; ++page) {
      Write(A(), run + page * kPage, 0x5A);
      written.fetch_add(1);
    }
  });
  struct JoinAtEnd {
    std::thread& thread;
    std::atomic<bool>& go;
    ~JoinAtEnd() {
      go = true;
      thread.join();
    }
  } join_at_end{writer, go};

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
  LogCapture log;
  memory_->WatchPhysicalRange(kPhysicalA + kPage, kPage, true, false);
  const bool watched = Watched(A(), kPhysicalA + kPage);
  const bool writable = test::ProbeWrite(Host(A(), kPhysicalA + kPage));
  EXPECT_TRUE(log.Has("host protection change of 1 pages at guest A1001000 failed"));

  // One mapping to spare (the first split page goes): the run's first split succeeds, its second
  // fails.
  munmap(filler, kPage);
  memory_->WatchPhysicalRange(run, 4 * kPage, true, false);
  const bool run_failed = log.Has("host protection change of 4 pages at guest A100C000");
  go = true;
  for (int i = 0; i < 1000 && written.load() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (written.load() < 4) {
    std::fprintf(stderr, "a write to page %d of the failed run never completed\n", written.load());
    std::abort();
  }
  munmap(filler + kPage, (pages - 1) * kPage);
  EXPECT_FALSE(watched);
  EXPECT_TRUE(writable);
  EXPECT_TRUE(run_failed);
  for (uint32_t page = 0; page < 4; ++page) {
    EXPECT_FALSE(Watched(A(), run + page * kPage)) << page;
    EXPECT_EQ(*memory_->PhysicalToHost(run + page * kPage), 0x5A) << page;
  }
  // With mappings to spare again, arming works.
  memory_->WatchPhysicalRange(kPhysicalA + kPage, kPage, true, false);
  EXPECT_TRUE(Watched(A(), kPhysicalA + kPage));
  // What the run is for: its failed change protected part of it, and the writes there went
  // through the fault path's re-apply. A kernel that refuses the change before it touches the
  // run leaves every page writable, and then nothing above reached that path.
  int reapplied = 0;
  for (uint32_t page = 0; page < 4; ++page) {
    reapplied += log.Count(fmt::format("Re-applied the host protection of guest {:08X}",
                                       Window(A(), run + page * kPage)));
  }
  if (reapplied == 0) {
    GTEST_SKIP() << "this kernel left the run of the failed protection change untouched: no "
                    "page of it was read-only, so the re-apply path did not run";
  }
#endif
}

}  // namespace
}  // namespace qov::memory
