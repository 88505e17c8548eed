// The configuration value exports: the answered table, the size query and the refusals, the
// required-size word on every path, and the language and country read at each call.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "system/memory.h"
#include "system_modules_fixture.h"
#include "video_fixture.h"

namespace qov::test {
namespace {

class XConfigTest : public VideoFixture {
 protected:
  void SetUp() override {
    VideoFixture::SetUp();
    buffer_ = Alloc(16);
    required_ = Alloc(4);
  }

  // Fills the buffer with 0xCD and the required size with 0xABAB, then calls the export.
  uint32_t Get(uint32_t category, uint32_t setting, uint32_t buffer, uint32_t size,
               uint32_t required) {
    std::memset(Host(buffer_), 0xCD, 16);
    Host(required_)[0] = 0xAB;
    Host(required_)[1] = 0xAB;
    return static_cast<uint32_t>(
        CallExport("__imp__ExGetXConfigSetting", {category, setting, buffer, size, required}));
  }
  std::vector<uint8_t> BufferBytes(uint32_t n) const { return Bytes(buffer_, n); }
  uint16_t Required() const {
    return static_cast<uint16_t>(Host(required_)[0] << 8 | Host(required_)[1]);
  }

  uint32_t buffer_ = 0, required_ = 0;
  SettingsGuard settings_{{"user_language", "user_country"}};
};

TEST_F(XConfigTest, AnsweredValues) {
  struct Case {
    uint32_t category, setting;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {3, 1, {0, 0, 0, 0}},
      {3, 7, {0, 0, 0, 0}},
      {3, 9, {0, 0, 0, 1}},
      {3, 10, {0, 4, 0, 0}},
      {3, 11, {0, 1, 0, 1}},
      {3, 12, {0, 0, 0, 0x40}},
      {3, 14, {0x67}},
      {3, 25, {0x03}},
      {2, 2, {0, 0, 0x10, 0}},
      // Only the low 16 bits of category and setting count.
      {0xFFFF0003, 0x12340009, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.category) + "/" + std::to_string(c.setting));
    EXPECT_EQ(Get(c.category, c.setting, buffer_, 4, required_), 0u);
    std::vector<uint8_t> expected = c.bytes;
    expected.resize(4, 0xCD);  // bytes beyond the value stay
    EXPECT_EQ(BufferBytes(4), expected);
    EXPECT_EQ(Required(), c.bytes.size());
  }
}

TEST_F(XConfigTest, SizeQueryAndRefusals) {
  // No buffer and size 0: the size query.
  EXPECT_EQ(Get(3, 9, 0, 0, required_), 0u);
  EXPECT_EQ(Required(), 4u);
  // A required-size pointer of 0 is simply not written.
  EXPECT_EQ(Get(3, 14, buffer_, 1, 0), 0u);
  EXPECT_EQ(BufferBytes(2), (std::vector<uint8_t>{0x67, 0xCD}));

  struct Case {
    uint32_t category, setting, buffer_size;
    bool with_buffer;
    uint32_t status;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {3, 10, 2, true, 0xC0000023, nullptr},
      {3, 14, 0, true, 0xC0000023, nullptr},
      {3, 9, 4, false, 0xC00000F1, nullptr},
      // An unsupported setting is answered before the missing buffer.
      {3, 8, 4, false, 0xC00000F0, "Unimplemented XConfig USER setting 0x0008"},
      {3, 0, 4, true, 0xC00000F0, "Unimplemented XConfig USER setting 0x0000"},
      {3, 13, 4, true, 0xC00000F0, "Unimplemented XConfig USER setting 0x000D"},
      {3, 24, 4, true, 0xC00000F0, "Unimplemented XConfig USER setting 0x0018"},
      {2, 1, 4, true, 0xC00000F0, "Unimplemented XConfig SECURED setting 0x0001"},
      {5, 1, 4, true, 0xC00000EF, "Unimplemented XConfig category 0x0005"},
      {5, 1, 4, false, 0xC00000EF, "Unimplemented XConfig category 0x0005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.category) + "/" + std::to_string(c.setting));
    log().Clear();
    EXPECT_EQ(Get(c.category, c.setting, c.with_buffer ? buffer_ : 0, c.buffer_size, required_),
              c.status);
    EXPECT_EQ(BufferBytes(4), std::vector<uint8_t>(4, 0xCD));
    EXPECT_EQ(Required(), 0u);  // the local required size, stored on every path
    if (c.warning) {
      EXPECT_EQ(log().Count(c.warning), 1u);
      EXPECT_EQ(log().Records().back().level, spdlog::level::warn);
    } else {
      EXPECT_TRUE(log().Empty());
    }
  }
}

TEST_F(XConfigTest, ABufferThatIsNotWritableGuestMemoryIsRefused) {
  for (uint32_t unmapped : {0x7F000000u, 0xFFFFFFFFu}) {
    log().Clear();
    EXPECT_EQ(Get(3, 9, unmapped, 4, required_), 0xC0000005u);
    EXPECT_EQ(Required(), 0u);
    EXPECT_TRUE(log().Has("ExGetXConfigSetting: 4 bytes at"));
  }
}

TEST_F(XConfigTest, LanguageAndCountryShowAtTheNextCall) {
  ASSERT_TRUE(cvar::SetFlagByName("user_language", "7"));
  EXPECT_EQ(Get(3, 9, buffer_, 4, required_), 0u);
  EXPECT_EQ(BufferBytes(4), (std::vector<uint8_t>{0, 0, 0, 7}));
  ASSERT_TRUE(cvar::SetFlagByName("user_language", "4294967295"));
  EXPECT_EQ(Get(3, 9, buffer_, 4, required_), 0u);
  EXPECT_EQ(BufferBytes(4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  // The country's low byte.
  ASSERT_TRUE(cvar::SetFlagByName("user_country", "0x1FF"));  // leading digits: 0
  EXPECT_EQ(Get(3, 14, buffer_, 4, required_), 0u);
  EXPECT_EQ(BufferBytes(1), (std::vector<uint8_t>{0}));
  ASSERT_TRUE(cvar::SetFlagByName("user_country", "511"));
  EXPECT_EQ(Get(3, 14, buffer_, 4, required_), 0u);
  EXPECT_EQ(BufferBytes(1), (std::vector<uint8_t>{0xFF}));
}

TEST_F(XConfigTest, SetIsAStubAndTheUnitHasTwoPairs) {
  ExpectStubs({"__imp__ExSetXConfigSetting"}, "src/kernel/xboxkrnl/xboxkrnl_xconfig.cc");
  ExpectUnitRows("xboxkrnl_xconfig", "xboxkrnl.exe",
                 {{"ExGetXConfigSetting", 16}, {"ExSetXConfigSetting", 24}});
}

}  // namespace
}  // namespace qov::test
