// The SDL window on a real X server (Xvfb in unattended runs): keys, text and mouse come from
// xdotool through the server, the Vulkan surface from lavapipe under the validation layer.

#include "ui/sdl_window.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display_lock.h"
#include "fake_presenter.h"
#include "presenter_stand_in.h"
#include "ui/clipboard.h"
#include "ui/presenter.h"
#include "ui/sdl_app_context.h"
#include "window_test_helpers.h"

namespace qov::ui {
namespace {

struct Recorder : public WindowListener, public WindowInputListener {
  std::vector<std::string> window_events;
  std::vector<uint16_t> key_downs;
  std::vector<std::string> key_flags;  // "ctrl+alt", "ctrl", "alt" or "" per key down
  std::vector<uint16_t> key_ups;
  std::u16string chars;
  std::vector<std::pair<uint32_t, bool>> buttons;  // button, down
  std::vector<int32_t> wheel;
  int32_t last_x = -1;
  int32_t last_y = -1;
  std::vector<std::u16string> drops;

  void OnOpened(UISetupEvent& e) override { Add("opened", e); }
  void OnClosing(UIEvent& e) override { window_events.push_back("closing"); }
  void OnResized(UISetupEvent& e) override { Add("resized", e); }
  void OnGotFocus(UISetupEvent& e) override { Add("focus", e); }
  void OnFileDrop(FileDropEvent& e) override { drops.push_back(e.path()); }
  void OnKeyDown(KeyEvent& e) override {
    key_downs.push_back(e.virtual_key());
    key_flags.push_back(std::string(e.is_ctrl_pressed() ? "ctrl" : "") +
                        (e.is_ctrl_pressed() && e.is_alt_pressed() ? "+" : "") +
                        (e.is_alt_pressed() ? "alt" : ""));
  }
  void OnKeyUp(KeyEvent& e) override { key_ups.push_back(e.virtual_key()); }
  void OnKeyChar(KeyEvent& e) override { chars.push_back(static_cast<char16_t>(e.virtual_key())); }
  void OnMouseDown(MouseEvent& e) override {
    buttons.emplace_back(static_cast<uint32_t>(e.button()), true);
    last_x = e.x();
    last_y = e.y();
  }
  void OnMouseUp(MouseEvent& e) override {
    buttons.emplace_back(static_cast<uint32_t>(e.button()), false);
  }
  void OnMouseWheel(MouseEvent& e) override { wheel.push_back(e.scroll_y()); }

  void Add(const char* name, UISetupEvent& e) {
    window_events.push_back(std::string(name) + (e.is_initial_setup() ? "!" : ""));
  }
};

using test::DisplayLock;
using test::RunCommand;

// Gives a window a presenter for one scope. The window calls its presenter when it lets go of it
// and when it is destroyed, so a presenter on a test's stack is let go before the stack unwinds,
// also when a failed assertion ends the test early (the fixture's teardown would otherwise
// destroy the window onto a presenter that is gone).
class ScopedPresenter {
 public:
  ScopedPresenter(Window& window, Presenter& presenter) : window_(window) {
    window_.SetPresenter(&presenter);
  }
  ~ScopedPresenter() { window_.SetPresenter(nullptr); }
  ScopedPresenter(const ScopedPresenter&) = delete;
  ScopedPresenter& operator=(const ScopedPresenter&) = delete;

 private:
  Window& window_;
};

class SdlWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      GTEST_SKIP() << "no X display";
    }
    display_lock_ = std::make_unique<DisplayLock>();
    ASSERT_TRUE(context_.Initialize());
    if (!context_.has_video()) {
      GTEST_SKIP() << "SDL video unavailable";
    }
    title_ = "qov-ui-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    window_ = Window::Create(context_, title_, 1280, 720);
    ASSERT_NE(window_, nullptr);
    window_->AddListener(&recorder_);
    window_->AddInputListener(&recorder_, 0);
    ASSERT_TRUE(window_->Open());
  }
  void TearDown() override {
    window_.reset();
    display_lock_.reset();
  }

  SdlWindow& sdl_window() { return static_cast<SdlWindow&>(*window_); }

  // Runs the loop until the condition holds or five seconds pass.
  template <typename Condition>
  bool PumpUntil(Condition condition, int seconds = 5) {
    return test::PumpUntil(context_, condition, seconds);
  }
  void Pump(int ms) { test::Pump(context_, ms); }

  // The X window id, and the keyboard focus on it.
  std::string FocusWithXdotool() {
    std::string id = test::XWindowId(sdl_window().sdl_window());
    if (id.empty()) {
      return id;
    }
    test::FocusWithXdotool(id);
    PumpUntil([&] { return window_->HasFocus(); });
    return id;
  }

  std::unique_ptr<DisplayLock> display_lock_;
  SdlWindowedAppContext context_;
  std::string title_;
  std::unique_ptr<Window> window_;
  Recorder recorder_;
};

TEST_F(SdlWindowTest, OpensWith1280x720ClientAreaAndReportsResizes) {
  EXPECT_EQ(window_->actual_physical_width(), 1280u);
  EXPECT_EQ(window_->actual_physical_height(), 720u);
  EXPECT_EQ(window_->GetDpi(), 96u);
  ASSERT_GE(recorder_.window_events.size(), 2u);
  EXPECT_EQ(recorder_.window_events[0], "opened!");
  EXPECT_EQ(recorder_.window_events[1], "resized!");
  recorder_.window_events.clear();
  SDL_SetWindowSize(sdl_window().sdl_window(), 1000, 600);
  EXPECT_TRUE(PumpUntil([&] { return window_->actual_physical_width() == 1000; }));
  EXPECT_EQ(window_->actual_physical_height(), 600u);
  EXPECT_EQ(window_->logical_width(), 1000u);
  EXPECT_NE(std::find(recorder_.window_events.begin(), recorder_.window_events.end(), "resized"),
            recorder_.window_events.end());
}

TEST_F(SdlWindowTest, XdotoolKeysTextMouseAndCursorAutoHide) {
  std::string id = FocusWithXdotool();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(window_->HasFocus());

  RunCommand("xdotool key grave F3");
  EXPECT_TRUE(PumpUntil([&] { return recorder_.key_ups.size() >= 2; }));
  EXPECT_EQ(recorder_.key_downs, (std::vector<uint16_t>{0xC0, 0x72}));
  EXPECT_EQ(recorder_.key_ups, (std::vector<uint16_t>{0xC0, 0x72}));

  // System keys: Alt alone, Alt with a key and F10 give no key event; the 'a' after them does.
  recorder_.key_downs.clear();
  recorder_.chars.clear();
  RunCommand("xdotool key alt+x F10 alt a");
  EXPECT_TRUE(PumpUntil([&] { return !recorder_.key_downs.empty(); }));
  Pump(50);
  EXPECT_EQ(recorder_.key_downs, (std::vector<uint16_t>{0x41}));

  // AltGr (Right Alt without Ctrl on X11) types: the key arrives as Ctrl+Alt+Q, and its character.
  recorder_.key_downs.clear();
  recorder_.chars.clear();
  recorder_.key_flags.clear();
  RunCommand("xdotool key ISO_Level3_Shift+q");
  EXPECT_TRUE(PumpUntil([&] { return !recorder_.chars.empty(); }));
  EXPECT_EQ(recorder_.key_downs, (std::vector<uint16_t>{0x51}));
  EXPECT_EQ(recorder_.key_flags, (std::vector<std::string>{"ctrl+alt"}));
  EXPECT_EQ(recorder_.chars, u"q");

  recorder_.chars.clear();
  RunCommand("xdotool type 'Hi!'");
  EXPECT_TRUE(PumpUntil([&] { return recorder_.chars.size() >= 3; }));
  EXPECT_EQ(recorder_.chars, u"Hi!");

  RunCommand("xdotool mousemove --window " + id + " 100 120 click 1 click 3 click 4 click 5");
  EXPECT_TRUE(PumpUntil([&] { return recorder_.wheel.size() >= 2; }));
  EXPECT_EQ(recorder_.buttons, (std::vector<std::pair<uint32_t, bool>>{
                                   {1, true}, {1, false}, {2, true}, {2, false}}));
  EXPECT_EQ(recorder_.last_x, 100);
  EXPECT_EQ(recorder_.last_y, 120);
  EXPECT_EQ(recorder_.wheel, (std::vector<int32_t>{120, -120}));

  // The auto-hide cursor goes after a pause in movement and comes back with the next movement.
  // (Part of this test: every test that moves the pointer or needs the focus shares one server.)
  sdl_window().set_cursor_auto_hide_ms(50);
  RunCommand("xdotool mousemove --window " + id + " 10 10");
  window_->SetCursorVisibility(Window::CursorVisibility::kAutoHidden);
  EXPECT_TRUE(PumpUntil([&] { return sdl_window().cursor_auto_hidden(); }));
  // The movement shows the cursor and restarts the pause, now one the wait below cannot outlast:
  // with 50 ms, a loop held up after the movement would meet the next hiding in the same round
  // and never see the cursor shown.
  sdl_window().set_cursor_auto_hide_ms(60'000);
  RunCommand("xdotool mousemove --window " + id + " 200 200");
  EXPECT_TRUE(PumpUntil([&] { return !sdl_window().cursor_auto_hidden(); }));
  window_->SetCursorVisibility(Window::CursorVisibility::kVisible);
  EXPECT_FALSE(sdl_window().cursor_auto_hidden());
}

TEST_F(SdlWindowTest, ClipboardRoundTripKeepsUnicode) {
  const std::string text = "Brenmoor \xE2\x9C\x93 \xF0\x9D\x84\x9E";  // check mark, G clef
  ASSERT_TRUE(WriteClipboardText(text));
  std::u16string read;
  ASSERT_TRUE(ReadClipboardText(read));
  EXPECT_EQ(read, u"Brenmoor \u2713 \U0001D11E");
  // A bounded read keeps exactly the first units, from characters of every width.
  for (size_t units : {size_t{0}, size_t{1}, size_t{9}, size_t{10}, size_t{11}, size_t{12}}) {
    ASSERT_TRUE(ReadClipboardText(read, units));
    EXPECT_EQ(read, std::u16string(u"Brenmoor \u2713 \U0001D11E").substr(0, units)) << units;
  }
}

TEST_F(SdlWindowTest, InvalidUtf8TitleIsReplacedNotRefused) {
  window_->SetTitle("bad \xFF\xFE title");
  EXPECT_EQ(window_->title(), "bad \xFF\xFE title");
  EXPECT_STREQ(SDL_GetWindowTitle(sdl_window().sdl_window()),
               "bad \xEF\xBF\xBD\xEF\xBF\xBD title");
}

TEST_F(SdlWindowTest, MultiFileDropReportsOnlyTheFirstFile) {
  uint32_t id = sdl_window().sdl_window_id();
  auto push = [id](uint32_t type, const char* file) {
    SDL_Event event{};
    event.type = type;
    event.drop.windowID = id;
    event.drop.file = file ? SDL_strdup(file) : nullptr;
    SDL_PushEvent(&event);
  };
  push(SDL_DROPBEGIN, nullptr);
  push(SDL_DROPFILE, "/tmp/first.bin");
  push(SDL_DROPFILE, "/tmp/second.bin");
  push(SDL_DROPFILE, "/tmp/third.bin");
  push(SDL_DROPCOMPLETE, nullptr);
  Pump(50);
  EXPECT_EQ(recorder_.drops, (std::vector<std::u16string>{u"/tmp/first.bin"}));
}

TEST_F(SdlWindowTest, CloseEventRunsTheCloseSequence) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  event.window.windowID = sdl_window().sdl_window_id();
  SDL_PushEvent(&event);
  EXPECT_TRUE(PumpUntil([&] { return window_->phase() == Window::Phase::kClosed; }));
  EXPECT_EQ(recorder_.window_events.back(), "closing");
  EXPECT_EQ(sdl_window().sdl_window(), nullptr);
  EXPECT_FALSE(context_.quit_requested());
}

// SIGTERM and SIGINT arrive as SDL_QUIT: the window is closed through its close sequence (so its
// listeners see "closing") before the loop ends with 0.
TEST_F(SdlWindowTest, QuitEventClosesTheWindowBeforeTheLoopEnds) {
  SDL_Event event{};
  event.type = SDL_QUIT;
  SDL_PushEvent(&event);
  int exit_code = -1;
  bool go_on = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (go_on && std::chrono::steady_clock::now() < deadline) {
    go_on = context_.ProcessEvents(10, &exit_code);
  }
  EXPECT_FALSE(go_on);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(window_->phase(), Window::Phase::kClosed);
  ASSERT_FALSE(recorder_.window_events.empty());
  EXPECT_EQ(recorder_.window_events.back(), "closing");
  EXPECT_TRUE(context_.quit_requested());
}

// A presenter stand-in that only asks the window for its surface.
class SurfaceGrabber final : public test::PresenterStandIn {
 public:
  void SetWindowSurfaceFromUIThread(Window* window, Surface* surface) override {
    this->surface = surface;
  }
  void OnSurfaceMonitorUpdateFromUIThread(bool) override {}
  void OnSurfaceResizeFromUIThread() override {}
  void PaintFromUIThread(bool) override { paints.fetch_add(1); }
  Surface* surface = nullptr;
  std::atomic<int> paints{0};
};

VKAPI_ATTR VkBool32 VKAPI_CALL CountMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                            VkDebugUtilsMessageTypeFlagsEXT types,
                                            const VkDebugUtilsMessengerCallbackDataEXT* data,
                                            void* user) {
  auto* messages = static_cast<std::vector<std::string>*>(user);
  messages->push_back(data && data->pMessage ? data->pMessage : "(no text)");
  return VK_FALSE;
}

TEST_F(SdlWindowTest, VulkanSurfaceOnLavapipeSupportsPresentWithValidationSilent) {
  SurfaceGrabber grabber;
  ScopedPresenter attached(*window_, grabber);
  ASSERT_NE(grabber.surface, nullptr)
      << "no Vulkan window on SDL's video driver " << SDL_GetCurrentVideoDriver();
  ASSERT_EQ(grabber.surface->GetType(), Surface::TypeIndex::kWindowHandle);
  auto* surface = static_cast<SdlVulkanSurface*>(grabber.surface);
  uint32_t width = 0;
  uint32_t height = 0;
  ASSERT_TRUE(surface->GetSize(width, height));
  EXPECT_EQ(width, 1280u);

#if defined(QOV_SANITIZER_ADDRESS)
  // Keeps the driver mapped after the instance goes, so that its own leaks are attributed to it
  // (and suppressed) rather than to an unknown module.
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
#endif
  std::vector<const char*> extensions;
  ASSERT_TRUE(SdlVulkanSurface::GetRequiredInstanceExtensions(surface->sdl_window(), extensions));
  extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
  std::vector<std::string> messages;
  VkDebugUtilsMessengerCreateInfoEXT messenger_info{
      VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                   VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messenger_info.pfnUserCallback = CountMessage;
  messenger_info.pUserData = &messages;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Ombrel";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pNext = &messenger_info;  // also covers instance creation and destruction
  info.pApplicationInfo = &app;
  info.enabledLayerCount = 1;
  info.ppEnabledLayerNames = layers;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  VkInstance instance = VK_NULL_HANDLE;
  VkResult result = vkCreateInstance(&info, nullptr, &instance);
  if (result == VK_ERROR_LAYER_NOT_PRESENT) {
    GTEST_SKIP() << "validation layer missing";
  }
  ASSERT_EQ(result, VK_SUCCESS);
  auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
  auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  ASSERT_EQ(create_messenger(instance, &messenger_info, nullptr, &messenger), VK_SUCCESS);

  VkSurfaceKHR vk_surface = VK_NULL_HANDLE;
  ASSERT_TRUE(surface->CreateVulkanSurface(instance, vk_surface));
  uint32_t device_count = 0;
  vkEnumeratePhysicalDevices(instance, &device_count, nullptr);
  std::vector<VkPhysicalDevice> devices(device_count);
  vkEnumeratePhysicalDevices(instance, &device_count, devices.data());
  bool present_supported = false;
  for (VkPhysicalDevice device : devices) {
    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, nullptr);
    for (uint32_t family = 0; family < family_count; ++family) {
      VkBool32 supported = VK_FALSE;
      ASSERT_EQ(vkGetPhysicalDeviceSurfaceSupportKHR(device, family, vk_surface, &supported),
                VK_SUCCESS);
      present_supported |= supported == VK_TRUE;
    }
  }
  EXPECT_TRUE(present_supported);
  vkDestroySurfaceKHR(instance, vk_surface, nullptr);
  destroy_messenger(instance, messenger, nullptr);
  vkDestroyInstance(instance, nullptr);
  EXPECT_TRUE(messages.empty()) << messages.front();
  window_->SetPresenter(nullptr);
  EXPECT_EQ(grabber.surface, nullptr);
}

// The presenter asks for repaints from the thread that produces guest frames as well: one keeps
// asking while the UI thread handles the paint events its requests post.
TEST_F(SdlWindowTest, PaintRequestsFromAnotherThreadWhileThePaintEventsAreHandled) {
  SurfaceGrabber grabber;
  ScopedPresenter attached(*window_, grabber);
  ASSERT_NE(grabber.surface, nullptr)
      << "no Vulkan window on SDL's video driver " << SDL_GetCurrentVideoDriver();
  constexpr int kPaints = 100;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop && grabber.paints < kPaints) {
      sdl_window().RequestPaintImpl();
      std::this_thread::yield();
    }
  });
  // A generous bound: on a loaded machine each round trip waits for the scheduler.
  EXPECT_TRUE(PumpUntil([&] { return grabber.paints >= kPaints; }, 60)) << grabber.paints;
  stop = true;
  producer.join();
}

TEST_F(SdlWindowTest, StartupSizeIsKeptWithinTheDisplaysUsableArea) {
  SDL_Rect bounds{};
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &bounds), 0) << SDL_GetError();
  auto large = Window::Create(context_, title_ + "-large", static_cast<uint32_t>(bounds.w) + 1000,
                              static_cast<uint32_t>(bounds.h) + 500);
  ASSERT_TRUE(large->Open());
  EXPECT_LE(large->actual_physical_width(), static_cast<uint32_t>(bounds.w));
  EXPECT_LE(large->actual_physical_height(), static_cast<uint32_t>(bounds.h));
  EXPECT_LE(large->logical_width(), static_cast<uint32_t>(bounds.w));
}

class CountingDrawer final : public UIDrawer {
 public:
  void Draw(UIDrawContext&) override { ++draws; }
  int draws = 0;
};

// Xvfb's one display mode has no refresh rate: no vertical blanks to pace by, and painting with
// UI drawers goes on unpaced.
TEST_F(SdlWindowTest, TheDisplayWithoutARateLeavesPaintingUnpaced) {
  auto displays = CreateSdlDisplayVBlankSourceProvider();
  EXPECT_EQ(displays->GetWindowDisplay(*window_), 0);
  if (displays->CreateSource(0)) {
    GTEST_SKIP() << "this display reports a refresh rate (not Xvfb)";
  }
  test::FakePresenter presenter({}, CreateSdlDisplayVBlankSourceProvider());
  ASSERT_TRUE(presenter.InitializeBase());
  ScopedPresenter attached(*window_, presenter);
  ASSERT_NE(window_->presenter_surface(), nullptr)
      << "no Vulkan window on SDL's video driver " << SDL_GetCurrentVideoDriver();
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_size = window_->presenter_surface()->GetSize(width, height);
  ASSERT_EQ(presenter.surface_link_state(), Presenter::SurfaceLinkState::kLinkReady)
      << "surface size " << width << "x" << height << (has_size ? "" : " (unreadable)");
  EXPECT_EQ(presenter.GetSurfaceMonitorRefreshRate(), 0u);
  EXPECT_FALSE(presenter.WaitForSurfaceMonitorVBlank());
  CountingDrawer drawer;
  presenter.AddUIDrawerFromUIThread(&drawer, 0);
  for (int i = 1; i <= 5; ++i) {
    presenter.RequestUIPaintFromUIThread();
    EXPECT_TRUE(PumpUntil([&] { return drawer.draws >= i; }, 60)) << i;
  }
  presenter.RemoveUIDrawerFromUIThread(&drawer);
  window_->SetPresenter(nullptr);
}

}  // namespace
}  // namespace qov::ui
