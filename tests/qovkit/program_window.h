#pragma once

// A program's window as the X server of $DISPLAY shows it, for runs on the caller's display
// (ProgramOptions::on_caller_display). Kept apart from the project's headers: Xlib's macros clash
// with their names.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qov::testing {

// The top-level window whose _NET_WM_PID is `pid`, or 0.
unsigned long FindProgramWindow(pid_t pid);
// The window's pixels as 0xRRGGBB, row by row; false when it cannot be read.
bool ReadProgramWindow(unsigned long window, std::vector<uint32_t>& pixels, uint32_t& width,
                       uint32_t& height);
// The window's pixels that differ from the sample title's picture, or none when the window
// cannot be read or is not the picture's size (1280x720).
std::optional<uint32_t> SamplePictureMismatches(unsigned long window);
// Sends the window manager's close request, as a close button does.
bool RequestProgramWindowClose(unsigned long window);
// The window that owns the CLIPBOARD selection, as the X server answers a connection of its
// own (0 when none does).
unsigned long ClipboardOwner();

}  // namespace qov::testing
