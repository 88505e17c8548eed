// The user exports called as translated code calls them: sign-in answers by user index, the
// profile-setting reads and writes (byte for byte, persisted, under concurrent use), the
// achievement enumerator over a title data block of the writer's making, and the fixed answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "core/cvar.h"
#include "kernel/xam/xam_notify.h"
#include "log_levels.h"
#include "system/memory.h"
#include "system/memory_diagnostics.h"
#include "system/object_table.h"
#include "system/xam/content_manager.h"
#include "system/xam/user_profile.h"
#include "system/xnotify_listener.h"
#include "system_modules_fixture.h"
#include "tools/xdbf_writer/xdbf_writer.h"
#include "tools/xex_writer/xex_writer.h"
#include "unwritable_user_data.h"
#include "xboxkrnl/video_fixture.h"

namespace qov::test {
namespace {

namespace fs = std::filesystem;
using system::xam::UserProfile;

// The same eight digits name the data block resource in StartTitle and the folder in SettingFile,
// so all three have to change together.
constexpr uint32_t kTitleId = 0x6E1F0C37;
constexpr uint64_t kXuid = UserProfile::kDefaultXuid;
// HRESULT forms of the Win32 codes the other exports answer plainly: the low word 0x57 is 87, and
// 0x525 is 1317. Which of the two forms an export uses is part of what the tests pin down.
constexpr uint32_t kInvalidArg = 0x80070057, kNoSuchUser = 0x80070525;
// ERROR_IO_PENDING: the answer of a call that reports through its overlapped record.
constexpr uint32_t kPending = 997;
// The setting ids used here carry their type in the top hex digit and a size in the next three:
// 0x63E83FFF is type 6 with 0x3E8 = 1000 bytes, 0x4064000F is type 4 with 0x064 = 100. Many buffer
// sizes below follow from this.
constexpr uint32_t kTitleSetting = 0x63E83FFF;  // title-specific byte string, reserve 1000

// The fixture block: the sample's achievements, with achievement 1's English label 200 units
// long, its description 100 and its unachieved text missing (so a batch of one with every text
// runs out of budget in the middle), and achievement 3's label holding a byte that is no UTF-8.
tools::XdbfWriteOptions FixtureBlock() {
  // The offsets expected by the text tests rest on these lengths: a 200-unit label takes (200 + 1)
  // x 2 = 402 bytes, a 100-unit description 202. Changing a text here means recomputing them.
  tools::XdbfWriteOptions options = tools::SampleTitleXdbfOptions();
  // This has to stay an id that no string table holds, because the budget test expects the single
  // zero unit given for a missing text.
  options.achievements[0].unachieved_id = 999;
  for (auto& [id, text] : options.string_tables[1]) {
    if (id == 11)
      text = std::string(200, 'L');
    if (id == 12)
      text = std::string(100, 'D');
    if (id == 31)
      text = "Bad \xFF";
  }
  return options;
}

// Every test starts with a loaded title and a zero-filled scratch area in guest memory. Arguments
// are guest addresses, not host pointers, and the words behind them are big-endian, hence the
// LoadBE and StoreBE calls around each export.
class XamUserTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    StartTitle(true);
  }
  // Besides SetUp, each test that calls Restart() has to call this again: it loads the title and
  // replaces `scratch_` and `next_`, which belong to the run before. Addresses taken from Scratch
  // earlier must not be used afterwards.
  void StartTitle(bool with_block) {
    tools::XexWriteOptions options;
    options.title_id = kTitleId;
    if (with_block)
      options.resources.push_back({"6E1F0C37", tools::WriteXdbf(FixtureBlock())});
    ASSERT_EQ(LoadTitleImage(options), X_STATUS_SUCCESS);
    scratch_ = memory()->SystemHeapAlloc(kScratchSize);
    ASSERT_NE(scratch_, 0u);
    next_ = scratch_;
  }

  // Answers the whole 64-bit result, which the sign-extension test needs; Call32 drops the upper
  // half for tests that only care about the code.
  uint64_t Call(std::string_view name, std::initializer_list<uint64_t> args) {
    return CallExport("__imp__" + std::string(name), args);
  }
  uint32_t Call32(std::string_view name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(Call(name, args));
  }
  // A bump allocator: nothing is handed back, and one StartTitle has 64 KiB to spend. Sizes are
  // rounded up to 16, so 40 bytes advance `next_` by 48 and 4 bytes by 16. `next_` is not
  // synchronized, so blocks for guest threads are taken before the threads start.
  uint32_t Scratch(uint32_t size, uint8_t fill = 0) {
    const uint32_t address = next_;
    next_ += (size + 15) & ~15u;
    EXPECT_LE(next_, scratch_ + kScratchSize);
    std::memset(Host(address), fill, size);
    return address;
  }
  // The extra four bytes leave a zero word after the last id and give an empty list an address of
  // its own.
  uint32_t Ids(std::initializer_list<uint32_t> ids) {
    const uint32_t address = Scratch(static_cast<uint32_t>(ids.size() * 4 + 4));
    uint32_t at = address;
    for (uint32_t id : ids) {
      StoreBE32(at, id);
      at += 4;
    }
    return address;
  }
  // XamUserReadProfileSettings for user 0 without XUIDs; the size word at `size_word`.
  uint32_t Read(uint32_t ids, uint32_t count, uint32_t size_word, uint32_t buffer,
                uint32_t user = 0, uint32_t xuid_count = 0, uint32_t xuids = 0,
                uint32_t overlapped = 0) {
    // The export takes the count before the id list, the other way round from this helper's
    // parameters.
    return Call32("XamUserReadProfileSettings",
                  {0, user, xuid_count, xuids, count, ids, size_word, buffer, overlapped});
  }
  // The word is both input and output: it gives the buffer's capacity, and a read with capacity 0
  // replaces it with the size needed. A fresh word per call keeps one answer from becoming the
  // next call's capacity.
  uint32_t SizeWord(uint32_t value) {
    const uint32_t address = Scratch(4);
    StoreBE32(address, value);
    return address;
  }
  // One 40-byte write record (type, size, address) under `id`.
  void PutWriteRecord(uint32_t at, uint32_t id, uint8_t type, uint32_t size, uint32_t address) {
    // Read results use the same record layout: id at 16, type byte at 24, size at 32, address at
    // 36. A read buffer puts an 8-byte header in front, so for its first record the tests look at
    // 24, 32, 40 and 44.
    std::memset(Host(at), 0, 40);
    StoreBE32(at + 16, id);
    Store8(at + 24, type);
    StoreBE32(at + 32, size);
    StoreBE32(at + 36, address);
  }
  // Stores type 6, a byte string, whatever type the id itself names; the test of long payloads
  // uses this to put bytes under an int32 id.
  uint32_t WriteBytes(uint32_t id, uint32_t size, uint32_t address, uint32_t overlapped = 0) {
    const uint32_t record = Scratch(40);
    PutWriteRecord(record, id, 6, size, address);
    return Call32("XamUserWriteProfileSettings", {0, 0, 1, record, overlapped});
  }
  std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) {
    return std::vector<uint8_t>(Host(address), Host(address) + size);
  }
  // The file name is the id in eight upper-case hex digits, such as 63E83FFF.
  fs::path SettingFile(uint32_t id) const {
    return kernel_state()->content_manager()->content_root() / "6E1F0C37" / "profile" / "User" /
           fmt::format("{:08X}", id);
  }

  static constexpr uint32_t kScratchSize = 0x10000;
  uint32_t scratch_ = 0;
  uint32_t next_ = 0;
  // Names the two settings that tests here change without setting them back. The
  // allocation-failure settings are not in the list, so the test using them resets them itself.
  SettingsGuard settings_{{"signin_user0", "user_language"}};
};

// --- Sign-in and identity ---

enum class SigninMode { kOn, kOff, kSwitchedOff };

class XamUserSigninTest : public XamUserTest, public ::testing::WithParamInterface<SigninMode> {};

TEST_P(XamUserSigninTest, AnswersByUserIndex) {
  // Signing in and checking the state first shows that a later change of the setting takes effect
  // in a running title, not only at start.
  if (GetParam() == SigninMode::kSwitchedOff) {
    ASSERT_TRUE(cvar::SetFlagByName("signin_user0", "true"));
    ASSERT_EQ(Call32("XamUserGetSigninState", {0}), 1u);
    ASSERT_TRUE(cvar::SetFlagByName("signin_user0", "no"));  // any text but 1/yes/true is false
  } else {
    ASSERT_TRUE(cvar::SetFlagByName("signin_user0", GetParam() == SigninMode::kOn ? "1" : "0"));
  }
  // Signed out from the start and signed out later must give the same answers, so both share one
  // set of expected rows.
  const bool on = GetParam() == SigninMode::kOn;
  const uint32_t out = Scratch(64);
  // One column per export, holding the exact code expected for that user index.
  struct Row {
    uint32_t index;
    uint32_t xuid, state, info, name, privilege, flags, tier, friends;
  };
  // Index 0 is the one user that can be signed in, 1 and 3 are valid but empty, 4 and 255 are out
  // of range. Signed out, user 0 loses its XUID and sign-in info but still answers the name,
  // privilege, flags and friends calls with 0. Index 255 differs from 4 in one column only: its
  // privilege check answers 0 instead of 87.
  const Row rows[] = {
      {0, on ? 0 : kNoSuchUser, on ? 1u : 0u, on ? 0 : kNoSuchUser, 0, 0, 0, 6, 0},
      {1, kNoSuchUser, 0, kNoSuchUser, kNoSuchUser, 1317, 1317, 1317, 1317},
      {3, kNoSuchUser, 0, kNoSuchUser, kNoSuchUser, 1317, 1317, 1317, 1317},
      {255, kInvalidArg, 0, kNoSuchUser, kInvalidArg, 0, 1317, 87, 87},
      {4, kInvalidArg, 0, kNoSuchUser, kInvalidArg, 87, 1317, 87, 87},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    // The pattern makes the next check meaningful: a refused call must clear the XUID to 0, not
    // leave the old bytes.
    StoreBE64(out, 0x1111111111111111ull);
    EXPECT_EQ(Call32("XamUserGetXUID", {row.index, 1, out}), row.xuid);
    EXPECT_EQ(LoadBE64(out), row.xuid == 0 ? kXuid : 0);
    EXPECT_EQ(Call32("XamUserGetSigninState", {row.index}), row.state);
    std::memset(Host(out), 0xAA, 40);
    EXPECT_EQ(Call32("XamUserGetSigninInfo", {row.index, 0, out}), row.info);
    if (row.info == 0) {
      EXPECT_EQ(LoadBE64(out), kXuid);
      EXPECT_EQ(LoadBE32(out + 12), 1u);
      EXPECT_STREQ(reinterpret_cast<const char*>(Host(out + 24)), "User");
    } else {
      // A refusal still clears all 40 bytes of the structure, so none of the 0xAA filling may
      // survive.
      EXPECT_EQ(Bytes(out, 40), std::vector<uint8_t>(40, 0));
    }
    EXPECT_EQ(Call32("XamUserGetName", {row.index, out, 16}), row.name);
    StoreBE32(out, 0xCDCDCDCD);
    EXPECT_EQ(Call32("XamUserCheckPrivilege", {row.index, 5, out}), row.privilege);
    // Unlike the XUID and the sign-in info, this output is left alone on a refusal, so the pattern
    // has to be there still.
    EXPECT_EQ(LoadBE32(out), row.privilege == 0 ? 0u : 0xCDCDCDCDu);
    EXPECT_EQ(Call32("XamUserContentRestrictionGetFlags", {row.index, out}), row.flags);
    EXPECT_EQ(Call32("XamUserContentRestrictionGetRating", {row.index, 0, out, out + 4}),
              row.flags);
    // Access is granted for every index in the table, the out-of-range ones too, which is why the
    // rows have no column for it.
    EXPECT_EQ(Call32("XamUserContentRestrictionCheckAccess", {row.index, 0, 0, 0, 0, out, 0}), 0u);
    EXPECT_EQ(LoadBE32(out), 1u);
    EXPECT_EQ(Call32("XamUserIsOnlineEnabled", {row.index}), 1u);
    EXPECT_EQ(Call32("XamUserGetMembershipTier", {row.index}), row.tier);
    StoreBE32(out, 0xCDCDCDCD);
    EXPECT_EQ(Call32("XamUserAreUsersFriends", {row.index, 0, 0, out, 0}), row.friends);
    // The result word is cleared even when the call answers 1317 or 87.
    EXPECT_EQ(LoadBE32(out), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Signin, XamUserSigninTest,
                         ::testing::Values(SigninMode::kOn, SigninMode::kOff,
                                           SigninMode::kSwitchedOff));

// An HRESULT with its top bit set is a negative 32-bit number, and these two exports widen it as
// such: 0x80070525 fills the 64-bit register as 0xFFFFFFFF80070525. Call32 would hide the
// difference, so this test uses Call.
TEST_F(XamUserTest, HresultsOfTheIdentityReadsAreSignExtended) {
  const uint32_t out = Scratch(8);
  EXPECT_EQ(Call("XamUserGetXUID", {1, 1, out}), 0xFFFFFFFF80070525ull);
  EXPECT_EQ(Call("XamUserGetXUID", {0, 0, out}), 0xFFFFFFFF80070525ull);  // no type bit
  EXPECT_EQ(Call("XamUserGetXUID", {0, 1, 0}), 0xFFFFFFFF80070057ull);
  // Either type bit is enough: 2 gives the same XUID as 1 does.
  EXPECT_EQ(Call("XamUserGetXUID", {0, 2, out}), 0u);
  EXPECT_EQ(LoadBE64(out), kXuid);
  EXPECT_EQ(Call("XamUserGetSigninInfo", {0, 0, 0}), 0xFFFFFFFF80070057ull);
  // The others zero-extend.
  EXPECT_EQ(Call("XamUserGetName", {1, out, 16}), 0x80070525ull);
}

// The two name reads treat a short buffer differently: XamUserGetName cuts the text to fit, while
// XamUserGetGamerTag refuses fewer than 16 units even though "User" would fit in 15.
TEST_F(XamUserTest, NameAndGamerTagCuts) {
  const uint32_t out = Scratch(64);
  struct Case {
    uint32_t length;
    std::string written;  // what the buffer holds after, "" for nothing written
  };
  // A buffer of n bytes gets at most n - 1 characters and a terminator, so 3 gives "Us" and a zero
  // byte. The strings are built with explicit lengths because a literal would otherwise end at
  // that zero.
  const Case cases[] = {{0, ""},
                        {1, std::string(1, '\0')},
                        {3, std::string("Us\0", 3)},
                        {16, std::string("User\0", 5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::memset(Host(out), 0xAA, 16);
    EXPECT_EQ(Call32("XamUserGetName", {0, out, c.length}), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(out)), c.written.size()), c.written);
    // The first byte after the expected text must still hold the filling. With length 16 that is
    // byte 5, so the rest of the buffer is not padded; with length 0 it is byte 0.
    EXPECT_EQ(Load8(out + static_cast<uint32_t>(c.written.size())), 0xAA);
  }
  EXPECT_EQ(Call32("XamUserGetName", {0, 0, 16}), kInvalidArg);
  // A length of 0 succeeds even with a null buffer, while the same null with length 16 is refused.
  EXPECT_EQ(Call32("XamUserGetName", {0, 0, 0}), 0u);

  std::memset(Host(out), 0xAA, 40);
  EXPECT_EQ(Call32("XamUserGetGamerTag", {0, out, 15}), kInvalidArg);
  EXPECT_EQ(Load8(out), 0xAA);
  EXPECT_EQ(Call32("XamUserGetGamerTag", {0, out, 16}), 0u);
  EXPECT_EQ(ReadUtf16(out), u"User");
  // "User" and its terminator are 5 units, 10 bytes, so the unit at offset 10 must be untouched.
  EXPECT_EQ(LoadBE16(out + 10), 0xAAAA);
  EXPECT_EQ(Call32("XamUserGetGamerTag", {0, 0, 16}), kInvalidArg);
}

// With an overlapped record the call answers 997 whatever the outcome, and the record holds the
// result: the code in word 0 and the extended error at offset 24. The result pointer may then be
// null, which the call without a record refuses with 87.
TEST_F(XamUserTest, FriendsAndAccessCompleteTheirOverlappedRecords) {
  const uint32_t overlapped = Scratch(28);
  EXPECT_EQ(Call32("XamUserAreUsersFriends", {2, 0, 0, 0, overlapped}), kPending);
  // The failure shows as the general code 1627 here, and the user error, in HRESULT form, sits
  // only in the extended word.
  EXPECT_EQ(LoadBE32(overlapped), 1627u);
  EXPECT_EQ(LoadBE32(overlapped + 24), kNoSuchUser);
  EXPECT_EQ(LoadBE32(overlapped + 4), 0u);
  EXPECT_EQ(Call32("XamUserAreUsersFriends", {0, 0, 0, 0, overlapped}), kPending);
  EXPECT_EQ(LoadBE32(overlapped), 0u);
  EXPECT_EQ(LoadBE32(overlapped + 24), 0u);
  EXPECT_EQ(Call32("XamUserAreUsersFriends", {0, 0, 0, 0, 0}), 87u);

  const uint32_t access = Scratch(4);
  // Seeded with the pending code so that a 0 afterwards proves the record was completed. This
  // export answers 0 directly even when it is given a record.
  StoreBE32(overlapped, kPending);
  EXPECT_EQ(Call32("XamUserContentRestrictionCheckAccess", {7, 0, 0, 0, 0, access, overlapped}),
            0u);
  EXPECT_EQ(LoadBE32(access), 1u);
  EXPECT_EQ(LoadBE32(overlapped), 0u);
}

// Output pointers the exports write: a null one is refused and nothing is written.
TEST_F(XamUserTest, NullOutputsAreRefused) {
  const uint32_t out = Scratch(16);
  EXPECT_EQ(Call32("XamUserCheckPrivilege", {0, 5, 0}), 87u);
  EXPECT_EQ(Call32("XamUserContentRestrictionGetFlags", {0, 0}), 87u);
  EXPECT_EQ(Call32("XamUserContentRestrictionGetRating", {0, 0, 0, out}), 87u);
  EXPECT_EQ(Call32("XamUserContentRestrictionGetRating", {0, 0, out, 0}), 87u);
  EXPECT_EQ(Call32("XamUserContentRestrictionCheckAccess", {0, 0, 0, 0, 0, 0, 0}), 87u);
  EXPECT_EQ(Call32("XamParseGamerTileKey", {0, out, 0, out + 8}), 87u);
  EXPECT_EQ(Call32("XamSessionCreateHandle", {0}), 87u);
  EXPECT_EQ(Call32("XamSessionRefObjByHandle", {1, 0}), 87u);
  EXPECT_EQ(Call32("XamReadTileToTexture", {0, 0, 1, 0, 0, 256, 64, 0}), 87u);
  // Some refused calls had one valid pointer into this buffer beside the null one, so this also
  // covers the output that could have been written.
  EXPECT_EQ(Bytes(out, 16), std::vector<uint8_t>(16, 0));
}

// The order matters as well as the content: id 10 with data 1 has to arrive before id 9 with data
// 0, and nothing may follow.
TEST_F(XamUserTest, ShowSigninUiBroadcastsOpenThenSystemUi) {
  system::KernelState::ResetStartupNotificationsForTesting();
  const uint32_t handle = kernel::xam::qovXamNotifyCreateListener(~0ull, 0, 10);
  auto listener = kernel_state()->object_table()->LookupObject<system::XNotifyListener>(handle);
  ASSERT_TRUE(listener);
  uint32_t id = 0, data = 0;
  // Empties whatever the new listener was already given, so that the notifications checked next
  // can only come from the export call.
  while (listener->DequeueNotification(&id, &data)) {
  }
  EXPECT_EQ(Call32("XamShowSigninUI", {1, 0}), 0u);
  ASSERT_TRUE(listener->DequeueNotification(&id, &data));
  EXPECT_EQ(id, 10u);
  EXPECT_EQ(data, 1u);
  ASSERT_TRUE(listener->DequeueNotification(&id, &data));
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(data, 0u);
  EXPECT_FALSE(listener->DequeueNotification(&id, &data));
}

// --- Profile settings ---

TEST_F(XamUserTest, ReadsAreByteExact) {
  // One int32: header, then the record.
  uint32_t buffer = Scratch(48, 0xEE);
  // 48 bytes are the 8-byte header and one 40-byte record. An int32 sits in the record itself and
  // needs no room behind it.
  ASSERT_EQ(Read(Ids({0x10040003}), 1, SizeWord(48), buffer), 0u);
  EXPECT_EQ(LoadBE32(buffer), 1u);
  // The header holds a guest address, not an offset, and the records start right behind it.
  EXPECT_EQ(LoadBE32(buffer + 4), buffer + 8);
  EXPECT_EQ(LoadBE32(buffer + 8), 1u);  // source: an ordinary setting with a value
  // Without a XUID list the field is written as 0; the 0xEE filling shows that it is not merely
  // skipped.
  EXPECT_EQ(LoadBE64(buffer + 16), 0u);
  EXPECT_EQ(LoadBE32(buffer + 24), 0x10040003u);
  EXPECT_EQ(Load8(buffer + 32), 1);
  EXPECT_EQ(LoadBE32(buffer + 40), 3u);
  EXPECT_EQ(LoadBE32(buffer + 44), 0u);

  // A string: 8 + 40 + its 100-byte reserve; the text right after the record.
  buffer = Scratch(148, 0xEE);
  ASSERT_EQ(Read(Ids({0x4064000F}), 1, SizeWord(148), buffer), 0u);
  EXPECT_EQ(Load8(buffer + 32), 4);
  // The size is in bytes and counts the terminator: 21 characters and a zero are 22 units, 44
  // bytes. The reserve of 100 only decides how large the buffer must be.
  EXPECT_EQ(LoadBE32(buffer + 40), 44u);
  EXPECT_EQ(LoadBE32(buffer + 44), buffer + 48);
  EXPECT_EQ(ReadUtf16(buffer + 48), u"gamercard_picture_key");

  // The empty string: type 4 without a payload.
  buffer = Scratch(8 + 40 + 44, 0xEE);
  ASSERT_EQ(Read(Ids({0x402C0011}), 1, SizeWord(92), buffer), 0u);
  EXPECT_EQ(Load8(buffer + 32), 4);
  // Size and address are checked together as one 64-bit zero. The buffer still had to include the
  // 44 bytes the id reserves.
  EXPECT_EQ(LoadBE64(buffer + 40), 0u);

  // A title setting never written reads with source 0 and a zero value.
  buffer = Scratch(1048, 0xEE);
  ASSERT_EQ(Read(Ids({kTitleSetting}), 1, SizeWord(1048), buffer), 0u);
  EXPECT_EQ(LoadBE32(buffer + 8), 0u);
  EXPECT_EQ(Bytes(buffer + 32, 16), std::vector<uint8_t>(16, 0));

  // With a XUID list every user index is accepted and each record carries the XUID.
  buffer = Scratch(8 + 80, 0xEE);
  // The listed XUID is zero, and user 3 is not signed in, yet the read succeeds and the records
  // carry the default user's XUID.
  ASSERT_EQ(Read(Ids({0x10040003, 0x10040006}), 2, SizeWord(88), buffer, 3, 1, Scratch(8)), 0u);
  EXPECT_EQ(LoadBE64(buffer + 16), kXuid);
  // The second record starts at buffer + 48, so its XUID is at 56 and its value at 80.
  EXPECT_EQ(LoadBE64(buffer + 56), kXuid);
  EXPECT_EQ(LoadBE32(buffer + 80), 250u);
}

TEST_F(XamUserTest, ReadRefusals) {
  const uint32_t ids = Ids({0x10040003});
  // Too small: the size is reported only when the caller gave 0.
  uint32_t size = SizeWord(0);
  EXPECT_EQ(Read(ids, 1, size, 0), 122u);
  EXPECT_EQ(LoadBE32(size), 48u);
  // One byte short of the 48 needed: the code is the same as for size 0, but the caller's word
  // keeps its 47.
  size = SizeWord(47);
  EXPECT_EQ(Read(ids, 1, size, Scratch(48)), 122u);
  EXPECT_EQ(LoadBE32(size), 47u);
  // Counts outside 1-32, a missing size word, a size without a buffer.
  EXPECT_EQ(Read(ids, 0, SizeWord(48), Scratch(48)), 87u);
  EXPECT_EQ(Read(ids, 33, SizeWord(4096), Scratch(4096)), 87u);
  EXPECT_EQ(Read(ids, 1, 0, Scratch(48)), 87u);
  EXPECT_EQ(Read(ids, 1, SizeWord(48), 0), 87u);
  // Another user without a XUID list, also a list with no XUIDs in it.
  EXPECT_EQ(Read(ids, 1, SizeWord(48), Scratch(48), 1), 1317u);
  EXPECT_EQ(Read(ids, 1, SizeWord(48), Scratch(48), 1, 0, Scratch(8)), 1317u);
  const uint32_t overlapped = Scratch(28);
  EXPECT_EQ(Read(ids, 1, SizeWord(48), Scratch(48), 1, 0, 0, overlapped), kPending);
  // A refused read puts the plain code in word 0, where the friends call puts 1627.
  EXPECT_EQ(LoadBE32(overlapped), 1317u);

  // A missing id: one error line naming it, nothing written, even with a present id beside it.
  const uint32_t buffer = Scratch(88, 0xEE);
  // Cleared so that the count below covers this call alone.
  log().Clear();
  EXPECT_EQ(Read(Ids({0x10040003, 0x10041234}), 2, SizeWord(88), buffer), 87u);
  EXPECT_EQ(log().Count("requested unimplemented setting 10041234"), 1u);
  // The valid id comes first in the list, so an untouched buffer shows that every id is checked
  // before the first record is written.
  EXPECT_EQ(Bytes(buffer, 88), std::vector<uint8_t>(88, 0xEE));
}

TEST_F(XamUserTest, TitleSettingsPersistAcrossRuns) {
  // A null address with a size is accepted and stores that many zero bytes, which is what
  // read_back expects.
  ASSERT_EQ(WriteBytes(kTitleSetting, 4, 0), 0u);
  auto read_back = [&] {
    const uint32_t buffer = Scratch(1048, 0xEE);
    ASSERT_EQ(Read(Ids({kTitleSetting}), 1, SizeWord(1048), buffer), 0u);
    EXPECT_EQ(LoadBE32(buffer + 8), 2u);  // a title setting with a value
    EXPECT_EQ(Load8(buffer + 32), 6);
    EXPECT_EQ(LoadBE32(buffer + 40), 4u);
    EXPECT_EQ(LoadBE32(buffer + 44), buffer + 48);
    // The fifth byte keeps its filling: only the 4 stored bytes are copied, not the 1000 the id
    // reserves.
    EXPECT_EQ(Bytes(buffer + 48, 5), (std::vector<uint8_t>{0, 0, 0, 0, 0xEE}));
  };
  read_back();
  {
    std::ifstream file(SettingFile(kTitleSetting), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0));
  }
  // The second read_back runs in a new run of the system and so depends on what was saved, not on
  // what the first run held in memory.
  Restart();
  StartTitle(true);
  read_back();
}

TEST_F(XamUserTest, WriteSkipsBadRecordsAndKeepsTheOthers) {
  const uint32_t data = Scratch(8);
  StoreBE32(data, 0x01020304);
  const uint32_t records = Scratch(4 * 40);
  PutWriteRecord(records, 0x10040002, 0xFF, 4, data);          // skipped silently
  // The size is taken as unsigned, so 0x80000000 is logged as 2147483648 and refused as too large
  // instead of passing as a negative number.
  PutWriteRecord(records + 40, 0x10040004, 6, 0x80000000, 0);  // too large
  PutWriteRecord(records + 80, 0x10040005, 6, 4, 0x00001000);  // not guest memory
  PutWriteRecord(records + 120, kTitleSetting, 6, 4, data);    // stored
  log().Clear();
  // The call answers 0 although three of its four records are dropped. Callers get no sign of that
  // in the result; only the log tells, and not for type 0xFF.
  EXPECT_EQ(Call32("XamUserWriteProfileSettings", {0, 0, 4, records, 0}), 0u);
  EXPECT_FALSE(log().Has("10040002"));
  EXPECT_EQ(log().Count("setting 10040004 of 2147483648 bytes is larger than 64 KiB"), 1u);
  EXPECT_EQ(log().Count("setting 10040005: 4 bytes at 00001000 are not readable"), 1u);

  const uint32_t buffer = Scratch(8 + 120 + 1000, 0xEE);
  // 8 + 3 x 40 + 1000 = 1128: the two int32 ids add nothing beyond their records.
  ASSERT_EQ(Read(Ids({0x10040002, 0x10040004, kTitleSetting}), 3, SizeWord(1128), buffer), 0u);
  EXPECT_EQ(Load8(buffer + 32), 1);       // unchanged int32
  EXPECT_EQ(Load8(buffer + 72), 1);       // unchanged int32
  // The third record starts at 8 + 2 x 40 = 88, so its size is at 120 and its address at 124.
  EXPECT_EQ(LoadBE32(buffer + 120), 4u);  // the stored bytes' size
  // The inner load fetches the guest address from the record, the outer one the bytes it points
  // to.
  EXPECT_EQ(LoadBE32(LoadBE32(buffer + 124)), 0x01020304u);

  // Other type codes are logged and skipped; another user answers 1317.
  PutWriteRecord(records, 0x10040002, 1, 4, data);
  EXPECT_EQ(Call32("XamUserWriteProfileSettings", {0, 0, 1, records, 0}), 0u);
  EXPECT_TRUE(log().Has("XamUserWriteProfileSettings: Unimplemented data type 1"));
  EXPECT_EQ(Call32("XamUserWriteProfileSettings", {0, 1, 1, records, 0}), 1317u);
  EXPECT_EQ(Call32("XamUserWriteProfileSettings", {0, 0, 0, records, 0}), 87u);
}

// A write may store more than an id reserves (even under an int32 id, which reserves nothing):
// the size a read asks for covers what is stored, and nothing is written past the buffer.
TEST_F(XamUserTest, ReadSizeCoversPayloadsLongerThanTheReserve) {
  const uint32_t big = Scratch(2000, 0x5A);
  const uint32_t small = Scratch(16, 0xA5);
  ASSERT_EQ(WriteBytes(kTitleSetting, 2000, big), 0u);
  // The stored type replaces the one the id names, so this id now needs payload room that its
  // digits do not show.
  ASSERT_EQ(WriteBytes(0x10040003, 16, small), 0u);
  const uint32_t ids = Ids({kTitleSetting, 0x10040003});
  constexpr uint32_t kGuard = 64;
  // Sized from the reserves: 8 + 80 + 1000.
  uint32_t buffer = Scratch(1088 + kGuard, 0xEE);
  // Enough if only the ids were looked at, but too small for what is stored, so the read has to
  // refuse it.
  EXPECT_EQ(Read(ids, 2, SizeWord(1088), buffer), 122u);
  uint32_t size = SizeWord(0);
  EXPECT_EQ(Read(ids, 2, size, 0), 122u);
  const uint32_t needed = LoadBE32(size);
  // Each setting counts with the larger of its reserve and its stored size: 2000 instead of 1000
  // and 16 instead of none, 2104 bytes in total.
  EXPECT_EQ(needed, 8u + 80 + 2000 + 16);
  buffer = Scratch(needed + kGuard, 0xEE);
  ASSERT_EQ(Read(ids, 2, SizeWord(needed), buffer), 0u);
  EXPECT_EQ(LoadBE32(buffer + 8 + 32), 2000u);
  EXPECT_EQ(LoadBE32(buffer + 8 + 36), buffer + 88);
  EXPECT_EQ(Bytes(buffer + 88, 2000), std::vector<uint8_t>(2000, 0x5A));
  EXPECT_EQ(Load8(buffer + 48 + 24), 6);  // the int32 id now holds bytes
  // Payloads are packed in the order of the ids: the first starts at 88 and takes 2000 bytes, so
  // the second starts at 2088.
  EXPECT_EQ(LoadBE32(buffer + 48 + 36), buffer + 2088);
  EXPECT_EQ(Bytes(buffer + 2088, 16), std::vector<uint8_t>(16, 0xA5));
  EXPECT_EQ(Bytes(buffer + needed, kGuard), std::vector<uint8_t>(kGuard, 0xEE));
}

// Writers store values of changing lengths, each byte holding the length's low byte, while
// readers read the setting: every read sees one whole value (its size and its bytes agree), and
// once all have stopped the file holds what the profile answers, the last value one of the
// writers stored.
TEST_F(XamUserTest, ConcurrentWritesAndReadsOfOneSetting) {
  std::atomic<bool> stop{false};
  // Guest threads only count what goes wrong; the main thread checks the totals after they have
  // ended.
  std::atomic<int> failures{0}, torn{0}, reads{0};
  constexpr int kWriters = 4;
  // One slot per writer, set only after its write succeeded, so each slot ends with the length of
  // that writer's last stored value.
  std::atomic<uint32_t> last_length[kWriters];
  std::vector<system::object_ref<system::XThread>> threads;
  for (int t = 0; t < 8; ++t) {
    const bool writer = t < kWriters;
    const uint32_t block = Scratch(4096);
    if (writer)
      last_length[t] = 0;
    threads.push_back(StartOnGuestThread([&, writer, block, t](PPCContext& ctx) {
      // The parts of the 4096-byte block must not overlap: the 40-byte record ends at 56, the read
      // buffer runs from 64 to at most 1112, and a payload of up to 900 bytes starts at 2048.
      const uint32_t ids = block, size = block + 4, record = block + 16, buffer = block + 64,
                     payload = block + 2048;
      StoreBE32(ids, kTitleSetting);
      uint32_t round = 0;
      while (!stop.load()) {
        if (writer) {
          // Lengths run from 1 to 900 and are never 0; writer 1 in its third round gets 1 + (14 +
          // 131) % 900 = 146. The offset of 131 per writer keeps the threads from starting with
          // equal lengths.
          const uint32_t length = 1 + (round++ * 7 + t * 131) % 900;
          // The byte is the length modulo 256, so a 300-byte value is filled with 44. A reader can
          // check a value from its size alone, without knowing who wrote it.
          std::memset(Host(payload), static_cast<uint8_t>(length), length);
          PutWriteRecord(record, kTitleSetting, 6, length, payload);
          if (Call32("XamUserWriteProfileSettings", {0, 0, 1, record, 0}) != 0)
            failures.fetch_add(1);
          else
            last_length[t] = length;
        } else {
          // Set again for each read because the word is also an output. 1048 is always enough,
          // since no value here exceeds the 1000 bytes the id reserves; a refusal would therefore
          // be a real failure.
          StoreBE32(size, 1048);
          if (Read(ids, 1, size, buffer) != 0) {
            failures.fetch_add(1);
            continue;
          }
          reads.fetch_add(1);
          if (LoadBE32(buffer + 8) != 2)
            continue;  // nothing stored yet
          const uint32_t length = LoadBE32(buffer + 40);
          const std::vector<uint8_t> bytes = Bytes(LoadBE32(buffer + 44), length);
          // The length is tested first, so the comparison vector is built only for sizes a writer
          // can have produced.
          if (length == 0 || length > 900 ||
              bytes != std::vector<uint8_t>(length, static_cast<uint8_t>(length))) {
            torn.fetch_add(1);
          }
        }
      }
    }));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop.store(true);
  // The threads use this function's locals by reference, so all of them must have ended before the
  // totals are read or the function returns.
  for (auto& thread : threads)
    EXPECT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);

  const uint32_t buffer = Scratch(1048);
  ASSERT_EQ(Read(Ids({kTitleSetting}), 1, SizeWord(1048), buffer), 0u);
  const uint32_t length = LoadBE32(buffer + 40);
  const std::vector<uint8_t> answered = Bytes(LoadBE32(buffer + 44), length);
  std::ifstream file(SettingFile(kTitleSetting), std::ios::binary);
  // Memory and disk must agree on the winner: a file saved in a different order from the values in
  // memory would differ here.
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}), answered);
  bool a_last_value = false;
  // Each writer's own writes follow one another, so an earlier value of a writer can never be the
  // final one; whichever write came last overall must be the last of its thread.
  for (const auto& last : last_length)
    a_last_value |= last.load() == length;
  EXPECT_TRUE(a_last_value) << "the stored length " << length << " is no writer's last";
}

// A title setting whose file cannot be written (a full device, a read-only folder) is no saved
// setting: the write answers the error (through the overlapped record too), the reason is
// logged, nothing temporary is left, and the setting keeps the value its file holds, in this run
// and the next.
TEST_F(XamUserTest, ATitleSettingThatCannotBeWrittenAnswersAnErrorAndKeepsItsValue) {
  // 112 and 5 are the Win32 codes for a full disk and for denied access; `reason` is the host's
  // text expected in the log.
  struct Case {
    UnwritableUserData kind;
    uint32_t error;
    const char* reason;
  };
  for (const Case& c :
       {Case{UnwritableUserData::kFullDevice, 112, "write failed: File too large"},
        Case{UnwritableUserData::kReadOnlyFolder, 5, "create failed: Permission denied"}}) {
    SCOPED_TRACE(c.reason);
    // Failures inside the child are gathered in `checks` and answered as text at the end.
    testing::ExpectInFreshProcess([&]() -> std::string {
      testing::ChildChecks checks;
      const uint32_t stored = Scratch(4);
      StoreBE32(stored, 0x01020304);
      // This write has to come before the folder is made unwritable: it puts the file and its
      // folder in place and gives the failed writes a value they must not disturb.
      checks.Check(WriteBytes(kTitleSetting, 4, stored) == 0, "the first value is stored");
      const fs::path folder = SettingFile(kTitleSetting).parent_path();
      const uint32_t larger = Scratch(4000, 0x5A);
      const uint32_t overlapped = Scratch(28);
      {
        // Lives only for the two failing writes. The block ends before the value is read back and
        // the system restarted, so those steps run with the folder usable again.
        UnwritableScope unwritable(c.kind, folder, game_folder().parent_path());
        checks.Check(WriteBytes(kTitleSetting, 4000, larger) == c.error,
                     "the write answers the error");
        checks.Check(WriteBytes(kTitleSetting, 4000, larger, overlapped) == kPending &&
                         LoadBE32(overlapped) == c.error,
                     "an overlapped write completes with the error");
      }
      checks.Check(log().Has("UserProfile::SaveSetting: cannot write"), "the failure is logged");
      checks.Check(log().Has(c.reason), std::string("the log says why: ") + c.reason);
      // Also catches a failed write that stayed in memory: 4000 bytes would need a buffer of 4048,
      // so this read of 1048 would be refused.
      auto holds_the_stored_value = [&] {
        const uint32_t buffer = Scratch(1048);
        return Read(Ids({kTitleSetting}), 1, SizeWord(1048), buffer) == 0 &&
               LoadBE32(buffer + 40) == 4 && LoadBE32(LoadBE32(buffer + 44)) == 0x01020304;
      };
      checks.Check(holds_the_stored_value(), "the setting keeps the stored value");
      std::ifstream file(SettingFile(kTitleSetting), std::ios::binary);
      // The file is the raw payload with no header, in guest byte order: 0x01020304 is stored as
      // 1, 2, 3, 4.
      checks.Check(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}) ==
                       std::vector<uint8_t>{1, 2, 3, 4},
                   "the file keeps the stored value");
      for (const auto& entry : fs::directory_iterator(folder))
        checks.Check(entry.path().extension() != ".tmp", "left " + entry.path().string());
      Restart();
      StartTitle(true);
      checks.Check(holds_the_stored_value(), "the next run reads the stored value");
      return checks.failures();
    });
  }
}

// --- Achievements ---

struct Batch {
  uint32_t result;
  uint32_t count;
};

// Adds the two steps an achievement test needs: Create for a handle and buffer size, then
// Enumerate until it answers 18, the code for no more entries.
class XamAchievementTest : public XamUserTest {
 protected:
  // Creates an enumerator for user 0; answers the handle, the buffer size in `*size`.
  uint32_t Create(uint32_t flags, uint32_t count, uint32_t* size = nullptr) {
    // The export fills two words, the buffer size and then the handle. The 0xCD filling keeps an
    // unwritten word from looking like a valid zero.
    const uint32_t out = Scratch(8, 0xCD);
    EXPECT_EQ(
        Call32("XamUserCreateAchievementEnumerator", {0, 0, 0, flags, 0, count, out, out + 4}), 0u);
    if (size)
      *size = LoadBE32(out);
    return LoadBE32(out + 4);
  }
  Batch Enumerate(uint32_t handle, uint32_t buffer) {
    // A new zeroed word per call, so a count cannot be left over from the batch before.
    const uint32_t count = Scratch(4);
    const uint32_t result = Call32("XamEnumerate", {handle, 0, buffer, 0, count, 0});
    return {result, LoadBE32(count)};
  }
};

TEST_F(XamAchievementTest, BatchesAndSizes) {
  uint32_t size = 0;
  const uint32_t handle = Create(0, 5, &size);
  // Without texts an entry is 36 bytes, and 5 x 36 = 180. The title has 7 achievements, so the
  // batches hold 5 and 2, and the third call answers 18.
  EXPECT_EQ(size, 180u);
  const uint32_t buffer = Scratch(180);
  Batch batch = Enumerate(handle, buffer);
  EXPECT_EQ(batch.result, 0u);
  EXPECT_EQ(batch.count, 5u);
  EXPECT_EQ(LoadBE32(buffer), 1u);
  EXPECT_EQ(LoadBE32(buffer + 4), 0u);  // no texts asked for
  EXPECT_EQ(LoadBE32(buffer + 16), 101u);
  EXPECT_EQ(LoadBE32(buffer + 20), 10u);
  EXPECT_EQ(LoadBE64(buffer + 24), 0u);
  EXPECT_EQ(LoadBE32(buffer + 32), 1u);
  batch = Enumerate(handle, buffer);
  EXPECT_EQ(batch.result, 0u);
  EXPECT_EQ(batch.count, 2u);
  // Each batch starts at the front of the buffer again, so offset 36 now holds achievement 7, the
  // second entry of the second batch.
  EXPECT_EQ(LoadBE32(buffer + 36), 7u);
  EXPECT_EQ(LoadBE32(buffer + 36 + 32), 8u);
  EXPECT_EQ(Enumerate(handle, buffer).result, 18u);

  Create(1, 2, &size);
  // Asking for a text adds 464 bytes of room per achievement: 2 x (36 + 464) = 1000. Flag 8 in the
  // next case adds none.
  EXPECT_EQ(size, 1000u);
  Create(8, 1, &size);
  EXPECT_EQ(size, 36u);

  // User 4 and missing pointers are refused before anything is written.
  const uint32_t out = Scratch(8, 0xCD);
  EXPECT_EQ(Call32("XamUserCreateAchievementEnumerator", {0, 4, 0, 0, 0, 5, out, out + 4}), 87u);
  EXPECT_EQ(LoadBE32(out), 0xCDCDCDCDu);
  EXPECT_EQ(Call32("XamUserCreateAchievementEnumerator", {0, 0, 0, 0, 0, 0, out, out + 4}), 87u);
  EXPECT_EQ(Call32("XamUserCreateAchievementEnumerator", {0, 3, 0, 0, 0, 5, 0, out + 4}), 87u);
  EXPECT_EQ(Call32("XamUserCreateAchievementEnumerator", {0, 3, 0, 0, 0, 5, out, 0}), 87u);
  EXPECT_EQ(LoadBE32(out + 4), 0xCDCDCDCDu);
}

// An enumerator whose guest header cannot be allocated answers the status and leaves no handle
// in the table (the guest never learns it, so nothing else would close it).
TEST_F(XamAchievementTest, AFailedCreationLeavesNoHandle) {
  const size_t handles = kernel_state()->object_table()->handle_count();
  const uint32_t out = Scratch(8, 0xCD);
  // Reset here so that failure counting starts at this call, and again after it so that no later
  // allocation is affected. The setting is turned off before anything is checked, because a failed
  // check must not leave it active.
  memory::ResetAllocFailureStateForTesting();
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0x30000000"));
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_nth", "0"));
  const uint32_t status =
      Call32("XamUserCreateAchievementEnumerator", {0, 0, 0, 0, 0, 5, out, out + 4});
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0"));
  memory::ResetAllocFailureStateForTesting();
  EXPECT_EQ(status, X_STATUS_NO_MEMORY);
  EXPECT_EQ(LoadBE32(out), 180u);  // written before the set-up
  // The handle word is written only on success, so a caller that ignores the status finds its own
  // old bytes there.
  EXPECT_EQ(LoadBE32(out + 4), 0xCDCDCDCDu);
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles);
}

TEST_F(XamAchievementTest, TextsFollowRoomForAWholeBatch) {
  // The buffer is 3 x 500 bytes: the entries come first, and the texts share the room from offset
  // 108 on.
  const uint32_t handle = Create(1, 3);
  const uint32_t buffer = Scratch(1500, 0xEE);
  ASSERT_EQ(Enumerate(handle, buffer).count, 3u);
  // Achievement 1's label (200 units) at buffer + 3 x 36, achievement 2's directly after it.
  EXPECT_EQ(LoadBE32(buffer + 4), buffer + 108);
  EXPECT_EQ(ReadUtf16(buffer + 108), std::u16string(200, u'L'));
  // Texts are packed with no fixed slot per achievement: the first label ends 402 bytes after 108,
  // at 510, and the next one begins there.
  EXPECT_EQ(LoadBE32(buffer + 36 + 4), buffer + 108 + 402);
  EXPECT_EQ(ReadUtf16(buffer + 510), u"Achievement 2");
  EXPECT_EQ(LoadBE32(buffer + 8), 0u);  // descriptions not asked for
  // A byte that is no UTF-8 arrives as U+FFFD.
  EXPECT_EQ(ReadUtf16(LoadBE32(buffer + 72 + 4)), u"Bad \uFFFD");
}

TEST_F(XamAchievementTest, ABatchBudgetThatRunsOutSkipsOnlyWhatDoesNotFit) {
  // Flags 1, 2 and 4 ask for the label, the description and the unachieved text, so 7 asks for all
  // three.
  const uint32_t handle = Create(7, 1);
  const uint32_t buffer = Scratch(500, 0xEE);
  ASSERT_EQ(Enumerate(handle, buffer).count, 1u);
  // 464 bytes: the label takes 402, the description (202) no longer fits, the missing unachieved
  // text (one zero unit) still does.
  EXPECT_EQ(LoadBE32(buffer + 4), buffer + 36);
  EXPECT_EQ(LoadBE32(buffer + 8), 0u);
  // The skipped description uses up nothing: after the label 464 - 402 = 62 bytes are left, and
  // the next text goes directly behind the label. A text that did not fit has address 0, while a
  // missing one has an address and is empty.
  EXPECT_EQ(LoadBE32(buffer + 12), buffer + 36 + 402);
  EXPECT_EQ(LoadBE16(buffer + 36 + 402), 0u);
}

TEST_F(XamAchievementTest, LanguageSettingPicksTheTable) {
  struct Case {
    const char* language;
    std::u16string label;
  };
  // Language 3 has its own label, while 5 gets the same one as language 1. Achievement 2 is used
  // because the fixture leaves its texts unchanged.
  const Case cases[] = {{"3", u"Erfolg 2"}, {"5", u"Achievement 2"}, {"1", u"Achievement 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_TRUE(cvar::SetFlagByName("user_language", c.language));
    // A new enumerator for each language, created after the setting has changed.
    const uint32_t handle = Create(1, 2);
    const uint32_t buffer = Scratch(1000);
    ASSERT_EQ(Enumerate(handle, buffer).count, 2u);
    EXPECT_EQ(ReadUtf16(LoadBE32(buffer + 36 + 4)), c.label);
  }
}

TEST_F(XamAchievementTest, ATitleWithoutABlockHasNone) {
  // SetUp has already started a title with a block, so the system is restarted before one without
  // it is loaded.
  Restart();
  StartTitle(false);
  const uint32_t handle = Create(0, 5);
  // Creation still succeeds; the lack of achievements only shows when the first enumeration
  // answers 18 at once.
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(Enumerate(handle, Scratch(180)).result, 18u);
}

// --- Tiles, sessions, stubs ---

TEST_F(XamUserTest, TileAndSessionConstants) {
  const uint32_t out = Scratch(12);
  EXPECT_EQ(Call32("XamParseGamerTileKey", {0, out, out + 4, out + 8}), 0u);
  EXPECT_EQ(LoadBE32(out), 0xC0DE0001u);
  EXPECT_EQ(LoadBE32(out + 4), 0xC0DE0002u);
  EXPECT_EQ(LoadBE32(out + 8), 0xC0DE0003u);
  EXPECT_EQ(Call32("XamSessionCreateHandle", {out}), 0u);
  EXPECT_EQ(LoadBE32(out), 0xCAFEDEADu);
  EXPECT_EQ(Call32("XamSessionRefObjByHandle", {1, out}), 0u);
  EXPECT_EQ(LoadBE32(out), 0xDEADF00Du);

  // 256 x 64 = 16384 bytes are filled, and the 16 extra bytes show a fill that runs too far. In
  // the last case 0x10000 x 0x10000 is 2^32, which 32 bits would turn into 0, so the product has
  // to be computed in 64.
  const uint32_t texture = Scratch(16384 + 16, 0);
  const uint32_t overlapped = Scratch(28);
  EXPECT_EQ(Call32("XamReadTileToTexture", {0, 0, 1, 0, texture, 256, 64, overlapped}), kPending);
  EXPECT_EQ(Bytes(texture, 16384), std::vector<uint8_t>(16384, 0xFF));
  EXPECT_EQ(Load8(texture + 16384), 0);
  EXPECT_EQ(LoadBE32(overlapped), 0u);
  EXPECT_EQ(Call32("XamReadTileToTexture", {0, 0, 0, 0, texture, 256, 64, 0}), 87u);
  // pitch x height in 64 bits: 0x10000 x 0x10000 is no range of guest memory.
  EXPECT_EQ(Call32("XamReadTileToTexture", {0, 0, 1, 0, texture, 0x10000, 0x10000, 0}), 87u);
  // The answer depends on the overlapped record alone: 997 with one, 0 without.
  EXPECT_EQ(Call32("XamWriteGamerTile", {0, 0, 0, 0, 0, overlapped}), kPending);
  EXPECT_EQ(Call32("XamWriteGamerTile", {0, 0, 0, 0, 0, 0}), 0u);
}

TEST_F(XamUserTest, StubsLogAndLeaveTheirArguments) {
  const std::vector<std::string_view> views = {
      "__imp__XamUserAddRecentPlayer",
      "__imp__XamUserAllowedToPostToSocialNetwork",
      "__imp__XamUserCreateAvatarAssetEnumerator",
      "__imp__XamUserCreatePlayerEnumerator",
      "__imp__XamUserCreateStatsEnumerator",
      "__imp__XamUserCreateTitlesPlayedEnumerator",
      "__imp__XamUserFlushLogonQueue",
      "__imp__XamUserGetAge",
      "__imp__XamUserGetAgeGroup",
      "__imp__XamUserGetCachedUserFlags",
      "__imp__XamUserGetDeviceId",
      "__imp__XamUserGetIndexFromXUID",
      "__imp__XamUserGetMembershipTierFromXUID",
      "__imp__XamUserGetOnlineCountryFromXUID",
      "__imp__XamUserGetOnlineLanguageFromXUID",
      "__imp__XamUserGetOnlineXUIDFromOfflineXUID",
      "__imp__XamUserGetReportingInfo",
      "__imp__XamUserGetRequestedUserIndexMask",
      "__imp__XamUserGetSubscriptionType",
      "__imp__XamUserGetUserFlags",
      "__imp__XamUserGetUserFlagsFromXUID",
      "__imp__XamUserGetUserIndexMask",
      "__imp__XamUserGetUserTenure",
      "__imp__XamUserGetUsersMissingAvatars",
      "__imp__XamUserGetXUIDForTFA",
      "__imp__XamUserInvalidateProfileSetting",
      "__imp__XamUserIsGuest",
      "__imp__XamUserIsLogonPreviewModeEnabled",
      "__imp__XamUserIsParentalControlled",
      "__imp__XamUserIsPartial",
      "__imp__XamUserIsPartialProfile",
      "__imp__XamUserIsUnsafeProgrammingAllowed",
      "__imp__XamUserLockLogonPreviewMode",
      "__imp__XamUserLogon",
      "__imp__XamUserLogonEx",
      "__imp__XamUserLookupDevice",
      "__imp__XamUserNuiBind",
      "__imp__XamUserNuiEnableBiometric",
      "__imp__XamUserNuiGetEnrollmentIndex",
      "__imp__XamUserNuiGetUserIndex",
      "__imp__XamUserNuiGetUserIndexForBind",
      "__imp__XamUserNuiGetUserIndexForSignin",
      "__imp__XamUserNuiIsBiometricEnabled",
      "__imp__XamUserNuiUnbind",
      "__imp__XamUserOverrideBindingCallbacks",
      "__imp__XamUserOverrideDeviceBindings",
      "__imp__XamUserOverrideGlobalState",
      "__imp__XamUserOverrideUserInfo",
      "__imp__XamUserPrefetchProfileSettings",
      "__imp__XamUserProfileSync",
      "__imp__XamUserReadUserPreference",
      "__imp__XamUserResetSubscriptionType",
      "__imp__XamUserUnlockLogonPreviewMode",
      "__imp__XamUserUpdateRecentPlayer",
      "__imp__XamUserValidateAvatarManifest",
      "__imp__XamUserWriteUserPreference",
      "__imp__XamVerifyPasscode",
  };
  // Adding or removing a name above has to change this number too.
  ASSERT_EQ(views.size(), 57u);
  ExpectStubs(views, "src/kernel/xam/xam_user.cc");
}

}  // namespace
}  // namespace qov::test
