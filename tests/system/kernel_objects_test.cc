// Handles, the object table, kernel objects behind guest headers and the waits on them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "common/temp_folder.h"
#include "core/clock.h"
#include "core/threading.h"
#include "filesystem/virtual_file_system.h"
#include "kernel_harness.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/xevent.h"
#include "system/xfile.h"
#include "system/xiocompletion.h"
#include "system/xthread.h"
#include "system/xtimer.h"

namespace qov::system {
namespace {

using test::KernelHarness;

class KernelObjectTest : public KernelHarness {
 protected:
  util::ObjectTable* table() { return kernel_state()->object_table(); }
};

std::atomic<int> g_destroyed{0};

class CountedEvent final : public XEvent {
 public:
  using XEvent::XEvent;
  ~CountedEvent() override { g_destroyed.fetch_add(1); }
};

TEST_F(KernelObjectTest, HandlesSkipSlotZeroAndPseudoHandlesNameNoTableEntry) {
  auto event = MakeEvent(true, false);
  const X_HANDLE handle = event->handle();
  EXPECT_GT(handle, kHandleBase);
  EXPECT_EQ((handle - kHandleBase) % 4, 0u);
  EXPECT_EQ(event->type(), XObject::Type::kEvent);
  EXPECT_EQ(table()->LookupObject(handle).get(), event.get());

  EXPECT_EQ(table()->LookupObject(kHandleBase), nullptr);  // slot 0
  EXPECT_EQ(table()->LookupObject(0), nullptr);
  EXPECT_EQ(table()->LookupObject(kCurrentProcessHandle), nullptr);
  // The current thread is the test's own guest thread; off a guest thread it names nothing.
  EXPECT_EQ(table()->LookupObject(kCurrentThreadHandle).get(), test_thread());
  std::thread([&] { EXPECT_EQ(table()->LookupObject(kCurrentThreadHandle), nullptr); }).join();
  EXPECT_EQ(table()->LookupObject(handle + 0x400000), nullptr);  // beyond the table
}

TEST_F(KernelObjectTest, WrongHandlesAreRefused) {
  for (X_HANDLE handle : {X_HANDLE{0}, kCurrentProcessHandle, kHandleBase, kHandleBase + 4 * 9999,
                          X_HANDLE{0x1234}}) {
    EXPECT_EQ(table()->ReleaseHandle(handle), X_STATUS_INVALID_HANDLE) << std::hex << handle;
    EXPECT_EQ(table()->RetainHandle(handle), X_STATUS_INVALID_HANDLE) << std::hex << handle;
  }
}

TEST_F(KernelObjectTest, ReferenceCountsReachZeroExactlyOnce) {
  g_destroyed = 0;
  auto* raw = new CountedEvent(kernel_state());
  raw->Initialize(false, false);
  object_ref<XEvent> creator(raw);
  EXPECT_EQ(raw->pointer_ref_count(), 2);  // creator + first handle
  const X_HANDLE handle = raw->handle();

  EXPECT_EQ(raw->RetainHandle(), X_STATUS_SUCCESS);
  EXPECT_EQ(table()->ReleaseHandle(handle), X_STATUS_SUCCESS);
  EXPECT_NE(table()->LookupObject(handle), nullptr);  // one handle reference left
  EXPECT_TRUE(raw->ReleaseHandle());
  EXPECT_EQ(table()->LookupObject(handle), nullptr);
  EXPECT_TRUE(raw->handles().empty());
  EXPECT_FALSE(raw->ReleaseHandle());
  EXPECT_EQ(raw->RetainHandle(), X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(g_destroyed.load(), 0);

  object_ref<XEvent> copy = creator;
  creator.reset();
  EXPECT_EQ(g_destroyed.load(), 0);
  copy.reset();
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(KernelObjectTest, NameMapFoldsAsciiCaseAndKeepsTheFirstMapping) {
  auto first = MakeEvent(true, false);
  auto second = MakeEvent(true, false);

  // X_OBJECT_ATTRIBUTES {root, name pointer, attributes} naming an X_ANSI_STRING.
  const uint32_t attributes = memory()->SystemHeapAlloc(64);
  const uint32_t ansi = attributes + 16;
  const uint32_t text = attributes + 32;
  std::memcpy(Host(text), "Brenmoor\xC3\x89vent", 15);
  StoreBE32(attributes + 4, ansi);
  StoreBE32(ansi, (14u << 16) | 15u);
  StoreBE32(ansi + 4, text);
  first->SetAttributesFromGuest(attributes);
  EXPECT_EQ(first->name(), "Brenmoor\xC3\x89vent");
  second->SetAttributesFromGuest(attributes);  // same name: the first mapping stays

  X_HANDLE found = 0;
  EXPECT_EQ(table()->GetObjectByName("bRENMOOR\xC3\x89VENT", &found), X_STATUS_SUCCESS);
  EXPECT_EQ(found, first->handle());
  // Only ASCII letters fold: the lower-case e-acute is another name.
  EXPECT_EQ(table()->GetObjectByName("brenmoor\xC3\xA9vent", &found),
            X_STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(found, kInvalidHandle);

  // The lookup by name added a handle reference: two releases until the handle goes.
  EXPECT_EQ(table()->ReleaseHandle(first->handle()), X_STATUS_SUCCESS);
  EXPECT_NE(table()->LookupObject(first->handle()), nullptr);

  // Empty names and a null record do nothing.
  auto third = MakeEvent(true, false);
  StoreBE32(ansi, 0);
  third->SetAttributesFromGuest(attributes);
  third->SetAttributesFromGuest(0);
  EXPECT_TRUE(third->name().empty());
}

TEST_F(KernelObjectTest, TimeOutZeroPollsAndNegativeTimeOutsAreRelative) {
  auto event = MakeEvent(false, false);
  const int64_t poll = 0;
  const int64_t absolute = 1234567;  // an absolute time: also a poll
  EXPECT_EQ(event->Wait(0, 0, false, &poll), X_STATUS_TIMEOUT);
  EXPECT_EQ(event->Wait(0, 0, false, &absolute), X_STATUS_TIMEOUT);

  const int64_t relative = -30 * 10000;  // 30 ms
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event->Wait(0, 0, false, &relative), X_STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  event->Set();
  EXPECT_EQ(event->Wait(0, 0, false, &poll), X_STATUS_SUCCESS);
  EXPECT_EQ(event->Wait(0, 0, false, &poll), X_STATUS_TIMEOUT);  // auto reset
  EXPECT_EQ(XObject::TimeoutMillis(nullptr), thread::kInfiniteTimeout);
}

TEST_F(KernelObjectTest, WaitMultipleAnyAndAll) {
  auto a = MakeEvent(false, false);
  auto b = MakeEvent(false, false);
  XObject* objects[] = {a.get(), b.get()};
  const int64_t poll = 0;

  EXPECT_EQ(XObject::WaitMultiple(2, objects, 1, 0, 0, false, &poll), X_STATUS_TIMEOUT);
  b->Set();
  EXPECT_EQ(XObject::WaitMultiple(2, objects, 1, 0, 0, false, &poll), 1u);
  // All: nothing is consumed until every object is signalled.
  a->Set();
  EXPECT_EQ(XObject::WaitMultiple(2, objects, 0, 0, 0, false, &poll), X_STATUS_TIMEOUT);
  b->Set();
  EXPECT_EQ(XObject::WaitMultiple(2, objects, 0, 0, 0, false, &poll), X_STATUS_SUCCESS);
  EXPECT_EQ(a->Wait(0, 0, false, &poll), X_STATUS_TIMEOUT);
  EXPECT_EQ(b->Wait(0, 0, false, &poll), X_STATUS_TIMEOUT);
}

TEST_F(KernelObjectTest, SemaphoresCountAndSignalAndWaitHandsOver) {
  object_ref<XSemaphore> semaphore(new XSemaphore(kernel_state()));
  ASSERT_TRUE(semaphore->Initialize(1, 2));
  const int64_t poll = 0;
  EXPECT_EQ(semaphore->Wait(0, 0, false, &poll), X_STATUS_SUCCESS);
  EXPECT_EQ(semaphore->Wait(0, 0, false, &poll), X_STATUS_TIMEOUT);
  int32_t previous = -1;
  EXPECT_TRUE(semaphore->ReleaseSemaphore(2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(semaphore->ReleaseSemaphore(1, nullptr));  // past the maximum

  auto event = MakeEvent(true, false);
  EXPECT_EQ(XObject::SignalAndWait(event.get(), semaphore.get(), 0, 0, false, &poll),
            X_STATUS_SUCCESS);
  EXPECT_EQ(event->Wait(0, 0, false, &poll), X_STATUS_SUCCESS);  // it was set
  // No host handle on the signalling side: 0x80.
  object_ref<XMutant> ownerless(new XMutant(kernel_state()));
  EXPECT_EQ(XObject::SignalAndWait(ownerless.get(), event.get(), 0, 0, false, &poll),
            X_STATUS_ABANDONED_WAIT_0);
}

TEST_F(KernelObjectTest, GuestHeadersBindToOneObject) {
  const uint32_t header = memory()->SystemHeapAlloc(32);
  uint8_t* bytes = Host(header);
  bytes[0] = 1;  // synchronisation event
  StoreBE32(header + 4, 1);

  object_ref<XObject> object = XObject::ObjectFromGuestHeader(kernel_state(), bytes);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->type(), XObject::Type::kEvent);
  uint32_t magic;
  std::memcpy(&magic, bytes + 8, 4);
  EXPECT_EQ(magic, XObject::kGuestHeaderMagic);
  EXPECT_EQ(LoadBE32(header + 12), object->handle());
  EXPECT_EQ(object->guest_object(), header);
  EXPECT_EQ(XObject::ObjectFromGuestHeader(kernel_state(), bytes), object);
  const int64_t poll = 0;
  EXPECT_EQ(object->Wait(0, 0, false, &poll), X_STATUS_SUCCESS);  // signalled, auto reset
  EXPECT_EQ(object->Wait(0, 0, false, &poll), X_STATUS_TIMEOUT);

  // A semaphore header: count at +4, maximum at +16.
  const uint32_t sem_header = memory()->SystemHeapAlloc(32);
  Host(sem_header)[0] = 5;
  StoreBE32(sem_header + 4, 2);
  StoreBE32(sem_header + 16, 3);
  auto semaphore = XObject::ObjectFromGuestHeaderAs<XSemaphore>(kernel_state(), Host(sem_header));
  ASSERT_NE(semaphore, nullptr);
  int32_t previous = 0;
  EXPECT_TRUE(semaphore->ReleaseSemaphore(1, &previous));
  EXPECT_EQ(previous, 2);

  // A mutant header makes a free mutant: the first wait takes it.
  const uint32_t mutant_header = memory()->SystemHeapAlloc(32);
  Host(mutant_header)[0] = 2;
  auto mutant = XObject::ObjectFromGuestHeader(kernel_state(), Host(mutant_header));
  ASSERT_NE(mutant, nullptr);
  EXPECT_EQ(mutant->type(), XObject::Type::kMutant);
  EXPECT_EQ(mutant->Wait(0, 0, false, nullptr), X_STATUS_SUCCESS);

  // A thread block (type 6) has no object behind it and stays untouched; the type argument
  // overrides the header's byte.
  const uint32_t thread_header = memory()->SystemHeapAlloc(32);
  Host(thread_header)[0] = 6;
  EXPECT_EQ(XObject::ObjectFromGuestHeader(kernel_state(), Host(thread_header)), nullptr);
  EXPECT_EQ(LoadBE32(thread_header + 8), 0u);
  auto forced = XObject::ObjectFromGuestHeader(kernel_state(), Host(thread_header), 0);
  ASSERT_NE(forced, nullptr);
  EXPECT_TRUE(static_cast<XEvent*>(forced.get())->manual_reset());

  // A header naming a handle that is gone is bound afresh.
  object->ReleaseHandle();
  object_ref<XObject> rebound = XObject::ObjectFromGuestHeader(kernel_state(), bytes);
  ASSERT_NE(rebound, nullptr);
  EXPECT_NE(rebound, object);
  EXPECT_EQ(rebound->guest_object(), header);
}

TEST_F(KernelObjectTest, ObjectTableResetEmptiesIt) {
  auto a = MakeEvent(true, false);
  auto b = MakeEvent(true, false);
  EXPECT_GE(table()->handle_count(), 2u);
  EXPECT_EQ(table()->GetObjectsByType(XObject::Type::kEvent).size(), 2u);
  table()->Reset();
  EXPECT_EQ(table()->handle_count(), 0u);
  EXPECT_TRUE(a->handles().empty());
  EXPECT_EQ(a->pointer_ref_count(), 1);
}

TEST_F(KernelObjectTest, TimerTypesAndResume) {
  object_ref<XTimer> none(new XTimer(kernel_state()));
  none->Initialize(7);
  EXPECT_EQ(none->SetTimer(-10000, 0, 0, 0, false), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(none->Wait(0, 0, false, nullptr), X_STATUS_SUCCESS);  // no host object

  object_ref<XTimer> timer(new XTimer(kernel_state()));
  timer->Initialize(0);
  EXPECT_EQ(timer->SetTimer(-10000, 0, 0, 0, true), X_STATUS_TIMER_RESUME_IGNORED);
  EXPECT_EQ(timer->SetTimer(-5 * 10000, 0, 0, 0, false), X_STATUS_SUCCESS);
  EXPECT_EQ(timer->Wait(0, 0, false, nullptr), X_STATUS_SUCCESS);
  const int64_t poll = 0;
  EXPECT_EQ(timer->Wait(0, 0, false, &poll), X_STATUS_SUCCESS);  // manual reset stays signalled
  EXPECT_EQ(timer->Cancel(), X_STATUS_SUCCESS);
}

TEST_F(KernelObjectTest, TypedLookupsAnswerNullForAnotherType) {
  const uint32_t sem_header = memory()->SystemHeapAlloc(32);
  Host(sem_header)[0] = 5;
  StoreBE32(sem_header + 4, 1);
  StoreBE32(sem_header + 16, 3);
  EXPECT_EQ(XObject::ObjectFromGuestHeaderAs<XEvent>(kernel_state(), Host(sem_header)), nullptr);
  auto semaphore = XObject::ObjectFromGuestHeaderAs<XSemaphore>(kernel_state(), Host(sem_header));
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(table()->LookupObject<XEvent>(semaphore->handle()), nullptr);
  EXPECT_EQ(table()->LookupObject<XSemaphore>(semaphore->handle()).get(), semaphore.get());
  EXPECT_EQ(table()->LookupObject<XObject>(semaphore->handle()).get(), semaphore.get());
}

TEST_F(KernelObjectTest, GuestTimeOutsOfEveryMagnitude) {
  struct Case {
    int64_t timeout;
    uint64_t ms;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},  // an absolute time long past polls
      {-1, 0},
      {-10'000, 1},
      // 2^32 ms and more saturate instead of wrapping to their low 32 bits.
      {-(int64_t{10'000} << 32), 0xFFFFFFFF},
      {std::numeric_limits<int64_t>::min(), 0xFFFFFFFF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(XObject::TimeoutMillis(&c.timeout), c.ms) << c.timeout;
  // An absolute time one second ahead waits about that long.
  const int64_t ahead = Clock::QueryGuestSystemTime() + 10'000'000;
  EXPECT_GE(XObject::TimeoutMillis(&ahead), 990u);
  EXPECT_LE(XObject::TimeoutMillis(&ahead), 1001u);
  EXPECT_EQ(XObject::TimeoutMillis(nullptr), thread::kInfiniteTimeout);

  // A timer due INT64_MIN from now is far away, not in the past.
  object_ref<XTimer> timer(new XTimer(kernel_state()));
  timer->Initialize(0);
  EXPECT_EQ(timer->SetTimer(std::numeric_limits<int64_t>::min(), 0, 0, 0, false), X_STATUS_SUCCESS);
  const int64_t poll = 0;
  EXPECT_EQ(timer->Wait(3, 1, false, &poll), X_STATUS_TIMEOUT);
  EXPECT_EQ(timer->Cancel(), X_STATUS_SUCCESS);
}

TEST_F(KernelObjectTest, MutantOwnerIsTheGuestThreadThatHoldsIt) {
  object_ref<XMutant> mutant(new XMutant(kernel_state()));
  mutant->Initialize(false);
  // A guest thread takes and releases it many times while another thread's releases fail; the
  // owner is read and written from both (ThreadSanitizer checks).
  std::atomic<bool> done{false};
  auto owner = StartOnGuestThread([&](PPCContext&) {
    for (int i = 0; i < 20000; ++i) {
      EXPECT_EQ(mutant->Wait(3, 1, false, nullptr), X_STATUS_SUCCESS);
      EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_SUCCESS);
    }
    done = true;
  });
  ASSERT_TRUE(owner);
  while (!done.load()) {
    EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_MUTANT_NOT_OWNED);
    (void)mutant->owning_thread();
  }
  ASSERT_TRUE(WaitForExit(owner.get()));

  // Held by a guest thread that ends: the owner goes with it; no one else is taken for it.
  auto holder = StartOnGuestThread(
      [&](PPCContext&) { EXPECT_EQ(mutant->Wait(3, 1, false, nullptr), X_STATUS_SUCCESS); });
  ASSERT_TRUE(WaitForExit(holder.get()));
  EXPECT_EQ(mutant->owning_thread(), nullptr);
  std::thread([&] {
    EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_MUTANT_NOT_OWNED);
  }).join();
}

// A mutant taken twice stays owned, by its owner, until the second release; so does one whose
// first acquisition found it abandoned by a thread that ended holding it.
TEST_F(KernelObjectTest, RecursivelyHeldMutantKeepsItsOwnerUntilTheLastRelease) {
  for (bool abandoned_first : {false, true}) {
    SCOPED_TRACE(abandoned_first ? "abandoned first" : "free first");
    object_ref<XMutant> mutant(new XMutant(kernel_state()));
    mutant->Initialize(false);
    const X_STATUS first_status = abandoned_first ? X_STATUS_ABANDONED_WAIT_0 : X_STATUS_SUCCESS;
    if (abandoned_first) {
      ASSERT_TRUE(RunOnGuestThread(
          [&](PPCContext&) { EXPECT_EQ(mutant->Wait(3, 1, false, nullptr), X_STATUS_SUCCESS); }));
    }
    EXPECT_EQ(mutant->Wait(3, 1, false, nullptr), first_status);
    EXPECT_EQ(mutant->Wait(3, 1, false, nullptr), X_STATUS_SUCCESS);
    EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_SUCCESS);
    // Seen from another guest thread: still held, by the test thread.
    const int64_t poll = 0;
    X_STATUS polled = 0;
    XThread* seen_owner = nullptr;
    ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
      polled = mutant->Wait(3, 1, false, &poll);
      seen_owner = mutant->owning_thread().get();
    }));
    EXPECT_EQ(polled, X_STATUS_TIMEOUT);
    EXPECT_EQ(seen_owner, test_thread());
    EXPECT_EQ(mutant->owning_thread().get(), test_thread());
    EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_SUCCESS);
    EXPECT_EQ(mutant->owning_thread(), nullptr);
    EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_MUTANT_NOT_OWNED);
  }
}

// Completion ports bound to a file: each bound port gets one entry per completed transfer under
// its own key, a read without notification posts none, and a thread waiting on a port wakes.
TEST_F(KernelObjectTest, CompletionPortsGetOneEntryPerTransfer) {
  test::TempFolder folder("qov-ports");
  folder.Write("f.bin", "0123456789");
  ASSERT_TRUE(kernel_state()->file_system()->MountHostFolder("ports", folder.path(), false));
  std::unique_ptr<filesystem::File> opened;
  filesystem::FileAction action;
  ASSERT_EQ(kernel_state()->file_system()->OpenFile(nullptr, "ports:\\f.bin",
                                                    filesystem::FileDisposition::kOpen, 3, false,
                                                    true, &opened, &action),
            X_STATUS_SUCCESS);
  object_ref<XFile> file(new XFile(kernel_state(), std::move(opened), true));
  object_ref<XIOCompletion> first(new XIOCompletion(kernel_state()));
  object_ref<XIOCompletion> second(new XIOCompletion(kernel_state()));
  EXPECT_EQ(first->type(), XObject::Type::kIOCompletion);
  file->BindCompletionPort(first, 7);
  file->BindCompletionPort(second, 8);
  const uint32_t buffer = memory()->SystemHeapAlloc(16);

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    XIOCompletion::Notification n;
    woke = first->WaitForNotification(10000, &n) && n.key == 7 && n.apc_context == 0x55 &&
           n.bytes_transferred == 4;
  });
  uint32_t count = 0;
  EXPECT_EQ(file->Read(buffer, 4, 2, &count, 0x55, true), X_STATUS_SUCCESS);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(file->Read(buffer, 4, 2, &count, 0x66, false), X_STATUS_SUCCESS);
  EXPECT_EQ(file->Write(buffer, 3, 20, &count, 0x77), X_STATUS_SUCCESS);
  EXPECT_EQ(first->pending_count(), 1u);
  EXPECT_EQ(second->pending_count(), 2u);
  XIOCompletion::Notification n;
  ASSERT_TRUE(second->WaitForNotification(0, &n));
  EXPECT_EQ(n.key, 8u);
  EXPECT_EQ(n.apc_context, 0x55u);
  ASSERT_TRUE(second->WaitForNotification(0, &n));
  EXPECT_EQ(n.apc_context, 0x77u);
  EXPECT_EQ(n.status, X_STATUS_SUCCESS);
  EXPECT_EQ(n.bytes_transferred, 3u);
  EXPECT_FALSE(second->WaitForNotification(0, &n));
  memory()->SystemHeapFree(buffer);
}

}  // namespace
}  // namespace qov::system
