/*
 * Keeps the registered apps in a fixed table and routes each message to the app with the matching
 * id. Registration is serialised by a mutex, while lookups depend only on the atomic count, so a
 * message never waits for a registration.
 */
#include "system/xam/app_manager.h"

#include "core/logging.h"
#include "system/kernel_state.h"

namespace qov::system::xam {

App::App(KernelState* kernel_state, uint32_t app_id)
    : kernel_state_(kernel_state),
      memory_(kernel_state ? kernel_state->memory() : nullptr),
      app_id_(app_id) {}

void AppManager::RegisterApp(std::unique_ptr<App> app) {
  if (!app)
    return;
  std::lock_guard lock(mutex_);
  // Relaxed is enough, since the count changes only under the mutex held here.
  const size_t count = count_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    if (slots_[i]->app_id() == app->app_id()) {
      QOV_LOG_ERROR(kLogSys, "AppManager: app {:08X} is already registered", app->app_id());
      return;
    }
  }
  if (count == kMaxApps) {
    QOV_LOG_ERROR(kLogSys, "AppManager: no room for app {:08X}", app->app_id());
    return;
  }
  // The slot is written before the release store of the count below; a reader whose acquire load
  // sees count + 1 therefore also sees this pointer. The raw pointer stays valid when owned_
  // grows, because only the unique_ptrs move, not the apps.
  slots_[count] = app.get();
  owned_.push_back(std::move(app));
  count_.store(count + 1, std::memory_order_release);
}

App* AppManager::GetApp(uint32_t app_id) const {
  const size_t count = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (slots_[i]->app_id() == app_id)
      return slots_[i];
  }
  return nullptr;
}

uint32_t AppManager::DispatchMessageSync(uint32_t app_id, uint32_t message, uint32_t buffer_ptr,
                                         uint32_t buffer_length) {
  // No lock is held past the lookup, so an app may send messages through this manager from inside
  // its own handler.
  App* app = GetApp(app_id);
  return app ? app->DispatchMessageSync(message, buffer_ptr, buffer_length) : kResultNotFound;
}

// Nothing here runs a message later: the asynchronous form answers at once too, and the message
// exports complete the guest's overlapped record before they return.
uint32_t AppManager::DispatchMessageAsync(uint32_t app_id, uint32_t message, uint32_t buffer_ptr,
                                          uint32_t buffer_length) {
  return DispatchMessageSync(app_id, message, buffer_ptr, buffer_length);
}

}  // namespace qov::system::xam
