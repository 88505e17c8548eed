// The application object in process on the sample title: the order of its hooks through a whole
// run, and a hook's changes taking effect.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.h"
#include "core/cvar.h"
#include "program_run.h"
#include "qov/ppc/image.h"
#include "qovkit/qov_app.h"
#include "system/runtime.h"
#include "ui/display_lock.h"
#include "ui/sdl_app_context.h"

// A subclass of the application overrides its hooks to append one line per call to a list, and the
// tests compare that list with what they expect. Each test builds the app on the fixture's
// context, calls OnInitialize, runs the message loop if start-up succeeded, and calls OnDestroy
// before reading the list, because OnShutdown is expected as its last entry. The fixture also
// supplies the user data folder, the headless setting and a time limit on the loop.
extern const GuestImageLayout kGuestImageLayout;
QOV_DECLARE_INT32(close_exit_timeout_seconds);

namespace qov {
namespace {

// Records hook calls under a mutex, so a hook may arrive on any thread. Two hooks also change what
// they are given: the user data root and the path of the executable.
class RecordingApp final : public QovApp {
 public:
  RecordingApp(ui::WindowedAppContext& context, std::filesystem::path user_data)
      : QovApp(context, "qovkit-hook-test", kGuestImageLayout, "[game_directory]"),
        user_data_(std::move(user_data)) {}

  // Returns a copy taken under the lock, so a caller can iterate it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // What OnPreLoadXex puts in place of the proposed path; a test that wants another file must set
  // it before OnInitialize.
  std::string executable_path = std::string(kExecutablePath);

 protected:
  void OnConfigurePaths(AppPaths& paths) override {
    Record("OnConfigurePaths");
    paths.user_data_root = user_data_;
  }
  void OnPreSetup(RuntimeSetup& setup) override {
    // Tool mode is tested first, so a setup that also has a graphics system is still recorded as
    // tool mode.
    Record(setup.tool_mode         ? "OnPreSetup(tool mode)"
           : setup.graphics_system ? "OnPreSetup(graphics)"
                                   : "OnPreSetup");
  }
  void OnPreLoadXex(std::string& path) override {
    // The incoming path is recorded before it is overwritten, so the list shows what the app
    // proposed, not what the test chose.
    Record("OnPreLoadXex " + path);
    path = executable_path;
  }
  void OnPostLoadXex() override { Record("OnPostLoadXex"); }
  void OnPostSetup() override { Record("OnPostSetup"); }
  std::string_view GetWindowTitle() override {
    Record("GetWindowTitle");
    return "hook test window";
  }
  void OnPreLaunch() override { Record("OnPreLaunch"); }
  void OnMainThreadCreated(system::XThread* thread) override {
    Record(thread ? "OnMainThreadCreated" : "OnMainThreadCreated(null)");
  }
  void OnMainThreadExited(system::XThread* thread) override {
    Record(thread ? "OnMainThreadExited" : "OnMainThreadExited(null)");
  }
  void OnImGuiDrawerCreated(ui::ImGuiDrawer* drawer) override {
    Record(drawer ? "OnImGuiDrawerCreated" : "OnImGuiDrawerCreated(null)");
  }
  void OnShutdown() override { Record("OnShutdown"); }
  void OnGraphicsSetupFailed(X_STATUS status) override { Record("OnGraphicsSetupFailed"); }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Window tests of parallel processes share the X server: held while the app's window exists.
  ui::test::DisplayLock display_lock_;
  std::filesystem::path user_data_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class AppHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      GTEST_SKIP() << "no X display";
    }
    ASSERT_TRUE(context_.Initialize());
    if (!context_.has_video()) {
      GTEST_SKIP() << "SDL video unavailable";
    }
    // The sample's system dialogs answer at once: no one is there to close them.
    saved_headless_ = cvar::GetFlagByName("headless");
    ASSERT_TRUE(cvar::SetFlagByName("headless", "true"));
  }
  void TearDown() override {
    if (!saved_headless_.empty()) {
      cvar::SetFlagByName("headless", saved_headless_);
    }
  }

  // The loop, ended by the test after a minute at the latest.
  int RunLoop() {
    std::atomic<bool> done{false};
    std::thread guard([&] {
      // 600 waits of 100 ms make the minute. Polling the flag lets the thread finish within about
      // 100 ms of a normal end of the loop.
      for (int i = 0; i < 600 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // 99 differs from the 0 the tests expect, so a hung run shows up as a failed comparison.
      if (!done) context_.PostQuit(99);
    });
    const int code = context_.RunMessageLoop();
    done = true;
    // The thread uses the local flag by reference, and destroying a joinable std::thread
    // terminates the process, so it must be joined before returning.
    guard.join();
    return code;
  }

  ui::SdlWindowedAppContext context_;
  test::TempFolder user_data_{"qov-hooks"};
  std::string saved_headless_;
};

TEST_F(AppHooksTest, HooksRunInOrderThroughAWholeRun) {
  RecordingApp app(context_, user_data_.path());
  app.set_positional_options({{"game_directory", testing::BuiltGameFolder().string()}});
  ASSERT_TRUE(app.OnInitialize());
  EXPECT_EQ(app.user_data_root(), user_data_.path());
  EXPECT_EQ(app.game_data_root(), testing::BuiltGameFolder());
  ASSERT_NE(app.main_window(), nullptr);
  EXPECT_EQ(app.main_window()->title(), "hook test window");
  EXPECT_EQ(app.runtime()->display_window(), app.main_window());
  EXPECT_EQ(RunLoop(), 0);
  EXPECT_EQ(app.requested_exit_code(), 0);
  // Still false here: the run ended because the title finished, not because the window closed.
  EXPECT_FALSE(app.closing());
  app.OnDestroy();
  EXPECT_EQ(app.runtime(), nullptr);
  EXPECT_EQ(app.main_window(), nullptr);
  // The whole list is compared, so a missing, repeated or extra call, such as
  // OnGraphicsSetupFailed, fails the test too.
  EXPECT_EQ(app.calls(),
            (std::vector<std::string>{
                "OnConfigurePaths", "OnPreSetup(graphics)", "OnPreLoadXex game:\\default.xex",
                "OnPostLoadXex", "OnPostSetup", "GetWindowTitle", "OnImGuiDrawerCreated",
                "OnPreLaunch", "OnMainThreadCreated", "OnMainThreadExited", "OnShutdown"}));
}

// The window closes before the loop's first pass: the queued launch runs in the final batch of the
// close and must not start the title that the close has just ended.
TEST_F(AppHooksTest, CloseBeforeTheFirstPassStartsNoTitle) {
  RecordingApp app(context_, user_data_.path());
  app.set_positional_options({{"game_directory", testing::BuiltGameFolder().string()}});
  ASSERT_TRUE(app.OnInitialize());
  // No exit watchdog: it would end this test process.
  const int32_t timeout = cvars::close_exit_timeout_seconds;
  cvars::close_exit_timeout_seconds = 0;
  ui::UIEvent close(app.main_window());
  app.OnClosing(close);
  // The setting is global to the process, so it is put back as soon as OnClosing has returned.
  cvars::close_exit_timeout_seconds = timeout;
  EXPECT_TRUE(app.closing());
  EXPECT_EQ(RunLoop(), 0);
  app.OnDestroy();
  const std::vector<std::string> calls = app.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnPreLaunch"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnMainThreadCreated"), 0);
  EXPECT_EQ(calls.back(), "OnShutdown");
}

TEST_F(AppHooksTest, PathFromThePreLoadHookIsTheOneLoaded) {
  RecordingApp app(context_, user_data_.path());
  app.set_positional_options({{"game_directory", testing::BuiltGameFolder().string()}});
  app.executable_path = "game:\\missing.xex";
  EXPECT_FALSE(app.OnInitialize());
  // Called even though start-up failed, since OnShutdown is still expected as the last hook.
  app.OnDestroy();
  const std::vector<std::string> calls = app.calls();
  // Guards the next check: back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "OnShutdown");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnPostLoadXex"), 0);
  // The title is not asked for either, so a failed load ends start-up before that step.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetWindowTitle"), 0);
}

}  // namespace
}  // namespace qov
