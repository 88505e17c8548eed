#include "system/xam/app_manager.h"

#include "core/logging.h"

namespace qov::system::xam {

void AppManager::RegisterApp(std::unique_ptr<App> app) {
  if (!app)
    return;
  std::lock_guard lock(mutex_);
  for (const auto& existing : apps_) {
    if (existing->app_id() == app->app_id()) {
      QOV_LOG_ERROR(kLogSys, "AppManager: app {:08X} is already registered", app->app_id());
      return;
    }
  }
  apps_.push_back(std::move(app));
}

App* AppManager::GetApp(uint32_t app_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& app : apps_) {
    if (app->app_id() == app_id)
      return app.get();
  }
  return nullptr;
}

size_t AppManager::app_count() const {
  std::lock_guard lock(mutex_);
  return apps_.size();
}

}  // namespace qov::system::xam
