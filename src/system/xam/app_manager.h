#pragma once

// The system apps: parts of the console's system software that a title talks to by app id (the
// music player 0xFA, 0xFB, the online service 0xFC, the system app 0xFE). The kernel state owns the
// one AppManager; the system-library start-up registers the apps into it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

 protected:
  App(KernelState* kernel_state, uint32_t app_id) : kernel_state_(kernel_state), app_id_(app_id) {}

  KernelState* kernel_state_;

 private:
  uint32_t app_id_;
};

class AppManager {
 public:
  AppManager() = default;
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // Takes ownership. An app whose id is already registered replaces nothing: the first stays
  // (logged) and the new one is dropped.
  void RegisterApp(std::unique_ptr<App> app);
  // The app with that id, or null. The apps live as long as the manager.
  App* GetApp(uint32_t app_id) const;
  size_t app_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<App>> apps_;
};

}  // namespace qov::system::xam
