#include "ui/sdl_app_context.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/logging.h"
#include "ui/sdl_window.h"

namespace qov::ui {

namespace {

std::mutex& MessageBoxHookMutex() {
  static std::mutex mutex;
  return mutex;
}

SdlWindowedAppContext::MessageBoxHook& MessageBoxHookSlot() {
  static SdlWindowedAppContext::MessageBoxHook hook;
  return hook;
}

bool EnvironmentIs(const char* name, const char* value) {
  const char* text = std::getenv(name);
  return text != nullptr && std::strcmp(text, value) == 0;
}

bool EnvironmentSet(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0';
}

constexpr uint32_t kSdlBaseSystems = SDL_INIT_EVENTS | SDL_INIT_TIMER;

}  // namespace

SdlWindowedAppContext::SdlWindowedAppContext() = default;

SdlWindowedAppContext::~SdlWindowedAppContext() {
  // No waker may reach WakeUIThread once this part is gone; then the final batch and, when the
  // loop has not been told yet, its quit (as the hidden window's destruction does elsewhere).
  StopWakeUps();
  if (initialized_) {
    QuitFromUIThread();
    SDL_FlushEvent(user_event_type_);
    if (has_video_) {
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    SDL_QuitSubSystem(kSdlBaseSystems);
  } else {
    ExecutePendingFunctionsFromUIThread(true);
  }
}

bool SdlWindowedAppContext::Initialize() {
  if (initialized_) {
    return true;
  }
  // Closing the last window must not end the loop by itself: the application decides that from
  // the main window's close handler.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  if (SDL_InitSubSystem(kSdlBaseSystems) != 0) {
    QOV_LOG_ERROR(kLogCore, "SDL_InitSubSystem(events, timer) failed: {}", SDL_GetError());
    return false;
  }
  user_event_type_ = SDL_RegisterEvents(1);
  if (user_event_type_ == static_cast<uint32_t>(-1)) {
    QOV_LOG_ERROR(kLogCore, "SDL_RegisterEvents failed: no user event types left");
    SDL_QuitSubSystem(kSdlBaseSystems);
    return false;
  }
  // SDL's X11 back end keeps the error handler it finds at start-up and puts it back when video
  // shuts down, before it closes its second connection, whose close still reads the answers to
  // late requests (a wake-up sent to a window destroyed meanwhile). Installed first, the logger is
  // what it finds, so such an answer is logged there too instead of ending the process through
  // Xlib's default handler; installed again after start-up, it also stands in for SDL's own
  // handler while the program runs.
  InstallXErrorLogger();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
    has_video_ = true;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
      InstallXErrorLogger();
    }
  } else {
    QOV_LOG_WARN(kLogCore, "SDL video unavailable, no window can open: {}", SDL_GetError());
  }
  initialized_ = true;
  return true;
}

bool SdlWindowedAppContext::PushUserEvent(UserEventCode code, uint32_t window_id, intptr_t data1) {
  SDL_Event event{};
  event.type = user_event_type_;
  event.user.code = code;
  event.user.windowID = window_id;
  event.user.data1 = reinterpret_cast<void*>(data1);
  if (SDL_PushEvent(&event) <= 0) {
    return false;
  }
  std::lock_guard lock(idle_mutex_);
  idle_signal_ = true;
  idle_cv_.notify_one();
  return true;
}

bool SdlWindowedAppContext::WaitForEvent(SDL_Event& event, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (SDL_PollEvent(&event) != 0) {
      return true;
    }
    if (!targets_.empty()) {
      // A shown window lets SDL sleep until an event arrives (SDL_PushEvent wakes it).
      if (timeout_ms < 0) {
        return SDL_WaitEvent(&event) != 0;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      return left.count() > 0 && SDL_WaitEventTimeout(&event, static_cast<int>(left.count())) != 0;
    }
    // No window: sleep until a user event is pushed, looking at SDL's own events (a quit from
    // SIGINT or SIGTERM) every 10 ms.
    auto now = std::chrono::steady_clock::now();
    if (timeout_ms >= 0 && now >= deadline) {
      return false;
    }
    auto until = now + std::chrono::milliseconds(10);
    if (timeout_ms >= 0 && deadline < until) {
      until = deadline;
    }
    std::unique_lock lock(idle_mutex_);
    idle_cv_.wait_until(lock, until, [this] { return idle_signal_; });
    idle_signal_ = false;
  }
}

void SdlWindowedAppContext::WakeUIThread() {
  if (!initialized_ || wake_pending_.exchange(true)) {
    return;
  }
  // A full event queue is retried every millisecond, but only until the context is being
  // destroyed: its destructor waits for this call to return.
  while (!PushUserEvent(kWakeEvent, 0, 0)) {
    failed_wake_posts_.fetch_add(1);
    if (wake_ups_stopped()) {
      return;
    }
    SDL_Delay(1);
  }
}

void SdlWindowedAppContext::QuitMessageLoop() {
  ++quit_posts_;
  if (initialized_) {
    PushUserEvent(kQuitEvent, 0, 0);
  }
}

bool SdlWindowedAppContext::PostQuit(int exit_code) {
  return initialized_ && PushUserEvent(kQuitEvent, 0, exit_code);
}

void SdlWindowedAppContext::RegisterEventTarget(uint32_t window_id, SdlEventTarget* target) {
  targets_[window_id] = target;
}

void SdlWindowedAppContext::UnregisterEventTarget(uint32_t window_id) {
  targets_.erase(window_id);
}

int SdlWindowedAppContext::RunMessageLoop() {
  if (quit_requested()) {
    return 0;
  }
  for (;;) {
    SDL_Event event;
    if (!WaitForEvent(event, -1)) {
      QOV_LOG_ERROR(kLogCore, "SDL_WaitEvent failed: {}", SDL_GetError());
      // The loop cannot go on: the application still ends in order before it returns.
      HandleUnhandledQuit();
      return 1;
    }
    int exit_code = 0;
    if (DispatchEvent(event, &exit_code)) {
      return exit_code;
    }
  }
}

bool SdlWindowedAppContext::ProcessEvents(int timeout_ms, int* exit_code) {
  int code = 0;
  bool go_on = true;
  if (quit_requested()) {
    go_on = false;
  } else {
    SDL_Event event;
    if (WaitForEvent(event, timeout_ms)) {
      go_on = !DispatchEvent(event, &code);
      while (go_on && SDL_PollEvent(&event) != 0) {
        go_on = !DispatchEvent(event, &code);
      }
    }
  }
  if (exit_code != nullptr) {
    *exit_code = code;
  }
  return go_on;
}

bool SdlWindowedAppContext::DispatchEvent(const SDL_Event& event, int* exit_code) {
  uint32_t window_id = 0;
  bool to_window = true;
  if (event.type == user_event_type_) {
    switch (event.user.code) {
      case kWakeEvent:
        // Cleared before the batch: a function queued from now on posts a new wake-up, one
        // queued before is run by this batch.
        wake_pending_.store(false);
        ExecutePendingFunctionsFromUIThread(false);
        to_window = false;
        break;
      case kQuitEvent:
        QuitFromUIThread();
        *exit_code = static_cast<int>(reinterpret_cast<intptr_t>(event.user.data1));
        return true;
      default:
        window_id = event.user.windowID;
        break;
    }
  } else {
    switch (event.type) {
      case SDL_QUIT: {
        // SIGINT, SIGTERM or the desktop's quit: every window first goes through its close path,
        // as a click on its close button would, so that the application ends in order; then the
        // loop ends. Copy first: a close handler may destroy windows.
        std::vector<uint32_t> ids;
        for (const auto& [id, target] : targets_) {
          ids.push_back(id);
        }
        for (uint32_t id : ids) {
          if (auto it = targets_.find(id); it != targets_.end()) {
            SDL_Event close{};
            close.type = SDL_WINDOWEVENT;
            close.window.event = SDL_WINDOWEVENT_CLOSE;
            close.window.windowID = id;
            it->second->HandleSdlEvent(close);
          }
        }
        // No window, or none whose close ended the loop: the application's own close path.
        if (!quit_requested()) {
          HandleUnhandledQuit();
        }
        *exit_code = 0;
        return true;
      }
      case SDL_WINDOWEVENT:
        window_id = event.window.windowID;
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        window_id = event.key.windowID;
        break;
      case SDL_TEXTINPUT:
        window_id = event.text.windowID;
        break;
      case SDL_MOUSEMOTION:
        window_id = event.motion.windowID;
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        window_id = event.button.windowID;
        break;
      case SDL_MOUSEWHEEL:
        window_id = event.wheel.windowID;
        break;
      case SDL_DROPFILE:
      case SDL_DROPTEXT:
      case SDL_DROPBEGIN:
      case SDL_DROPCOMPLETE:
        window_id = event.drop.windowID;
        break;
      case SDL_DISPLAYEVENT: {
        // Every window may have lost or changed its monitor. Copy first: a handler may close.
        std::vector<uint32_t> ids;
        for (const auto& [id, target] : targets_) {
          ids.push_back(id);
        }
        for (uint32_t id : ids) {
          if (auto it = targets_.find(id); it != targets_.end()) {
            it->second->HandleSdlEvent(event);
          }
        }
        to_window = false;
        break;
      }
      default:
        to_window = false;
        break;
    }
  }
  if (to_window) {
    if (auto it = targets_.find(window_id); it != targets_.end()) {
      it->second->HandleSdlEvent(event);
    } else if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) {
      SDL_free(event.drop.file);
    }
  }
  if (quit_requested()) {
    *exit_code = 0;
    return true;
  }
  return false;
}

void SdlWindowedAppContext::SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard lock(MessageBoxHookMutex());
  MessageBoxHookSlot() = std::move(hook);
}

bool SdlWindowedAppContext::ShowErrorMessageBox(const char* title, const char* message) {
  return ShowMessageBox(title, message, MessageBoxIcon::kError);
}

bool SdlWindowedAppContext::ShowMessageBox(const char* title, const char* message,
                                           MessageBoxIcon icon) {
  if (message == nullptr || message[0] == '\0') {
    return false;
  }
  const char* shown_title = (title != nullptr && title[0] != '\0') ? title : "Brenmoor";
  const bool error = icon == MessageBoxIcon::kError;
  // The text is never lost: the log and standard error get it whether or not a box appears.
  if (error) {
    QOV_LOG_ERROR(kLogCore, "{}: {}", shown_title, message);
  } else {
    QOV_LOG_INFO(kLogCore, "{}: {}", shown_title, message);
  }
  std::fprintf(stderr, "%s: %s\n", shown_title, message);
  std::fflush(stderr);
  {
    std::lock_guard lock(MessageBoxHookMutex());
    if (MessageBoxHookSlot()) {
      MessageBoxHookSlot()(shown_title, message);
    }
  }
  if (EnvironmentIs("QOV_NO_MESSAGE_BOX", "1")) {
    return false;
  }
  // The box blocks until clicked: without a display nobody could click it.
  if (!has_video_ && !EnvironmentSet("DISPLAY") && !EnvironmentSet("WAYLAND_DISPLAY")) {
    return false;
  }
  return SDL_ShowSimpleMessageBox(error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION,
                                  shown_title, message, nullptr) == 0;
}

}  // namespace qov::ui
