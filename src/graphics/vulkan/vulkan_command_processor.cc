/*
 * Builds and takes down the Vulkan objects that guest drawing relies on, and shows the guest's
 * front buffer at each swap. SetupContext makes the caches in order of dependence, because the
 * Create methods hand references to earlier objects on to later ones, and it returns false at the
 * first step it cannot do without. TeardownContext waits for the GPU, stops the submission worker
 * and then releases the caches in the opposite order. A swap runs inside a frame-ending
 * submission: fetch registers give a layout, the layout gives pixels read from guest memory, and
 * the presenter receives them through the picture writer.
 */
#include "graphics/vulkan/vulkan_command_processor.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/graphics_system.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/vulkan/command_processor_phase_scope.h"
#include "graphics/vulkan/command_processor_switches.h"
#include "graphics/vulkan/front_buffer.h"
#include "graphics/vulkan/vulkan_graphics_system.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_resolve_readback.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "system/memory.h"
#include "ui/presenter.h"
#include "ui/vulkan/guest_output_picture_writer.h"
#include "ui/vulkan/vulkan_presenter.h"
#include "ui/vulkan/vulkan_provider.h"
#include "ui/vulkan/vulkan_util.h"

// The device's settings: what it must offer for emulation.
QOV_DECLARE_BOOL(vulkan_require_geometry_shader);
QOV_DECLARE_BOOL(vulkan_require_fill_mode_non_solid);

// Registered in this order at static initialisation; all may change while running, and the
// command processor reads them at the points where they take effect (a frame end, a frame start,
// a swap, a primary buffer end, a render-target bind). brenmoor_ui_c0_remap alone is read once.
QOV_DEFINE_STRING(
    debug_periodic_cache_clear, "",
    "Diagnostic: every debug_periodic_cache_clear_frames frames, clear one cache: "
    "texture, descriptors (transient descriptor pools only), render_target, or memory "
    "(shared-memory watches, primitive cache, vertex residency)",
    "GPU/Vulkan");
QOV_CVAR_ALLOWED(debug_periodic_cache_clear, "", "texture", "descriptors", "render_target",
                 "memory");
QOV_DEFINE_STRING(brenmoor_ui_c0_remap, "",
                  "Default-off per-draw UI vertex c0 remap set by BRENMOOR internal resolution "
                  "selection",
                  "GPU/Vulkan");
QOV_DEFINE_INT32(debug_periodic_cache_clear_frames, 30,
                 "Frame period for debug_periodic_cache_clear", "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_readback_resolve, false, "Read render-to-texture results on the CPU",
                "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_readback_memexport, false,
                "Read data written by memory export in shaders on the CPU", "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_async_skip_incomplete_frames, true,
                "When async shader compilation is enabled, skip presenting frames that used "
                "placeholder pipelines to avoid visible flashing",
                "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_submit_on_primary_buffer_end, true,
                "Submit command buffer when PM4 primary buffer ends", "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_dynamic_rendering, true,
                "Use VK_KHR_dynamic_rendering for Vulkan GPU emulation when supported by the "
                "device (falls back to render passes otherwise)",
                "GPU/Vulkan");

namespace qov::graphics::vulkan {

namespace {

// Each allocator's pages hold 32768 sets.
constexpr uint32_t kDescriptorSetsPerPage = 0x8000;
// 0x28000 is 5 times 0x8000: one descriptor for each of the five constant buffers of a set, so a
// page runs out of sets and of descriptors together. Another constant buffer binding needs another
// 0x8000 here.
constexpr VkDescriptorPoolSize kUniformBufferPageSizes[] = {
    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0x28000}};
// Two descriptors a set, enough for a page made up wholly of kStorageBufferPairCompute sets.
constexpr VkDescriptorPoolSize kStorageBufferPageSizes[] = {
    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0x10000}};
// An average of two images and one sampler a set. Sets with more than that use up a page's
// descriptors before its 32768 sets.
constexpr VkDescriptorPoolSize kTexturePageSizes[] = {
    {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 0x10000},
    {VK_DESCRIPTOR_TYPE_SAMPLER, 0x8000},
};

}  // namespace

// ProviderDevice runs here before any member or base exists, so it has to work from its argument
// alone.
VulkanCommandProcessor::VulkanCommandProcessor(GraphicsSystem* graphics_system,
                                               system::KernelState* kernel_state)
    : VulkanCommandProcessor(graphics_system, kernel_state, ProviderDevice(graphics_system)) {}

VulkanCommandProcessor::VulkanCommandProcessor(GraphicsSystem* graphics_system,
                                               system::KernelState* kernel_state,
                                               const ui::vulkan::VulkanDevice& device)
    : CommandProcessor(graphics_system, kernel_state),
      device_(device),
      async_submit_enabled_(IsAsyncSubmitEnabled()),
      recorded_command_buffer_(*this),
      gpu_timing_(std::make_unique<GpuTiming>()),
      uniform_buffer_descriptor_allocator_(device, kUniformBufferPageSizes,
                                           uint32_t(std::size(kUniformBufferPageSizes)),
                                           kDescriptorSetsPerPage),
      storage_buffer_descriptor_allocator_(device, kStorageBufferPageSizes,
                                           uint32_t(std::size(kStorageBufferPageSizes)),
                                           kDescriptorSetsPerPage),
      texture_descriptor_allocator_(device, kTexturePageSizes,
                                    uint32_t(std::size(kTexturePageSizes)),
                                    kDescriptorSetsPerPage) {
  // Must match the name of the boolean setting defined above; renaming one means renaming the
  // other.
  backend_memexport_setting_ = "vulkan_readback_memexport";
  // A byte fill, so a 32-bit field starts as 0xFFFFFFFF and not as zero. It is valid only while
  // VertexFetchResidency stays trivially copyable.
  std::memset(vertex_fetch_residency_.data(), 0xFF,
              vertex_fetch_residency_.size() * sizeof(VertexFetchResidency));
}

VulkanCommandProcessor::~VulkanCommandProcessor() {
  // The body of a destructor runs before the members are destroyed, so the worker is stopped while
  // what it uses still exists. TeardownContext stops it too, so this call must be harmless when no
  // worker is running.
  StopSubmissionWorker();
}

const ui::vulkan::VulkanDevice& VulkanCommandProcessor::ProviderDevice(
    GraphicsSystem* graphics_system) {
  // The cast is unchecked: the graphics system must hold a provider, and it must be the Vulkan
  // one.
  return static_cast<ui::vulkan::VulkanProvider*>(graphics_system->provider())->device();
}

void VulkanCommandProcessor::ReportHostGpuLoss() {
  // A reporter that has been set replaces the graphics system's notification; the loss is never
  // reported both ways.
  if (host_gpu_loss_reporter_) {
    host_gpu_loss_reporter_();
    return;
  }
  graphics_system()->OnHostGpuLossFromAnyThread(true);
}

// Takes the guest shader stage mask, so SetupContext has to finish that mask, tessellation bits
// included, before calling this.
std::unique_ptr<VulkanSharedMemory> VulkanCommandProcessor::CreateSharedMemory() {
  return std::make_unique<VulkanSharedMemory>(*this, *memory(), trace_writer(),
                                              guest_shader_pipeline_stages_);
}

// Dereferences shared_memory_, which must have been created first.
std::unique_ptr<VulkanPrimitiveProcessor> VulkanCommandProcessor::CreatePrimitiveProcessor() {
  return std::make_unique<VulkanPrimitiveProcessor>(register_file(), *memory(), trace_writer(),
                                                    *shared_memory_, *this);
}

// Takes the draw resolution scale from the members, so the scale must be settled by the time this
// is called.
std::unique_ptr<VulkanRenderTargetCache> VulkanCommandProcessor::CreateRenderTargetCache() {
  return std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                   draw_resolution_scale_x_,
                                                   draw_resolution_scale_y_, *this);
}

// Dereferences render_target_cache_ and takes the vertex stage mask, so both must be ready.
std::unique_ptr<VulkanPipelineCache> VulkanCommandProcessor::CreatePipelineCache() {
  return std::make_unique<VulkanPipelineCache>(*this, register_file(), *render_target_cache_,
                                               guest_shader_vertex_stages_);
}

// Unlike the other Create methods, this one also initialises what it makes. A null result
// therefore means that initialisation failed, and SetupContext tests the pointer and does not call
// Initialize itself.
std::unique_ptr<VulkanTextureCache> VulkanCommandProcessor::CreateTextureCache() {
  auto texture_cache = std::make_unique<VulkanTextureCache>(
      register_file(), *shared_memory_, draw_resolution_scale_x_, draw_resolution_scale_y_, *this,
      guest_shader_pipeline_stages_);
  if (!texture_cache->Initialize()) {
    return nullptr;
  }
  return texture_cache;
}

// Each failing step returns at once and leaves what was already made in the members; nothing is
// undone here. The order of the steps matters, since later ones read masks, scales and counts that
// earlier ones store.
bool VulkanCommandProcessor::SetupContext() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  VkDevice device = device_.device();
  const ui::vulkan::VulkanDevice::Properties& properties = device_.properties();

  if (!CommandProcessor::SetupContext()) {
    QOV_LOG_ERROR(kLogGpu, "Failed to initialize base command processor context");
    return false;
  }

  ResetVertexFetchState();

  // Timing is optional: without it the object stays disabled.
  gpu_timing_->Initialize(device_, device_.queue_family_graphics_compute());

  // Two forms of the same choice: pipeline stages for barriers, shader stages for descriptor
  // layouts. Both are widened together, and only with tessellation support, because Vulkan does
  // not allow tessellation stages in a barrier without that feature.
  guest_shader_pipeline_stages_ =
      VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  guest_shader_vertex_stages_ = VK_SHADER_STAGE_VERTEX_BIT;
  if (properties.tessellationShader) {
    guest_shader_pipeline_stages_ |= VK_PIPELINE_STAGE_TESSELLATION_CONTROL_SHADER_BIT |
                                     VK_PIPELINE_STAGE_TESSELLATION_EVALUATION_SHADER_BIT;
    guest_shader_vertex_stages_ |=
        VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
  }

  // At least 1, because the value is a divisor in the next statement.
  const VkDeviceSize uniform_alignment =
      std::max<VkDeviceSize>(properties.minUniformBufferOffsetAlignment, 1);
  // Rounds the page size up to a multiple of the alignment. With an alignment of 256, a size of
  // 1000 would become (1000 + 255) / 256 = 4 units, or 1024 bytes.
  uniform_upload_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
      device_, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
      (kUniformUploadPageSize + uniform_alignment - 1) / uniform_alignment * uniform_alignment);

  // Zeroed, so the first layout made from it has no bindings. The same structure is then reused
  // for each later layout, and each use must set the count and the binding pointer it needs.
  VkDescriptorSetLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                      &descriptor_set_layout_empty_) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "Failed to create an empty Vulkan descriptor set layout");
    return false;
  }

  // The constant buffers of guest draws, in the set and bindings the shader translator declares.
  VkShaderStageFlags system_constants_stages =
      guest_shader_vertex_stages_ | VK_SHADER_STAGE_FRAGMENT_BIT;
  // The stage is named only when the device has geometry shaders.
  if (properties.geometryShader) {
    system_constants_stages |= VK_SHADER_STAGE_GEOMETRY_BIT;
  }
  if (properties.tessellationShader) {
    system_constants_stages |= VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
  }
  // The position in this array is the binding number: entry 0 is the system constants, entry 1 is
  // seen by the vertex stages only, entry 2 by fragment shaders only, and entries 3 and 4 by both.
  const VkShaderStageFlags constant_buffer_stages[kConstantBufferBindingCount] = {
      system_constants_stages,
      guest_shader_vertex_stages_,
      VK_SHADER_STAGE_FRAGMENT_BIT,
      guest_shader_vertex_stages_ | VK_SHADER_STAGE_FRAGMENT_BIT,
      guest_shader_vertex_stages_ | VK_SHADER_STAGE_FRAGMENT_BIT,
  };
  VkDescriptorSetLayoutBinding constant_buffer_bindings[kConstantBufferBindingCount];
  for (uint32_t i = 0; i < kConstantBufferBindingCount; ++i) {
    constant_buffer_bindings[i] = {i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                   constant_buffer_stages[i], nullptr};
  }
  layout_info.bindingCount = kConstantBufferBindingCount;
  layout_info.pBindings = constant_buffer_bindings;
  if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                      &descriptor_set_layout_constants_) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to create a Vulkan descriptor set layout for guest draw constant "
                  "buffers");
    return false;
  }

  // One array serves two layouts. With a count of 1 only binding 0 is read, for the single-buffer
  // layout; raising the count to 2 adds binding 1 for the pair.
  const VkDescriptorSetLayoutBinding storage_buffer_bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
  };
  layout_info.bindingCount = 1;
  layout_info.pBindings = storage_buffer_bindings;
  if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                      &transient_descriptor_set_layouts_[size_t(
                                          TransientDescriptorSetLayout::kStorageBufferCompute)]) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to create a Vulkan descriptor set layout for a storage buffer bound to "
                  "the compute shader");
    return false;
  }
  layout_info.bindingCount = 2;
  if (dfn.vkCreateDescriptorSetLayout(
          device, &layout_info, nullptr,
          &transient_descriptor_set_layouts_[size_t(
              TransientDescriptorSetLayout::kStorageBufferPairCompute)]) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to create a Vulkan descriptor set layout for two storage buffers bound "
                  "to the compute shader");
    return false;
  }

  // First of the caches, because the primitive processor and the texture cache are given a
  // reference to it.
  shared_memory_ = CreateSharedMemory();
  if (!shared_memory_->Initialize()) {
    QOV_LOG_ERROR(kLogGpu, "Failed to initialize shared memory");
    return false;
  }

  primitive_processor_ = CreatePrimitiveProcessor();
  if (!primitive_processor_->Initialize()) {
    QOV_LOG_ERROR(kLogGpu, "Failed to initialize the geometric primitive processor");
    return false;
  }

  uint32_t scale_x = 1, scale_y = 1;
  // A false result is no failure: the two values then hold the reduced scale, and set-up goes on
  // with it.
  if (!TextureCache::GetDrawResolutionScaleSetting(&scale_x, &scale_y)) {
    QOV_LOG_WARN(kLogGpu,
                 "The requested draw resolution scale is not supported by the emulator, reducing "
                 "to {}x{}",
                 scale_x, scale_y);
  }
  if (scale_x > 1 || scale_y > 1) {
    QOV_LOG_WARN(kLogGpu,
                 "Vulkan draw resolution scaling is experimental and may not affect all titles "
                 "correctly");
  }
  // The Vulkan graphics system has lowered the scale further to one the device can hold.
  if (auto* vulkan_graphics_system = dynamic_cast<VulkanGraphicsSystem*>(graphics_system())) {
    // Taking the smaller value on each axis means this can only lower the scale: 3x3 with a fitted
    // 2x3 gives 2x3. With another kind of graphics system the cast gives null and the setting
    // stands.
    const DrawResolutionScale fitted = vulkan_graphics_system->draw_resolution_scale();
    scale_x = std::min(scale_x, fitted.x);
    scale_y = std::min(scale_y, fitted.y);
  }
  // Stored before the render target and texture caches are made, since both take the scale from
  // these members.
  draw_resolution_scale_x_ = scale_x;
  draw_resolution_scale_y_ = scale_y;

  // This feature and the two after it have no fallback, so lacking one ends set-up. Geometry
  // shaders and non-solid fill, further down, are fatal only when their settings demand them, and
  // otherwise only log a warning.
  if (!properties.fragmentStoresAndAtomics) {
    QOV_LOG_ERROR(kLogGpu,
                  "Vulkan fragmentStoresAndAtomics is required for GPU emulation and D3D12 "
                  "parity, but unsupported by the selected device");
    return false;
  }
  if (!properties.vertexPipelineStoresAndAtomics) {
    QOV_LOG_ERROR(kLogGpu,
                  "Vulkan vertexPipelineStoresAndAtomics is required for GPU emulation and D3D12 "
                  "parity, but unsupported by the selected device");
    return false;
  }
  // The system constants block of translated shaders is laid out without std140 padding.
  if (!properties.scalarBlockLayout) {
    QOV_LOG_ERROR(kLogGpu,
                  "Vulkan scalarBlockLayout is required for the guest shaders' system constants "
                  "block, but unsupported by the selected device");
    return false;
  }
  if (!properties.geometryShader) {
    if (cvars::vulkan_require_geometry_shader) {
      QOV_LOG_ERROR(kLogGpu,
                    "Vulkan geometryShader is required for GPU emulation "
                    "(vulkan_require_geometry_shader=true), but unsupported by the selected "
                    "device");
      return false;
    }
    QOV_LOG_WARN(kLogGpu,
                 "Vulkan geometryShader is not supported by the device; primitive fallback "
                 "conversion/expansion paths will be used");
  }
  if (!properties.fillModeNonSolid) {
    if (cvars::vulkan_require_fill_mode_non_solid) {
      QOV_LOG_ERROR(kLogGpu,
                    "Vulkan fillModeNonSolid is required for GPU emulation "
                    "(vulkan_require_fill_mode_non_solid=true), but unsupported by the selected "
                    "device");
      return false;
    }
    QOV_LOG_WARN(kLogGpu,
                 "Vulkan fillModeNonSolid is not supported by the device; line/point polygon "
                 "modes will fall back to solid fill");
  }

  // The number of equal ranges the shared memory is bound as, worked out from the largest storage
  // buffer range the device accepts. The render target cache, the layout of set 0, its pool and
  // its writes all use this one value and must agree on it.
  shared_memory_binding_count_ = SharedMemoryBindingCount(properties.maxStorageBufferRange);

  render_target_cache_ = CreateRenderTargetCache();
  if (!render_target_cache_->Initialize(shared_memory_binding_count_)) {
    QOV_LOG_ERROR(kLogGpu, "Failed to initialize the render target cache");
    return false;
  }
  // Read once the render target cache is initialised. It decides whether set 0 has binding 1, and
  // the layout, the pool size and the descriptor writes below all follow it.
  const bool edram_bound =
      render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;

  // Set 0 of guest draws: the shared memory as N ranges, and on the interlock path the EDRAM.
  const VkDescriptorSetLayoutBinding shared_memory_and_edram_bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, shared_memory_binding_count_,
       guest_shader_vertex_stages_ | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
  };
  // With a count of 1 the EDRAM binding stays in the array but is not read.
  layout_info.bindingCount = edram_bound ? 2 : 1;
  layout_info.pBindings = shared_memory_and_edram_bindings;
  if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                      &descriptor_set_layout_shared_memory_and_edram_) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to create a Vulkan descriptor set layout for the shared memory and the "
                  "EDRAM");
    return false;
  }

  // Comes after the render target cache, which its Create method dereferences.
  pipeline_cache_ = CreatePipelineCache();
  if (!pipeline_cache_->Initialize()) {
    QOV_LOG_ERROR(kLogGpu, "Failed to initialize the graphics pipeline cache");
    return false;
  }

  texture_cache_ = CreateTextureCache();
  if (!texture_cache_) {
    QOV_LOG_ERROR(kLogGpu, "Failed to initialize the texture cache");
    return false;
  }
  if (!SetupCopy()) {
    return false;
  }

  // Sized for exactly one set: with 4 shared memory ranges and the EDRAM bound, that is 5 storage
  // buffer descriptors. No second set can be allocated from this pool.
  const VkDescriptorPoolSize shared_memory_and_edram_pool_size = {
      VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, shared_memory_binding_count_ + (edram_bound ? 1 : 0)};
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &shared_memory_and_edram_pool_size;
  if (dfn.vkCreateDescriptorPool(device, &pool_info, nullptr,
                                 &shared_memory_and_edram_descriptor_pool_) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to create the Vulkan descriptor pool for shared memory and EDRAM");
    return false;
  }
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = shared_memory_and_edram_descriptor_pool_;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &descriptor_set_layout_shared_memory_and_edram_;
  if (dfn.vkAllocateDescriptorSets(device, &set_info, &shared_memory_and_edram_descriptor_set_) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to allocate the Vulkan descriptor set for shared memory and EDRAM");
    return false;
  }

  // The extra slot is for the EDRAM buffer. The writes below point into this array, so it must
  // live until vkUpdateDescriptorSets has returned.
  VkDescriptorBufferInfo buffer_infos[kMaxSharedMemoryBindingCount + 1];
  // The ranges lie end to end. For 0x20000000 bytes in 4 ranges, each is 0x8000000 long and the
  // last starts at 0x18000000. The count has to divide the size evenly, or the tail would be left
  // unbound.
  const VkDeviceSize binding_range = kGuestPhysicalMemorySize / shared_memory_binding_count_;
  for (uint32_t i = 0; i < shared_memory_binding_count_; ++i) {
    buffer_infos[i] = {shared_memory_->buffer(), i * binding_range, binding_range};
  }
  VkWriteDescriptorSet writes[2] = {};
  writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  writes[0].dstSet = shared_memory_and_edram_descriptor_set_;
  writes[0].dstBinding = 0;
  writes[0].descriptorCount = shared_memory_binding_count_;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  writes[0].pBufferInfo = buffer_infos;
  if (edram_bound) {
    buffer_infos[shared_memory_binding_count_] = {render_target_cache_->edram_buffer(), 0,
                                                  VK_WHOLE_SIZE};
    // Copied to inherit the structure type, the set and the descriptor type, so writes[0] has to
    // be complete by now. Only the binding, the count and the buffer pointer differ.
    writes[1] = writes[0];
    writes[1].dstBinding = 1;
    writes[1].descriptorCount = 1;
    writes[1].pBufferInfo = &buffer_infos[shared_memory_binding_count_];
  }
  // The set refers to these buffers by handle. If the shared memory or EDRAM buffer is ever
  // recreated, the set must be written again before the next draw.
  dfn.vkUpdateDescriptorSets(device, edram_bound ? 2 : 1, writes, 0, nullptr);

  // The swap's resources: gamma ramps, presentation sets and pipelines, the post-processing
  // passes.
  if (!SetupSwapResources()) {
    return false;
  }

  // The swap still draws the front buffer read on the CPU through the picture writer.
  auto* provider = static_cast<ui::vulkan::VulkanProvider*>(graphics_system()->provider());
  if (provider != nullptr && graphics_system()->presenter() != nullptr) {
    picture_writer_ = ui::vulkan::GuestOutputPictureWriter::Create(provider->device());
    // Not fatal: with no writer the refresh callback reports failure at each swap, and the rest of
    // the emulation still runs.
    if (!picture_writer_) {
      QOV_LOG_ERROR(kLogGpu, "The swap's picture writer could not be created; swaps show nothing");
    }
  }

  // The host occlusion queries' resources; without them every query is answered by the fake
  // sample count, which never fails the set-up.
  InitializeOcclusionQueryResources();

  system_constants_ = {};

  // Started last, after every step that can fail, so a failed set-up never leaves a worker
  // running.
  if (async_submit_enabled_) {
    StartSubmissionWorker();
  }
  return true;
}

void VulkanCommandProcessor::TeardownContext() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  VkDevice device = device_.device();

  // Everything below destroys objects that submitted work may still use, so the wait has to come
  // first.
  AwaitAllSubmissionsCompleted();
  ShutdownSwapResources();
  // Stopped before the caches, pools and fences go, so that no other thread submits work while
  // they are being released.
  StopSubmissionWorker();

  // Collected after the wait, so that timings of the last submissions can still be read, and
  // before Shutdown ends the timing object's use.
  gpu_timing_->CollectCompleted(completed_submission_);
  gpu_timing_->Shutdown();

  ResetVertexFetchState();

  ShutdownOcclusionQueryResources();

  ReleaseScratchGpuBuffer();
  ShutdownMemexportReadback();
  ShutdownCopy();
  ShutdownGpuWrittenReadback();

  picture_writer_.reset();
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyDescriptorPool, device,
                                         shared_memory_and_edram_descriptor_pool_);
  // Destroying the pool has already freed the set, so its handle is only cleared.
  shared_memory_and_edram_descriptor_set_ = VK_NULL_HANDLE;

  ClearDescriptorReuseRings();

  // The reverse of the order of creation. The texture cache and the primitive processor were given
  // references to the shared memory, and the pipeline cache one to the render target cache, so
  // each goes before what it refers to.
  texture_cache_.reset();
  pipeline_cache_.reset();
  render_target_cache_.reset();
  primitive_processor_.reset();
  shared_memory_.reset();

  ClearDescriptorCaches();

  DestroyPipelineLayouts();
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, device,
                                         descriptor_set_layout_shared_memory_and_edram_);
  for (VkDescriptorSetLayout& layout : transient_descriptor_set_layouts_) {
    ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, device, layout);
  }
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, device,
                                         descriptor_set_layout_constants_);
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, device,
                                         descriptor_set_layout_empty_);

  uniform_upload_pool_.reset();

  // Sparse binds still queued are dropped, not submitted, together with their wait stages, so a
  // later set-up starts with none pending.
  sparse_memory_binds_.clear();
  sparse_buffer_binds_.clear();
  sparse_bind_wait_stage_mask_ = 0;

  recorded_command_buffer_.Reset();

  // Comes after the caches are gone, so handles that earlier steps put on the deferred destruction
  // lists are destroyed as well.
  ReleaseSubmissionObjects();

  // The base context was set up first and is therefore taken down last.
  CommandProcessor::TeardownContext();
}

// Destroys every entry whatever submission it is tagged with, so it may be called only when the
// GPU has finished all work. It then puts the counters back to their starting values, so that
// SetupContext can run again on the same object.
void VulkanCommandProcessor::ReleaseSubmissionObjects() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  VkDevice device = device_.device();

  for (const CommandBuffer& command_buffer : command_buffers_writable_) {
    // Destroying a command pool frees the command buffers allocated from it, so they need no call
    // of their own.
    dfn.vkDestroyCommandPool(device, command_buffer.pool, nullptr);
  }
  command_buffers_writable_.clear();
  for (const auto& [submission, command_buffer] : command_buffers_submitted_) {
    dfn.vkDestroyCommandPool(device, command_buffer.pool, nullptr);
  }
  command_buffers_submitted_.clear();
  // The lists are emptied with dependents first: framebuffers before the views they use, views
  // before their images, and memory after the buffers and images bound to it.
  for (const Deferred<VkFramebuffer>& entry : destroy_framebuffers_) {
    dfn.vkDestroyFramebuffer(device, entry.handle, nullptr);
  }
  destroy_framebuffers_.clear();
  for (const Deferred<VkImageView>& entry : destroy_image_views_) {
    dfn.vkDestroyImageView(device, entry.handle, nullptr);
  }
  destroy_image_views_.clear();
  for (const Deferred<VkBuffer>& entry : destroy_buffers_) {
    dfn.vkDestroyBuffer(device, entry.handle, nullptr);
  }
  destroy_buffers_.clear();
  for (const Deferred<VkImage>& entry : destroy_images_) {
    dfn.vkDestroyImage(device, entry.handle, nullptr);
  }
  destroy_images_.clear();
  for (const Deferred<VkDeviceMemory>& entry : destroy_memory_) {
    dfn.vkFreeMemory(device, entry.handle, nullptr);
  }
  destroy_memory_.clear();

  // Frame 1 is current while frame 0 counts as completed, so the first frame is never taken for a
  // finished one.
  closed_frame_submissions_[0] = closed_frame_submissions_[1] = closed_frame_submissions_[2] = 0;
  current_frame_ = 1;
  completed_frame_ = 0;
  frame_open_ = false;

  // A semaphore is in one of three lists: waiting for the current submission, in flight, or free.
  // All three are swept; a handle present in two of them would be destroyed twice.
  for (VkSemaphore semaphore : current_submission_wait_semaphores_) {
    dfn.vkDestroySemaphore(device, semaphore, nullptr);
  }
  current_submission_wait_semaphores_.clear();
  // Runs parallel to the wait semaphores, one mask for each, so the two lists are always cleared
  // together.
  current_submission_wait_stage_masks_.clear();
  for (const auto& [submission, semaphore] : semaphores_in_flight_) {
    dfn.vkDestroySemaphore(device, semaphore, nullptr);
  }
  semaphores_in_flight_.clear();
  for (VkSemaphore semaphore : semaphores_free_) {
    dfn.vkDestroySemaphore(device, semaphore, nullptr);
  }
  semaphores_free_.clear();
  // Fences follow the same rule with two lists, in flight and free.
  for (VkFence fence : submissions_in_flight_fences_) {
    dfn.vkDestroyFence(device, fence, nullptr);
  }
  submissions_in_flight_fences_.clear();
  for (VkFence fence : fences_free_) {
    dfn.vkDestroyFence(device, fence, nullptr);
  }
  fences_free_.clear();

  completed_submission_ = 0;
  submission_open_ = false;
  // Cleared so that a device loss seen in this context does not carry over into the next one.
  device_lost_ = false;
}

// The arguments are ignored: address, size and format come from the fetch registers that
// RefreshGuestOutputOnCpu reads.
void VulkanCommandProcessor::IssueSwap(uint32_t, uint32_t, uint32_t) {
  CommandProcessorPhaseScope phase(diagnostics::rate_census::kPhaseSwap);
  // The swap ends the frame, so that frames advance and what completed frames held is reclaimed
  // even while the picture is drawn on the CPU.
  const bool submission_open = BeginSubmission(true);
  // Runs even when no submission could be opened, because the picture is taken from guest memory.
  // EndSubmission is called only to match a BeginSubmission that succeeded.
  RefreshGuestOutputOnCpu();
  if (submission_open) {
    EndSubmission(true);
  }
}

// Any problem found before the presenter is called returns early, so the presenter is then not
// asked for a new picture. The pixel buffer is a member, so its storage can be reused from swap to
// swap.
void VulkanCommandProcessor::RefreshGuestOutputOnCpu() {
  ui::Presenter* presenter = graphics_system()->presenter();
  if (presenter == nullptr || membase_ == nullptr) {
    return;
  }
  uint32_t fetch[6];
  for (uint32_t i = 0; i < 6; ++i) {
    // Reads the six consecutive registers 0x4800 to 0x4805, which together describe the front
    // buffer as a texture.
    fetch[i] = register_file().Get(0x4800 + i);
  }
  FrontBufferLayout layout;
  switch (DecodeFrontBuffer(fetch, &layout)) {
    case FrontBufferStatus::kOk:
      break;
    case FrontBufferStatus::kUnsupportedFormat:
      // Logged once only, since a title using such a format would otherwise repeat the warning at
      // every swap.
      if (!unsupported_format_logged_) {
        unsupported_format_logged_ = true;
        QOV_LOG_WARN(kLogGpu, "Swap: front buffer format {} is not shown",
                     static_cast<uint32_t>(xenos::TextureFetch{{fetch[0], fetch[1]}}.format()));
      }
      return;
    case FrontBufferStatus::kOutsideMemory:
      QOV_LOG_ERROR(kLogGpu,
                    "Swap: front buffer at 0x{:08X} ({}x{}) runs past the end of physical memory",
                    layout.physical_address, layout.width, layout.height);
      return;
  }
  // Placed after the layout has been accepted, so the trace is given only an address and extent
  // that lie inside physical memory.
  trace_writer().WriteMemoryRead(layout.physical_address, layout.extent);
  // The span covers 0x20000000 bytes, or 512 MiB, starting at membase_, and the layout's physical
  // address is an offset into it.
  if (!ReadFrontBuffer(layout, std::span<const uint8_t>(membase_, 0x20000000),
                       front_buffer_pixels_)) {
    QOV_LOG_ERROR(kLogGpu, "Swap: front buffer at 0x{:08X} could not be read",
                  layout.physical_address);
    return;
  }

  uint32_t screen_width, screen_height;
  GraphicsSystem::QueryDisplaySize(&screen_width, &screen_height);
  // Keeps both screen dimensions at 1 or more, so the presenter never receives an empty screen
  // size.
  screen_width = std::max<uint32_t>(screen_width, 1);
  screen_height = std::max<uint32_t>(screen_height, 1);
  const bool eight_bit = layout.format == xenos::TextureFormat::k_8_8_8_8;
  // The callback captures local variables by reference, so it may run only during this call and
  // must not be stored.
  const bool refreshed = presenter->RefreshGuestOutput(
      layout.width, layout.height, screen_width, screen_height,
      [&](ui::Presenter::GuestOutputRefreshContext& context) {
        if (!picture_writer_) {
          return false;
        }
        // An unchecked cast: the presenter has to be the Vulkan one, whose refresh context the
        // picture writer needs.
        auto& vulkan_context =
            static_cast<ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext&>(context);
        if (!picture_writer_->Write(vulkan_context, layout.width, layout.height,
                                    front_buffer_pixels_.data())) {
          return false;
        }
        // Set only after the picture has been written. The flag is true for k_8_8_8_8 alone; other
        // accepted formats are reported as not having eight-bit channels.
        context.SetEightBitChannels(eight_bit);
        return true;
      });
  // Only pictures that were really refreshed are counted, so failed swaps do not raise the present
  // rate.
  if (refreshed) {
    diagnostics::rate_census::CountPresent();
  }
}

}  // namespace qov::graphics::vulkan
