#pragma once

// The guest video mode as the GPU core reads it (display size and refresh rate), without linking
// the kernel: the kernel's video unit installs its mode query here at static initialisation, and
// the graphics system, its vertical blank and its swap ask through QueryGuestVideoMode. Before any
// query is installed (a program or test without the kernel) the mode is 1280 x 720 at 60 Hz.

#include <cstdint>

namespace qov::system {

struct GuestVideoMode {
  uint32_t display_width = 1280;
  uint32_t display_height = 720;
  float refresh_rate = 60.0f;  // Hz
};

using GuestVideoModeQuery = GuestVideoMode (*)();

// Installs the process's mode query (null restores the default mode). Meant for static
// initialisation; the query itself must be callable from any thread.
void SetGuestVideoModeQuery(GuestVideoModeQuery query);
// The current mode; cheap enough for every scan-line register read.
GuestVideoMode QueryGuestVideoMode();

}  // namespace qov::system
