// The system library's video unit: the video mode as the kernel's query gives it, the
// capabilities answer, the stubs and the unit's registration order.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sample_title.h"
#include "system/function_dispatcher.h"
#include "xboxkrnl/video_fixture.h"

namespace qov::test {
namespace {

class XamVideoTest : public VideoFixture {
 protected:
  SettingsGuard settings_{{"video_mode_width", "video_mode_height", "resolution",
                           "video_mode_refresh_rate", "window_width", "window_height"}};
};

TEST_F(XamVideoTest, VideoModeAtDefaultSettingsOverwritesTheWholeRecord) {
  const uint32_t record = Alloc(64, 0xCD);
  EXPECT_EQ(CallExport("__imp__XGetVideoMode", {record}), record);  // no result: r3 kept
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD0, 0x00, 0x00, 0x00, 0x00,  // 1280 x 720
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x42, 0x70, 0x00, 0x00,  // wide, HD, 60 Hz
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4A, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(record, 48), expected);
  EXPECT_EQ(Bytes(record + 48, 16), std::vector<uint8_t>(16, 0xCD));  // nothing past the record

  // A second call over other bytes gives the same record.
  const uint32_t again = Alloc(48, 0x5A);
  CallExport("__imp__XGetVideoMode", {again});
  EXPECT_EQ(Bytes(again, 48), expected);
}

// An exact 4:3 mode is widescreen by the rule 3 x width >= 4 x height; neither mode is HD.
TEST_F(XamVideoTest, VideoModeFollowsTheVideoSettings) {
  struct Case {
    const char* resolution;
    uint32_t width, height, widescreen;
  };
  for (const Case& c : {Case{"640x480", 640, 480, 1}, Case{"640x481", 640, 481, 0}}) {
    SCOPED_TRACE(c.resolution);
    ASSERT_TRUE(cvar::SetFlagByName("resolution", c.resolution));
    const uint32_t record = Alloc(48);
    CallExport("__imp__XGetVideoMode", {record});
    EXPECT_EQ(LoadBE32(record + 0), c.width);
    EXPECT_EQ(LoadBE32(record + 4), c.height);
    EXPECT_EQ(LoadBE32(record + 12), c.widescreen);
    EXPECT_EQ(LoadBE32(record + 16), 0u);
  }
}

// With no record address the export writes nothing (the low word of r3 is the address) and
// leaves r3 as it was.
TEST_F(XamVideoTest, VideoModeWithoutARecordWritesNothing) {
  for (uint64_t r3 : {0ull, 0xFFFFFFFF00000000ull}) {
    log().Clear();
    EXPECT_EQ(CallExport("__imp__XGetVideoMode", {r3}), r3);
    EXPECT_TRUE(log().Has("XGetVideoMode: no record address; nothing written"));
  }
}

TEST_F(XamVideoTest, CapabilitiesAnswerZeroWhateverTheGuestPasses) {
  for (uint64_t fill : {0ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000012345678ull})
    EXPECT_EQ(CallExport("__imp__XGetVideoCapabilities", {fill, fill, fill, fill}), 0u) << fill;
}

TEST_F(XamVideoTest, Stubs) {
  ExpectStubs({"__imp__XGetVideoFlags", "__imp__XGetVideoStandard", "__imp__XamLoadExtraAVCodecs2",
               "__imp__XamUnloadExtraAVCodecs2"},
              "src/kernel/xam/xam_video.cc");
}

TEST_F(XamVideoTest, RegisteredInTheUnitsOrderUnderTheTablesNames) {
  ExpectUnitRows("xam_video", "xam.xex",
                 {{"XGetVideoMode", 977},
                  {"XGetVideoCapabilities", 1182},
                  {"XGetVideoFlags", 975},
                  {"XGetVideoStandard", 976},
                  {"XamLoadExtraAVCodecs2", 2019},
                  {"XamUnloadExtraAVCodecs2", 2020}});
}

// The sample title's questions, run as the title runs them: its import thunk of ordinal 1182 is
// bound by its function row to the same host function as a direct call.
TEST_F(XamVideoTest, SampleTitleDeviceChecks) {
  EXPECT_EQ(dispatcher()->LookupFunction(sample::kVideoCapabilitiesThunk),
            FindExport("__imp__XGetVideoCapabilities"));
  log().Clear();
  EXPECT_EQ(ExecuteGuest(sample::kDeviceChecks), 0u);
  for (const char* line :
       {"sample: xvmode 00000500 000002D0 00000000 00000001 00000001 42700000",
        "sample: xvcaps  00000000", "sample: voice   00000005", "sample: vobject 00000000",
        "sample: party   807D0003", "sample: devices 00000000"})
    EXPECT_EQ(log().Count(line), 1u) << line;
}

}  // namespace
}  // namespace qov::test
