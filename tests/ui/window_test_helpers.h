#pragma once

// Helpers of the tests that drive a real SDL window on an X server: shell commands (xdotool), the
// event pump with a deadline, and the window's X11 id with the keyboard focus on it. Hold a
// DisplayLock (display_lock.h) while the window exists.

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ui/sdl_app_context.h"
#include "ui/sdl_window.h"

extern char** environ;

namespace qov::ui::test {

// Runs a shell command; its standard output without trailing blanks and newlines.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    return output;
  }
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) {
    output += buffer;
  }
  pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
    output.pop_back();
  }
  return output;
}

// Runs the UI loop until the condition holds (true) or the time is up (false).
template <typename Condition>
bool PumpUntil(SdlWindowedAppContext& context, Condition condition, int seconds = 5) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    context.ProcessEvents(10);
  }
  return true;
}

// Runs the UI loop for `ms` milliseconds.
inline void Pump(SdlWindowedAppContext& context, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    context.ProcessEvents(10);
  }
}

// The X11 window id of an SDL window as xdotool takes it; empty when it is not on X11.
inline std::string XWindowId(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
      info.subsystem != SDL_SYSWM_X11) {
    return {};
  }
  return std::to_string(static_cast<unsigned long>(info.info.x11.window));
}

// Gives the window the keyboard focus (bare Xvfb has no window manager to do it).
inline void FocusWithXdotool(const std::string& window_id) {
  if (!window_id.empty()) {
    RunCommand("xdotool windowfocus --sync " + window_id);
  }
}

// A window manager (openbox) on $DISPLAY for one scope. It changes every window on that display,
// so it lives only while the test holds the display lock; ready() waits until it has announced
// itself and maps a probe window (one mapped while it is still starting is never mapped).
class ScopedWindowManager {
 public:
  ScopedWindowManager() {
    char program[] = "openbox";
    char* argv[] = {program, nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
  }
  // Asks openbox to leave, and kills it when it has not left after a few seconds: a window
  // manager stuck on a busy display must not hold the test until its time limit.
  ~ScopedWindowManager() {
    if (pid_ <= 0) {
      return;
    }
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ScopedWindowManager(const ScopedWindowManager&) = delete;
  ScopedWindowManager& operator=(const ScopedWindowManager&) = delete;

  bool ready(int seconds = 20) const {
    if (pid_ <= 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!XServerHasWindowManager() || !XServerMapsNewWindows(500)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace qov::ui::test
