#include "kernel/xam/apps/xam_app.h"

namespace qov::kernel::xam::apps {

XamApp::XamApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

}  // namespace qov::kernel::xam::apps
