#include "qovkit/exit_watchdog.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/logging.h"

namespace qov {

namespace {

constexpr auto kBackstopDelay = std::chrono::seconds(2);

// Once the process has begun its normal exit, static destructors run, the loggers' among them:
// a watchdog waking then must not log. The exit handler, registered after logging started (so it
// runs before the loggers are destroyed), marks the exit under the mutex the watchdog holds while
// it logs; a watchdog that finds the mark ends the process quietly, as the exit would have, should
// that exit itself hang.
std::mutex g_exit_mutex;
bool g_exiting = false;

void MarkProcessExiting() {
  std::lock_guard lock(g_exit_mutex);
  g_exiting = true;
}

void WatchdogMain(int32_t seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::unique_lock lock(g_exit_mutex);
  if (g_exiting) {
    lock.unlock();
    std::this_thread::sleep_for(kBackstopDelay);
    EndProcessNow(0);
  }
  try {
    std::thread([] {
      std::this_thread::sleep_for(kBackstopDelay);
      EndProcessNow(0);
    }).detach();
  } catch (const std::system_error&) {
    // No backstop: the watchdog's own end below still comes, unless the logging hangs.
  }
  QOV_LOG_WARN(kLogCore, "Shutdown still running {} s after the window closed; exiting now",
               seconds);
  FlushLogs();
  EndProcessNow(0);
}

}  // namespace

bool StartExitWatchdog(int32_t seconds) {
  static std::once_flag registered;
  std::call_once(registered, [] { atexit(MarkProcessExiting); });
  try {
    std::thread(WatchdogMain, seconds).detach();
    return true;
  } catch (const std::system_error& e) {
    QOV_LOG_ERROR(kLogCore, "Exit watchdog could not start: {}", e.what());
    return false;
  }
}

void EndProcessNow(int exit_code) {
  // The counterpart of ending the process from the outside: _exit runs no destructor and no
  // exit handler, so a teardown stuck in another thread cannot hold the process.
  _exit(exit_code);
}

}  // namespace qov
