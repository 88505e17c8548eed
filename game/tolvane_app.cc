#include "tolvane_app.h"

#include <memory>

#include "qov/ppc/image.h"

// The image record of the linked translation: every translation folder defines it.
extern const GuestImageLayout kGuestImageLayout;

namespace tolvane {

TolvaneApp::TolvaneApp(qov::ui::WindowedAppContext& app_context)
    : qov::QovApp(app_context, kName, kGuestImageLayout, kUsage) {}

}  // namespace tolvane

namespace qov {

std::string_view GetAppUsage() {
  return tolvane::TolvaneApp::kUsage;
}

ui::WindowedApp::Creator GetAppCreator() {
  return [](ui::WindowedAppContext& app_context) -> std::unique_ptr<ui::WindowedApp> {
    return std::make_unique<tolvane::TolvaneApp>(app_context);
  };
}

}  // namespace qov
