/*
 * Passes one job at a time from a calling thread to the worker through work_ and work_done_ under
 * mutex_; both directions share one condition variable, hence notify_all. callers_mutex_ is held
 * for a caller's whole turn, so work that itself calls Run deadlocks.
 */
#include "graphics/vulkan/support/gpu_command_thread.h"

#include <pthread.h>

namespace qov::graphics::vulkan::testing {

void GpuCommandThread::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Main(); });
}

void GpuCommandThread::Stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void GpuCommandThread::Main() {
  pthread_setname_np(pthread_self(), "GPU Commands");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || work_; });
    // Work is looked at before stop_, so a job already handed over still runs when Stop comes.
    if (work_) {
      std::function<void()> work = std::move(work_);
      work_ = nullptr;
      lock.unlock();
      work();
      lock.lock();
      work_done_ = true;
      wake_.notify_all();
      continue;
    }
    if (stop_) {
      return;
    }
  }
}

void GpuCommandThread::Run(std::function<void()> work) {
  std::lock_guard turn(callers_mutex_);
  std::unique_lock lock(mutex_);
  work_ = std::move(work);
  work_done_ = false;
  wake_.notify_all();
  wake_.wait(lock, [&] { return work_done_; });
}

}  // namespace qov::graphics::vulkan::testing
