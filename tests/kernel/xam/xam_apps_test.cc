// The system apps XgiApp, XLiveBaseApp and XamApp, reached through the message exports as a title
// reaches them: which record words each message reads and writes, its answer and its line, and
// the content-aggregate enumeration of XamApp over the enumerator the content exports make.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_levels.h"
#include "system/memory.h"
#include "system/xnotify_listener.h"
#include "system_modules_fixture.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFail = 0x80004005;
constexpr uint32_t kInvalidArg = 0x80070057;
constexpr uint32_t kRecordWords = 32;
constexpr uint32_t kFill = 0xCDCDCDCD;

class XamAppsTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    scratch_ = memory()->SystemHeapAlloc(0x2000);
    ASSERT_NE(scratch_, 0u);
  }
  uint32_t Send(uint32_t app, uint32_t message, uint32_t record, uint32_t length) {
    return static_cast<uint32_t>(
        CallExport("__imp__XMsgInProcessCall", {app, message, record, length}));
  }
  uint32_t scratch_ = 0;
};

// Record words: an index of the 32-word record and the value; kContext as a value stands for the
// address of a second record (the context record of XGIUserGetContext), placed after the first.
constexpr uint32_t kContext = 0xC0C0C0C0;
struct Word {
  uint32_t index;
  uint32_t value;
};

TEST_F(XamAppsTest, XgiAndXLiveBaseMessages) {
  struct Case {
    uint32_t app, message;
    std::vector<Word> in;       // written before the message (every other word is kFill)
    std::vector<Word> written;  // the words that change (first record, then the context's)
    std::vector<Word> context_written;
    uint32_t result;
    const char* line;  // "" when none is expected at debug or above
  };
  const Case cases[] = {
      {0xFB,
       0x000B0006,
       {{0, 1}, {4, 2}, {5, 3}},
       {},
       {},
       0,
       "[debug] [krnl] XGIUserSetContextEx(00000001, 00000002, 00000003)"},
      {0xFB,
       0x000B0007,
       {{0, 1}, {4, 2}, {5, 30}, {6, 4}},
       {},
       {},
       0,
       "XGIUserSetPropertyEx(00000001, 00000002, 30, 00000004)"},
      {0xFB,
       0x000B0008,
       {{0, 1}, {1, 2}},
       {},
       {},
       0,
       "XGIUserWriteAchievements(00000001, 00000002)"},
      {0xFB,
       0x000B0010,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}},
       {},
       {},
       0,
       "XGISessionCreateImpl(00000001, 00000002, 3, 4, 00000005, 00000006, 00000007)"},
      {0xFB, 0x000B0011, {}, {}, {}, 0, "XGISessionDelete"},
      {0xFB,
       0x000B0012,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}},
       {},
       {},
       0,
       "XGISessionJoinLocal(00000001, 2, 3, 00000004, 00000005)"},
      {0xFB, 0x000B0014, {}, {}, {}, 0, "XGI_unknown"},
      {0xFB, 0x000B0015, {}, {}, {}, 0, "XGI_unknown"},
      {0xFB, 0x000B0071, {}, {}, {}, 0, "XGI 0x000B0071, unimplemented"},
      // XGIUserGetContext: without a context record it logs id 0 and writes nothing; with one its
      // value word is cleared. Both fail.
      {0xFB,
       0x000B0041,
       {{0, 3}, {4, 0}},
       {},
       {},
       kFail,
       "XGIUserGetContext(00000003, 0000000000000000))"},
      {0xFB, 0x000B0041, {{0, 3}, {4, kContext}}, {}, {{1, 0}}, kFail, "CDCDCDCD))"},
      {0xFB,
       0x000B0099,
       {},
       {},
       {},
       kFail,
       "[error] [krnl] Unimplemented XGI message app=000000FB, msg=000B0099"},
      {0xFC, 0x00058004, {}, {{0, 1}}, {}, 0, "XLiveBaseGetLogonId("},
      {0xFC, 0x00058006, {}, {{0, 1}}, {}, 0, "XLiveBaseGetNatType("},
      {0xFC, 0x00058007, {}, {}, {}, 0x80151802, "CXLiveLogon::GetServiceInfo("},
      {0xFC, 0x00058020, {}, {}, {}, kFail, "CXLiveFriends::Enumerate("},
      {0xFC, 0x00058023, {}, {}, {}, kFail, "CXLiveMessaging::XMessageGameInviteGetAcceptedInfo("},
      {0xFC, 0x00058046, {}, {}, {}, 0, "XLiveBaseUnk58046("},
      {0xFC,
       0x00058099,
       {},
       {},
       {},
       kFail,
       "[error] [krnl] Unimplemented XLIVEBASE message app=000000FC, msg=00058099"},
      // A message sent to the wrong app is that app's unhandled message.
      {0xFE,
       0x000B0006,
       {},
       {},
       {},
       kFail,
       "[error] [krnl] Unimplemented XAM message app=000000FE, msg=000B0006"},
  };
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  const uint32_t record = scratch_;
  const uint32_t context = scratch_ + kRecordWords * 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.app << " " << c.message);
    // The record length plays no part.
    for (const uint32_t length : {0u, 4u, 0xFFFFFFFFu}) {
      for (uint32_t i = 0; i < 2 * kRecordWords; ++i)
        StoreBE32(record + 4 * i, kFill);
      for (const Word& w : c.in)
        StoreBE32(record + 4 * w.index, w.value == kContext ? context : w.value);
      log().Clear();
      EXPECT_EQ(Send(c.app, c.message, record, length), c.result);
      EXPECT_TRUE(log().Has(c.line)) << c.line;
      for (uint32_t i = 0; i < 2 * kRecordWords; ++i) {
        uint32_t expected = kFill;
        for (const Word& w : c.in) {
          if (w.index == i)
            expected = w.value == kContext ? context : w.value;
        }
        for (const Word& w : c.written) {
          if (w.index == i)
            expected = w.value;
        }
        for (const Word& w : c.context_written) {
          if (w.index + kRecordWords == i)
            expected = w.value;
        }
        EXPECT_EQ(LoadBE32(record + 4 * i), expected) << "word " << i;
      }
    }
  }
}

TEST_F(XamAppsTest, RecordAddressZero) {
  struct Case {
    uint32_t app, message, result;
  };
  // Messages that read or write their record refuse address 0; the others do not look at it.
  const Case cases[] = {
      {0xFB, 0x000B0006, kInvalidArg}, {0xFB, 0x000B0041, kInvalidArg},
      {0xFB, 0x000B0011, 0},           {0xFC, 0x00058004, kInvalidArg},
      {0xFC, 0x00058006, kInvalidArg}, {0xFC, 0x00058007, 0x80151802},
      {0xFE, 0x0002000E, kInvalidArg}, {0xFE, 0x00020021, kInvalidArg},
      {0xFE, 0x00022005, kInvalidArg}, {0xFE, 0x00021012, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Send(c.app, c.message, 0, 32), c.result) << std::hex << c.message;
}

TEST_F(XamAppsTest, XamAppAcknowledgements) {
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  const uint32_t record = scratch_;
  const uint32_t out = scratch_ + 0x100;
  std::memset(Host(record), 0, 76);
  std::memcpy(Host(record), "profile", 7);
  StoreBE32(record + 0x40, 5);
  StoreBE32(record + 0x44, out);
  StoreBE32(record + 0x48, 6);
  StoreBE32(out, kFill);
  EXPECT_EQ(Send(0xFE, 0x00020021, record, 0), 0u);
  EXPECT_EQ(LoadBE32(out), 0u);
  EXPECT_TRUE(
      log().Has(fmt::format("XamApp(0x00020021)('profile', 00000005, {:08X}, 00000006)", out)));
  // A text without a terminator is cut at 64 bytes; no output address is refused.
  std::memset(Host(record), 'a', 64);
  EXPECT_EQ(Send(0xFE, 0x00020021, record, 0), 0u);
  EXPECT_TRUE(log().Has("('" + std::string(64, 'a') + "', "));
  StoreBE32(record + 0x44, 0);
  EXPECT_EQ(Send(0xFE, 0x00020021, record, 0), kInvalidArg);

  EXPECT_EQ(Send(0xFE, 0x00021012, record, 0), 0u);
  EXPECT_TRUE(log().Has("XamApp(0x00021012)"));
  StoreBE32(record, 0x12AB);
  StoreBE32(record + 4, 7);
  EXPECT_EQ(Send(0xFE, 0x00022005, record, 0), 0u);
  EXPECT_TRUE(log().Has("XamApp(0x00022005)(000012AB, 00000007)"));
}

// The content-aggregate enumeration over the game folder's packages (two of content type 1).
class XamAppContentTest : public XamAppsTest {
 protected:
  void SetUp() override {
    XamAppsTest::SetUp();
    record_ = scratch_ + 0x200;
    request_ = scratch_ + 0x240;
    count_ = scratch_ + 0x250;
    buffer_ = scratch_ + 0x400;
    const fs::path type = game_folder() / "Content" / "0000000000000000" / "4D5307E6" / "00000001";
    fs::create_directories(type / "first_package_name");
    fs::create_directories(type / "second_package_nm");
    tools::XexWriteOptions options;
    options.title_id = 0x4D5307E6;
    ASSERT_EQ(LoadTitleImage(options), X_STATUS_SUCCESS);
    const uint32_t handle_out = scratch_ + 0x1F00;
    ASSERT_EQ(CallExport("__imp__XamContentAggregateCreateEnumerator", {0, 2, 1, 0, handle_out}),
              0u);
    handle_ = LoadBE32(handle_out);
    StoreBE32(request_ + 4, handle_);
  }
  // Message 0x0002000E with the item buffer at buffer_ (its size given) and the count word,
  // the buffer and the count word filled first.
  uint32_t Enumerate(uint32_t size, uint32_t count = 1, uint32_t handle = 0) {
    Prepare(size, count, handle);
    return Send(0xFE, 0x0002000E, record_, 32);
  }
  void Prepare(uint32_t size, uint32_t count = 1, uint32_t handle = 0) {
    StoreBE32(request_ + 4, handle ? handle : handle_);
    StoreBE32(record_ + 0, 0);
    StoreBE32(record_ + 4, 0x1111);  // the words at +4, +20 and +28 are only logged
    StoreBE32(record_ + 20, 0x2222);
    StoreBE32(record_ + 28, 0x3333);
    StoreBE32(record_ + 8, request_);
    StoreBE32(record_ + 12, buffer_);
    StoreBE32(record_ + 16, size);
    StoreBE32(record_ + 24, count ? count_ : 0);
    StoreBE32(count_, kFill);
    std::memset(Host(buffer_), 0xCD, kBufferBytes);
  }
  std::string ItemName() const {
    const char* name = reinterpret_cast<const char*>(Host(buffer_ + 264));
    return std::string(name, strnlen(name, 42));
  }
  bool Filled(uint32_t from, uint32_t to, uint8_t value) const {
    for (uint32_t i = from; i < to; ++i) {
      if (Host(buffer_)[i] != value)
        return false;
    }
    return true;
  }

  static constexpr uint32_t kItemSize = 328;
  static constexpr uint32_t kBufferBytes = 0x400;
  uint32_t record_ = 0, request_ = 0, count_ = 0, buffer_ = 0;
  uint32_t handle_ = 0;
};

TEST_F(XamAppContentTest, EnumeratesItemByItem) {
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  std::vector<std::string> names;
  // A buffer larger than a batch is cleared over its size; the count word gets 1.
  EXPECT_EQ(Enumerate(0x300), 0u);
  EXPECT_EQ(LoadBE32(count_), 1u);
  EXPECT_TRUE(Filled(kItemSize, 0x300, 0));
  EXPECT_TRUE(Filled(0x300, kBufferBytes, 0xCD));
  names.push_back(ItemName());
  EXPECT_TRUE(log().Has(fmt::format(
      "XamAppEnumerateContentAggregate(0, 00001111, {:08X}, {:08X}, 768, 00002222, {:08X}, "
      "00003333)",
      request_, buffer_, count_)));
  // Size 0 clears nothing and still receives the batch; no count word is fine.
  EXPECT_EQ(Enumerate(0, 0), 0u);
  EXPECT_TRUE(Filled(kItemSize, kBufferBytes, 0xCD));
  names.push_back(ItemName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first_package_name", "second_package_nm"}));
  // After the last item: no more items, the buffer cleared for its size, the count untouched.
  EXPECT_EQ(Enumerate(kItemSize), 0x80070012u);
  EXPECT_EQ(LoadBE32(count_), kFill);
  EXPECT_TRUE(Filled(0, kItemSize, 0));
}

TEST_F(XamAppContentTest, RefusedRequestsTouchNothing) {
  system::object_ref<system::XNotifyListener> listener(new system::XNotifyListener(kernel_state()));
  listener->Initialize(2, 0);
  // One byte short of a batch.
  EXPECT_EQ(Enumerate(kItemSize - 1), 0x8007007Au);
  EXPECT_TRUE(Filled(0, kBufferBytes, 0xCD));
  EXPECT_EQ(LoadBE32(count_), kFill);
  // A handle that names a listener, or nothing.
  EXPECT_EQ(Enumerate(kItemSize, 1, listener->handle()), kInvalidArg);
  EXPECT_EQ(Enumerate(kItemSize, 1, 0xF8FFFFF0), kInvalidArg);
  EXPECT_TRUE(Filled(0, kBufferBytes, 0xCD));
  // Addresses inside the record: request, buffer 0; a buffer or size that leaves writable
  // memory; a count word that is not writable.
  auto refused = [&](uint32_t offset, uint32_t value) {
    Prepare(kItemSize);
    StoreBE32(record_ + offset, value);
    EXPECT_EQ(Send(0xFE, 0x0002000E, record_, 32), kInvalidArg) << offset << " " << value;
    EXPECT_TRUE(Filled(0, kBufferBytes, 0xCD));
  };
  refused(8, 0);
  refused(12, 0);
  refused(12, 0x00001000);
  refused(16, 0xFFFFFFFF);
  refused(24, 0x00001000);
  // The enumerator stayed where it was: the next full request gets the first item.
  EXPECT_EQ(Enumerate(kItemSize), 0u);
  EXPECT_EQ(LoadBE32(count_), 1u);
  auto second = ItemName();
  EXPECT_EQ(Enumerate(kItemSize), 0u);
  EXPECT_NE(ItemName(), second);
  EXPECT_EQ(Enumerate(kItemSize), 0x80070012u);
}

}  // namespace
}  // namespace qov::test
