// A host thread named "GPU Commands" that runs work handed to it and lets the caller wait for it,
// as the program's GPU thread runs the command processor and the caches.
//
// Run may be called from several threads (a test thread beside a recording worker); they take
// turns. Stop finishes and joins the thread; it is also what the destructor does.

#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qov::graphics::vulkan::testing {

class GpuCommandThread {
 public:
  GpuCommandThread() = default;
  GpuCommandThread(const GpuCommandThread&) = delete;
  GpuCommandThread& operator=(const GpuCommandThread&) = delete;
  ~GpuCommandThread() { Stop(); }

  void Start();
  void Stop();
  bool running() const { return thread_.joinable(); }

  // Runs `work` on the thread and waits for it.
  void Run(std::function<void()> work);

 private:
  void Main();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> work_;
  bool work_done_ = false;
  bool stop_ = false;
  std::mutex callers_mutex_;
};

}  // namespace qov::graphics::vulkan::testing
