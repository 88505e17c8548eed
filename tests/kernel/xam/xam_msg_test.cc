// The app message exports, called as translated code calls them: dispatch and its log-once set,
// the overlapped request exports with their last-error rules and completions (event, completion
// routine as an APC on the requester), the result and cancel exports, and the stubs.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/xam/xam_msg.h"
#include "log_levels.h"
#include "sample_title.h"
#include "system/memory.h"
#include "system/xam/app_manager.h"
#include "system/xnotify_listener.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

constexpr uint32_t kTestAppId = 0x42;
constexpr uint32_t kMissingAppId = 0x43;
constexpr uint32_t kPending = 997;
constexpr uint32_t kInvalidArg = 0x80070057;
constexpr uint32_t kNotFound = 0x80070490;

// Answers every message with its own id, so a test picks the result it needs (997 and
// 0x80070490, which the system apps never give).
class EchoApp final : public system::xam::App {
 public:
  explicit EchoApp(system::KernelState* kernel_state) : App(kernel_state, kTestAppId) {}
  uint32_t DispatchMessageSync(uint32_t message, uint32_t, uint32_t) override {
    calls.fetch_add(1);
    return message;
  }
  std::atomic<int> calls{0};
};

std::atomic<int> g_routine_calls{0};
std::atomic<system::XThread*> g_routine_thread{nullptr};
std::atomic<uint32_t> g_routine_args[3];

void CompletionRoutine(PPCContext& ctx, uint8_t*) {
  g_routine_thread = system::XThread::GetCurrentThread();
  g_routine_args[0] = ctx.r3.u32;
  g_routine_args[1] = ctx.r4.u32;
  g_routine_args[2] = ctx.r5.u32;
  g_routine_calls.fetch_add(1);
}

class XamMsgTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    // The log-once set is process-wide: each test starts from a process that logged nothing.
    kernel::xam::ResetAppMessageLogForTesting();
    auto app = std::make_unique<EchoApp>(kernel_state());
    echo_ = app.get();
    kernel_state()->app_manager()->RegisterApp(std::move(app));
    scratch_ = memory()->SystemHeapAlloc(0x1000);
    ASSERT_NE(scratch_, 0u);
    g_routine_calls = 0;
    g_routine_thread = nullptr;
  }
  uint32_t Call(std::string_view name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(CallExport("__imp__" + std::string(name), args));
  }
  // A fresh X_OVERLAPPED in the scratch area (every word 0xCDCDCDCD but the event and routine).
  uint32_t Overlapped(X_HANDLE event = 0, uint32_t routine = 0) {
    const uint32_t address = scratch_ + 0x100 + 32 * (next_++ % 16);
    for (uint32_t offset = 0; offset < 28; offset += 4)
      StoreBE32(address + offset, 0xCDCDCDCD);
    StoreBE32(address + 12, event);
    StoreBE32(address + 16, routine);
    return address;
  }
  // A sleep of 1 ms through KeDelayExecutionThread, alertable or not, its interval in slot
  // `slot` of the scratch area (one per thread); its status.
  uint32_t Sleep(bool alertable, uint32_t slot = 0) {
    StoreBE64(scratch_ + 8 * slot, static_cast<uint64_t>(-10000));
    return Call("KeDelayExecutionThread", {1, alertable ? 1u : 0u, scratch_ + 8 * slot});
  }
  uint32_t LastError() { return system::XThread::GetCurrentThread()->last_error(); }

  EchoApp* echo_ = nullptr;
  uint32_t scratch_ = 0;
  uint32_t next_ = 0;
};

TEST_F(XamMsgTest, StartIORequestWithARecordCompletesItAtOnce) {
  const uint32_t routine = BindFunction(CompletionRoutine);
  auto event = MakeEvent(true);
  struct Case {
    uint32_t app, message;
    uint32_t result, length;
  };
  const Case cases[] = {
      {0xFC, 0x00058004, 0, 0},
      {0xFC, 0x00058020, 0x80004005, 0xFFFFFFFF},
      {kMissingAppId, 1, kInvalidArg, 0xFFFFFFFF},
      {kTestAppId, kNotFound, kInvalidArg, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.app << " " << c.message);
    event->Reset();
    g_routine_calls = 0;
    const uint32_t record = Overlapped(event->handle(), routine);
    test_thread()->set_last_error(55);
    for (const char* name : {"XMsgStartIORequest", "XMsgStartIORequestEx"}) {
      const uint32_t message_record = scratch_ + 0x40;
      EXPECT_EQ(Call(name, {c.app, c.message, record, message_record, 4, 0x12345678}), kPending);
      EXPECT_EQ(LastError(), 0u);
      EXPECT_EQ(LoadBE32(record + 0), c.result);
      EXPECT_EQ(LoadBE32(record + 4), c.length);
      EXPECT_EQ(LoadBE32(record + 8), test_thread()->handle());
      EXPECT_EQ(LoadBE32(record + 20), 0xCDCDCDCDu) << "not the completion's to write";
      EXPECT_EQ(LoadBE32(record + 24), c.result);
      EXPECT_EQ(thread::Wait(event->GetWaitHandle(), false, 0), thread::WaitResult::kSuccess);
    }
    // The routines wait for the requester's next alertable sleep.
    EXPECT_EQ(g_routine_calls.load(), 0);
    EXPECT_EQ(Sleep(false), 0u);
    EXPECT_EQ(g_routine_calls.load(), 0);
    EXPECT_EQ(Sleep(true), 0xC0u);
    EXPECT_EQ(g_routine_calls.load(), 2);
    EXPECT_EQ(g_routine_thread.load(), test_thread());
    EXPECT_EQ(g_routine_args[0].load(), c.result);
    EXPECT_EQ(g_routine_args[1].load(), c.length);
    EXPECT_EQ(g_routine_args[2].load(), record);
  }
}

TEST_F(XamMsgTest, CompletionRoutineRunsOnlyOnTheRequester) {
  const uint32_t routine = BindFunction(CompletionRoutine);
  const uint32_t record = Overlapped(0, routine);
  std::atomic<bool> requested{false}, slept{false};
  auto requester = StartOnGuestThread([&](PPCContext&) {
    EXPECT_EQ(Call("XMsgStartIORequest", {0xFC, 0x00058006, record, scratch_ + 0x40, 4}), kPending);
    requested = true;
    // Once the test thread has slept alertably, take the routine.
    while (!slept)
      std::this_thread::yield();
    Sleep(true, 1);
  });
  ASSERT_TRUE(requester);
  const X_HANDLE requester_handle = requester->handle();
  ASSERT_TRUE(Eventually([&] { return requested.load(); }));
  EXPECT_EQ(LoadBE32(record), 0u);
  Sleep(true);
  EXPECT_EQ(g_routine_calls.load(), 0) << "queued to the requester, not to this thread";
  slept = true;
  ASSERT_TRUE(WaitForExit(requester.get()));
  EXPECT_EQ(g_routine_calls.load(), 1);
  EXPECT_EQ(g_routine_thread.load(), requester.get());
  EXPECT_EQ(LoadBE32(record + 8), requester_handle);
}

TEST_F(XamMsgTest, StartIORequestWithoutARecordKeepsTheLastErrorRules) {
  struct Case {
    uint32_t app, message;
    uint32_t answer, last_error;  // last error 55: unchanged
  };
  const Case cases[] = {
      {kTestAppId, 0, 0, 0},
      {kTestAppId, kPending, kPending, 0},
      {kTestAppId, 0x80004005, 0x80004005, 55},
      {kTestAppId, 6, 6, 55},
      {kMissingAppId, 1, kInvalidArg, 1168},
      {kTestAppId, kNotFound, kInvalidArg, 1168},  // as if the app were missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.app << " " << c.message);
    for (const char* name : {"XMsgStartIORequest", "XMsgStartIORequestEx"}) {
      log().Clear();
      test_thread()->set_last_error(55);
      EXPECT_EQ(Call(name, {c.app, c.message, 0, 0, 0}), c.answer);
      EXPECT_EQ(LastError(), c.last_error);
      EXPECT_EQ(log().Has(fmt::format("XMsgStartIORequestEx: app {:08X} undefined", c.app)),
                c.last_error == 1168);
    }
  }
  // The process calls pass the app's answer on and leave the last error alone.
  for (const char* name : {"XMsgInProcessCall", "XMsgSystemProcessCall"}) {
    log().Clear();
    test_thread()->set_last_error(55);
    EXPECT_EQ(Call(name, {kTestAppId, kPending, 0, 0}), kPending);
    EXPECT_EQ(Call(name, {kMissingAppId, 1, 0, 0}), kNotFound);
    EXPECT_EQ(LastError(), 55u);
    EXPECT_TRUE(log().Has(fmt::format("{}: app {:08X} undefined", name, kMissingAppId)));
  }
}

TEST_F(XamMsgTest, GetOverlappedResult) {
  auto event = MakeEvent(true);
  system::object_ref<system::XNotifyListener> listener(new system::XNotifyListener(kernel_state()));
  listener->Initialize(2, 0);
  const uint32_t length_out = scratch_ + 0x20;
  struct Case {
    const char* what;
    uint32_t result;
    X_HANDLE event;
    uint32_t answer;
    bool length_copied;
  };
  const Case cases[] = {
      {"pending, no event", kPending, 0, 996, true},
      {"completed", 0, event->handle(), 0, true},
      {"completed, failed", 0x80004005, 0, 0x80004005, false},
      {"completed at the limit", 0x3FFFFFFF, 0, 0x3FFFFFFF, true},
      {"pending, event names a listener", kPending, listener->handle(), 6, false},
      {"pending, event names nothing", kPending, 0xF8FFFFF0, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t record = Overlapped(c.event);
    StoreBE32(record, c.result);
    StoreBE32(record + 4, 0x11223344);
    StoreBE32(length_out, 0xCDCDCDCD);
    // The third argument plays no part.
    for (const uint32_t wait : {0u, 1u}) {
      EXPECT_EQ(Call("XamGetOverlappedResult", {record, length_out, wait}), c.answer);
      EXPECT_EQ(LoadBE32(length_out), c.length_copied ? 0x11223344u : 0xCDCDCDCDu);
    }
    EXPECT_EQ(Call("XamGetOverlappedResult", {record, 0, 0}), c.answer);
  }

  // A record completed by XMsgCompleteIORequest on another thread is waited for.
  const uint32_t record = Overlapped(event->handle());
  StoreBE32(record, kPending);
  event->Reset();
  auto completer = StartOnGuestThread([&](PPCContext&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Call("XMsgCompleteIORequest", {record, 0, 5, 42}), 0u);
  });
  ASSERT_TRUE(completer);
  const X_HANDLE completer_handle = completer->handle();
  EXPECT_EQ(Call("XamGetOverlappedResult", {record, length_out, 0}), 0u);
  EXPECT_EQ(LoadBE32(length_out), 42u);
  EXPECT_EQ(LoadBE32(record + 24), 5u);
  ASSERT_TRUE(WaitForExit(completer.get()));
  EXPECT_EQ(LoadBE32(record + 8), completer_handle);
}

TEST_F(XamMsgTest, RecordAtAddressZeroIsRefused) {
  EXPECT_EQ(Call("XamGetOverlappedResult", {0, scratch_, 0}), 87u);
  EXPECT_EQ(Call("XMsgCompleteIORequest", {0, 0, 0, 0}), 87u);
  EXPECT_EQ(Call("XMsgCancelIORequest", {0, 1}), 87u);
  // Unreadable records are refused alike.
  EXPECT_EQ(Call("XamGetOverlappedResult", {0x00001000, scratch_, 0}), 87u);
  EXPECT_EQ(Call("XMsgCancelIORequest", {0x00001000, 1}), 87u);
}

TEST_F(XamMsgTest, CancelIORequestWaitsForTheEventOnlyWhenAsked) {
  auto event = MakeEvent(true);
  const uint32_t record = Overlapped(event->handle());
  StoreBE32(record, kPending);
  // Without the wait flag, or without an event, it answers at once; nothing is cancelled.
  EXPECT_EQ(Call("XMsgCancelIORequest", {record, 0}), 0u);
  EXPECT_EQ(Call("XMsgCancelIORequest", {Overlapped(), 1}), 0u);
  EXPECT_EQ(LoadBE32(record), kPending);
  // With it, the call returns once the request completes.
  auto completer = StartOnGuestThread([&](PPCContext&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Call("XMsgCompleteIORequest", {record, 0, 0, 0});
  });
  ASSERT_TRUE(completer);
  EXPECT_EQ(Call("XMsgCancelIORequest", {record, 1}), 0u);
  EXPECT_EQ(LoadBE32(record), 0u);
  ASSERT_TRUE(WaitForExit(completer.get()));
}

TEST_F(XamMsgTest, EachPairIsLoggedOnceInTheProcess) {
  constexpr uint32_t kRaced = 0x7E000001, kShared = 0x0002100F, kQuiet = 0x7E000003;
  std::vector<system::object_ref<system::XThread>> threads;
  for (int i = 0; i < 8; ++i) {
    threads.push_back(StartOnGuestThread([&](PPCContext&) {
      Call("XMsgInProcessCall", {kTestAppId, kRaced, 0, 16});
    }));
  }
  for (auto& thread : threads)
    ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(echo_->calls.load(), 8);
  EXPECT_EQ(log().Count("message=7E000001"), 1u);
  EXPECT_TRUE(
      log().Has("XAM message dispatch app=00000042, message=7E000001, buffer_length=16, "
                "result=7E000001, guest caller LR=82250F00"));

  // One message id to two apps is two pairs; a second export sending a logged pair adds nothing.
  Call("XMsgSystemProcessCall", {kTestAppId, kShared, 0, 0});
  Call("XMsgStartIORequest", {0xFE, kShared, 0, 0, 0});
  Call("XMsgInProcessCall", {kTestAppId, kShared, 0, 0});
  EXPECT_EQ(log().Count("message=0002100F"), 2u);

  // A pair first sent while info is off stays unlogged.
  {
    ScopedLogLevel quiet(kLogKrnl, spdlog::level::warn);
    Call("XMsgInProcessCall", {kTestAppId, kQuiet, 0, 0});
  }
  Call("XMsgInProcessCall", {kTestAppId, kQuiet, 0, 0});
  EXPECT_FALSE(log().Has("message=7E000003"));

  // From a thread without a guest context the caller is unknown, and the call is counted as one
  // that found the kernel state only through the shared fallback.
  std::thread([&] {
    PPCContext ctx{};
    ctx.r3.u64 = kTestAppId;
    ctx.r4.u64 = 0x7E000004;
    FindExport("__imp__XMsgInProcessCall")(ctx, memory()->virtual_membase());
    EXPECT_EQ(ctx.r3.u64, 0x7E000004u);
  }).join();
  EXPECT_EQ(TakeContextlessCalls(), 1u);
  EXPECT_TRUE(
      log().Has("message=7E000004, buffer_length=0, result=7E000004, guest caller LR "
                "unavailable (no bound guest PPCContext)"));
}

// The sample title's checks, as translated code runs them on the test thread.
TEST_F(XamMsgTest, SampleTitleDrainsItsListenerAndSendsItsMessages) {
  system::KernelState::ResetStartupNotificationsForTesting();
  log().Clear();
  EXPECT_EQ(ExecuteGuest(sample::kMessageChecks), 0u);
  EXPECT_TRUE(log().Has("OutputDebugStringA: sample: drained 00000008"));
  EXPECT_TRUE(log().Has("OutputDebugStringA: sample: msgcall 00000000"));
  EXPECT_TRUE(log().Has("OutputDebugStringA: sample: msgres  00000000"));
}

TEST_F(XamMsgTest, StubsAndUnitRows) {
  ExpectStubs({"__imp__XMsgAcquireAsyncMessageFromOverlapped",
               "__imp__XMsgReleaseAsyncMessageToOverlapped", "__imp__XMsgProcessRequest"},
              "src/kernel/xam/xam_msg.cc");
  ExpectUnitRows("xam_msg", "xam.xex",
                 {{"XMsgInProcessCall", 500},
                  {"XMsgSystemProcessCall", 502},
                  {"XMsgStartIORequest", 503},
                  {"XMsgStartIORequestEx", 508},
                  {"XMsgCompleteIORequest", 501},
                  {"XMsgCancelIORequest", 504},
                  {"XamGetOverlappedResult", 507},
                  {"XMsgAcquireAsyncMessageFromOverlapped", 505},
                  {"XMsgReleaseAsyncMessageToOverlapped", 506},
                  {"XMsgProcessRequest", 1183}});
}

}  // namespace
}  // namespace qov::test
