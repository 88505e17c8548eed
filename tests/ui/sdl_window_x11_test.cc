// The program's X error handler: a request on a window that has gone is logged and dropped, where
// Xlib's own handler would end the process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/log_capture.h"
#include "display_lock.h"
#include "ui/sdl_app_context.h"
#include "ui/sdl_window.h"

// Last: Xlib's macros (None, Bool) would break GoogleTest's headers.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

namespace qov::ui {
namespace {

TEST(SdlXErrorTest, ARequestOnAWindowThatHasGoneIsLoggedAndTheProcessGoesOn) {
  if (!std::getenv("DISPLAY")) {
    GTEST_SKIP() << "no X display";
  }
  test::DisplayLock display_lock;
  SdlWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  if (!context.has_video()) {
    GTEST_SKIP() << "SDL video unavailable";
  }
  std::unique_ptr<Window> window = Window::Create(context, "qov-x-error-test", 320, 240);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Open());
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_EQ(SDL_GetWindowWMInfo(static_cast<SdlWindow&>(*window).sdl_window(), &info), SDL_TRUE);
  ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
  Display* display = info.info.x11.display;

  // A window of our own, destroyed, then sent an event: the server answers BadWindow.
  const ::Window gone =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(display, gone);
  XSync(display, False);
  qov::test::LogCapture log;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = gone;
  event.xclient.format = 32;
  XSendEvent(display, gone, False, NoEventMask, &event);
  XSync(display, False);
  EXPECT_EQ(log.Count("X error ignored: BadWindow"), 1u);
  window.reset();
}

// SDL puts back the handler it found at start-up when video shuts down, and closes its second
// connection after that; an answer to a late request read there must not end the process either
// (a wake-up sent while the game window closed once ended a run with exit code 1 this way).
TEST(SdlXErrorTest, AnErrorReadAfterVideoShutDownIsLoggedAndTheProcessGoesOn) {
  if (!std::getenv("DISPLAY")) {
    GTEST_SKIP() << "no X display";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Taken in the child only: the threadsafe style runs the test again there.
        test::DisplayLock display_lock;
        {
          SdlWindowedAppContext context;
          if (!context.Initialize() || !context.has_video())
            _exit(2);
        }
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr)
          _exit(3);
        const ::Window gone =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XDestroyWindow(display, gone);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = gone;
        event.xclient.format = 32;
        XSendEvent(display, gone, False, NoEventMask, &event);
        XCloseDisplay(display);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qov::ui
