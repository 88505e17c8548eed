// The runtime's image-loader step: the title's executable becomes the executable module.
#include "core/logging.h"
#include "system/kernel_state.h"
#include "system/runtime.h"
#include "system/user_module.h"

namespace qov {

// Loads the title's executable into a new UserModule and, only if that succeeds, hands it to the
// kernel state with its image facts; a failed load leaves the kernel state's executable module
// untouched.
X_STATUS Runtime::LoadXexImage(std::string_view path) {
  if (!kernel_state_) {
    QOV_LOG_ERROR(kLogSys, "Runtime::LoadXexImage: Failed to load module, status {:08X}",
                  X_STATUS_UNSUCCESSFUL);
    return X_STATUS_UNSUCCESSFUL;
  }
  system::object_ref<system::UserModule> module(new system::UserModule(kernel_state_.get()));
  X_STATUS status = module->LoadFromFile(path);
  if (XFailed(status)) {
    QOV_LOG_ERROR(kLogSys, "Runtime::LoadXexImage: Failed to load module, status {:08X}", status);
    return status;
  }
  // Copied out first, because the move on the next line leaves `module` empty.
  const system::TitleImageInfo info = module->image_info();
  kernel_state_->SetExecutableModule(std::move(module), info);
  return X_STATUS_SUCCESS;
}

}  // namespace qov
