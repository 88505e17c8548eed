#include "kernel/xam/apps/xmp_app.h"

#include "core/logging.h"
#include "kernel/xam/apps/app_message.h"
#include "system/xenumerator.h"

namespace qov::kernel::xam::apps {

XmpApp::XmpApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

uint32_t XmpApp::DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                                     uint32_t buffer_length) {
  QOV_LOG_ERROR(kLogKrnl,
                "Unimplemented XMP message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                app_id(), message, buffer_ptr, buffer_length);
  return kResultFail;
}

void XmpApp::EnumerateCustomSongs(system::XStaticUntypedEnumerator* enumerator) {
  (void)enumerator;
}

}  // namespace qov::kernel::xam::apps
