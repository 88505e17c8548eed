#include "kernel/xam/apps/xlivebase_app.h"

namespace qov::kernel::xam::apps {

XLiveBaseApp::XLiveBaseApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

}  // namespace qov::kernel::xam::apps
