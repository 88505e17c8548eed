// The window helpers on windows that cannot be read: a poll that meets a window between its
// creation and its mapping, or one already gone, must get "cannot be read" and try again, not
// end the test process through Xlib's default error handler.

#include "program_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) clash with the names of other headers.
#include <X11/Xlib.h>

namespace qov::testing {
namespace {

TEST(ProgramWindowTest, UnmappedOrDestroyedWindowsCannotBeReadAndEndNothing) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display";
  const ::Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 32, 0, 0, 0);
  XSync(display, False);
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  // Never mapped: an image of it is refused with BadMatch.
  EXPECT_FALSE(ReadProgramWindow(window, pixels, width, height));
  EXPECT_EQ(SamplePictureMismatches(window), std::nullopt);
  XDestroyWindow(display, window);
  XSync(display, False);
  // Gone: every request about it fails with BadWindow.
  EXPECT_FALSE(ReadProgramWindow(window, pixels, width, height));
  EXPECT_EQ(SamplePictureMismatches(window), std::nullopt);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace qov::testing
