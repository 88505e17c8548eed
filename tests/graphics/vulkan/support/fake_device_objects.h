/*
 * Stands in for the parts of a Vulkan device that the caches reach. IdleServices answers the
 * command processor's calls with fixed values, while FakeObjects hooks the device's creating and
 * destroying functions. A creating call ends in Create, which hands out the next number of one
 * counter as the handle and enters it in live_; the destroying call ends in Destroyer, which takes
 * it out again. Several hooks also record what they were asked to make, so that a test can compare
 * it with what it expects.
 */
#pragma once

// The fake device of the Vulkan back end's suites: a device with fragment shader interlock
// (on the fake loader), a command processor that runs nothing, and fake handles for every object
// the caches make, counted while they live.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/fake_memory.h"
#include "ui/vulkan/support/fake_vulkan.h"

namespace qov::graphics::vulkan::testing {

using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

// The command processor the cache calls, for a device that runs nothing: no submission is ever
// open, so anything destroyed after a submission is destroyed at once.
class IdleServices final : public VulkanCommandProcessorServices {
 public:
  // Only a reference is kept, so the device must outlive this object.
  explicit IdleServices(const VulkanDevice& device) : device_(device) {}
  const VulkanDevice& GetVulkanDevice() const override { return device_; }
  // There is no command buffer to refer to, so a caller that tries to record ends the test process
  // instead of going on with an invalid reference.
  RecordedCommandBuffer& recorded_command_buffer() override { std::abort(); }
  bool BeginSubmission(bool) override { return false; }
  bool EndSubmission(bool) override { return false; }
  // Submission 1 is current and 0 is completed, and neither number ever moves. Code that waits for
  // submission 1 to complete by polling these getters would not see it happen.
  uint64_t GetCurrentSubmission() const override { return 1; }
  uint64_t GetCompletedSubmission() const override { return 0; }
  uint64_t GetSubmissionsInFlight() const override { return 0; }
  uint64_t GetCurrentFrame() const override { return 1; }
  uint64_t GetCompletedFrame() const override { return 0; }
  // Nothing is in flight, so the wait has succeeded before it starts.
  bool AwaitAllSubmissionsCompleted() override { return true; }
  void CheckSubmissionFenceAndDeviceLoss(uint64_t) override {}
  bool AddBufferBarrier(VkBuffer, VkDeviceSize, VkDeviceSize, VkPipelineStageFlags,
                        VkPipelineStageFlags, VkAccessFlags, VkAccessFlags, uint32_t, uint32_t,
                        bool) override {
    return false;
  }
  bool FlushPendingBarriers() override { return false; }
  void EndRenderPass() override {}
  void QueueSparseBufferBinds(VkBuffer, uint32_t, const VkSparseMemoryBind*,
                              VkPipelineStageFlags) override {}
  void SetGpuTimingBucket(uint32_t) override {}
  // The call goes through the device's function table, so a hook installed there sees the
  // destruction. The same holds for the four methods like it below.
  void DestroyBufferAfterSubmission(VkBuffer buffer) override {
    device_.functions().vkDestroyBuffer(device_.device(), buffer, nullptr);
  }
  void FreeMemoryAfterSubmission(VkDeviceMemory memory) override {
    device_.functions().vkFreeMemory(device_.device(), memory, nullptr);
  }
  void DestroyImageAfterSubmission(VkImage image) override {
    device_.functions().vkDestroyImage(device_.device(), image, nullptr);
  }
  void DestroyImageViewAfterSubmission(VkImageView view) override {
    device_.functions().vkDestroyImageView(device_.device(), view, nullptr);
  }
  void DestroyFramebufferAfterSubmission(VkFramebuffer framebuffer) override {
    device_.functions().vkDestroyFramebuffer(device_.device(), framebuffer, nullptr);
  }
  bool AddImageBarrier(VkImage, const VkImageSubresourceRange&, VkPipelineStageFlags,
                       VkPipelineStageFlags, VkAccessFlags, VkAccessFlags, VkImageLayout,
                       VkImageLayout, uint32_t, uint32_t, bool) override {
    return false;
  }
  void BeginRenderTargetCachePass(VkRenderPass, const Framebuffer&, VkImageView, bool) override {}
  void BindComputePipeline(VkPipeline) override {}
  void BindNonCacheGraphicsPipeline(VkPipeline, bool, bool, bool) override {}
  void SetViewport(const VkViewport&) override {}
  void SetScissor(const VkRect2D&) override {}
  // A handle of its own: the fake device takes any layout.
  VkDescriptorSetLayout GetTransientDescriptorSetLayout(
      TransientDescriptorSetLayout layout) const override {
    // The enumerator's value is added to the base, so value 2 gives 0xD0002. Each layout thus has
    // a distinct handle that is not null, and equal requests get equal handles.
    return reinterpret_cast<VkDescriptorSetLayout>(uintptr_t(0xD0000) + uintptr_t(layout));
  }
  VkDescriptorSet AllocateTransientDescriptorSet(TransientDescriptorSetLayout) override {
    return VK_NULL_HANDLE;
  }
  // One layout handle of its own for every texture and sampler count.
  const VulkanPipelineCache::PipelineLayoutProvider* GetPipelineLayout(uint32_t, uint32_t, uint32_t,
                                                                       uint32_t) override {
    return &layout_;
  }

 private:
  // The handle is a constant that no creating call made. It is therefore not in FakeObjects' live
  // set, and destroying it there would count as a bad destroy.
  class FixedLayout final : public VulkanPipelineCache::PipelineLayoutProvider {
   public:
    VkPipelineLayout GetPipelineLayout() const override {
      return reinterpret_cast<VkPipelineLayout>(uintptr_t(0xE0000));
    }
  };
  const VulkanDevice& device_;
  FixedLayout layout_;
};

// Fake handles for every kind of object the set-up makes, alive from their creating call to
// their destroying call; a creating call can be made to fail on its n-th use. Creation threads
// may call in at once.
class FakeObjects {
 public:
  using F = VulkanDevice::Functions;

 private:
  // Common end of the creating hooks: decides whether this call is the one to fail, and otherwise
  // makes a handle. It takes mutex_ itself, and std::mutex is not recursive, so a hook must have
  // released the lock before it calls this.
  template <typename Handle>
  VkResult Create(const std::string& name, Handle* handle) {
    std::lock_guard lock(mutex_);
    // The countdown moves only on calls with the chosen name. After FailCall(name, 2) the first
    // such call takes it from 2 to 1 and succeeds, the second reaches 0 and fails, and the third
    // goes to -1 and succeeds again, so one request gives one failure.
    if (name == fail_name_ && --fail_countdown_ == 0) {
      *handle = VK_NULL_HANDLE;
      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    *handle = reinterpret_cast<Handle>(++next_handle_);
    // Handles of all kinds share one set, which works because the counter they come from never
    // repeats a number for another kind.
    live_.insert(uint64_t(*handle));
    return VK_SUCCESS;
  }
  // Builds the hook for a creating function whose create info is of no interest. The name is
  // captured as a pointer, so it must outlive the hook; the string literals passed by the
  // constructor do.
  template <typename Info, typename Handle>
  auto Creator(const char* name) {
    return [this, name](VkDevice, const Info*, const VkAllocationCallbacks*, Handle* handle) {
      return Create(name, handle);
    };
  }
  // Builds the hook for a destroying function. A null handle is ignored, as Vulkan allows it in
  // these calls.
  template <typename Handle>
  auto Destroyer() {
    return [this](VkDevice, Handle handle, const VkAllocationCallbacks*) {
      if (handle != VK_NULL_HANDLE) {
        std::lock_guard lock(mutex_);
        // erase returns 1 for a live handle and 0 for one that is unknown or already gone. The set
        // does not know the kind of a handle, so passing a handle to the destroying function of
        // another kind still counts as a match.
        const bool made = live_.erase(uint64_t(handle)) == 1;
        EXPECT_TRUE(made) << "destroyed twice or never made";
        // Adds 1 for a bad destroy and 0 for a good one, so a test can read the total besides the
        // failure reported above.
        bad_destroys_ += !made;
      }
    };
  }

 public:
  // Installs one hook for each device function the suites need. The hooks that need more than a
  // handle have their own lambdas, which record the create info and then, but for the descriptor
  // sets, go through Create, so FailCall works on them by name too.
  explicit FakeObjects(const VulkanDevice& device)
      : memory_(device, 256),
        set_layouts_(device, Creator<VkDescriptorSetLayoutCreateInfo, VkDescriptorSetLayout>(
                                 "vkCreateDescriptorSetLayout")),
        destroy_set_layouts_(device, Destroyer<VkDescriptorSetLayout>()),
        pools_(device,
               Creator<VkDescriptorPoolCreateInfo, VkDescriptorPool>("vkCreateDescriptorPool")),
        destroy_pools_(device, Destroyer<VkDescriptorPool>()),
        sets_(device,
              [this](VkDevice, const VkDescriptorSetAllocateInfo* info, VkDescriptorSet* sets) {
                // Sets get numbers from the same counter but are not entered in live_: they go
                // with their pool and have no destroying hook here. FailCall has no effect on this
                // function.
                for (uint32_t i = 0; i < info->descriptorSetCount; ++i) {
                  sets[i] = reinterpret_cast<VkDescriptorSet>(++next_handle_);
                }
                return VK_SUCCESS;
              }),
        update_sets_(device, [](VkDevice, uint32_t, const VkWriteDescriptorSet*, uint32_t,
                                const VkCopyDescriptorSet*) {}),
        pipeline_layouts_(device, Creator<VkPipelineLayoutCreateInfo, VkPipelineLayout>(
                                      "vkCreatePipelineLayout")),
        destroy_pipeline_layouts_(device, Destroyer<VkPipelineLayout>()),
        render_passes_(device,
                       [this](VkDevice, const VkRenderPassCreateInfo* info,
                              const VkAllocationCallbacks*, VkRenderPass* render_pass) {
                         // The first attachment is read only when there is one, as pAttachments
                         // may be null when the count is 0.
                         render_pass_samples.push_back(info->attachmentCount
                                                           ? info->pAttachments[0].samples
                                                           : VkSampleCountFlagBits(0));
                         return Create("vkCreateRenderPass", render_pass);
                       }),
        destroy_render_passes_(device, Destroyer<VkRenderPass>()),
        framebuffers_(device,
                      [this](VkDevice, const VkFramebufferCreateInfo* info,
                             const VkAllocationCallbacks*, VkFramebuffer* framebuffer) {
                        // The extent is recorded before Create decides the outcome, so a call that
                        // is made to fail leaves an entry as well.
                        framebuffer_extents.push_back({info->width, info->height});
                        return Create("vkCreateFramebuffer", framebuffer);
                      }),
        destroy_framebuffers_(device, Destroyer<VkFramebuffer>()),
        modules_(device,
                 [this](VkDevice, const VkShaderModuleCreateInfo* info,
                        const VkAllocationCallbacks*, VkShaderModule* module) {
                   {
                     // The inner scope ends the lock before Create takes the same mutex; without
                     // it the thread would deadlock.
                     std::lock_guard lock(mutex_);
                     // codeSize is in bytes and pCode points to 32-bit words, so 20 bytes are
                     // copied as 5 words. The copy is needed because the caller may free its code
                     // once the call returns.
                     module_codes.emplace_back(info->pCode,
                                               info->pCode + info->codeSize / sizeof(uint32_t));
                   }
                   return Create("vkCreateShaderModule", module);
                 }),
        destroy_modules_(device, Destroyer<VkShaderModule>()),
        pipelines_(
            device,
            [this](VkDevice, VkPipelineCache, uint32_t count, const VkComputePipelineCreateInfo*,
                   const VkAllocationCallbacks*, VkPipeline* pipelines) {
              // Stops at the first failure. With a count of 3 and the second one failing,
              // pipelines[0] stays live, pipelines[1] is null and pipelines[2] is not written, so
              // a caller must still destroy the first.
              for (uint32_t i = 0; i < count; ++i) {
                if (VkResult result = Create("vkCreateComputePipelines", &pipelines[i]);
                    result != VK_SUCCESS) {
                  return result;
                }
              }
              return VK_SUCCESS;
            }),
        destroy_pipelines_(device, Destroyer<VkPipeline>()),
        graphics_pipelines_(device, [this](VkDevice, VkPipelineCache, uint32_t count,
                                           const VkGraphicsPipelineCreateInfo* infos,
                                           const VkAllocationCallbacks*, VkPipeline* pipelines) {
          for (uint32_t i = 0; i < count; ++i) {
            const VkGraphicsPipelineCreateInfo& info = infos[i];
            // Starts from the defaults of the struct; state blocks whose pointer is null leave
            // their fields at false or 0.
            GraphicsPipeline made;
            made.render_pass = info.renderPass;
            // Any extension chain counts as dynamic rendering; the structure's type is not looked
            // at.
            made.dynamic_rendering = info.pNext != nullptr;
            if (const auto* depth_stencil = info.pDepthStencilState) {
              made.depth_test = depth_stencil->depthTestEnable;
              made.stencil_test = depth_stencil->stencilTestEnable;
            }
            if (info.pColorBlendState) {
              made.blend_attachments = info.pColorBlendState->attachmentCount;
            }
            if (info.pDynamicState) {
              made.dynamic_states = info.pDynamicState->dynamicStateCount;
            }
            if (const auto* multisample = info.pMultisampleState) {
              made.samples = multisample->rasterizationSamples;
              // Tells only whether a mask was given, not which samples it covers.
              made.sample_mask = multisample->pSampleMask != nullptr;
            }
            made.depth_bias = info.pRasterizationState && info.pRasterizationState->depthBiasEnable;
            for (uint32_t s = 0; s < info.stageCount; ++s) {
              // Stages keep the order of the create info, and the module handles can be matched
              // with those the shader module hook gave out.
              made.stages.emplace_back(info.pStages[s].stage, info.pStages[s].module);
            }
            {
              // The entry is added under the lock because creation threads may append at once. It
              // is added before Create, so a pipeline that fails is recorded too, and with several
              // threads the order of entries need not be the order of handles.
              std::lock_guard lock(mutex_);
              graphics_pipelines.push_back(std::move(made));
            }
            if (VkResult result = Create("vkCreateGraphicsPipelines", &pipelines[i]);
                result != VK_SUCCESS) {
              return result;
            }
          }
          return VK_SUCCESS;
        }) {}

  // Live objects other than buffers and memory, and those of the fake memory.
  size_t live() const { return live_.size() + memory_.live_buffers() + memory_.live_allocations(); }
  // Destroying calls for handles that were not alive.
  size_t bad_destroys() const { return bad_destroys_; }
  // The named creating call fails (VK_ERROR_OUT_OF_DEVICE_MEMORY) on its n-th use from now.
  void FailCall(const std::string& name, int n) {
    // A later call replaces the earlier request, so one failure can be pending at a time. An n of
    // 1 fails the very next call of that name; an n of 0 fails none, since the countdown is
    // lowered before it is compared.
    fail_name_ = name;
    fail_countdown_ = n;
  }
  std::vector<VkExtent2D> framebuffer_extents;
  // The sample count of each render pass's first attachment (0 without attachments).
  std::vector<VkSampleCountFlagBits> render_pass_samples;
  // The words of every shader module made.
  std::vector<std::vector<uint32_t>> module_codes;
  // What each graphics pipeline was made from.
  struct GraphicsPipeline {
    // A null render pass here means the create info had none, as with dynamic rendering.
    VkRenderPass render_pass = VK_NULL_HANDLE;
    bool dynamic_rendering = false;
    bool depth_test = false;
    bool stencil_test = false;
    bool depth_bias = false;
    uint32_t blend_attachments = 0;
    uint32_t dynamic_states = 0;
    VkSampleCountFlagBits samples = VkSampleCountFlagBits(0);
    bool sample_mask = false;
    std::vector<std::pair<VkShaderStageFlagBits, VkShaderModule>> stages;
  };
  std::vector<GraphicsPipeline> graphics_pipelines;

 private:
  // Raised before use, so the first handle is 0x100001. The fixed layout handles of IdleServices
  // start from lower bases, which keeps the two apart.
  uint64_t next_handle_ = 0x100000;
  std::mutex mutex_;
  // What is left here at the end of a test was made but not destroyed.
  std::set<uint64_t> live_;
  size_t bad_destroys_ = 0;
  std::string fail_name_;
  int fail_countdown_ = 0;
  // Keeps its own counts of buffers and allocations, which live() adds to the size of live_.
  ui::vulkan::testing::FakeMemory memory_;
  // The hooks are declared after the counter, mutex and set that their callbacks use. Members are
  // destroyed in reverse order, so each hook goes before the state it refers to; keep new hooks
  // below that state.
  DeviceFunctionHook<&F::vkCreateDescriptorSetLayout> set_layouts_;
  DeviceFunctionHook<&F::vkDestroyDescriptorSetLayout> destroy_set_layouts_;
  DeviceFunctionHook<&F::vkCreateDescriptorPool> pools_;
  DeviceFunctionHook<&F::vkDestroyDescriptorPool> destroy_pools_;
  DeviceFunctionHook<&F::vkAllocateDescriptorSets> sets_;
  DeviceFunctionHook<&F::vkUpdateDescriptorSets> update_sets_;
  DeviceFunctionHook<&F::vkCreatePipelineLayout> pipeline_layouts_;
  DeviceFunctionHook<&F::vkDestroyPipelineLayout> destroy_pipeline_layouts_;
  DeviceFunctionHook<&F::vkCreateRenderPass> render_passes_;
  DeviceFunctionHook<&F::vkDestroyRenderPass> destroy_render_passes_;
  DeviceFunctionHook<&F::vkCreateFramebuffer> framebuffers_;
  DeviceFunctionHook<&F::vkDestroyFramebuffer> destroy_framebuffers_;
  DeviceFunctionHook<&F::vkCreateShaderModule> modules_;
  DeviceFunctionHook<&F::vkDestroyShaderModule> destroy_modules_;
  DeviceFunctionHook<&F::vkCreateComputePipelines> pipelines_;
  DeviceFunctionHook<&F::vkDestroyPipeline> destroy_pipelines_;
  DeviceFunctionHook<&F::vkCreateGraphicsPipelines> graphics_pipelines_;
};

// A device like lavapipe (1 and 4 samples, 4x integer sampling) with fragment shader interlock,
// every format the cache asks about, and one device-local memory type.
void ConfigureInterlockDevice(ui::vulkan::testing::FakeVulkan& fake);

}  // namespace qov::graphics::vulkan::testing
