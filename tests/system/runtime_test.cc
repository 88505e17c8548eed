// The runtime's set-up order, its statuses and log lines, and its teardown order.

#include "system/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "filesystem/virtual_file_system.h"
#include "log_levels.h"
#include "sample_title.h"
#include "system/fatal_error.h"
#include "system/function_dispatcher.h"
#include "system/kernel_state.h"
#include "system/memory.h"

namespace qov {
namespace {

using system::KernelState;

// Each test gets its own folder tree and log capture, since gtest builds a new fixture object per
// test. Runtimes are made inside the tests, so each of them decides when set-up and teardown
// happen.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at once, and the tests within
    // one process, from sharing a tree.
    root_ = std::filesystem::temp_directory_path() /
            ("qov_runtime_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates the root and the game folder in one call. The user and update folders are not made
    // here; MakeRuntime merely passes their paths.
    std::filesystem::create_directories(root_ / "game");
  }
  void TearDown() override {
    // The overload with an error code reports failure without throwing, so a failed clean-up does
    // not turn into a test failure.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Constructs without calling Setup, so a test can fill its own RuntimeSetup first.
  std::unique_ptr<Runtime> MakeRuntime() {
    return std::make_unique<Runtime>(root_ / "game", root_ / "user", root_ / "update");
  }

  std::filesystem::path root_;
  test::LogCapture log_;
};

// Records every call of the systems in one list.
std::vector<std::string>* g_events = nullptr;

// Returns the status it was built with and records its calls, its destruction included, so a test
// can tell a shutdown from a deletion. The recording methods use g_events unchecked: it must point
// to a live list until the last fake is destroyed.
class FakeInput final : public system::IInputSystem {
 public:
  explicit FakeInput(X_STATUS status) : status_(status) {}
  ~FakeInput() override { g_events->push_back("input down"); }
  X_STATUS Setup() override {
    g_events->push_back("input setup");
    return status_;
  }
  void Shutdown() override { g_events->push_back("input shutdown"); }

 private:
  X_STATUS status_;
};

// Unlike the other two fakes it has no recording destructor, so expected event lists hold no entry
// for its deletion.
class FakeAudio final : public system::IAudioSystem {
 public:
  explicit FakeAudio(X_STATUS status) : status_(status) {}
  X_STATUS Setup(KernelState* kernel_state) override {
    // A missing kernel state gives a different string, so a wrong argument fails the same list
    // comparison that checks the order.
    g_events->push_back(kernel_state ? "audio setup" : "audio setup without kernel");
    return status_;
  }
  void Shutdown() override { g_events->push_back("audio shutdown"); }

 private:
  X_STATUS status_;
};

class FakeGraphics final : public system::IGraphicsSystem {
 public:
  explicit FakeGraphics(X_STATUS status) : status_(status) {}
  ~FakeGraphics() override { g_events->push_back("graphics deleted"); }
  X_STATUS Setup(runtime::FunctionDispatcher* dispatcher, KernelState* kernel_state,
                 ui::WindowedAppContext*, bool with_presentation) override {
    // The normal entry needs a dispatcher, a kernel state and no request for presentation; any
    // other combination is recorded as bad.
    g_events->push_back(dispatcher && kernel_state && !with_presentation ? "graphics setup"
                                                                         : "graphics bad setup");
    return status_;
  }
  void Shutdown() override { g_events->push_back("graphics shutdown"); }
  void InitializeRingBuffer(uint32_t, uint32_t) override {}
  void EnableReadPointerWriteBack(uint32_t, uint32_t) override {}
  void SetInterruptCallback(uint32_t, uint32_t) override {}

 private:
  X_STATUS status_;
};

TEST_F(RuntimeTest, ToolModeWithEmptyFactoriesMountsTheFileSystemAndRefusesASecondRuntime) {
  auto runtime = MakeRuntime();
  EXPECT_EQ(runtime->user_data_root(), root_ / "user");
  RuntimeSetup setup;
  setup.tool_mode = true;
  spdlog::logger* sys = GetLogger(kLogSys);
  // The logger is shared by the process, so its level is saved and debug lines are let through
  // just around Setup, which writes the registration count checked below.
  const auto level = sys->level();
  sys->set_level(spdlog::level::debug);
  ASSERT_EQ(runtime->Setup(sample::kImageLayout, std::move(setup)), X_STATUS_SUCCESS);
  sys->set_level(level);
  size_t bound_rows = 0;
  for (const GuestFunctionMapping* row = sample::kFunctionMappings; row->guest; ++row) {
    // The comparison adds 1 or 0: three rows of which one has a null host give 2. A null host does
    // not end the walk; a zero guest address does.
    bound_rows += row->host != nullptr;
  }
  EXPECT_EQ(Runtime::shared(), runtime.get());
  EXPECT_EQ(KernelState::shared(), runtime->kernel_state());
  EXPECT_EQ(runtime->graphics_system(), nullptr);
  EXPECT_EQ(runtime->input_system(), nullptr);
  EXPECT_EQ(runtime->audio_system(), nullptr);
  EXPECT_NE(runtime->file_system()->ResolvePath("game:\\"), nullptr);
  EXPECT_NE(runtime->file_system()->ResolvePath("d:\\"), nullptr);
  // Every translated row with a host function is bound (the sample has one without).
  EXPECT_EQ(runtime->function_dispatcher()->LookupFunction(sample::kAdd), &sample::sub_82250000);
  EXPECT_EQ(runtime->function_dispatcher()->LookupFunction(sample::kUntranslated), nullptr);
  EXPECT_TRUE(log_.Has(fmt::format("Registered {} zaraduiled functions", bound_rows)));

  // The first field of the kernel state is the runtime, the second the memory.
  auto* fields = reinterpret_cast<void**>(runtime->kernel_state());
  // Reads the object as an array of pointers, so this checks memory layout and not accessors.
  // Moving either field, or putting anything before them, breaks it.
  EXPECT_EQ(fields[0], runtime.get());
  EXPECT_EQ(fields[1], runtime->memory());

  // Construction succeeds while another runtime is live; it is Setup that refuses. The refused
  // runtime is left without a memory, and destroying it must not clear the shared pointer that
  // belongs to the first.
  auto second = MakeRuntime();
  RuntimeSetup second_setup;
  second_setup.tool_mode = true;
  EXPECT_EQ(second->Setup(sample::kImageLayout, std::move(second_setup)), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second->memory(), nullptr);
  second.reset();
  EXPECT_EQ(Runtime::shared(), runtime.get());

  runtime.reset();
  EXPECT_EQ(Runtime::shared(), nullptr);
  EXPECT_EQ(KernelState::shared(), nullptr);
}

// Neither function is called here; the test compares their addresses with what the dispatcher
// returns.
void RowFunction(PPCContext&, uint8_t*) {}
void AfterTheEnd(PPCContext&, uint8_t*) {}

// Only the low 32 bits of a row's guest address count: a row whose low half is zero ends the rows
// even when its upper half is not, and guest 0 is never bound.
TEST_F(RuntimeTest, RowWithAZeroLowHalfEndsTheRows) {
  // The second address, 0x100000000, has low 32 bits of 0, so it ends the table. The third row is
  // valid in itself: finding it unbound shows that the walk stopped at the second row and did not
  // just skip it.
  const GuestFunctionMapping rows[] = {
      {sample::kAdd, RowFunction},
      {0x1'0000'0000ull, AfterTheEnd},
      {sample::kCallIndirect, AfterTheEnd},
      {0, nullptr},
  };
  auto runtime = MakeRuntime();
  RuntimeSetup setup;
  setup.tool_mode = true;
  ASSERT_EQ(runtime->Setup(sample::kCodeBase, sample::kCodeSize, sample::kImageBase,
                           sample::kImageSize, rows, std::move(setup)),
            X_STATUS_SUCCESS);
  runtime::FunctionDispatcher* dispatcher = runtime->function_dispatcher();
  EXPECT_EQ(dispatcher->LookupFunction(sample::kAdd), &RowFunction);
  EXPECT_EQ(dispatcher->LookupFunction(0), nullptr);
  EXPECT_EQ(dispatcher->LookupFunction(sample::kCallIndirect), nullptr);
}

TEST_F(RuntimeTest, EmptyUserFolderTakesTheGameFolder) {
  // The fallback is already visible after construction, without Setup.
  Runtime runtime(root_ / "game", "", "");
  EXPECT_EQ(runtime.user_data_root(), root_ / "game");
}

TEST_F(RuntimeTest, SystemsComeUpInOrderAndGoDownInOrder) {
  std::vector<std::string> events;
  // Set before any fake exists. The list is declared outside the inner block, so it outlives the
  // runtime whose teardown writes to it.
  g_events = &events;
  {
    auto runtime = MakeRuntime();
    RuntimeSetup setup;
    setup.input_system_factory = [](Runtime*) { return std::make_unique<FakeInput>(0); };
    // Captures the runtime by reference to check that the callback receives the same runtime and
    // that runtime's kernel state.
    setup.register_modules = [&](Runtime* r, KernelState* k) {
      events.push_back(r == runtime.get() && k == r->kernel_state() ? "modules" : "bad modules");
      return X_STATUS_SUCCESS;
    };
    setup.audio_system_factory = [](Runtime*) { return std::make_unique<FakeAudio>(0); };
    setup.graphics_system = std::make_unique<FakeGraphics>(0);
    ASSERT_EQ(runtime->Setup(sample::kImageLayout, std::move(setup)), X_STATUS_SUCCESS);
    EXPECT_NE(runtime->graphics_system(), nullptr);
    // Separates set-up events from those the runtime's destruction adds at the end of the block.
    events.push_back("--");
  }
  // Teardown reverses set-up: graphics comes up last and goes down first, and is deleted before
  // audio shuts down. Input comes up first and goes last.
  EXPECT_EQ(events,
            (std::vector<std::string>{"input setup", "modules", "audio setup", "graphics setup",
                                      "--", "graphics shutdown", "graphics deleted",
                                      "audio shutdown", "input shutdown", "input down"}));
  g_events = nullptr;
}

// The input factory takes the runtime, whose tool-mode flag is already the record's.
TEST_F(RuntimeTest, TheInputFactorySeesTheRecordsToolMode) {
  // Trying both values means a fixed default cannot pass. Each runtime dies at the end of its
  // pass, which lets the next Setup succeed.
  for (bool tool_mode : {true, false}) {
    auto runtime = MakeRuntime();
    RuntimeSetup setup;
    setup.tool_mode = tool_mode;
    // Starts empty, and an empty optional equals neither true nor false, so a factory that was
    // never called fails the comparison.
    std::optional<bool> seen;
    setup.input_system_factory = [&seen](Runtime* r) {
      seen = r->tool_mode();
      // A factory may return null: Setup still succeeds.
      return std::unique_ptr<system::IInputSystem>();
    };
    ASSERT_EQ(runtime->Setup(sample::kImageLayout, std::move(setup)), X_STATUS_SUCCESS);
    EXPECT_EQ(seen, tool_mode);
    EXPECT_EQ(runtime->tool_mode(), tool_mode);
  }
}

TEST_F(RuntimeTest, FailedOptionalSystemsAreDroppedAndAFailedGpuFailsTheSetup) {
  std::vector<std::string> events;
  g_events = &events;
  auto runtime = MakeRuntime();
  RuntimeSetup setup;
  // The three failures use different statuses, so the result shows whose status was returned.
  // Input and audio failures are logged and set-up goes on; the graphics status, C0000002, becomes
  // Setup's own result.
  setup.input_system_factory = [](Runtime*) { return std::make_unique<FakeInput>(0xC0000001); };
  setup.audio_system_factory = [](Runtime*) { return std::make_unique<FakeAudio>(0xC000009A); };
  setup.graphics_system = std::make_unique<FakeGraphics>(0xC0000002);
  EXPECT_EQ(runtime->Setup(sample::kImageLayout, std::move(setup)), 0xC0000002u);
  EXPECT_EQ(runtime->input_system(), nullptr);
  EXPECT_EQ(runtime->audio_system(), nullptr);
  EXPECT_EQ(runtime->graphics_system(), nullptr);
  // The failed runtime object still exists at this point, yet it is no longer the shared one.
  EXPECT_EQ(Runtime::shared(), nullptr);
  EXPECT_TRUE(log_.Has("Failed to initialize input system (status C0000001) - input disabled"));
  EXPECT_TRUE(log_.Has("Failed to initialize audio system (status C000009A) - audio disabled"));
  EXPECT_TRUE(log_.Has("Failed to initialize GPU - required for runtime"));
  // Destroyed before g_events is cleared, because destructors of the fakes write through that
  // pointer.
  runtime.reset();
  g_events = nullptr;
}

TEST_F(RuntimeTest, AFailedModuleRegistrationFailsTheSetupWithItsStatus) {
  std::vector<std::string> events;
  g_events = &events;
  auto runtime = MakeRuntime();
  RuntimeSetup setup;
  setup.register_modules = [](Runtime*, KernelState*) { return X_STATUS_NO_MEMORY; };
  setup.audio_system_factory = [](Runtime*) { return std::make_unique<FakeAudio>(0); };
  // This object exists before Setup runs, while audio is just a factory. That is why a deletion is
  // the one event expected below, with no setup or shutdown entry.
  setup.graphics_system = std::make_unique<FakeGraphics>(0);
  EXPECT_EQ(runtime->Setup(sample::kImageLayout, std::move(setup)), X_STATUS_NO_MEMORY);
  EXPECT_TRUE(log_.Has("Failed to register the system modules (status C0000017)"));
  EXPECT_EQ(Runtime::shared(), nullptr);
  // Nothing after the registration was set up.
  EXPECT_EQ(runtime->audio_system(), nullptr);
  EXPECT_EQ(runtime->graphics_system(), nullptr);
  runtime.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"graphics deleted"}));
  g_events = nullptr;
}

TEST_F(RuntimeTest, MissingGameFolderFailsTheFileSystemStep) {
  // SetUp creates no folder of this name, so there is nothing to mount as the game folder.
  Runtime runtime(root_ / "absent", "", "");
  RuntimeSetup setup;
  setup.tool_mode = true;
  EXPECT_EQ(runtime.Setup(sample::kImageLayout, std::move(setup)), X_STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log_.Has("Failed to set up VFS"));
}

TEST_F(RuntimeTest, PrepareModuleLaunchWithoutAnExecutableHandsBackNothing) {
  auto runtime = MakeRuntime();
  RuntimeSetup setup;
  setup.tool_mode = true;
  ASSERT_EQ(runtime->Setup(sample::kImageLayout, std::move(setup)), X_STATUS_SUCCESS);
  // Starts empty and is passed as the output argument; it must still be empty after the call,
  // which reports the missing module in the log.
  system::object_ref<system::XThread> thread;
  runtime->PrepareModuleLaunch(thread);
  EXPECT_FALSE(thread);
  EXPECT_TRUE(log_.Has("Runtime::PrepareModuleLaunch: No executable module loaded"));
  EXPECT_EQ(runtime->kernel_state()->title_id(), 0u);
}

}  // namespace
}  // namespace qov

namespace qov::system {
namespace {

TEST(FatalErrorTest, PrintsTheMessageAndEndsTheProcess) {
  // This style runs the test binary again for the child process instead of continuing straight
  // from a fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so ending the process does not end the test run. Both the
  // exit code and the text on standard error must match.
  EXPECT_EXIT(FatalError("guest heap corrupted"), ::testing::ExitedWithCode(1),
              "FATAL ERROR: guest heap corrupted\n");
}

}  // namespace
}  // namespace qov::system
