#pragma once

// The system apps: parts of the console's system software that a title talks to by app id (the
// music player 0xFA, 0xFB, the online service 0xFC, the system app 0xFE). A title sends an app a
// message (message id, guest address and length of a message record) through the message exports;
// the app answers it synchronously on the sending guest thread. The kernel state owns the one
// AppManager; the system-library start-up registers the apps into it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qov::memory {
class Memory;
}
namespace qov::system {
class KernelState;
}

namespace qov::system::xam {

class App {
 public:
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  uint32_t app_id() const { return app_id_; }
  KernelState* kernel_state() const { return kernel_state_; }
  memory::Memory* memory() const { return memory_; }

  // Answers message `message` whose record lies at guest address `buffer_ptr` (`buffer_length`
  // bytes as the guest gave them), on the calling thread. Apps may be entered by several guest
  // threads at once and guard whatever state they keep.
  virtual uint32_t DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                                       uint32_t buffer_length) = 0;

 protected:
  // The guest memory is the kernel state's (null without one).
  App(KernelState* kernel_state, uint32_t app_id);

  KernelState* kernel_state_;
  memory::Memory* memory_;

 private:
  uint32_t app_id_;
};

class AppManager {
 public:
  // The answer for an app id that no app has.
  static constexpr uint32_t kResultNotFound = 0x80070490;
  // How many apps can be registered.
  static constexpr size_t kMaxApps = 32;

  AppManager() = default;
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // Takes ownership. An app whose id is already registered replaces nothing: the first stays
  // (logged) and the new one is dropped, as is one beyond kMaxApps.
  void RegisterApp(std::unique_ptr<App> app);
  // The app with that id, or null. The apps live as long as the manager. Takes no lock (the
  // message exports ask on every message, from any number of threads).
  App* GetApp(uint32_t app_id) const;
  size_t app_count() const { return count_.load(std::memory_order_acquire); }

  // Both run the app's DispatchMessageSync at once on the calling thread and answer its result,
  // or kResultNotFound when no app has the id. No lock is held while the app runs.
  uint32_t DispatchMessageSync(uint32_t app_id, uint32_t message, uint32_t buffer_ptr,
                               uint32_t buffer_length);
  uint32_t DispatchMessageAsync(uint32_t app_id, uint32_t message, uint32_t buffer_ptr,
                                uint32_t buffer_length);

 private:
  // Registration appends under the mutex and publishes the slot through count_; readers scan the
  // published slots without a lock. Nothing is removed before the manager goes.
  std::mutex mutex_;
  std::array<App*, kMaxApps> slots_{};
  std::atomic<size_t> count_{0};
  std::vector<std::unique_ptr<App>> owned_;
};

}  // namespace qov::system::xam
