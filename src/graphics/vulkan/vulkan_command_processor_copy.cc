// The copy operation: a guest resolve of an EDRAM rectangle into guest memory through the render
// target cache, and the read-back of the written range for games that read it on the CPU.

#include <memory>

#include "core/logging.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_resolve_readback.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {

// The resolve the read-back component runs: the render target cache's, into the shared memory
// and, at a draw resolution scale above 1, into the texture cache's scaled resolve buffer.
namespace {

class CopyResolver final : public VulkanResolveReadback::Resolver {
 public:
  CopyResolver(VulkanRenderTargetCache& render_target_cache, const memory::Memory& memory,
               VulkanSharedMemory& shared_memory, VulkanTextureCache& texture_cache)
      : render_target_cache_(render_target_cache),
        memory_(memory),
        shared_memory_(shared_memory),
        texture_cache_(texture_cache) {}

  bool Resolve(uint32_t& written_address_out, uint32_t& written_length_out) override {
    return render_target_cache_.Resolve(memory_, shared_memory_, texture_cache_,
                                        written_address_out, written_length_out,
                                        &texture_cache_.scaled_resolve_buffer());
  }

 private:
  VulkanRenderTargetCache& render_target_cache_;
  const memory::Memory& memory_;
  VulkanSharedMemory& shared_memory_;
  VulkanTextureCache& texture_cache_;
};

}  // namespace

bool VulkanCommandProcessor::SetupCopy() {
  if (!shared_memory_ || !render_target_cache_ || !texture_cache_) {
    QOV_LOG_ERROR(kLogGpu, "Failed to set up the copy operation: a cache it needs is missing");
    return false;
  }
  copy_resolver_ = std::make_unique<CopyResolver>(*render_target_cache_, *memory(), *shared_memory_,
                                                  *texture_cache_);
  resolve_readback_ = std::make_unique<VulkanResolveReadback>(
      *this, *shared_memory_, register_file(), memory()->physical_membase(), *copy_resolver_);
  resolve_readback_->SetDrawResolutionScale(texture_cache_->draw_resolution_scale_x(),
                                            texture_cache_->draw_resolution_scale_y());
  return true;
}

void VulkanCommandProcessor::ShutdownCopy() {
  if (resolve_readback_) {
    resolve_readback_->Shutdown();
  }
  resolve_readback_.reset();
  copy_resolver_.reset();
}

bool VulkanCommandProcessor::IssueCopy() {
  if (!resolve_readback_) {
    // Not set up: nothing can be resolved.
    return false;
  }
  return resolve_readback_->IssueCopy(readback_resolve_mode());
}

}  // namespace qov::graphics::vulkan
