#include "kernel/xam/apps/xmp_app.h"

namespace qov::kernel::xam::apps {

XmpApp::XmpApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

}  // namespace qov::kernel::xam::apps
