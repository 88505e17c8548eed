#pragma once

// The pipeline cache of the storage fuzz target and its seed writer, on the fake device with
// fragment shader interlock: every object the caches make is a fake handle, so pipelines and
// shader modules are "created" from whatever a storage file describes without a driver, while the
// analysis, the translation and the description checks run for real.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/cvar.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/fake_device_objects.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"

QOV_DECLARE_BOOL(async_shader_compilation);
QOV_DECLARE_INT32(vulkan_pipeline_creation_threads);

namespace qov::fuzz {

inline void CacheCheck(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// One fake device per process; caches made and destroyed on it per input.
class FuzzCacheDevice {
 public:
  FuzzCacheDevice() {
    cvars::async_shader_compilation = false;
    // Stored pipelines are made on two load threads.
    cvars::vulkan_pipeline_creation_threads = 2;
    CacheCheck(fake_.device != nullptr);
    services_ = std::make_unique<graphics::vulkan::testing::IdleServices>(*fake_.device);
    objects_ = std::make_unique<graphics::vulkan::testing::FakeObjects>(*fake_.device);
    regs_.Set(graphics::reg::RB_SURFACE_INFO, 1280);
    regs_.Set(graphics::reg::RB_MODECONTROL, 4);
    regs_.Set(graphics::reg::VGT_DRAW_INITIATOR, 4);
  }

  // A render target cache on the chosen path and a pipeline cache on it, initialised.
  void Start(bool interlock) {
    CacheCheck(cvar::SetFlagByName("render_target_path_vulkan", interlock ? "fsi" : ""));
    render_targets_ = std::make_unique<graphics::vulkan::VulkanRenderTargetCache>(
        regs_, memory_, trace_writer_, 1, 1, *services_);
    CacheCheck(render_targets_->Initialize(1));
    CacheCheck((render_targets_->GetPath() ==
                graphics::RenderTargetCache::Path::kPixelShaderInterlock) == interlock);
    cache_ = std::make_unique<graphics::vulkan::VulkanPipelineCache>(
        *services_, regs_, *render_targets_, VK_SHADER_STAGE_VERTEX_BIT);
    CacheCheck(cache_->Initialize());
  }
  // Both caches destroyed; nothing they made may outlive them.
  void Stop() {
    cache_.reset();
    render_targets_.reset();
    CacheCheck(objects_->live() == 0);
    CacheCheck(objects_->bad_destroys() == 0);
  }

  graphics::vulkan::VulkanPipelineCache& cache() { return *cache_; }
  size_t pipelines_made() const { return objects_->graphics_pipelines.size(); }

 private:
  ui::vulkan::testing::FakeVulkanDevice fake_{graphics::vulkan::testing::ConfigureInterlockDevice,
                                              true};
  graphics::RegisterFile regs_;
  memory::Memory memory_;
  graphics::TraceWriter trace_writer_{nullptr, false};
  std::unique_ptr<graphics::vulkan::testing::IdleServices> services_;
  std::unique_ptr<graphics::vulkan::testing::FakeObjects> objects_;
  std::unique_ptr<graphics::vulkan::VulkanRenderTargetCache> render_targets_;
  std::unique_ptr<graphics::vulkan::VulkanPipelineCache> cache_;
};

// The process's device, made on first use.
inline FuzzCacheDevice& CacheDevice() {
  static FuzzCacheDevice device;
  return device;
}

}  // namespace qov::fuzz
