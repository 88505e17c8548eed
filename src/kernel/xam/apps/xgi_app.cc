#include "kernel/xam/apps/xgi_app.h"

namespace qov::kernel::xam::apps {

XgiApp::XgiApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

}  // namespace qov::kernel::xam::apps
