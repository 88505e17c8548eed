#include "qovkit/exit_watchdog.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "core/logging.h"

namespace qov {

namespace {

constexpr auto kBackstopDelay = std::chrono::seconds(2);

void WatchdogMain(int32_t seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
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
