#pragma once

// Steps of the program checks that drive the program's window on the caller's display: polling
// for a state, and keys sent through xdotool.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ui/window_test_helpers.h"

namespace qov::testing {

// Polls until `condition` holds; false after `limit`.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

inline std::string Xdotool(const std::string& arguments) {
  return ui::test::RunCommand("xdotool " + arguments);
}

// A key pressed and released in one xdotool call, nothing between the two: both reach the program
// between two frames of the overlay (30-45 ms apart on a software renderer), which must still see
// the press. The pause after it lets the program act on the key before the next step.
inline void TapKey(const std::string& key) {
  Xdotool("keydown " + key + " keyup " + key);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

}  // namespace qov::testing
