// Guest addresses that are no guest memory, given where the system library writes an out-value
// or reads a message record: each call answers its "invalid" code and touches nothing, where it
// would fault on the host and end the process.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "system/memory.h"
#include "system/object_table.h"
#include "system/xnotify_listener.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

// Reserved for the guest's null page: never guest memory.
constexpr uint32_t kUnmapped = 0x1000;
constexpr uint32_t kInvalidArg = 0x80070057;

class GuestAddressTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    scratch_ = memory()->SystemHeapAlloc(0x1000);
    ASSERT_NE(scratch_, 0u);
  }
  uint32_t Call(std::string_view name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(CallExport("__imp__" + std::string(name), args));
  }
  uint32_t scratch_ = 0;
};

TEST_F(GuestAddressTest, OutValuesThatAreNoGuestMemoryAreRefused) {
  const uint32_t word = scratch_;
  struct Case {
    const char* name;
    std::initializer_list<uint64_t> args;
    uint32_t answer;
  };
  const Case cases[] = {
      {"XamContentCreateEnumerator", {0, 1, 1, 0, 1, word, kUnmapped}, kInvalidArg},
      {"XamContentCreateEnumerator", {0, 1, 1, 0, 1, kUnmapped, word}, kInvalidArg},
      {"XamContentAggregateCreateEnumerator", {0, 1, 1, 0, kUnmapped}, kInvalidArg},
      {"XamContentCreateDeviceEnumerator", {0, 0, 1, word, kUnmapped}, 160},
      {"XamCreateEnumeratorHandle", {0, 0xFA, 0x70000, 0x70001, 0, 1, 0, kUnmapped}, 87},
      {"XamUserCreateAchievementEnumerator", {0, 0, 0, 0, 0, 1, word, kUnmapped}, 87},
      {"XamUserCreateAchievementEnumerator", {0, 0, 0, 0, 0, 1, kUnmapped, word}, 87},
      {"XamUserGetXUID", {0, 1, kUnmapped}, kInvalidArg},
      {"XamUserCheckPrivilege", {0, 0, kUnmapped}, 87},
      {"XamUserContentRestrictionGetFlags", {0, kUnmapped}, 87},
      {"XamUserContentRestrictionGetRating", {0, 0, word, kUnmapped}, 87},
      {"XamUserAreUsersFriends", {0, 0, 0, kUnmapped, 0}, 87},
      {"XamParseGamerTileKey", {0, word, word, kUnmapped}, 87},
      {"XamSessionCreateHandle", {kUnmapped}, 87},
      {"XamSessionRefObjByHandle", {0, kUnmapped}, 87},
      {"XamUserGetDeviceContext", {0, 0, kUnmapped}, kInvalidArg},
      {"XamInputGetState", {0, 0, kUnmapped}, 160},
      {"XamInputGetKeystroke", {0, 0, kUnmapped}, 160},
      {"XamVoiceCreate", {0, 0, kUnmapped}, 5},
  };
  const size_t handles = kernel_state()->object_table()->handle_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.name, c.args), c.answer);
  }
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles) << "a refused call made none";

  // An enumerate whose count word is no guest memory takes no batch.
  ASSERT_EQ(Call("XamContentCreateEnumerator", {0, 1, 1, 0, 1, word, word}), 0u);
  const uint32_t enumerator = LoadBE32(word);
  EXPECT_EQ(Call("XamEnumerate", {enumerator, 0, scratch_ + 0x100, 0, kUnmapped, 0}), 87u);
  EXPECT_EQ(Call("XamGetPrivateEnumStructureFromHandle", {enumerator, kUnmapped}), 0xC000000Du);
  // A notification poll with such an id word takes nothing.
  system::object_ref<system::XNotifyListener> listener(new system::XNotifyListener(kernel_state()));
  listener->Initialize(1 << 5, 10);
  kernel_state()->BroadcastNotification(0x0A000001, 7);
  EXPECT_EQ(Call("XNotifyGetNext", {listener->handle(), 0, kUnmapped, word}), 0u);
  EXPECT_EQ(listener->pending_count(), 1u);
}

TEST_F(GuestAddressTest, MessageRecordsThatAreNoGuestMemoryAreRefused) {
  // A record whose +0x44 names the out-word, and one whose +16 names the context record.
  const uint32_t record = scratch_;
  StoreBE32(record + 0x44, kUnmapped);
  StoreBE32(record + 16, kUnmapped);
  struct Case {
    const char* what;
    uint32_t app, message, record, answer;
  };
  const Case cases[] = {
      {"XamApp text record", 0xFE, 0x00020021, kUnmapped, kInvalidArg},
      {"XamApp out-word", 0xFE, 0x00020021, record, kInvalidArg},
      {"XamApp two words", 0xFE, 0x00022005, kUnmapped, kInvalidArg},
      {"XamApp aggregate enumeration", 0xFE, 0x0002000E, kUnmapped, kInvalidArg},
      {"XgiApp context", 0xFB, 0x000B0006, kUnmapped, kInvalidArg},
      {"XgiApp achievements", 0xFB, 0x000B0008, kUnmapped, kInvalidArg},
      // Reading a context refused silently: the query fails as it always does.
      {"XgiApp user context", 0xFB, 0x000B0041, record, 0x80004005},
      {"XLiveBaseApp logon id", 0xFC, 0x00058004, kUnmapped, kInvalidArg},
      {"XmpApp status", 0xFA, 0x70009, kUnmapped, kInvalidArg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call("XMsgInProcessCall", {c.app, c.message, c.record, 0}), c.answer);
  }
}

}  // namespace
}  // namespace qov::test
