// The video unit: the guest video mode and its settings, the display queries, the GPU set-up
// exports, the command-buffer exports, the data exports, the constant answers, the stubs and the
// unit's registration.

#include "kernel/xboxkrnl/xboxkrnl_video.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_folder.h"
#include "kernel/xam/system_modules.h"
#include "kernel/xboxkrnl/xboxkrnl_rtl.h"
#include "sample_title.h"
#include "system/base_heap.h"
#include "system/export_table.h"
#include "system/import_registry.h"
#include "system/memory.h"
#include "system/memory_diagnostics.h"
#include "system_modules_fixture.h"
#include "video_fixture.h"

namespace qov::test {
namespace {

using kernel::xboxkrnl::X_DISPLAY_INFO;
using kernel::xboxkrnl::X_VIDEO_MODE;

// The settings the video mode is worked out from. For the width, video_mode_width outranks
// window_width, which outranks resolution; the height has the same three sources. A setting left
// at its default text passes the choice on to the next.
constexpr std::initializer_list<const char*> kModeSettings = {
    "video_mode_width",        "video_mode_height", "resolution",
    "video_mode_refresh_rate", "window_width",      "window_height"};

// Puts the mode settings under a guard for the length of a test, because the tests change
// process-wide settings that the next query would pick up.
class VideoTest : public VideoFixture {
 protected:
  SettingsGuard settings_{kModeSettings};
};

// Calls the host function directly, without the export. The 0xCD fill makes a field the function
// leaves unset show up as a wrong value, not as an accidental zero.
X_VIDEO_MODE QueryMode() {
  X_VIDEO_MODE mode;
  std::memset(&mode, 0xCD, sizeof(mode));
  kernel::xboxkrnl::qovVdQueryVideoMode(&mode);
  return mode;
}

// Checks the descriptors and the relative order of the four settings. window_width and
// window_height are left out here, although they also feed the mode.
TEST_F(VideoTest, SettingsAreRegisteredInOrderWithTheirDescriptors) {
  struct Expected {
    const char* name;
    cvar::FlagType type;
    const char* default_text;
    std::optional<double> min, max;
  };
  const Expected expected[] = {
      {"video_mode_width", cvar::FlagType::kInt32, "1280", 640, 4095},
      {"video_mode_height", cvar::FlagType::kInt32, "720", 480, 4095},
      {"resolution", cvar::FlagType::kString, "", std::nullopt, std::nullopt},
      {"video_mode_refresh_rate", cvar::FlagType::kDouble, "60.000000", 24, 240},
  };
  const std::vector<cvar::FlagInfo>& registry = cvar::GetRegistry();
  size_t previous = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const cvar::FlagInfo* flag = cvar::FindFlag(e.name);
    ASSERT_NE(flag, nullptr);
    // FindFlag returns a pointer into the registry's vector, so the difference is the position at
    // which the setting was registered.
    const size_t index = static_cast<size_t>(flag - registry.data());
    EXPECT_GE(index, previous);
    previous = index;
    EXPECT_EQ(flag->type, e.type);
    EXPECT_EQ(flag->category, "GPU");
    EXPECT_EQ(flag->default_value, e.default_text);
    EXPECT_EQ(flag->lifecycle, cvar::FlagLifecycle::kRequiresRestart);
    EXPECT_EQ(flag->constraints.min, e.min);
    EXPECT_EQ(flag->constraints.max, e.max);
    // With neither a list of values nor a validator, the registry accepts any text for resolution;
    // unreadable text is dealt with when the mode is queried.
    EXPECT_TRUE(flag->constraints.allowed_values.empty());
    EXPECT_FALSE(flag->constraints.validator);
  }
  EXPECT_EQ(cvar::FindFlag("resolution")->description,
            "Common resolution preset for both guest video mode and startup window (for example: "
            "720p, 1080p, 1440p, 4k, 1280x720)");
}

// Runs rows of settings through one query and checks the whole record. The rows also pin the two
// derived flags. Widescreen is still 1 at 4:3 (800x600) but 0 at a ratio of 1.28 (1280x1000). High
// definition goes by the height: at a width of 640, a height of 480 gives 0 and 1000 gives 1.
TEST_F(VideoTest, ModeFollowsTheSettingsChain) {
  struct Setting {
    const char* name;
    const char* text;
    bool command_line;  // through the setter alone, as the command line sets it
  };
  struct Case {
    std::vector<Setting> settings;
    uint32_t width, height, widescreen, hi_def, refresh_bits;
  };
  // Sizes are clamped to 640 to 4095 by 480 to 4095, also when they come from resolution: 500x300
  // becomes 640x480 and 9000x9000 becomes 4095x4095. The last column is the refresh rate as float
  // bits, 0x42700000 being 60.
  const Case cases[] = {
      {{}, 1280, 720, 1, 1, 0x42700000},
      // "1280" is the default text: the width falls through to the resolution.
      {{{"video_mode_width", "1280", false},
        {"resolution", "1080p", false},
        {"video_mode_height", "900", false}},
       1920,
       900,
       1,
       1,
       0x42700000},
      {{{"resolution", "640x480", false}}, 640, 480, 1, 0, 0x42700000},
      {{{"resolution", "500x300", false}}, 640, 480, 1, 0, 0x42700000},
      {{{"resolution", "800x600", false}}, 800, 600, 1, 0, 0x42700000},
      {{{"resolution", "640x1000", false}}, 640, 1000, 0, 1, 0x42700000},
      {{{"resolution", "4k", false}}, 3840, 2160, 1, 1, 0x42700000},
      {{{"resolution", "9000x9000", false}}, 4095, 4095, 0, 1, 0x42700000},
      {{{"resolution", "not a size", false}}, 1280, 720, 1, 1, 0x42700000},
      {{{"window_width", "0", false}, {"resolution", "1080p", false}},
       1920,
       1080,
       1,
       1,
       0x42700000},
      {{{"window_width", "1600", false}, {"resolution", "1080p", false}},
       1600,
       1080,
       1,
       1,
       0x42700000},
      {{{"window_height", "900", false}, {"video_mode_height", "1000", false}},
       1280,
       1000,
       0,
       1,
       0x42700000},
      // Command-line values skip the registry's range check; the mode clamps them.
      {{{"video_mode_width", "100", true}, {"video_mode_height", "-5", true}},
       640,
       480,
       1,
       0,
       0x42700000},
      {{{"video_mode_width", "5000", true}}, 4095, 720, 1, 1, 0x42700000},
      {{{"video_mode_refresh_rate", "300", true}}, 1280, 720, 1, 1, 0x43700000},  // 240
      {{{"video_mode_refresh_rate", "10", true}}, 1280, 720, 1, 1, 0x41C00000},   // 24
      {{{"video_mode_refresh_rate", "59.94", false}}, 1280, 720, 1, 1, 0x426FC28F},
      {{{"video_mode_refresh_rate", "nan", true}}, 1280, 720, 1, 1, 0x42700000},   // 60
      {{{"video_mode_refresh_rate", "inf", true}}, 1280, 720, 1, 1, 0x43700000},   // 240
      {{{"video_mode_refresh_rate", "-inf", true}}, 1280, 720, 1, 1, 0x41C00000},  // 24
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const Setting& s : c.settings)
      trace += std::string(s.name) + "=" + s.text + " ";
    SCOPED_TRACE(trace);
    // Undoes the row's settings at the end of the iteration, so that no row inherits a value from
    // the one before.
    SettingsGuard restore(kModeSettings);
    for (const Setting& s : c.settings) {
      // The two ways in differ: SetFlagByName refuses a value outside the registered range, while
      // the command-line way stores it and leaves the clamping to the mode.
      if (s.command_line)
        SetAsCommandLine(s.name, s.text);
      else
        ASSERT_TRUE(cvar::SetFlagByName(s.name, s.text)) << s.name;
    }
    const X_VIDEO_MODE mode = QueryMode();
    EXPECT_EQ(mode.display_width, c.width);
    EXPECT_EQ(mode.display_height, c.height);
    EXPECT_EQ(mode.is_widescreen, c.widescreen);
    EXPECT_EQ(mode.is_hi_def, c.hi_def);
    // Comparing bits keeps the check exact: the setting is a double, and 59.94 has to arrive
    // rounded to the float 0x426FC28F.
    EXPECT_EQ(std::bit_cast<uint32_t>(mode.refresh_rate.get()), c.refresh_bits);
    EXPECT_EQ(mode.mode_word_8, 0u);
    EXPECT_EQ(mode.mode_word_24, 1u);
    EXPECT_EQ(mode.mode_word_28, 0x4Au);
    EXPECT_EQ(mode.mode_word_32, 1u);
    for (const auto& word : mode.reserved)
      EXPECT_EQ(word, 0u);
  }
}

// A comparison with NaN is false, so a plain test against minimum and maximum would not catch it;
// the registry has to refuse it on its own ground. Infinity does fail the range test.
TEST_F(VideoTest, RegistryRefusesANotANumberRefreshRate) {
  EXPECT_FALSE(cvar::SetFlagByName("video_mode_refresh_rate", "nan"));
  EXPECT_TRUE(log().Has("Flag 'video_mode_refresh_rate': value nan is not a number"));
  // The sign and the letter case make no difference to the refusal.
  EXPECT_FALSE(cvar::SetFlagByName("video_mode_refresh_rate", "-NaN"));
  // The refused values left the default in place.
  EXPECT_EQ(cvar::GetFlagByName("video_mode_refresh_rate"), "60.000000");
  EXPECT_FALSE(cvar::SetFlagByName("video_mode_refresh_rate", "inf"));  // above the maximum
  EXPECT_TRUE(cvar::SetFlagByName("video_mode_refresh_rate", "50"));
}

// The mode is worked out anew at a query, with nothing kept from the one before. Each step sets a
// higher-ranking source for the width: 2560 from the resolution, then 1000 from the window, then
// 800 from the mode's own setting.
TEST_F(VideoTest, AChangedSettingShowsAtTheNextQuery) {
  EXPECT_EQ(QueryMode().display_width, 1280u);
  ASSERT_TRUE(cvar::SetFlagByName("resolution", "1440p"));
  EXPECT_EQ(QueryMode().display_width, 2560u);
  ASSERT_TRUE(cvar::SetFlagByName("window_width", "1000"));
  EXPECT_EQ(QueryMode().display_width, 1000u);
  ASSERT_TRUE(cvar::SetFlagByName("video_mode_width", "800"));
  EXPECT_EQ(QueryMode().display_width, 800u);
  // Only the width was overridden, so the height still comes from 1440p.
  EXPECT_EQ(QueryMode().display_height, 1440u);
}

// The warning has to state the size really used, after the other settings have had their say, and
// has to appear once although the mode is queried twice.
TEST_F(VideoTest, AnUnreadableResolutionIsNamedOnceWithTheSizeUsedInstead) {
  struct Case {
    const char* text;
    const char* height;  // video_mode_height, so that the size used differs from the default
    const char* used;
  };
  // 3000000000 does not fit a signed 32-bit number, so the text counts as unreadable instead of
  // being clamped to 4095. In the last row the height of 900 comes from video_mode_height, which
  // an unreadable resolution does not disturb.
  const Case cases[] = {{"foo", nullptr, "1280x720"},
                        {"3000000000x720", nullptr, "1280x720"},
                        {"1280x", "900", "1280x900"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SettingsGuard restore(kModeSettings);
    log().Clear();
    ASSERT_TRUE(cvar::SetFlagByName("resolution", c.text));
    if (c.height)
      ASSERT_TRUE(cvar::SetFlagByName("video_mode_height", c.height));
    // The second query sees the same text and must not repeat the line.
    QueryMode();
    QueryMode();
    EXPECT_EQ(log().Count(std::string("Setting resolution \"") + c.text +
                          "\" is neither WIDTHxHEIGHT nor a preset; using " + c.used),
              1u);
  }
  // A size it reads, and no resolution at all, say nothing.
  log().Clear();
  // The log was cleared before this, so the final check covers just the two quiet settings.
  ASSERT_TRUE(cvar::SetFlagByName("resolution", "1080p"));
  QueryMode();
  ASSERT_TRUE(cvar::SetFlagByName("resolution", ""));
  QueryMode();
  EXPECT_FALSE(log().Has("Setting resolution"));
}

TEST_F(VideoTest, QueryVideoModeExportFillsTheGuestRecord) {
  ASSERT_TRUE(cvar::SetFlagByName("resolution", "1080p"));
  // The extra word behind the record keeps its 0xCD fill unless the export writes too far.
  const uint32_t record = Alloc(sizeof(X_VIDEO_MODE) + 4);
  EXPECT_EQ(CallExport("__imp__VdQueryVideoMode", {record}), record);
  // The direct call yields the same big-endian fields, so the two records can be compared byte for
  // byte.
  const X_VIDEO_MODE expected = QueryMode();
  EXPECT_EQ(std::memcmp(Host(record), &expected, sizeof(expected)), 0);
  EXPECT_EQ(LoadBE32(record + 0), 1920u);
  EXPECT_EQ(LoadBE32(record + 4), 1080u);
  EXPECT_EQ(LoadBE32(record + sizeof(X_VIDEO_MODE)), 0xCDCDCDCDu);  // nothing beyond 48 bytes

  // A null pointer writes nothing and warns.
  EXPECT_EQ(CallExport("__imp__VdQueryVideoMode", {0}), 0u);
  EXPECT_TRUE(log().Has("VdQueryVideoMode: null pointer; nothing written"));
}

// The answer is a sum of bits. 1 goes with widescreen. 2 is not the mode's is_hi_def: 640x1000 has
// that set and still answers 0, while 1024x2000 answers 2, so the width counts too. 4 shows at
// 1920x1080 but not at 1024x2000, so height alone does not earn it.
TEST_F(VideoTest, VideoFlagsFollowTheMode) {
  struct Case {
    const char* resolution;
    uint64_t flags;
  };
  for (const Case& c : {Case{"1920x1080", 7}, Case{"1280x720", 3}, Case{"640x480", 1},
                        Case{"1024x2000", 2}, Case{"640x1000", 0}}) {
    ASSERT_TRUE(cvar::SetFlagByName("resolution", c.resolution));
    // The argument has all 64 bits set, so an answer that left part of r3 as it was would not
    // match.
    EXPECT_EQ(CallExport("__imp__VdQueryVideoFlags", {0xFFFFFFFFFFFFFFFFull}), c.flags)
        << c.resolution;
  }
}

// Compares the whole record, so a value written to an unexpected offset fails as surely as a
// missing one.
TEST_F(VideoTest, DisplayInformationFor1280x720) {
  const uint32_t info = Alloc(sizeof(X_DISPLAY_INFO) + 8);
  EXPECT_EQ(CallExport("__imp__VdGetCurrentDisplayInformation", {info}), info);
  // Every byte of the 88, written out by offset.
  std::vector<uint8_t> expected(sizeof(X_DISPLAY_INFO), 0);
  // Stores the high byte first, as the guest does: 1280 becomes 05 00.
  auto put16 = [&](size_t at, uint16_t v) {
    expected[at] = v >> 8;
    expected[at + 1] = v & 0xFF;
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xFFFF);
  };
  put16(0x00, 1280);
  put16(0x02, 720);
  put32(0x10, 1280);
  put32(0x14, 720);
  put32(0x18, 1280);
  put32(0x1C, 720);
  put32(0x20, 1);
  put32(0x30, 1);
  // 320 and 180 are a quarter of the mode's 1280 and 720.
  put16(0x40, 320);
  put16(0x42, 180);
  put16(0x44, 320);
  put16(0x46, 180);
  put16(0x48, 1280);
  put16(0x4A, 720);
  // The refresh rate as float bits, here 60.
  put32(0x4C, 0x42700000);
  // The last two of the 88 bytes: 0x56 is 86.
  put16(0x56, 1280);
  EXPECT_EQ(Bytes(info, sizeof(X_DISPLAY_INFO)), expected);
  // The bytes behind the record still hold the fill.
  EXPECT_EQ(LoadBE32(info + sizeof(X_DISPLAY_INFO)), 0xCDCDCDCDu);

  EXPECT_EQ(CallExport("__imp__VdGetCurrentDisplayInformation", {0}), 0u);
  EXPECT_TRUE(log().Has("VdGetCurrentDisplayInformation: null pointer; nothing written"));
}

TEST_F(VideoTest, DisplayGamma) {
  // Two words for the outputs and a third that must stay untouched.
  const uint32_t words = Alloc(12);
  EXPECT_EQ(CallExport("__imp__VdGetCurrentDisplayGamma", {words, words + 4}), words);
  EXPECT_EQ(LoadBE32(words), 2u);
  EXPECT_EQ(LoadBE32(words + 4), 0x400E38E4u);
  EXPECT_EQ(LoadBE32(words + 8), 0xCDCDCDCDu);

  const uint32_t untouched = Alloc(4);
  // One pointer is null at a time, and the valid one must not be written either: both are checked
  // before the first store.
  for (const auto& [type, power] : {std::pair{untouched, 0u}, std::pair{0u, untouched}}) {
    log().Clear();
    CallExport("__imp__VdGetCurrentDisplayGamma", {type, power});
    EXPECT_EQ(LoadBE32(untouched), 0xCDCDCDCDu);
    EXPECT_TRUE(log().Has("VdGetCurrentDisplayGamma: null pointer"));
  }
}

TEST_F(VideoTest, ConstantAnswers) {
  // Both halves are non-zero, so an export that is meant to leave r3 alone is caught even if it
  // only cuts it to 32 bits.
  constexpr uint64_t kUnchanged = 0xA5A5A5A512345678ull;
  struct Case {
    const char* name;
    uint64_t r3;
  };
  // kUnchanged as the answer means that the export sets no result and r3 still holds the first
  // argument.
  const Case cases[] = {
      {"VdInitializeEngines", 1},
      {"VdShutdownEngines", kUnchanged},
      {"VdGetGraphicsAsicID", 0x11},
      {"VdEnableDisableClockGating", 0},
      {"VdCallGraphicsNotificationRoutines", 0},
      {"VdIsHSIOTrainingSucceeded", 1},
      {"VdRetrainEDRAM", 0},
      {"VdRetrainEDRAMWorker", 0},
      {"VdSetDisplayMode", 0},
      {"VdSetDisplayModeOverride", 0},
      {"VdSetSystemCommandBufferGpuIdentifierAddress", kUnchanged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallExport(std::string("__imp__") + c.name, {kUnchanged, kUnchanged}), c.r3)
        << c.name;
  }
}

// The record is 148 bytes: BE EF and then zeros. The separate identifier word reads BEEF0001. Four
// more bytes are allocated behind the record to show a write past its end.
TEST_F(VideoTest, SystemCommandBuffer) {
  const uint32_t record = Alloc(152);
  const uint32_t identifier = Alloc(4);
  EXPECT_EQ(CallExport("__imp__VdGetSystemCommandBuffer", {record, identifier}), record);
  std::vector<uint8_t> expected(148, 0);
  expected[0] = 0xBE;
  expected[1] = 0xEF;
  EXPECT_EQ(Bytes(record, 148), expected);
  EXPECT_EQ(LoadBE32(record + 148), 0xCDCDCDCDu);
  EXPECT_EQ(Bytes(identifier, 4), (std::vector<uint8_t>{0xBE, 0xEF, 0x00, 0x01}));

  // A null pointer for either writes nothing at all.
  const uint32_t other = Alloc(152);
  // Taken before the call, so the record must match it although its own pointer is valid and only
  // the identifier's is null.
  const std::vector<uint8_t> before = Bytes(other, 152);
  CallExport("__imp__VdGetSystemCommandBuffer", {other, 0});
  EXPECT_EQ(Bytes(other, 152), before);
  EXPECT_TRUE(log().Has("VdGetSystemCommandBuffer: null pointer"));
}

// The export writes 0x80000000 to count words and answers the count, or answers 0 and writes
// nothing if any part of the range cannot be written.
TEST_F(VideoTest, ScalerCommandBufferFillsOnlyWritableRanges) {
  const uint32_t block = Alloc(0x1000);
  // Arguments 11 and 12 (array, count) come from the stack; the first ten are not read.
  auto call = [&](uint32_t words, uint32_t count) {
    return CallExport("__imp__VdInitializeScalerCommandBuffer",
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, words, count});
  };
  EXPECT_EQ(call(block, 3), 3u);
  // Three words are filled and the fourth keeps the fill, which shows that the count is in words
  // and not exceeded.
  EXPECT_EQ(Bytes(block, 16), (std::vector<uint8_t>{0x80, 0, 0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0,
                                                    0xCD, 0xCD, 0xCD, 0xCD}));

  // Puts back the fill that the accepted call overwrote, so that the refused calls start from a
  // uniform block.
  std::memset(Host(block), 0xCD, 0x1000);
  const std::vector<uint8_t> untouched = Bytes(block, 0x1000);
  struct Case {
    const char* what;
    uint32_t words;
    uint32_t count;
  };
  // 0xFFFFFFF0 plus 8 words ends at 0x100000010, past the 32-bit address space. The last row
  // starts in the final 8 bytes of the block, which are writable themselves: they must stay
  // untouched too, so the whole range is checked before the first store.
  const Case refused[] = {
      {"count 0", block, 0},
      {"null array", 0, 3},
      // 0x40000001 words are 4 bytes in 32-bit arithmetic: only a 64-bit length refuses them.
      {"length wraps 32 bits", block, 0x40000001},
      {"range past 4 GiB", 0xFFFFFFF0u, 8},
      {"range into free memory", block + 0x1000 - 8, 0x1000},
  };
  for (const Case& c : refused) {
    log().Clear();
    EXPECT_EQ(call(c.words, c.count), 0u) << c.what;
    EXPECT_EQ(Bytes(block, 0x1000), untouched) << c.what;
    // A count of 0 is refused silently; the other refusals leave a line in the log.
    EXPECT_EQ(log().Has("VdInitializeScalerCommandBuffer:"), c.count != 0) << c.what;
  }
}

// Records what the GPU set-up exports hand to the graphics system.
class RecordingGraphics final : public system::IGraphicsSystem {
 public:
  // The defaulted comparison lets a test compare the whole sequence at once: operations, arguments
  // and order.
  struct Call {
    std::string operation;
    uint32_t a, b;
    bool operator==(const Call&) const = default;
  };
  X_STATUS Setup(runtime::FunctionDispatcher*, system::KernelState*, ui::WindowedAppContext*,
                 bool) override {
    return X_STATUS_SUCCESS;
  }
  void Shutdown() override {}
  void InitializeRingBuffer(uint32_t a, uint32_t b) override {
    calls.push_back({"InitializeRingBuffer", a, b});
  }
  void EnableReadPointerWriteBack(uint32_t a, uint32_t b) override {
    calls.push_back({"EnableReadPointerWriteBack", a, b});
  }
  void SetInterruptCallback(uint32_t a, uint32_t b) override {
    calls.push_back({"SetInterruptCallback", a, b});
  }
  std::vector<Call> calls;
};

// Runs the system modules with a recording graphics system in place, so the set-up exports have
// something to forward to.
class VideoGraphicsTest : public SystemModulesTest {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    // The base prepares the setup first, so that the values set below are the ones that stand.
    SystemModulesTest::PrepareSetup(setup);
    auto graphics = std::make_unique<RecordingGraphics>();
    // The plain pointer is taken before the move, which leaves the unique_ptr empty.
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
    setup.tool_mode = false;
  }
  // Not owned: the setup takes the object over, and the pointer is valid only as long as that
  // owner keeps it.
  RecordingGraphics* graphics_ = nullptr;
};

// r3 keeps its upper half: the operations take the low 32 bits of r3 and r4 as they are.
constexpr uint64_t kRingR3 = 0xABCD00001FF40000ull;

TEST_F(VideoGraphicsTest, SetUpExportsForwardTheirArgumentsUnchanged) {
  // Makes sure the runtime uses the recorder; otherwise an empty list of calls would say nothing
  // about the exports.
  ASSERT_EQ(runtime()->graphics_system(), graphics_);
  // The answer keeps all 64 bits of r3, while the recorded argument is the low half, 0x1FF40000.
  EXPECT_EQ(CallExport("__imp__VdInitializeRingBuffer", {kRingR3, 12}), kRingR3);
  EXPECT_EQ(CallExport("__imp__VdEnableRingBufferRPtrWriteBack", {0x1FF3F000, 6}), 0x1FF3F000u);
  EXPECT_EQ(
      CallExport("__imp__VdSetGraphicsInterruptCallback", {sample::kGraphicsInterrupt, 0xFFFFFFFF}),
      uint64_t{sample::kGraphicsInterrupt});
  const std::vector<RecordingGraphics::Call> expected = {
      {"InitializeRingBuffer", 0x1FF40000, 12},
      {"EnableReadPointerWriteBack", 0x1FF3F000, 6},
      {"SetInterruptCallback", sample::kGraphicsInterrupt, 0xFFFFFFFF},
  };
  // Equal vectors also mean that no export made an additional call.
  EXPECT_EQ(graphics_->calls, expected);
}

// The counterpart without a graphics system: the exports leave r3 as it is and do not even log, so
// a title can run through its set-up calls.
TEST_F(VideoTest, SetUpExportsWithoutAGraphicsSystemDoNothing) {
  ASSERT_EQ(runtime()->graphics_system(), nullptr);
  // Removes the lines from start-up, since the check at the end wants an empty log.
  log().Clear();
  EXPECT_EQ(CallExport("__imp__VdInitializeRingBuffer", {kRingR3, 12}), kRingR3);
  EXPECT_EQ(CallExport("__imp__VdEnableRingBufferRPtrWriteBack", {1, 6}), 1u);
  EXPECT_EQ(CallExport("__imp__VdSetGraphicsInterruptCallback", {2, 3}), 2u);
  EXPECT_TRUE(log().Empty());
}

TEST_F(VideoTest, PersistDisplayAllocatesANewBlockPerCall) {
  const uint32_t out = Alloc(8);
  EXPECT_EQ(CallExport("__imp__VdPersistDisplay", {0, out}), 1u);
  // Read before the next call, which stores its own address in the same word.
  const uint32_t first = LoadBE32(out);
  EXPECT_EQ(CallExport("__imp__VdPersistDisplay", {0, out}), 1u);
  const uint32_t second = LoadBE32(out);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  // The blocks have to come from the heap that serves this kind of allocation, which is also the
  // heap measured below.
  memory::BaseHeap* heap = memory()->HeapForAllocation(true, 0x4000);
  EXPECT_EQ(memory()->HeapForAddress(first), heap);
  EXPECT_EQ(first % 32, 0u);

  // Without a place for the address nothing is allocated.
  const memory::RangeStats before = heap->GetRangeStats(0, 0xFFFFFFFF);
  // The answer is 1 here as well, so the result does not tell a caller whether a block was stored.
  EXPECT_EQ(CallExport("__imp__VdPersistDisplay", {0x1234, 0}), 1u);
  EXPECT_EQ(heap->GetRangeStats(0, 0xFFFFFFFF).free_bytes, before.free_bytes);
}

// Ordinals 446 to 449 are variables, not functions: binding one gives the address of its storage,
// whose start-up contents are checked here.
TEST_F(VideoTest, DataExportsAfterStartUp) {
  struct Case {
    uint16_t ordinal;
    uint32_t first_word;
  };
  for (const Case& c : {Case{446, 0}, Case{447, 0}, Case{448, 500}}) {
    const uint32_t address = BindOrdinal("xboxkrnl.exe", c.ordinal);
    ASSERT_NE(address, 0u) << c.ordinal;
    EXPECT_EQ(address % 32, 0u);
    // 0xFFFFFFFF is the answer for an address with no physical counterpart.
    EXPECT_NE(memory()->ToPhysicalAddress(address), 0xFFFFFFFFu) << "not in a physical view";
    EXPECT_EQ(LoadBE32(address), c.first_word) << c.ordinal;
  }
  // The host side has to name the same storage that the title imports.
  EXPECT_EQ(BindOrdinal("xboxkrnl.exe", 446), kernel::xboxkrnl::GlobalDeviceAddress());

  const uint32_t lock = BindOrdinal("xboxkrnl.exe", 449);
  ASSERT_NE(lock, 0u);
  // The lock is read through the kernel's own structure, laid over the guest bytes.
  const auto* cs = reinterpret_cast<const kernel::xboxkrnl::X_RTL_CRITICAL_SECTION*>(Host(lock));
  EXPECT_EQ(cs->type, 1);
  // The field holds the spin count divided by 256: 40 stands for 10240.
  EXPECT_EQ(cs->spin_count_div_256, 40);
  EXPECT_EQ(cs->signal_state, 0);
  // An empty wait list points to itself in both directions, and its head lies 8 bytes into the
  // structure.
  EXPECT_EQ(cs->wait_list_flink, lock + 8);
  EXPECT_EQ(cs->wait_list_blink, lock + 8);
  // -1 is the count of a lock nobody holds; 0 would already mean one holder.
  EXPECT_EQ(cs->lock_count, -1);
  EXPECT_EQ(cs->recursion_count, 0);
  EXPECT_EQ(cs->owning_thread, 0u);
}

// The heap's allocation failures are injected: the runtime's set-up fails with the logged reason
// and leaves the failed export and the ones after it unmapped.
TEST(VideoDataExportsTest, AnExhaustedSystemHeapFailsTheRuntimeSetup) {
  TempFolder root;
  std::filesystem::create_directories(root.path() / "game");
  struct Case {
    uint32_t nth;
    const char* name;
    uint16_t ordinal;
  };
  // The failing allocation is counted from 0. With 0 the first export, 446, gets no memory and all
  // four stay unmapped. With 2 the first two succeed, 448 fails, and 446 and 447 stay mapped.
  for (const Case& c : {Case{0, "VdGlobalDevice", 446}, Case{2, "VdGpuClockInMHz", 448}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SettingsGuard restore({"debug_fail_alloc_at", "debug_fail_alloc_nth"});
    // Starts the count of allocations afresh, so that those of an earlier case or test do not
    // shift which one fails.
    memory::ResetAllocFailureStateForTesting();
    // The system heap's physical part allocates from the physical heap's range at 0x1000.
    SetAsCommandLine("debug_fail_alloc_at", "0x1000");
    SetAsCommandLine("debug_fail_alloc_nth", std::to_string(c.nth).c_str());
    auto runtime = std::make_unique<Runtime>(root.path() / "game", root.path() / "user", "");
    RuntimeSetup setup;
    setup.tool_mode = true;
    setup.register_modules = kernel::RegisterSystemModules;
    // The failed registration must reach the caller as the result of Setup, not only as a line in
    // the log.
    EXPECT_EQ(runtime->Setup(sample::kImageLayout, std::move(setup)), X_STATUS_NO_MEMORY);
    EXPECT_TRUE(log.Has(
        fmt::format("RegisterVideoExports: the system heap has no 4 bytes for {} (ordinal {})",
                    c.name, c.ordinal)));
    EXPECT_TRUE(log.Has("Failed to register the system modules (status C0000017)"));
    // A runtime whose set-up failed must not be left behind as the shared one.
    EXPECT_EQ(Runtime::shared(), nullptr);
    // The rows exist in the export table whether or not registration got that far; only their data
    // address tells mapped from unmapped.
    for (uint16_t ordinal = 446; ordinal <= 449; ++ordinal) {
      const runtime::Export* row =
          runtime->export_tables()->GetExportByOrdinal("xboxkrnl.exe", ordinal);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->data != 0, ordinal < c.ordinal) << ordinal;
    }
    // Guest address 0 was never made accessible, so nothing can have been stored there.
    EXPECT_EQ(runtime->memory()->HeapForAddress(0)->QueryRangeAccess(0, 3),
              memory::PageAccess::kNoAccess);
    // Clears the injected failure's state again, so that the next case and later tests do not
    // inherit it.
    memory::ResetAllocFailureStateForTesting();
  }
}

// Hands the names to the shared stub check, together with the source path and the namespace it
// should expect for them. A stub that gains an implementation has to leave this list and move to
// the implemented rows of the registration test below.
TEST_F(VideoTest, Stubs) {
  ExpectStubs({"__imp__VdBlockUntilGUIIdle",
               "__imp__VdDisplayFatalError",
               "__imp__VdEnableClosedCaption",
               "__imp__VdEnableDisablePowerSavingMode",
               "__imp__VdGenerateGPUCSCCoefficients",
               "__imp__VdGetClosedCaptionReadyStatus",
               "__imp__VdGetDisplayModeOverride",
               "__imp__VdInitializeScaler",
               "__imp__VdQuerySystemCommandBuffer",
               "__imp__VdReadDVERegisterUlong",
               "__imp__VdReadWriteHSIOCalibrationFlag",
               "__imp__VdRegisterGraphicsNotification",
               "__imp__VdRegisterXamGraphicsNotification",
               "__imp__VdSendClosedCaptionData",
               "__imp__VdSetColorProfileAdjustment",
               "__imp__VdSetCscMatricesOverride",
               "__imp__VdSetSystemCommandBuffer",
               "__imp__VdSetWSSData",
               "__imp__VdSetWSSOption",
               "__imp__VdTurnDisplayOff",
               "__imp__VdTurnDisplayOn",
               "__imp__VdWriteDVERegisterUlong",
               "__imp__VdInitializeEDRAM",
               "__imp__VdReadEEDIDBlock",
               "__imp__VdEnumerateVideoModes",
               "__imp__VdGetDisplayDiscoveryData",
               "__imp__VdStartDisplayDiscovery",
               "__imp__VdEnableWMAProOverHDMI",
               "__imp__VdQueryRealVideoMode",
               "__imp__VdGetOption",
               "__imp__VdSetOption",
               "__imp__VdQueryVideoCapabilities",
               "__imp__VdGet3dVideoFormat",
               "__imp__VdGetWSS2Data",
               "__imp__VdSet3dVideoFormat",
               "__imp__VdSetWSS2Data",
               "__imp__VdSetStudioRGBMode"},
              "src/kernel/xboxkrnl/xboxkrnl_video.cc", "qov::kernel::xboxkrnl::");
}

// Pins names, ordinals and order of the unit's function exports. The order is that of
// registration, not of the ordinals: 458 comes before 457, and 618 before 617. The data exports
// 446 to 449 have no row here.
TEST_F(VideoTest, RegisteredInTheUnitsOrderUnderTheTablesNames) {
  const std::vector<std::pair<std::string_view, uint16_t>> expected = {
      // The stubs.
      {"VdBlockUntilGUIIdle", 432},
      {"VdDisplayFatalError", 434},
      {"VdEnableClosedCaption", 435},
      {"VdEnableDisablePowerSavingMode", 437},
      {"VdGenerateGPUCSCCoefficients", 439},
      {"VdGetClosedCaptionReadyStatus", 440},
      {"VdGetDisplayModeOverride", 443},
      {"VdInitializeScaler", 452},
      {"VdQuerySystemCommandBuffer", 456},
      {"VdReadDVERegisterUlong", 459},
      {"VdReadWriteHSIOCalibrationFlag", 460},
      {"VdRegisterGraphicsNotification", 461},
      {"VdRegisterXamGraphicsNotification", 462},
      {"VdSendClosedCaptionData", 463},
      {"VdSetColorProfileAdjustment", 465},
      {"VdSetCscMatricesOverride", 466},
      {"VdSetSystemCommandBuffer", 472},
      {"VdSetWSSData", 474},
      {"VdSetWSSOption", 475},
      {"VdTurnDisplayOff", 477},
      {"VdTurnDisplayOn", 478},
      {"VdWriteDVERegisterUlong", 480},
      {"VdInitializeEDRAM", 616},
      {"VdReadEEDIDBlock", 623},
      {"VdEnumerateVideoModes", 624},
      {"VdGetDisplayDiscoveryData", 638},
      {"VdStartDisplayDiscovery", 672},
      {"VdEnableWMAProOverHDMI", 686},
      {"VdQueryRealVideoMode", 722},
      {"VdGetOption", 729},
      {"VdSetOption", 730},
      {"VdQueryVideoCapabilities", 869},
      {"VdGet3dVideoFormat", 871},
      {"VdGetWSS2Data", 872},
      {"VdSet3dVideoFormat", 873},
      {"VdSetWSS2Data", 874},
      {"VdSetStudioRGBMode", 889},
      // The implemented exports.
      {"VdGetCurrentDisplayGamma", 441},
      {"VdGetCurrentDisplayInformation", 442},
      {"VdQueryVideoMode", 458},
      {"VdQueryVideoFlags", 457},
      {"VdSetDisplayMode", 467},
      {"VdSetDisplayModeOverride", 468},
      {"VdInitializeEngines", 450},
      {"VdShutdownEngines", 476},
      {"VdGetGraphicsAsicID", 444},
      {"VdEnableDisableClockGating", 436},
      {"VdSetGraphicsInterruptCallback", 469},
      {"VdInitializeRingBuffer", 451},
      {"VdEnableRingBufferRPtrWriteBack", 438},
      {"VdGetSystemCommandBuffer", 445},
      {"VdSetSystemCommandBufferGpuIdentifierAddress", 473},
      {"VdInitializeScalerCommandBuffer", 453},
      {"VdCallGraphicsNotificationRoutines", 433},
      {"VdIsHSIOTrainingSucceeded", 454},
      {"VdPersistDisplay", 455},
      {"VdRetrainEDRAMWorker", 618},
      {"VdRetrainEDRAM", 617},
      {"VdSwap", 603},
  };
  // Checks the rows of this unit under the module name that titles import from.
  ExpectUnitRows("xboxkrnl_video", "xboxkrnl.exe", expected);
}

}  // namespace
}  // namespace qov::test
