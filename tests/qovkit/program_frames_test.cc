// The program on the sample title's frames: the picture in the window, the set-up the frames log,
// the vertical blanks over their run against the title's time base, and a stream trace of them
// captured and replayed, in the program and on a fresh graphics system.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "common/temp_folder.h"
#include "graphics/flags.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/recording_graphics_system.h"
#include "graphics/trace_player.h"
#include "kernel_harness.h"
#include "program_run.h"
#include "program_window.h"
#include "sample_picture.h"
#include "sample_picture_ppm.h"
#include "ui/display_lock.h"

namespace qov::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{90};
// The title's time base runs at 50 MHz.
constexpr double kGuestTicksPerSecond = 50'000'000.0;

// The decimal value of the title's report line "sample: <label> <value>", or none.
std::optional<uint64_t> Reported(const std::string& out, const std::string& label) {
  const std::string key = "OutputDebugStringA: sample: " + label + " ";
  const size_t at = out.find(key);
  if (at == std::string::npos)
    return std::nullopt;
  return std::stoull(out.substr(at + key.size()));
}

void ExpectNoValidationMessages(const std::string& out) {
  EXPECT_EQ(out.find("Vulkan Warning ("), std::string::npos) << out;
  EXPECT_EQ(out.find("Vulkan Error ("), std::string::npos) << out;
}

ProgramOptions FramesRun(const std::string& run_file) {
  ProgramOptions options;
  options.game_files["data/run.txt"] = run_file;
  options.args = {"--vulkan_validation_enabled=true"};
  return options;
}

// With the run file at 0 the title swaps until the window closes: the window shows the picture
// exactly (tiled and linear front buffers alike), and closing it ends the run with exit code 0.
TEST(ProgramFramesTest, WindowShowsThePictureUntilItIsClosed) {
  ui::test::DisplayLock display_lock;
  for (const char* run_file : {"0\n", "0 linear\n"}) {
    SCOPED_TRACE(run_file);
    ProgramOptions options = FramesRun(run_file);
    options.on_caller_display = true;
    ProgramRun run(options);
    ASSERT_TRUE(run.WaitForOutput("Fixed physical range at A4000000", seconds(60))) << run.Output();
    unsigned long window = 0;
    std::optional<uint32_t> mismatches;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (window == 0)
        window = FindProgramWindow(run.ProgramPid());
      if (window != 0) {
        mismatches = SamplePictureMismatches(window);
        if (mismatches == 0u)
          break;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_NE(window, 0u) << run.Output();
    EXPECT_EQ(mismatches, 0u) << run.Output();
    // The overlay exists but has no dialog: it stays detached, and frame after frame the window
    // shows the picture alone.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(SamplePictureMismatches(window), 0u) << run.Output();
    EXPECT_TRUE(RequestProgramWindowClose(window));
    EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find("Window closing, shutting down..."), std::string::npos) << out;
    // The frames never end by themselves.
    EXPECT_EQ(out.find("sample: frames "), std::string::npos) << out;
    ExpectNoValidationMessages(out);
  }
}

// With the game layer's default scale (3 x 3, beyond lavapipe's largest buffer) the program runs
// at 2 x 2 after one warning naming both scales and the limit, and the window shows the picture.
TEST(ProgramFramesTest, DefaultScaleIsLoweredToWhatLavapipeHoldsAndThePictureShows) {
  ui::test::DisplayLock display_lock;
  ProgramOptions options = FramesRun("0\n");
  options.unset_env = {"QOV_RESOLUTION_SCALE", "TOLVANE_RES_SCALE"};
  options.on_caller_display = true;
  ProgramRun run(options);
  ASSERT_TRUE(run.WaitForOutput("Fixed physical range at A4000000", seconds(60))) << run.Output();
  unsigned long window = 0;
  std::optional<uint32_t> mismatches;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (window == 0)
      window = FindProgramWindow(run.ProgramPid());
    if (window != 0) {
      mismatches = SamplePictureMismatches(window);
      if (mismatches == 0u)
        break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_NE(window, 0u) << run.Output();
  EXPECT_EQ(mismatches, 0u) << run.Output();
  EXPECT_TRUE(RequestProgramWindowClose(window));
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  const std::string warning =
      "The draw resolution scale 3x3 needs a 4608 MB scaled resolve buffer, beyond the device's "
      "largest buffer of 4095 MB: using 2x2";
  const size_t at = out.find(warning);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("draw resolution scale", at + warning.size()), std::string::npos) << out;
  ExpectNoValidationMessages(out);
}

// The default run (the game folder's run file: 4 frames) logs the set-up of its physical range,
// ring, write-back and interrupt callback, swaps its frames and completes.
TEST(ProgramFramesTest, DefaultRunLogsTheFrameSetUp) {
  ProgramOptions options;
  options.args = {"--vulkan_validation_enabled=true"};
  ProgramRun run(options);
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      out, {"Fixed physical range at A4000000, 4259840 bytes",
            "[gpu-ring] primary ring at physical 0x04400000, 16384 bytes",
            "[gpu-ring] read pointer write-back at physical 0x04404000 (block_size_log2=2)",
            "SetInterruptCallback(82252E00, A4405000)", "OutputDebugStringA: sample: frames 4\n",
            "OutputDebugStringA: sample: vblank other 0\n", "Execution complete"}));
  ExpectNoValidationMessages(out);
}

// Over the frames' run the vertical blanks keep to the refresh rate against the title's own time
// base: never ahead of it (at most rate x elapsed + 1, and one more for a blank due just before
// the measured time that a loaded machine delivered inside it) and, off the sanitizers, at least
// 75 % of it; every call comes from source 0 on processor 2. At 60 Hz and at a 50 Hz mode.
TEST(ProgramFramesTest, VerticalBlanksFollowTheGuestClock) {
  struct Case {
    double rate;
    const char* settings;
  };
  for (const Case& c : {Case{60.0, nullptr}, Case{50.0, "[video_mode]\nrefresh_rate = 50.0\n"}}) {
    SCOPED_TRACE(c.rate);
    ProgramOptions options = FramesRun("30\n");
    if (c.settings)
      options.settings_file = c.settings;
    ProgramRun run(options);
    ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Output();
    const std::string out = run.Output();
    ASSERT_EQ(Reported(out, "frames"), 30u) << out;
    EXPECT_EQ(Reported(out, "vblank other"), 0u) << out;
    const std::optional<uint64_t> blanks = Reported(out, "vblanks");
    const std::optional<uint64_t> ticks = Reported(out, "guest ticks");
    ASSERT_TRUE(blanks && ticks) << out;
    const double allowed = c.rate * double(*ticks) / kGuestTicksPerSecond;
    EXPECT_LE(double(*blanks), allowed + 2.0) << out;
    // Each frame waits for a blank of its own.
    EXPECT_GE(*blanks, 30u) << out;
#if !defined(QOV_SANITIZER_THREAD) && !defined(QOV_SANITIZER_ADDRESS)
    EXPECT_GE(double(*blanks), 0.75 * allowed) << out;
#endif
  }
}

// ---------------------------------------------------------------------------------------------
// Capture and replay.

constexpr uint32_t kCapturedFrames = 3;

// One stream trace of the title's frames for the suite, captured by the program.
class ProgramCaptureTest : public test::KernelHarness {
 protected:
  static void SetUpTestSuite() {
    traces_ = new test::TempFolder("qov-program-capture");
    ProgramOptions options = FramesRun(std::to_string(kCapturedFrames) + "\n");
    options.args.push_back("--trace_gpu_stream");
    options.args.push_back("--trace_gpu_prefix=" + traces_->path().string());
    ProgramRun run(options);
    capture_exit_ = run.Wait(kRunLimit);
    capture_output_ = run.Output();
  }
  static void TearDownTestSuite() {
    delete traces_;
    traces_ = nullptr;
  }
  static std::filesystem::path Trace() { return traces_->path() / "6E1F0C37_stream.xtr"; }

  void PrepareSetup(RuntimeSetup& setup) override {
    setup.tool_mode = false;
    auto graphics = std::make_unique<graphics::recording::RecordingGraphicsSystem>();
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
  }
  void SetUp() override {
    ASSERT_EQ(capture_exit_, 0) << capture_output_;
    ASSERT_TRUE(std::filesystem::exists(Trace())) << capture_output_;
    test::KernelHarness::SetUp();
  }

  graphics::recording::RecordingGraphicsSystem* graphics_ = nullptr;
  static test::TempFolder* traces_;
  static std::optional<int> capture_exit_;
  static std::string capture_output_;
};
test::TempFolder* ProgramCaptureTest::traces_ = nullptr;
std::optional<int> ProgramCaptureTest::capture_exit_;
std::string ProgramCaptureTest::capture_output_;

// The captured trace replayed by the program writes the title's picture byte for byte; the
// repeat plays the frame again and the validation layer reports nothing.
TEST_F(ProgramCaptureTest, ReplayOfTheCaptureWritesThePicture) {
  ProgramOptions options;
  options.args = {"--replay_trace=" + Trace().string(), "--replay_trace_out={run}/frame.ppm",
                  "--replay_trace_repeat=10", "--vulkan_validation_enabled=true"};
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      out, {"Replaying trace " + Trace().string() + " (", "Replay repeat: 9 frames in ",
            "Replay wrote: " + (run.folder() / "frame.ppm").string()}));
  EXPECT_TRUE(ReadWholeFile(run.folder() / "frame.ppm") ==
              PicturePpm(sample::kPictureWidth, sample::kPictureHeight));
  ExpectNoValidationMessages(out);
}

// On a fresh graphics system the trace gives the back end what the title issued: per frame an
// auto-indexed draw of a 3-vertex rectangle list, its primitive draws (an auto-indexed fan of 6
// and line loop of 4, a strip of 7 16-bit indices with 8-in-16 and a list of 6 32-bit indices
// with 8-in-32 from its index data at physical 0x04407000), its copy (an auto-indexed 3-vertex
// rectangle list in EDRAM mode 6), then the swap of its 1280x720 front buffer.
TEST_F(ProgramCaptureTest, ReplayOnAFreshGraphicsSystemIssuesTheTitlesDrawsAndSwaps) {
  auto* recorder = graphics_->recorder();
  graphics::TracePlayer player(graphics_);
  ASSERT_TRUE(player.Open(Trace().string()));
  ASSERT_GE(player.frame_count(), kCapturedFrames);
  constexpr uint32_t kDrawsPerFrame = 6;
  for (uint32_t frame = 0; frame < kCapturedFrames; ++frame) {
    SCOPED_TRACE(frame);
    if (frame == 0) {
      player.ReplayCurrentFrame();
    } else {
      player.SeekFrame(int(frame));
    }
    player.WaitOnPlayback();
    const auto draws = recorder->draws();
    const auto swaps = recorder->swaps();
    ASSERT_EQ(draws.size(), kDrawsPerFrame * (frame + 1));
    ASSERT_EQ(swaps.size(), frame + 1);
    const graphics::recording::DrawRecord* d = &draws[kDrawsPerFrame * frame];
    struct Expected {
      uint32_t type, count;
      bool indexed;
      uint32_t format, endianness, base, length;
    };
    const Expected expected[kDrawsPerFrame] = {
        {8, 3, false, 0, 0, 0, 0},          {5, 6, false, 0, 0, 0, 0},
        {12, 4, false, 0, 0, 0, 0},         {6, 7, true, 0, 1, 0x04407000, 14},
        {4, 6, true, 1, 2, 0x04407010, 24}, {8, 3, false, 0, 0, 0, 0},
    };
    for (uint32_t i = 0; i < kDrawsPerFrame; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(d[i].primitive_type, expected[i].type);
      EXPECT_EQ(d[i].index_count, expected[i].count);
      EXPECT_EQ(d[i].has_index_buffer, expected[i].indexed);
      EXPECT_EQ(d[i].index_buffer.format, expected[i].format);
      EXPECT_EQ(d[i].index_buffer.endianness, expected[i].endianness);
      EXPECT_EQ(d[i].index_buffer.count, expected[i].indexed ? expected[i].count : 0);
      EXPECT_EQ(d[i].index_buffer.guest_base, expected[i].base);
      EXPECT_EQ(d[i].index_buffer.length, expected[i].length);
      EXPECT_FALSE(d[i].major_mode_explicit);
    }
    EXPECT_EQ(swaps.back().frontbuffer_ptr, 0x04000000u);
    EXPECT_EQ(swaps.back().width, sample::kPictureWidth);
    EXPECT_EQ(swaps.back().height, sample::kPictureHeight);
  }
}

// With the back end's shader switch on and `dump_shaders` set, the replay makes a shader of each of
// the title's four loads before its first draw, named by the XXH3 hash of the guest's words, and
// dumps each: its words, and its disassembly equal to the corpus's golden text. The frame's draws
// (the rectangle list, the four primitive draws and the copy) and its swap are as without the
// switch.
TEST_F(ProgramCaptureTest, ReplayOnAFreshGraphicsSystemDumpsTheTitlesShaders) {
  test::TempFolder dumps("qov-program-shaders");
  const std::string saved_dump_folder = cvars::dump_shaders.get();
  cvars::dump_shaders = dumps.path().string();
  auto* recorder = graphics_->recorder();
  recorder->analyze_shaders = true;
  graphics::TracePlayer player(graphics_);
  ASSERT_TRUE(player.Open(Trace().string()));
  player.ReplayCurrentFrame();
  player.WaitOnPlayback();
  cvars::dump_shaders = saved_dump_folder;

  EXPECT_EQ(recorder->draws().size(), 6u);
  EXPECT_EQ(recorder->swaps().size(), 1u);
  const std::vector<const graphics::Shader*> shaders = recorder->shaders();
  const char* names[] = {"sample_passthrough_vs", "sample_constant_ps", "sample_textured_ps",
                         "sample_memexport_vs"};
  ASSERT_EQ(shaders.size(), std::size(names));
  for (size_t i = 0; i < shaders.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const graphics::test::CorpusProgram& program = graphics::test::CorpusProgramNamed(names[i]);
    const graphics::Shader& shader = *shaders[i];
    EXPECT_EQ(shader.type(), program.type);
    EXPECT_EQ(shader.ucode_data(), program.words);
    std::vector<uint32_t> guest_words = program.words;
    for (uint32_t& word : guest_words)
      word = __builtin_bswap32(word);
    EXPECT_EQ(shader.ucode_data_hash(), XXH3_64bits(guest_words.data(), guest_words.size() * 4));
    const char* extension = program.type == graphics::Shader::Type::kVertex ? "vert" : "frag";
    char stem[64];
    std::snprintf(stem, sizeof(stem), "shader_%016llX.ucode",
                  static_cast<unsigned long long>(shader.ucode_data_hash()));
    const std::string words =
        ReadWholeFile(dumps.path() / (std::string(stem) + ".bin." + extension));
    ASSERT_EQ(words.size(), program.words.size() * 4);
    EXPECT_EQ(std::memcmp(words.data(), program.words.data(), words.size()), 0);
    EXPECT_EQ(ReadWholeFile(dumps.path() / (std::string(stem) + "." + extension)),
              graphics::test::ReadGoldenDisassembly(names[i]));
  }
}

}  // namespace
}  // namespace qov::testing
