/*
 * Fills a kernel state with its system apps first and its two kernel modules second, in one pass
 * on the calling thread. A failed kernel module set-up ends the pass early.
 */
#include "kernel/xam/system_modules.h"

#include <memory>

#include "kernel/xam/apps/xam_app.h"
#include "kernel/xam/apps/xgi_app.h"
#include "kernel/xam/apps/xlivebase_app.h"
#include "kernel/xam/apps/xmp_app.h"
#include "kernel/xam/xam_module.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "system/kernel_state.h"
#include "system/xam/app_manager.h"

namespace qov::kernel {

X_STATUS RegisterSystemModules(Runtime* runtime, system::KernelState* kernel_state) {
  system::xam::AppManager* apps = kernel_state->app_manager();
  // The app travels in a unique_ptr, so ownership passes to the app manager with this call.
  apps->RegisterApp(std::make_unique<xam::apps::XmpApp>(kernel_state));
  apps->RegisterApp(std::make_unique<xam::apps::XgiApp>(kernel_state));
  apps->RegisterApp(std::make_unique<xam::apps::XLiveBaseApp>(kernel_state));
  apps->RegisterApp(std::make_unique<xam::apps::XamApp>(kernel_state));

  // The kernel state's list keeps each module; the creator's reference goes at once.
  const X_STATUS kernel_status =
      kernel_state->CreateKernelModule<xboxkrnl::XboxkrnlModule>()->setup_status();
  // The apps registered above stay registered on this early return.
  if (XFailed(kernel_status))
    return kernel_status;
  kernel_state->CreateKernelModule<xam::XamModule>().reset();
  return X_STATUS_SUCCESS;
}

}  // namespace qov::kernel
