// The SDL audio system end to end on real guest threads: the sample title's render callback,
// registered with the runtime's audio system, renders frames on "Audio Worker" that SDL plays.
// SDL's disk driver, which takes its output file only from the environment, runs in a child
// process of this test program; the parent reads the file back (and has sox measure it). The
// frame probe's lines, with the switch set per run (CMakeLists.txt).

#include "audio/sdl/sdl_audio_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_frame.h"
#include "audio/sdl/sdl_audio_driver.h"
#include "audio_system_fixture.h"
#include "common/log_capture.h"
#include "common/sox_stat.h"
#include "common/temp_folder.h"
#include "kernel_harness.h"

extern char** environ;

namespace qov::audio::sdl {
namespace {

using std::chrono::milliseconds;
using system_fixture::SampleRenderClient;

// The child's render patterns: rising values below 1.0 in every plane (sox reads floats clipped
// to full scale), or the down-mix check's (planes 0, 1, 2, 4 and 5 at 1.0, plane 3 at 5.0).
constexpr float kDefaultScale = 1.0f / 65536.0f;
constexpr std::array<float, 6> kDefaultBases = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
constexpr std::array<float, 6> kDownmixBases = {1, 1, 1, 5, 1, 1};

class SDLAudioSystemTest : public test::KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.audio_system_factory = [](Runtime* runtime) {
      return SDLAudioSystem::Create(runtime->function_dispatcher());
    };
  }
  void TearDown() override {
    KernelHarness::TearDown();
    SDLAudioDriver::SetObtainedChannelsForTesting(0);
  }
  AudioSystem* audio() const { return static_cast<AudioSystem*>(runtime()->audio_system()); }
};

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Run only as the child of the disk tests below: renders QOV_TEST_AUDIO_FRAMES frames (stereo
// with the down-mix pattern when QOV_TEST_AUDIO_STEREO is 1), closes the output and reports the
// number of frames the callback rendered into QOV_TEST_AUDIO_REPORT.
TEST_F(SDLAudioSystemTest, DISABLED_DiskChildRendersTheSampleCallback) {
  ASSERT_NE(audio(), nullptr);
  const bool stereo = std::string(Env("QOV_TEST_AUDIO_STEREO")) == "1";
  const uint32_t frames = static_cast<uint32_t>(std::atoi(Env("QOV_TEST_AUDIO_FRAMES")));
  if (stereo)
    SDLAudioDriver::SetObtainedChannelsForTesting(2);
  SampleRenderClient client(memory(), dispatcher(), audio());
  if (stereo)
    client.SetPattern(0.0f, kDownmixBases);
  else
    client.SetPattern(kDefaultScale, kDefaultBases);
  ASSERT_EQ(client.Register(), X_STATUS_SUCCESS);
  EXPECT_EQ(SDLAudioDriver::CurrentAudioDriverName(), "disk");
  ASSERT_TRUE(Eventually([&] { return client.frames_rendered() >= frames; }, 30000));
  audio()->UnregisterClient(client.index());
  const uint32_t rendered = client.frames_rendered();
  ASSERT_TRUE(test::WriteWholeFile(Env("QOV_TEST_AUDIO_REPORT"), std::to_string(rendered)));
}

// Run only as the child of the stalled-device test: the disk driver writes into a pipe nobody
// reads, so SDL's audio thread blocks in the device for good. The title goes on (the watchdog
// consumes its frames), unregisters within the close's bound, and the runtime shuts down; the
// milliseconds the unregistration took go to QOV_TEST_AUDIO_REPORT.
TEST_F(SDLAudioSystemTest, DISABLED_StalledChildUnregistersAndShutsDown) {
  ASSERT_NE(audio(), nullptr);
  SampleRenderClient client(memory(), dispatcher(), audio());
  client.SetPattern(kDefaultScale, kDefaultBases);
  ASSERT_EQ(client.Register(), X_STATUS_SUCCESS);
  const uint32_t frames = static_cast<uint32_t>(std::atoi(Env("QOV_TEST_AUDIO_FRAMES")));
  ASSERT_TRUE(Eventually([&] { return client.frames_rendered() >= frames; }, 30000));
  const auto start = std::chrono::steady_clock::now();
  audio()->UnregisterClient(client.index());
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(test::WriteWholeFile(Env("QOV_TEST_AUDIO_REPORT"), std::to_string(took)));
}

// Runs the child test with the disk driver writing to `output`; its exit code (-1 when it could
// not run or was killed).
int RunDiskChild(const test::TempFolder& folder, const std::filesystem::path& output, bool stereo,
                 uint32_t frames,
                 const char* test_name = "DISABLED_DiskChildRendersTheSampleCallback",
                 int timeout_ms = 120000) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos)
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["SDL_AUDIODRIVER"] = "disk";
  env["SDL_DISKAUDIOFILE"] = output.string();
  env["QOV_TEST_AUDIO_STEREO"] = stereo ? "1" : "0";
  env["QOV_TEST_AUDIO_FRAMES"] = std::to_string(frames);
  env["QOV_TEST_AUDIO_REPORT"] = (folder / "report").string();
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env)
    env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : env_text)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=SDLAudioSystemTest.") + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (folder / "child.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::vector<float> ReadFloats(const std::filesystem::path& path) {
  const std::string bytes = test::ReadWholeFile(path);
  std::vector<float> floats(bytes.size() / 4);
  std::memcpy(floats.data(), bytes.data(), floats.size() * 4);
  return floats;
}

// sox's "Maximum amplitude" of a raw file of little-endian floats at 48 kHz.
double SoxMaximum(const std::filesystem::path& path, int channels) {
  return test::SoxStatValue(path, channels, "Maximum amplitude");
}

constexpr uint32_t kChildFrames = 60;

TEST(SDLDiskOutputTest, TheFileHoldsTheGuestFramesSwappedAndInterleaved) {
  test::TempFolder folder("qov-disk-audio");
  const std::filesystem::path output = folder / "out.raw";
  ASSERT_EQ(RunDiskChild(folder, output, false, kChildFrames), 0) << folder.Read("child.log");
  const uint32_t rendered = static_cast<uint32_t>(std::stoul(folder.Read("report")));
  const std::vector<float> samples = ReadFloats(output);
  ASSERT_EQ(samples.size() % (6 * 256), 0u) << "whole chunks only";
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float v) {
    return std::fabs(v) <= 1.0f;
  })) << "the mixed output stays within full scale";

  // Every chunk is silence or the next frame the callback rendered, in order.
  uint32_t next = 0;
  for (size_t chunk = 0; chunk < samples.size() / (6 * 256); ++chunk) {
    const float* s = &samples[chunk * 6 * 256];
    if (std::all_of(s, s + 6 * 256, [](float v) { return v == 0.0f; }))
      continue;
    for (uint32_t i = 0; i < 256; ++i) {
      for (uint32_t k = 0; k < 6; ++k) {
        ASSERT_EQ(s[i * 6 + k],
                  SampleRenderClient::PatternSample(kDefaultScale, kDefaultBases, next, k, i))
            << "chunk " << chunk << " frame " << next << " sample " << i << " channel " << k;
      }
    }
    ++next;
  }
  EXPECT_GE(next, kChildFrames - 10);
  EXPECT_LE(next, rendered);
  // What the callback rendered beyond the file was queued (at most eight frames) or in flight.
  EXPECT_LE(rendered - next, 8u + 4u) << rendered << " rendered, " << next << " played";

  ASSERT_TRUE(std::system("command -v sox >/dev/null 2>&1") == 0) << "sox is not installed";
  const float largest =
      SampleRenderClient::PatternSample(kDefaultScale, kDefaultBases, next - 1, 5, 255);
  EXPECT_NEAR(SoxMaximum(output, 6), largest, 1e-5);
}

TEST(SDLDiskOutputTest, AStereoDeviceGetsTheDownMix) {
  test::TempFolder folder("qov-disk-audio");
  const std::filesystem::path output = folder / "out.raw";
  ASSERT_EQ(RunDiskChild(folder, output, true, kChildFrames), 0) << folder.Read("child.log");
  const std::vector<float> samples = ReadFloats(output);
  ASSERT_EQ(samples.size() % (2 * 256), 0u);
  size_t sounding = 0;
  for (float v : samples) {
    ASSERT_TRUE(v == 0.0f || v == 1.0f) << v;
    sounding += v == 1.0f ? 1 : 0;
  }
  EXPECT_GE(sounding, size_t{(kChildFrames - 10) * 512});
  // Plane 3 at 5.0 would have reached 3.0.
  ASSERT_TRUE(std::system("command -v sox >/dev/null 2>&1") == 0) << "sox is not installed";
  EXPECT_EQ(SoxMaximum(output, 2), 1.0);
}

// An output device that stops taking samples (a pipe nobody reads) stalls neither the title
// nor its shutdown: the unregistration returns within the close's bound, with one warning that
// names the device, and the process ends.
TEST(SDLDiskOutputTest, AStalledDeviceIsAbandonedWithinItsBound) {
  test::TempFolder folder("qov-disk-audio");
  const std::filesystem::path fifo = folder / "stalled";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads: the writer's open succeeds and its writes block once the pipe is
  // full.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int code =
      RunDiskChild(folder, fifo, false, 200, "DISABLED_StalledChildUnregistersAndShutsDown", 30000);
  close(reader);
  const std::string log = folder.Read("child.log");
  ASSERT_EQ(code, 0) << log;
  const long took = std::stol(folder.Read("report"));
  EXPECT_LT(took, static_cast<long>(SDLAudioDriver::kCloseWaitMs) + 2000) << log;
  const std::string warning = "did not close within 1000 ms: it stalled; abandoned";
  const size_t first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "one warning only";
  EXPECT_NE(log.find("Audio device"), std::string::npos);
  EXPECT_NE(log.find("(disk)"), std::string::npos) << "the warning names the device's driver";
}

// The probe's lines: about one per second of traffic for each of the three probes when the
// switch is exactly "1", none for any other text (or none).
class AudioFrameProbeTest : public SDLAudioSystemTest {};

TEST_F(AudioFrameProbeTest, LinesFollowTheSwitch) {
  const bool on = std::string(Env("QOV_AUDIO_FRAME_PROBE")) == "1";
  test::LogCapture capture(spdlog::level::info);
  SampleRenderClient client(memory(), dispatcher(), audio());
  ASSERT_EQ(client.Register(), X_STATUS_SUCCESS);
  std::this_thread::sleep_for(milliseconds(2300));
  audio()->UnregisterClient(client.index());
  EXPECT_GT(client.frames_rendered(), 100u);
  const char* probes[] = {"[audio-frame-probe] AudioSystem::SubmitFrame calls=",
                          "[audio-frame-probe] SDLAudioDriver::SubmitFrame calls=",
                          "[audio-frame-probe] SDLCallback chunks="};
  for (const char* probe : probes) {
    const size_t lines = capture.Count(probe);
    if (on) {
      EXPECT_GE(lines, 1u) << probe;
      EXPECT_LE(lines, 3u) << probe;
    } else {
      EXPECT_EQ(lines, 0u) << probe << " with QOV_AUDIO_FRAME_PROBE='"
                           << Env("QOV_AUDIO_FRAME_PROBE") << "'";
    }
  }
  if (on) {
    const std::regex line(
        R"(\[audio-frame-probe\] SDLAudioDriver::SubmitFrame calls=\d+ rate=\d+\.\d/s zero=0 )"
        R"(nonzero=\d+ interval=\d+ms)");
    bool matched = false;
    for (const std::string& text : capture.Lines())
      matched = matched || std::regex_search(text, line);
    EXPECT_TRUE(matched) << ::testing::PrintToString(capture.Lines());
  }
}

}  // namespace
}  // namespace qov::audio::sdl
