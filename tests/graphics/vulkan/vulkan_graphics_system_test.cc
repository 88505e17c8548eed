// The Vulkan graphics system in a real runtime on lavapipe with the validation layer: the swap
// shows the guest's front buffer in the presenter's guest output (read back with the capture),
// "GPU VSync" raises the guest's vertical-blank interrupt, and host GPU loss ends the process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "common/log_capture.h"
#include "core/clock.h"
#include "fake_app_context.h"
#include "graphics/texture_layout.h"
#include "graphics/vulkan/front_buffer.h"
#include "graphics/vulkan/vulkan_graphics_system.h"
#include "kernel_harness.h"
#include "sample_picture.h"
#include "system/memory.h"
#include "system/xthread.h"
#include "ui/presenter.h"
#include "ui/vulkan/vulkan_instance.h"
#include "vulkan/support/vulkan_test_fixture.h"

QOV_DECLARE_BOOL(vulkan_validation_enabled);

namespace qov::graphics::vulkan {
namespace {

constexpr uint32_t kWindowWptr = GraphicsSystem::kRegisterWindowBase + 0x714;
constexpr uint32_t kRingWords = 1024;

// The picture is the sample title's (sample::PictureTexel).
using sample::PictureTexel;

class VulkanGraphicsSystemTest : public qov::test::KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    ui::vulkan::testing::PrepareLavapipeEnvironment();
    saved_validation_ = cvars::vulkan_validation_enabled;
    cvars::vulkan_validation_enabled = true;
    // The test thread is the context's UI thread: the presenter is made at once on it.
    context_ = std::make_unique<ui::test::FakeAppContext>();
    runtime()->set_app_context(context_.get());
    setup.tool_mode = false;
    auto graphics = std::make_unique<VulkanGraphicsSystem>();
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
  }
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_NE(graphics_->presenter(), nullptr);
    block_ = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
    ASSERT_NE(block_, 0u);
    ring_ = memory()->ToPhysicalAddress(block_);
    graphics_->InitializeRingBuffer(ring_, 9);
    graphics_->EnableReadPointerWriteBack(ring_ + 0x8000, 6);
  }
  void TearDown() override {
    KernelHarness::TearDown();
    cvars::vulkan_validation_enabled = saved_validation_;
    for (const std::string& line : ui::vulkan::testing::MessengerWarningsAndErrors(log().Lines())) {
      ADD_FAILURE() << "validation: " << line;
    }
  }

  void StorePhysicalBE(uint32_t physical, uint32_t value) {
    const uint32_t word = __builtin_bswap32(value);
    std::memcpy(memory()->PhysicalToHost(physical), &word, 4);
  }
  // Writes fetch constant 0 and a swap packet into the ring and announces them.
  void Swap(const uint32_t fetch[6], uint32_t front_buffer, uint32_t width, uint32_t height) {
    const uint32_t words[] = {0x00054800, fetch[0],   fetch[1],   fetch[2],     fetch[3], fetch[4],
                              fetch[5],   0xC0036400, 0x53574150, front_buffer, width,    height};
    for (uint32_t word : words) {
      StorePhysicalBE(ring_ + (write_index_ % kRingWords) * 4, word);
      write_index_ = (write_index_ + 1) % kRingWords;
    }
    graphics_->WriteRegister(kWindowWptr, write_index_);
  }
  // The presenter's guest output once it has the given size.
  bool CaptureOfSize(uint32_t width, uint32_t height, ui::RawImage& image) {
    return Eventually([&] {
      return graphics_->presenter()->CaptureGuestOutput(image) && image.width == width &&
             image.height == height;
    });
  }

  std::unique_ptr<ui::test::FakeAppContext> context_;
  VulkanGraphicsSystem* graphics_ = nullptr;
  bool saved_validation_ = false;
  uint32_t block_ = 0;
  uint32_t ring_ = 0;
  uint32_t write_index_ = 0;
};

// A k_8_8_8_8 front buffer, tiled and linear, with the 8-in-32 swap of the guest's words: the
// capture shows the picture exactly; the swizzle's red/blue exchange swaps the two channels.
TEST_F(VulkanGraphicsSystemTest, SwapShowsTheFrontBuffer) {
  constexpr uint32_t kWidth = 320, kHeight = 96;
  const uint32_t front = memory()->SystemHeapAlloc(kWidth * 128 * 4, 0x1000, 2);
  ASSERT_NE(front, 0u);
  const uint32_t physical = memory()->ToPhysicalAddress(front);
  struct Case {
    bool tiled;
    bool exchange;
  };
  for (const Case& c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "tiled " << c.tiled << " exchange " << c.exchange);
    const uint32_t swizzle =
        c.exchange ? (2 | (1 << 3) | (0 << 6) | (3 << 9)) : (0 | (1 << 3) | (2 << 6) | (3 << 9));
    const uint32_t fetch[6] = {2u | ((kWidth / 32) << 22) | (c.tiled ? 0x80000000u : 0u),
                               6u | (2u << 6) | physical,
                               (kWidth - 1) | ((kHeight - 1) << 13),
                               swizzle << 1,
                               0,
                               1u << 9};
    ui::RawImage image;
    // Fills the front buffer, swaps it and waits until the capture shows it by pixel (8, 0). The
    // front buffer is written again only once the capture shows the swap before: the GPU thread
    // has read it by then.
    auto show = [&](bool picture, auto shown) {
      for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
          const uint32_t offset =
              c.tiled ? texture_layout::GetTiledOffset2D(x, y, kWidth, 2) : (y * kWidth + x) * 4;
          StorePhysicalBE(physical + offset, picture ? PictureTexel(x, y) : 0u);
        }
      }
      Swap(fetch, physical, kWidth, kHeight);
      image.width = 0;
      return Eventually([&] {
        return CaptureOfSize(kWidth, kHeight, image) && shown(image.data.data() + 8 * 4);
      });
    };
    // A black frame first: the picture of the case before would pass for this case's.
    ASSERT_TRUE(show(false, [](const uint8_t* p) { return p[0] == 0 && p[2] == 0; }));
    // Red 85 at pixel (8, 0) unless the channels are exchanged.
    ASSERT_TRUE(show(true, [&](const uint8_t* p) {
      return c.exchange ? (p[0] == 0 && p[2] == 85) : (p[0] == 85);
    }));
    uint32_t mismatches = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint8_t* p = image.data.data() + y * image.stride + x * 4;
        uint32_t expected = PictureTexel(x, y);
        if (c.exchange) {
          expected =
              (expected & 0xFF00FF00u) | ((expected >> 16) & 0xFF) | ((expected & 0xFF) << 16);
        }
        uint32_t got;
        std::memcpy(&got, p, 4);
        mismatches += got != expected;
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// Another format shows nothing and is reported once.
TEST_F(VulkanGraphicsSystemTest, UnsupportedFormatIsReportedOnce) {
  const uint32_t fetch[6] = {2u | (1u << 22), 0x12u | (ring_ + 0x4000), 31 | (31 << 13), 0, 0,
                             1u << 9};
  Swap(fetch, ring_ + 0x4000, 32, 32);
  Swap(fetch, ring_ + 0x4000, 32, 32);
  ASSERT_TRUE(
      Eventually([&] { return log().Count("Swap: front buffer format 18 is not shown") > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log().Count("Swap: front buffer format 18 is not shown"), 1u);
  ui::RawImage image;
  EXPECT_FALSE(graphics_->presenter()->CaptureGuestOutput(image));
}

std::atomic<uint32_t> vblank_calls{0};
std::atomic<uint32_t> vblank_bad_calls{0};

void CountVblank(PPCContext& ctx, uint8_t*) {
  if (ctx.r3.u32 == 0 && system::XThread::GetCurrentThread()->active_cpu() == 2 &&
      system::XThread::GetCurrentThread()->thread_name().rfind("GPU VSync", 0) == 0) {
    vblank_calls.fetch_add(1);
  } else {
    vblank_bad_calls.fetch_add(1);
  }
}

// "GPU VSync" calls the interrupt callback with source 0 as processor 2, never faster than the
// guest refresh rate (60 Hz) but for the catch-up after a delay: a timer less than three periods
// late fires the blanks it missed at once (at three or more it restarts), so on a loaded machine
// the due blank and three missed ones may come together.
TEST_F(VulkanGraphicsSystemTest, VerticalBlankInterrupts) {
  vblank_calls = 0;
  vblank_bad_calls = 0;
  const auto start = std::chrono::steady_clock::now();
  graphics_->SetInterruptCallback(BindFunction(&CountVblank), 0);
  ASSERT_TRUE(Eventually([&] { return vblank_calls.load() >= 5; })) << vblank_bad_calls.load();
  graphics_->SetInterruptCallback(0, 0);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(vblank_calls.load(), 60.0 * elapsed + 4);
  EXPECT_EQ(vblank_bad_calls.load(), 0u);
}

// Without an app context, host GPU loss logs both fatal lines and exits with code 1; with one,
// two threads reporting at once log one fatal line and show one box, and the process exits with 1.
// The UI thread shows the box only once each report has either returned or logged its line and
// waits for the UI thread; the box then prints how many fatal lines there are. The process ends
// inside it, so a second report that the once-guard failed to stop shows only there.
TEST(HostGpuLossDeathTest, ExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [](bool with_context) {
    AddLogSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    class BoxContext final : public ui::WindowedAppContext {
     public:
      ~BoxContext() override { StopWakeUps(); }
      bool ShowErrorMessageBox(const char* title, const char* message) override {
        std::fprintf(stderr, "BOX %d [%s] fatal lines %zu: %.40s\n", ++boxes, title,
                     log.Count("Fatal GPU failure: "), message);
        return true;
      }
      int boxes = 0;
      test::LogCapture log;
      // Reports that returned without waiting for the UI thread.
      std::atomic<int> returned{0};

     protected:
      void WakeUIThread() override {}
      void QuitMessageLoop() override {}
    };
    struct System final : GraphicsSystem {
      std::string name() const override { return "Test"; }
      std::unique_ptr<CommandProcessor> CreateCommandProcessor() override { return nullptr; }
      using GraphicsSystem::set_app_context;
    };
    if (!with_context) {
      System system;
      system.OnHostGpuLossFromAnyThread(false);
      return;
    }
    BoxContext context;
    System system;
    system.set_app_context(&context);
    // Neither is joined: the process ends inside the first report.
    for (const bool from_presenter : {false, true}) {
      std::thread([&context, &system, from_presenter] {
        system.OnHostGpuLossFromAnyThread(from_presenter);
        ++context.returned;
      }).detach();
    }
    while (context.returned.load() + context.log.Count("Fatal GPU failure: ") < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (;;) {
      context.ExecutePendingFunctionsFromUIThread();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  EXPECT_EXIT(body(false), ::testing::ExitedWithCode(1),
              "Fatal GPU failure: The graphics driver stopped responding(.|\n)*Fatal GPU failure "
              "could not be marshaled to the UI thread; exiting normally");
  EXPECT_EXIT(body(true), ::testing::ExitedWithCode(1),
              "BOX 1 \\[Brenmoor\\] fatal lines 1: The graphics driver stopped responding");
}

}  // namespace
}  // namespace qov::graphics::vulkan
