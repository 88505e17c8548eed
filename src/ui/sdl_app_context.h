#pragma once

// The application context on SDL2. A registered SDL user event stands in for a private wake-up
// message: queuing a function pushes it (thread-safe, and it wakes SDL_WaitEvent), and the loop
// runs the pending functions when it arrives. Window events reach their window by window id.

#include <SDL2/SDL.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/windowed_app_context.h"

namespace qov::ui {

// What the context hands the SDL events of one window to (the SDL window registers itself).
class SdlEventTarget {
 public:
  virtual ~SdlEventTarget() = default;
  virtual void HandleSdlEvent(const SDL_Event& event) = 0;
};

class SdlWindowedAppContext final : public WindowedAppContext {
 public:
  // Codes of the context's own user events (SDL_UserEvent::code).
  enum UserEventCode : int32_t {
    kWakeEvent = 0,        // run the pending functions
    kQuitEvent = 1,        // end the loop; data1 holds the exit code
    kPaintEvent = 2,       // a window asked for a repaint (windowID)
    kCursorHideEvent = 3,  // a window's cursor auto-hide timer fired (windowID, data1: generation)
  };

  // Records the calling thread as the UI thread; initialises nothing yet.
  SdlWindowedAppContext();
  ~SdlWindowedAppContext() override;

  // Initialises SDL's events and timers (required) and video (optional: without a display the
  // context still runs functions, but no window can open). False when the required part fails.
  bool Initialize();
  bool has_video() const { return has_video_; }

  // The loop: waits for events and dispatches them until a quit. Returns the exit code: 0 after
  // a quit through the context or SDL's own quit event (SIGINT/SIGTERM), the code of a quit event
  // posted with PostQuit, 1 when waiting fails. Returns 0 at once when quit was already requested.
  int RunMessageLoop();
  // One pass of the loop for callers that drive it themselves: waits up to timeout_ms for an
  // event, then dispatches every event queued. Returns false once the loop would have ended,
  // with the exit code in *exit_code when given.
  bool ProcessEvents(int timeout_ms, int* exit_code = nullptr);

  // Any thread: ends the loop with the given exit code, like a quit message posted by other code.
  bool PostQuit(int exit_code);
  // Any thread: pushes one of the context's user events.
  bool PushUserEvent(UserEventCode code, uint32_t window_id, intptr_t data1);
  uint32_t user_event_type() const { return user_event_type_; }

  void RegisterEventTarget(uint32_t window_id, SdlEventTarget* target);
  void UnregisterEventTarget(uint32_t window_id);

  // Shows an error box titled "Brenmoor" when no title is given. The text always goes to the log
  // and to standard error first. The box itself is skipped (returning false) when there is no
  // display or when QOV_NO_MESSAGE_BOX is "1", so that an unattended run never blocks on a click.
  bool ShowErrorMessageBox(const char* title, const char* message) override;
  // The same box with the information icon for kInformation (its text logged at info level).
  bool ShowMessageBox(const char* title, const char* message, MessageBoxIcon icon) override;

  // Observes every error message (title as shown, message), for tests. Empty to remove.
  using MessageBoxHook = std::function<void(std::string_view title, std::string_view message)>;
  static void SetMessageBoxHook(MessageBoxHook hook);

  // Number of times the loop-ending quit event was posted by the context (not by PostQuit).
  uint32_t quit_posts() const { return quit_posts_; }
  // Number of wake-up posts that failed (and were retried) so far.
  uint32_t failed_wake_posts() const { return failed_wake_posts_.load(); }

 protected:
  void WakeUIThread() override;
  void QuitMessageLoop() override;

 private:
  // True when the loop ends (exit code stored).
  bool DispatchEvent(const SDL_Event& event, int* exit_code);
  // Waits for the next event; timeout_ms < 0 waits without limit. False on time-out.
  bool WaitForEvent(SDL_Event& event, int timeout_ms);

  bool initialized_ = false;
  bool has_video_ = false;
  uint32_t user_event_type_ = 0;
  // Set while a wake-up event is queued and not yet handled: a burst of queued functions costs
  // one event and one batch, and SDL's bounded event queue never fills with wake-ups.
  std::atomic<bool> wake_pending_{false};
  uint32_t quit_posts_ = 0;
  std::atomic<uint32_t> failed_wake_posts_{0};
  // SDL_WaitEvent only sleeps until an event arrives while a window is shown; otherwise it polls
  // every millisecond. Without a window the loop sleeps here instead, woken by PushUserEvent.
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  bool idle_signal_ = false;
  std::unordered_map<uint32_t, SdlEventTarget*> targets_;
};

}  // namespace qov::ui
