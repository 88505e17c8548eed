// The kernel state's own records: the guest process block and its TLS bitmaps, the DPC list, the
// fiber map and the "Kernel Dispatch" queue.

#include "system/kernel_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "common/temp_folder.h"
#include "core/threading.h"
#include "kernel_harness.h"
#include "qov/ppc/critical_region.h"
#include "system/guest_list.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xthread.h"
#include "system/xtypes.h"

namespace qov::system {
namespace {

using test::KernelHarness;

class KernelStateTest : public KernelHarness {};

// Whether a host thread of this process has the (15-character) name `name`.
bool HostThreadNamed(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = test::ReadWholeFile(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    if (comm == name)
      return true;
  }
  return false;
}

TEST_F(KernelStateTest, ProcessBlockHoldsThreeProcessRecords) {
  const uint32_t block = kernel_state()->process_info_block_address();
  ASSERT_NE(block, 0u);
  EXPECT_EQ(kernel_state()->GetIdleProcess(), block + 296);
  EXPECT_EQ(kernel_state()->GetTitleProcess(), block + 392);
  EXPECT_EQ(kernel_state()->GetSystemProcess(), block + 488);
  EXPECT_EQ(Host(block + 296 + 47)[0], 0);
  EXPECT_EQ(Host(block + 392 + 47)[0], 1);
  EXPECT_EQ(Host(block + 488 + 47)[0], 2);
  // The system process starts with slots 0 to 31 free; the title process with none.
  EXPECT_EQ(LoadBE32(block + 488 + 48), 0xFFFFFFFFu);
  EXPECT_EQ(LoadBE32(block + 488 + 52), 0u);
  EXPECT_EQ(LoadBE32(block + 392 + 48), 0u);
  kernel_state()->SetProcessType(2);
  EXPECT_EQ(kernel_state()->process_type(), 2);
}

TEST_F(KernelStateTest, TlsSlotsComeFromTheTitleBitmapAndGoBack) {
  TitleImageInfo info;
  info.tls_slot_count = 5;  // rounded up to 8
  kernel_state()->SetExecutableModule(nullptr, info);
  const uint32_t bitmap = kernel_state()->GetTitleProcess() + 48;
  EXPECT_EQ(LoadBE32(bitmap), 0xFF000000u);

  std::vector<uint32_t> slots;
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    PPCContext* ctx = runtime::ThreadState::Get()->context();
    for (int i = 0; i < 9; ++i)
      slots.push_back(kernel_state()->AllocateTLS(ctx));
    XThread::GetCurrentThread()->SetTlsValue(3, 0x1234);
    kernel_state()->FreeTLS(ctx, 3);
    uint32_t value = 1;
    XThread::GetCurrentThread()->GetTlsValue(3, &value);
    slots.push_back(value);  // cleared by FreeTLS
    slots.push_back(kernel_state()->AllocateTLS(ctx));
    kernel_state()->FreeTLS(ctx, 7);
    kernel_state()->FreeTLS(ctx, 7);
    kernel_state()->FreeTLS(ctx, 256);
  }));
  EXPECT_EQ(slots, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF, 0, 3}));
  EXPECT_TRUE(log().Has("FreeTLS: slot 7 already free"));
  EXPECT_TRUE(log().Has("FreeTLS: invalid TLS slot 256"));

  // Off a guest thread there is no process to take slots from.
  std::thread([&] {
    EXPECT_EQ(kernel_state()->AllocateTLS(test_thread_state()->context()), 0xFFFFFFFFu);
  }).join();
  EXPECT_TRUE(log().Has("AllocateTLS: no current thread"));
  EXPECT_EQ(kernel_state()->AllocateTLS(nullptr), 0xFFFFFFFFu);
  EXPECT_TRUE(log().Has("AllocateTLS: null PPCContext"));
}

TEST_F(KernelStateTest, DpcListLinksGuestEntries) {
  util::GuestList& list = kernel_state()->dpc_list();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.head(), util::GuestList::kEmptyMarker);
  const uint32_t entries = memory()->SystemHeapAlloc(24);
  const uint32_t a = entries, b = entries + 8, c = entries + 16;
  EXPECT_FALSE(list.IsQueued(a));
  list.Insert(a);
  EXPECT_EQ(LoadBE32(a), util::GuestList::kEmptyMarker);  // forward link = old head (the marker)
  list.Insert(b);
  list.Insert(c);  // c -> b -> a
  EXPECT_EQ(list.head(), c);
  EXPECT_EQ(LoadBE32(b + 4), c);
  EXPECT_TRUE(list.IsQueued(a));
  list.Remove(b);  // from the middle
  EXPECT_EQ(LoadBE32(c), a);
  EXPECT_EQ(LoadBE32(a + 4), c);
  EXPECT_EQ(LoadBE32(b), 0u);
  EXPECT_FALSE(list.IsQueued(b));
  list.Remove(c);  // the head
  EXPECT_EQ(list.head(), a);
  EXPECT_EQ(LoadBE32(a + 4), 0u);
  list.Remove(a);
  EXPECT_TRUE(list.empty());
}

TEST_F(KernelStateTest, FiberMapReplacesAndRemoves) {
  kernel_state()->AddFiber(0x40001000, FiberInfo{nullptr, 0x70010000, false, nullptr});
  kernel_state()->AddFiber(0x40001000, FiberInfo{nullptr, 0x70030000, false, nullptr});
  FiberInfo* info = kernel_state()->LookupFiber(0x40001000);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->stack_base, 0x70030000u);
  kernel_state()->RemoveFiber(0x40001000);
  EXPECT_EQ(kernel_state()->LookupFiber(0x40001000), nullptr);
}

TEST_F(KernelStateTest, DispatchQueueRunsItemsInOrderOnItsOwnThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> names;
  thread::Fence done;
  for (int i = 0; i < 3; ++i) {
    kernel_state()->QueueDispatch([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      XThread* self = XThread::GetCurrentThread();
      names.push_back(self ? self->thread_name() : "");
      if (i == 2)
        done.Signal();
    });
  }
  done.Wait();
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].rfind("Kernel Dispatch (", 0), 0u) << names[0];
  // Host workers are not guest threads: TerminateTitle leaves them running.
  EXPECT_EQ(CatchThreadExit([&] { kernel_state()->TerminateTitle(); }), 0);
  ASSERT_NE(kernel_state()->dispatch_thread(), nullptr);
  EXPECT_TRUE(kernel_state()->dispatch_thread()->is_running());
}

TEST_F(KernelStateTest, TlsAllocationAndReleaseDoNotDeadlock) {
  // FreeTLS walks the thread map (behind the global critical region) while AllocateTLS may be
  // called by a holder of the region: neither may wait for the other's lock while holding its own.
  TitleImageInfo info;
  info.tls_slot_count = 8;
  kernel_state()->SetExecutableModule(nullptr, info);
  std::atomic<bool> a_holds_region{false};
  std::atomic<int> finished{0};
  auto b = StartOnGuestThread([&](PPCContext& ctx) {
    const uint32_t slot = kernel_state()->AllocateTLS(&ctx);
    while (!a_holds_region.load())
      std::this_thread::yield();
    kernel_state()->FreeTLS(&ctx, slot);
    finished++;
  });
  auto a = StartOnGuestThread([&](PPCContext& ctx) {
    auto region = GlobalCriticalRegion::Acquire();
    a_holds_region = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(kernel_state()->AllocateTLS(&ctx), 0xFFFFFFFFu);
    finished++;
  });
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(WaitForExit(a.get()));
  EXPECT_TRUE(WaitForExit(b.get()));
  EXPECT_EQ(finished.load(), 2);
}

TEST_F(KernelStateTest, NoThreadAfterTheTitleEnded) {
  EXPECT_EQ(CatchThreadExit([&] { kernel_state()->TerminateTitle(); }), 0);
  EXPECT_EQ(kernel_state()->GetTitleProcess(), 0u);
  EXPECT_EQ(kernel_state()->GetIdleProcess(), 0u);
  EXPECT_EQ(kernel_state()->GetSystemProcess(), 0u);
  object_ref<XThread> late(new XThread(kernel_state(), 0x10000, 0, 0x82250000, 0, 0, true));
  EXPECT_EQ(late->Create(), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(late->thread(), nullptr);
  EXPECT_TRUE(log().Has("the title process has ended"));
}

// The title's end walks the thread map while a guest thread goes on creating threads: a thread
// in the map whose host thread is being made is read (adopted or not, running or not) only under
// the region that its creation takes too (ThreadSanitizer watches the pair).
TEST_F(KernelStateTest, TerminateTitleWhileAThreadCreatesThreads) {
  std::atomic<int> created{0};
  auto creator = StartOnGuestThread([&](PPCContext&) {
    for (;;) {
      object_ref<XThread> child(
          new XThread(kernel_state(), 0x10000, 0, 0x82250000, 0, XThread::kCreateSuspended, true));
      if (XFailed(child->Create()))
        return;
      created++;
    }
  });
  ASSERT_TRUE(creator);
  ASSERT_TRUE(Eventually([&] { return created.load() >= 8; }));
  EXPECT_EQ(CatchThreadExit([&] { kernel_state()->TerminateTitle(); }), 0);
  EXPECT_TRUE(WaitForExit(creator.get()));
}

TEST_F(KernelStateTest, TerminateTitleWaitsBoundedForAThreadWithoutSafePoints) {
  std::atomic<bool> spinning{false}, release{false};
  auto spinner = StartOnGuestThread([&](PPCContext&) {
    spinning = true;
    while (!release.load()) {
    }
  });
  ASSERT_TRUE(spinner);
  spinner->SetName("Spinner");
  ASSERT_TRUE(Eventually([&] { return spinning.load(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CatchThreadExit([&] { kernel_state()->TerminateTitle(); }), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  if (test::kTimingChecks) {
    EXPECT_GE(waited, std::chrono::milliseconds(KernelState::kTerminateWaitMillis));
  }
  EXPECT_TRUE(
      log().Has(fmt::format("TerminateTitle: thread {} \"Spinner (", spinner->thread_id())));
  release = true;
  EXPECT_TRUE(WaitForExit(spinner.get()));
}

// The program's end with a thread still making overlapped requests: the kernel state's teardown
// ends the title's threads before it stops "Kernel Dispatch", which nothing starts again, so the
// teardown returns and no deferred completion runs once the runtime is gone. In a fresh process:
// a teardown that hangs is ended by the alarm and fails the check like one that crashes.
TEST_F(KernelStateTest, TeardownWithOverlappedRequestsInFlight) {
  testing::ExpectInFreshProcess([&]() -> std::string {
    alarm(20);
    testing::ChildChecks checks;
    KernelState* state = kernel_state();
    const uint32_t record = memory()->SystemHeapAlloc(KernelState::kOverlappedSize);
    std::atomic<bool> gone{false};
    std::atomic<int> requests{0}, late{0};
    auto requester = StartOnGuestThread([&](PPCContext&) {
      for (;;) {
        state->CompleteOverlappedDeferred(
            [&] {
              if (gone.load())
                late++;
              return X_RESULT{0};
            },
            record);
        requests++;
        thread::Sleep(1000);
      }
    });
    checks.Check(requester && Eventually([&] { return requests.load() >= 20; }),
                 "the requester makes requests");
    requester.reset();
    DestroyRuntimeWithTitleRunning();
    gone = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    checks.Check(late.load() == 0, "no deferred completion runs after the runtime is gone");
    checks.Check(Eventually([] { return !HostThreadNamed("Kernel Dispatch"); }, 2000),
                 "no dispatch thread is left");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::system
