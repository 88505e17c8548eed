// The notification listener exports, called as translated code calls them: listener creation
// (mask, version, the debug line), polling with XNotifyGetNext and its out-words, the start-up
// notifications, the two placement exports and the stubs.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/threading.h"
#include "log_levels.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/xenumerator.h"
#include "system/xnotify_listener.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

using Pair = std::pair<uint32_t, uint32_t>;
constexpr uint32_t kSysUi = 9;

class XamNotifyTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    system::KernelState::ResetStartupNotificationsForTesting();
    SystemModulesTest::SetUp();
    outs_ = memory()->SystemHeapAlloc(16);
    ASSERT_NE(outs_, 0u);
  }
  uint32_t Create(uint64_t mask, uint32_t max_version) {
    return static_cast<uint32_t>(CallExport("__imp__XamNotifyCreateListener", {mask, max_version}));
  }
  // XNotifyGetNext with out-words at outs_ (id) and outs_ + 4 (parameter), both 0xCDCDCDCD before.
  uint32_t GetNext(uint32_t handle, uint32_t match, bool with_id = true, bool with_param = true) {
    StoreBE32(outs_, 0xCDCDCDCD);
    StoreBE32(outs_ + 4, 0xCDCDCDCD);
    return static_cast<uint32_t>(
        CallExport("__imp__XNotifyGetNext",
                   {handle, match, with_id ? outs_ : 0u, with_param ? outs_ + 4 : 0u}));
  }
  Pair Outs() const { return {LoadBE32(outs_), LoadBE32(outs_ + 4)}; }
  system::object_ref<system::XNotifyListener> Object(uint32_t handle) {
    return kernel_state()->object_table()->LookupObject<system::XNotifyListener>(handle);
  }
  bool Signalled(uint32_t handle) {
    return thread::Wait(Object(handle)->GetWaitHandle(), false, 0) == thread::WaitResult::kSuccess;
  }

  uint32_t outs_ = 0;
};

TEST_F(XamNotifyTest, MaskAndVersionAsTheGuestPassesThem) {
  Create(1, 0);  // takes the start-up notifications
  struct Case {
    uint64_t r3;
    uint32_t max_version;
    const char* line;
    std::vector<uint32_t> received;  // of 9, 0x0A000001 and 0x000A0009 (version 10)
  };
  const Case cases[] = {
      {0x20, 0, "mask=0x0000000000000020, is_system=0, max_version=0", {0x0A000001}},
      {0xFFFFFFFF00000020ull,
       0,
       "mask=0x0000000000000020, is_system=0, max_version=0",
       {0x0A000001}},
      {0x1, 0xFFFFFFFF, "mask=0x0000000000000001, is_system=0, max_version=10", {9, 0x000A0009}},
      {0x1, 11, "max_version=10", {9, 0x000A0009}},
      {0x1, 9, "max_version=9", {9}},
      {0xFFFFFFFF00000000ull, 10, "mask=0x0000000000000000", {}},
  };
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log().Clear();
    const uint32_t handle = Create(c.r3, c.max_version);
    ASSERT_TRUE(Object(handle));
    EXPECT_TRUE(log().Has(c.line));
    EXPECT_TRUE(log().Has(fmt::format("-> handle={:08X}", handle)));
    for (const uint32_t id : {kSysUi, 0x0A000001u, 0x000A0009u})
      kernel_state()->BroadcastNotification(id, 1);
    std::vector<uint32_t> received;
    while (GetNext(handle, 0) == 1)
      received.push_back(Outs().first);
    EXPECT_EQ(received, c.received);
  }
  // The internal form passes its system flag to the line only.
  log().Clear();
  const auto handle = static_cast<uint32_t>(
      CallExport("__imp__XamNotifyCreateListenerInternal", {0x20, 1, 0xFFFFFFFF}));
  EXPECT_TRUE(log().Has("mask=0x0000000000000020, is_system=1, max_version=10"));
  EXPECT_EQ(Object(handle)->max_version(), 10u);
}

TEST_F(XamNotifyTest, FirstListenerDrainsTheStartupNotifications) {
  // A first listener without bit 0 does not use up the once.
  const uint32_t other = Create(0x20, 0);
  EXPECT_EQ(GetNext(other, 0), 0u);
  const uint32_t handle = Create(1, 0);
  const std::vector<Pair> expected = {{9, 1},  {9, 0},  {10, 1}, {10, 1},
                                      {18, 0}, {18, 0}, {19, 0}, {19, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(Signalled(handle)) << i;
    ASSERT_EQ(GetNext(handle, 0), 1u) << i;
    EXPECT_EQ(Outs(), expected[i]) << i;
  }
  EXPECT_FALSE(Signalled(handle)) << "reset when the eighth was taken";
  EXPECT_EQ(GetNext(handle, 0), 0u);
  EXPECT_EQ(Outs(), Pair(0, 0));
  // A second listener with bit 0 starts empty.
  EXPECT_EQ(GetNext(Create(1, 0), 0), 0u);
}

TEST_F(XamNotifyTest, GetNextById) {
  Create(1, 0);
  const uint32_t handle = Create(1 | 1 << 5, 10);
  kernel_state()->BroadcastNotification(9, 1);
  kernel_state()->BroadcastNotification(10, 1);
  ASSERT_EQ(GetNext(handle, 10), 1u);
  EXPECT_EQ(Outs(), Pair(10, 1));
  EXPECT_FALSE(Signalled(handle)) << "reset although (9, 1) is still queued";
  // A miss answers 0 with both outs 0 and resets the event.
  static_cast<thread::Event*>(Object(handle)->GetWaitHandle())->Set();
  EXPECT_EQ(GetNext(handle, 0x0A000001), 0u);
  EXPECT_EQ(Outs(), Pair(0, 0));
  EXPECT_FALSE(Signalled(handle));
  ASSERT_EQ(GetNext(handle, 0), 1u);
  EXPECT_EQ(Outs(), Pair(9, 1));
}

TEST_F(XamNotifyTest, GetNextOutWordsAndHandles) {
  Create(1, 0);
  const uint32_t handle = Create(2, 0);
  kernel_state()->BroadcastNotification(0x02000001, 5);
  // Without an id address the parameter word is zeroed and nothing is taken.
  EXPECT_EQ(GetNext(handle, 0, false, true), 0u);
  EXPECT_EQ(Outs(), Pair(0xCDCDCDCD, 0));
  EXPECT_EQ(Object(handle)->pending_count(), 1u);
  // Without a parameter address the id alone is returned.
  EXPECT_EQ(GetNext(handle, 0, true, false), 1u);
  EXPECT_EQ(Outs(), Pair(0x02000001, 0xCDCDCDCD));

  // Handles that name no listener: 0, with the out-words zeroed.
  system::object_ref<system::XStaticUntypedEnumerator> enumerator(
      new system::XStaticUntypedEnumerator(kernel_state(), 1, 4));
  kernel_state()->BroadcastNotification(0x02000002, 6);
  for (const uint32_t bad : {enumerator->handle(), 0u, 0xFFFFFFFFu, 0xF8FFFFF0u}) {
    EXPECT_EQ(GetNext(bad, 0), 0u);
    EXPECT_EQ(Outs(), Pair(0, 0));
  }
}

TEST_F(XamNotifyTest, PlacementExportsAndStubs) {
  EXPECT_EQ(CallExport("__imp__XNotifyPositionUI", {0x12345678}), 0x12345678u);
  EXPECT_EQ(CallExport("__imp__XNotifyDelayUI", {0x12345678}), 0u);
  ExpectStubs({"__imp__XNotifyBroadcast", "__imp__XNotifyRegisterArea", "__imp__XNotifyQueueUI",
               "__imp__XNotifyUISetOptions", "__imp__XNotifyUIGetOptions",
               "__imp__XamNotifyCreateListenerRangeInternal", "__imp__XNotifyQueueUIEx",
               "__imp__XamNotifyDelayUIInternal"},
              "src/kernel/xam/xam_notify.cc");
  // The guest cannot broadcast: a listener sees nothing of XNotifyBroadcast.
  Create(1, 0);
  const uint32_t handle = Create(1, 0);
  CallExport("__imp__XNotifyBroadcast", {kSysUi, 1});
  EXPECT_EQ(GetNext(handle, 0), 0u);
}

TEST_F(XamNotifyTest, UnitRegistersInItsOrder) {
  ExpectUnitRows("xam_notify", "xam.xex",
                 {{"XamNotifyCreateListener", 650},
                  {"XamNotifyCreateListenerInternal", 657},
                  {"XNotifyGetNext", 651},
                  {"XNotifyPositionUI", 652},
                  {"XNotifyDelayUI", 653},
                  {"XNotifyBroadcast", 654},
                  {"XNotifyRegisterArea", 655},
                  {"XNotifyQueueUI", 656},
                  {"XNotifyUISetOptions", 658},
                  {"XNotifyUIGetOptions", 659},
                  {"XamNotifyCreateListenerRangeInternal", 663},
                  {"XNotifyQueueUIEx", 664},
                  {"XamNotifyDelayUIInternal", 1671}});
}

}  // namespace
}  // namespace qov::test
