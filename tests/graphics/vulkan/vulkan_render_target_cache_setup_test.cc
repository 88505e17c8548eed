// The Vulkan render target cache's set-up, path choice and teardown, its settings and its host
// render targets: on lavapipe under the validation layer (host render targets, with capabilities
// hidden by the capability masks), and the interlock path on the fake device, whose objects are
// fake handles counted while they live.

#include "graphics/vulkan/vulkan_render_target_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "core/cvar.h"
#include "graphics/flags.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/fake_device_objects.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/fake_memory.h"

namespace qov::graphics::vulkan {
namespace {

using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;
using CF = xenos::ColorRenderTargetFormat;
using DF = xenos::DepthRenderTargetFormat;
using Path = RenderTargetCache::Path;
using testing::ConfigureInterlockDevice;
using testing::FakeObjects;
using testing::IdleServices;

// Puts a setting's text back when the test is done with it.
class SettingOverride {
 public:
  // The new text is written in the body, after the initialisers have already read the old one, so
  // text_ holds what the setting was before this object. The text view is used only inside the
  // constructor and need not outlive it.
  SettingOverride(std::string name, std::string_view text)
      : name_(std::move(name)), text_(cvar::GetFlagByName(name_)) {
    // A refused name or text is reported with the setting's name and the test goes on; a
    // constructor cannot use the ASSERT macros, which return from the function.
    EXPECT_TRUE(cvar::SetFlagByName(name_, text)) << name_;
  }
  // Runs on every way out of the scope, including an ASSERT that returns early, so a failing test
  // does not hand its setting to the next one. Overrides of one setting may nest, since locals are
  // destroyed in reverse order.
  ~SettingOverride() { cvar::SetFlagByName(name_, text_); }

 private:
  // Must stay declared before text_: members are initialised in declaration order, and text_ is
  // looked up through name_ after the constructor's argument has been moved from.
  std::string name_;
  std::string text_;
};

// Every object the set-up makes is gone (or was never made).
void ExpectNoObjects(const VulkanRenderTargetCache& cache) {
  // Asks the cache through its getters, so the cache object itself must still exist: call this
  // after a failed Initialize or after Shutdown, not after the pointer was reset. EXPECT rather
  // than ASSERT lets one run name each object that was left.
  EXPECT_EQ(cache.descriptor_set_layout_storage_buffer(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.descriptor_set_layout_sampled_image(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.descriptor_set_layout_sampled_image_x2(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.edram_buffer(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.edram_storage_buffer_descriptor_set(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.resolve_copy_pipeline_layout(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.direct_resolve_pipeline_layout(0), VK_NULL_HANDLE);
  EXPECT_EQ(cache.direct_resolve_pipeline_layout(1), VK_NULL_HANDLE);
  // The index is streamed into the message because the comparison alone would not tell which
  // pipeline of the array survived.
  for (uint32_t i = 0; i < VulkanRenderTargetCache::kResolveCopyPipelineCount; ++i) {
    EXPECT_EQ(cache.resolve_copy_pipeline(i), VK_NULL_HANDLE) << i;
  }
  EXPECT_EQ(cache.resolve_clear_pipeline_layout(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.resolve_clear_pipeline(false), VK_NULL_HANDLE);
  EXPECT_EQ(cache.resolve_clear_pipeline(true), VK_NULL_HANDLE);
  EXPECT_EQ(cache.fsi_render_pass(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.fsi_framebuffer().framebuffer, VK_NULL_HANDLE);
  EXPECT_EQ(cache.host_depth_store_pipeline_layout(), VK_NULL_HANDLE);
  for (uint32_t i = 0; i < VulkanRenderTargetCache::kHostDepthStorePipelineCount; ++i) {
    EXPECT_EQ(cache.host_depth_store_pipeline(i), VK_NULL_HANDLE) << i;
  }
  EXPECT_EQ(cache.transfer_vertex_shader(), VK_NULL_HANDLE);
  for (uint32_t i = 0; i < VulkanRenderTargetCache::kTransferPipelineLayoutCount; ++i) {
    EXPECT_EQ(cache.transfer_pipeline_layout(i), VK_NULL_HANDLE) << i;
  }
  // The pool is an ordinary object behind a pointer, not a Vulkan handle, hence the comparison
  // with nullptr.
  EXPECT_EQ(cache.transfer_vertex_buffer_pool(), nullptr);
  EXPECT_EQ(cache.dump_pipeline_layout_color(), VK_NULL_HANDLE);
  EXPECT_EQ(cache.dump_pipeline_layout_depth(), VK_NULL_HANDLE);
  // Remembered refusals count as entries too, so an empty map means that the null entries are gone
  // along with the real render targets.
  EXPECT_TRUE(cache.render_targets().empty());
}

// Entry 0 is the two-channel warning and entry 1 the four-channel one. The format shortfall test
// expects both when the two SNORM formats are hidden together.
constexpr const char* kFormatFallbackWarnings[] = {
    "R16G16_SNORM render target support is unavailable; falling back to R16G16_SFLOAT for "
    "k_16_16",
    "R16G16B16A16_SNORM render target support is unavailable; falling back to "
    "R16G16B16A16_SFLOAT for k_16_16_16_16",
};

// ---------------------------------------------------------------------------------------------
// lavapipe: the host render target path.

class RenderTargetCacheSetupTest : public testing::GpuHarness {
 protected:
  // Without this the cache would live until the fixture's destructor, after GpuHarness::TearDown
  // has already run, although it was built on the harness's memory, register file and command
  // processor. It goes on the GPU thread, where it was made.
  void TearDown() override {
    // A test that never called Initialize has no cache, and the trip to the GPU thread is skipped.
    if (cache_) {
      OnGpuThread([&] { cache_.reset(); });
    }
    GpuHarness::TearDown();
  }

  // A new cache, initialised on the GPU thread.
  bool Initialize(uint32_t scale_x = 1, uint32_t scale_y = 1, uint32_t bindings = 1) {
    // Written by the lambda through a reference and read right after, which relies on OnGpuThread
    // returning only when the lambda has run.
    bool result = false;
    OnGpuThread([&] {
      // Assigning the new cache alone would construct it while the old one is still alive.
      // Resetting first keeps two caches from holding their objects at the same time.
      cache_.reset();
      cache_ = std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                         scale_x, scale_y, command_processor());
      // A failure is only returned. cache_ keeps the failed cache, so that the tests can look at
      // what it left behind and call Shutdown on it.
      result = cache_->Initialize(bindings);
    });
    return result;
  }
  // Takes down the cache's Vulkan objects but keeps the cache itself, so its getters can still be
  // asked afterwards. Needs an earlier Initialize, since cache_ is dereferenced unchecked.
  void Shutdown() {
    OnGpuThread([&] { cache_->Shutdown(); });
  }
  // Lines of the cache's own set-up messages.
  size_t CacheMessages() { return log().Count("VulkanRenderTargetCache: "); }

  // Null until the first Initialize. Made, shut down and destroyed on the GPU thread.
  std::unique_ptr<VulkanRenderTargetCache> cache_;
};

// The same expectations run with dynamic rendering on and off: the setting must not change which
// of these objects the host path makes, nor how they are taken down.
TEST_F(RenderTargetCacheSetupTest, HostRenderTargetsWithAndWithoutDynamicRendering) {
  for (const char* dynamic_rendering : {"true", "false"}) {
    SCOPED_TRACE(dynamic_rendering);
    // In place before the cache is constructed, and put back at the end of the pass, after both
    // shutdowns.
    SettingOverride setting("vulkan_dynamic_rendering", dynamic_rendering);
    ASSERT_TRUE(Initialize());
    // Stays valid through the two Shutdown calls below, because Shutdown does not replace the
    // object cache_ points to.
    const VulkanRenderTargetCache& cache = *cache_;
    EXPECT_EQ(cache.GetPath(), Path::kHostRenderTargets);
    // Both scales are 1 here, so the buffer has exactly the guest's size; the scaled test below
    // multiplies it.
    EXPECT_EQ(cache.edram_buffer_size(), VkDeviceSize{xenos::GetEdramSizeBytes()});
    EXPECT_NE(cache.edram_buffer(), VK_NULL_HANDLE);
    EXPECT_NE(cache.edram_storage_buffer_descriptor_set(), VK_NULL_HANDLE);
    EXPECT_NE(cache.resolve_copy_pipeline_layout(), VK_NULL_HANDLE);
    for (uint32_t i = 0; i < VulkanRenderTargetCache::kResolveCopyPipelineCount; ++i) {
      EXPECT_NE(cache.resolve_copy_pipeline(i), VK_NULL_HANDLE) << i;
    }
    EXPECT_NE(cache.direct_resolve_pipeline_layout(0), VK_NULL_HANDLE);
    EXPECT_NE(cache.direct_resolve_pipeline_layout(1), VK_NULL_HANDLE);
    EXPECT_NE(cache.host_depth_store_pipeline_layout(), VK_NULL_HANDLE);
    for (uint32_t i = 0; i < VulkanRenderTargetCache::kHostDepthStorePipelineCount; ++i) {
      EXPECT_NE(cache.host_depth_store_pipeline(i), VK_NULL_HANDLE) << i;
    }
    EXPECT_NE(cache.transfer_vertex_shader(), VK_NULL_HANDLE);
    for (uint32_t i = 0; i < VulkanRenderTargetCache::kTransferPipelineLayoutCount; ++i) {
      EXPECT_NE(cache.transfer_pipeline_layout(i), VK_NULL_HANDLE) << i;
    }
    EXPECT_NE(cache.transfer_vertex_buffer_pool(), nullptr);
    EXPECT_NE(cache.dump_pipeline_layout_color(), VK_NULL_HANDLE);
    EXPECT_NE(cache.dump_pipeline_layout_depth(), VK_NULL_HANDLE);
    // Nothing of the interlock path.
    EXPECT_EQ(cache.resolve_clear_pipeline_layout(), VK_NULL_HANDLE);
    EXPECT_EQ(cache.fsi_render_pass(), VK_NULL_HANDLE);
    // lavapipe keeps the guest's encodings: D24S8 attachments, and 2x as 4 host samples.
    EXPECT_TRUE(cache.d24_unorm_supported());
    EXPECT_FALSE(cache.native_2x_attachments());
    EXPECT_FALSE(cache.HostDepthDiffersFromGuest(DF::kD24S8));
    // Compared with the setting's current value instead of a constant, so the check holds
    // whichever way the setting stands: the host depth differs exactly when pixel shaders do not
    // convert it.
    EXPECT_EQ(cache.HostDepthDiffersFromGuest(DF::kD24FS8),
              !cvars::depth_float24_convert_in_pixel_shader);
    const VulkanDevice::Properties& properties = device().properties();
    // A render target is both an image and a framebuffer attachment, so the smaller of the two
    // device limits counts.
    EXPECT_EQ(cache.MaxRenderTargetWidth(),
              std::min(properties.maxImageDimension2D, properties.maxFramebufferWidth));
    EXPECT_EQ(cache.MaxRenderTargetHeight(),
              std::min(properties.maxImageDimension2D, properties.maxFramebufferHeight));
    // Ownership starts as one range of all EDRAM owned by nobody.
    ASSERT_EQ(cache.tile_owners().size(), 1u);
    // The size was asserted just before, so begin() can be dereferenced. The end is exclusive:
    // with 2048 tiles the one range ends at 2048.
    EXPECT_EQ(cache.tile_owners().begin()->second.end_tiles, xenos::GetEdramTileCount());

    // The second call must find nothing left to destroy. A handle kept after the first one would
    // be destroyed twice, which the validation layer reports.
    Shutdown();
    ExpectNoObjects(cache);
    Shutdown();
    ExpectNoObjects(cache);
  }
}

// The device lavapipe is: 1 and 4 samples, integer colour attachments at 1 sample only. Guest 2x
// becomes 4 host samples, and native 2x MSAA (on by default) must not be read as needing 2-sample
// integer support, which would fail the set-up.
TEST_F(RenderTargetCacheSetupTest, LavapipeKeepsHostRenderTargetsWithNative2xMsaaOn) {
  // The three assertions pin down the device this test is about. On a device with other sample
  // counts the expectations below would not follow, so the test stops here instead of failing in a
  // confusing place.
  const VulkanDevice::Properties& properties = device().properties();
  ASSERT_FALSE(properties.framebufferColorSampleCounts & VK_SAMPLE_COUNT_2_BIT);
  ASSERT_TRUE(properties.sampledImageIntegerSampleCounts & VK_SAMPLE_COUNT_4_BIT);
  ASSERT_EQ(properties.framebufferIntegerColorSampleCounts, VK_SAMPLE_COUNT_1_BIT);
  SettingOverride native_2x("native_2x_msaa", "true");
  ASSERT_TRUE(Initialize());
  EXPECT_EQ(cache_->GetPath(), Path::kHostRenderTargets);
  // The guest sample count is mapped to what the host can attach: no 2-sample colour attachments,
  // so 2x takes the next count there is, 4.
  EXPECT_EQ(cache_->HostSampleCountOf(xenos::MsaaSamples::k2X), VK_SAMPLE_COUNT_4_BIT);
  // The shortfall is announced once for the set-up. The next line makes sure it is described as
  // one of 4 samples, because no 2-sample image is ever used here.
  EXPECT_EQ(log().Count("4-sample integer color attachments are unavailable"), 1u);
  EXPECT_FALSE(log().Has("2-sample integer"));

  // Integer transfer formats only where ownership transfers can draw them: at 1 sample.
  struct Case {
    CF format;
    xenos::MsaaSamples msaa;
    VkFormat transfer_format;
    // Whether the transfer reads and writes the pixels as integers, which the cache reports
    // through its out parameter.
    bool integer;
  };
  // Three groups. The 16-bit and 32-bit float or SNORM formats at 1x go through a UINT format of
  // the same layout, so the bits move unchanged. At 2x and 4x, both 4 host samples, integer
  // attachments are missing and the formats stay as they are. The last two formats keep their own
  // format even at 1x.
  const Case cases[] = {
      {CF::k_16_16, xenos::MsaaSamples::k1X, VK_FORMAT_R16G16_UINT, true},
      {CF::k_16_16_FLOAT, xenos::MsaaSamples::k1X, VK_FORMAT_R16G16_UINT, true},
      {CF::k_16_16_16_16, xenos::MsaaSamples::k1X, VK_FORMAT_R16G16B16A16_UINT, true},
      {CF::k_16_16_16_16_FLOAT, xenos::MsaaSamples::k1X, VK_FORMAT_R16G16B16A16_UINT, true},
      {CF::k_32_FLOAT, xenos::MsaaSamples::k1X, VK_FORMAT_R32_UINT, true},
      {CF::k_32_32_FLOAT, xenos::MsaaSamples::k1X, VK_FORMAT_R32G32_UINT, true},
      {CF::k_16_16, xenos::MsaaSamples::k4X, VK_FORMAT_R16G16_SNORM, false},
      {CF::k_16_16_16_16_FLOAT, xenos::MsaaSamples::k2X, VK_FORMAT_R16G16B16A16_SFLOAT, false},
      {CF::k_32_FLOAT, xenos::MsaaSamples::k4X, VK_FORMAT_R32_SFLOAT, false},
      {CF::k_32_32_FLOAT, xenos::MsaaSamples::k2X, VK_FORMAT_R32G32_SFLOAT, false},
      {CF::k_8_8_8_8, xenos::MsaaSamples::k1X, VK_FORMAT_R8G8B8A8_UNORM, false},
      {CF::k_2_10_10_10_FLOAT, xenos::MsaaSamples::k1X, VK_FORMAT_R16G16B16A16_SFLOAT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << xenos::GetColorRenderTargetFormatName(uint32_t(c.format))
                                      << " msaa " << uint32_t(c.msaa));
    // Starts as the opposite of the expected answer, so a call that leaves the out parameter
    // untouched fails the check for either value.
    bool integer = !c.integer;
    EXPECT_EQ(cache_->OwnershipTransferFormatOf(c.format, c.msaa, &integer), c.transfer_format);
    EXPECT_EQ(integer, c.integer);
  }
}

// Every creating call of the set-up failing in turn: the step's error, false, and nothing left
// alive (the validation layer names any object still alive when the device goes); a second
// Shutdown does nothing. The direct-resolve layouts fail silently.
class RenderTargetCacheFailureTest : public RenderTargetCacheSetupTest {
 protected:
  // Runs one whole set-up in which the n-th call (counted from 1) of the device function kMember
  // fails, then checks the message, the result and the cleanup. With n = 2 the first call goes
  // through, the second fails and later ones go through again. Pass initialize_fails as false for
  // a step the cache can do without, and an empty message for one that fails silently.
  template <auto kMember>
  void FailNthCall(int n, const char* message, bool initialize_fails = true) {
    SCOPED_TRACE(::testing::Message() << message << " (call " << n << ")");
    // Counts every call of the hooked function during this set-up, whichever step makes it. The
    // numbers passed in the test below therefore depend on the creation order: adding or moving a
    // step in the cache shifts them.
    int calls = 0;
    // The generic parameter pack lets one lambda stand in for functions of different signatures.
    // Both returns must have the same type, so it fits functions that return a VkResult.
    DeviceFunctionHook<kMember> hook(device(), [&](auto... args) {
      if (++calls == n) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
      }
      return decltype(hook)::Original()(args...);
    });
    // The log runs on through the whole test, so the check is for one line more than before rather
    // than for a total.
    const size_t before = log().Count(message);
    EXPECT_EQ(Initialize(), !initialize_fails);
    // An empty message stands for a silent failure; there is no text to look for.
    if (message[0] != '\0') {
      EXPECT_EQ(log().Count(message), before + 1);
    }
    // Checked before Shutdown: a failing Initialize has to clean up after itself and not leave
    // that to the caller.
    if (initialize_fails) {
      ExpectNoObjects(*cache_);
    }
    // After a failed set-up this is the repeated shutdown that must do nothing; after a successful
    // one it is the first and takes down the objects that were made.
    Shutdown();
    ExpectNoObjects(*cache_);
  }
};

TEST_F(RenderTargetCacheFailureTest, EachCreatingStepFailingLeavesNothingAlive) {
  using F = VulkanDevice::Functions;
  // The three layouts are made one after another by the same device function, so the call number
  // selects the layout: 1 for the storage buffer, 2 for one sampled image, 3 for two.
  FailNthCall<&F::vkCreateDescriptorSetLayout>(
      1, "create the descriptor set layout with one storage buffer");
  FailNthCall<&F::vkCreateDescriptorSetLayout>(
      2, "create the descriptor set layout with one sampled image");
  FailNthCall<&F::vkCreateDescriptorSetLayout>(
      3, "create the descriptor set layout with two sampled images");
  FailNthCall<&F::vkCreateBuffer>(1, "VulkanRenderTargetCache: Failed to create the EDRAM buffer");
  FailNthCall<&F::vkCreateDescriptorPool>(1,
                                          "create the EDRAM buffer storage buffer descriptor pool");
  FailNthCall<&F::vkAllocateDescriptorSets>(
      1, "allocate the EDRAM buffer storage buffer descriptor set");
  // Pipeline layouts in creation order: resolve copy, the two direct resolves, host depth store,
  // eight transfers, colour dump, depth dump.
  FailNthCall<&F::vkCreatePipelineLayout>(1, "create the resolve copy pipeline layout");
  // Call 2 is the first of the two direct-resolve layouts. The cache can do without it, so the
  // set-up must succeed and no message is expected.
  FailNthCall<&F::vkCreatePipelineLayout>(2, "", false);
  EXPECT_EQ(cache_->direct_resolve_pipeline_layout(0), VK_NULL_HANDLE);
  // One resolve copy layout and two direct-resolve layouts come first, which makes this call 4.
  FailNthCall<&F::vkCreatePipelineLayout>(4, "create the host depth storing pipeline layout");
  // The nine resolve copies and the host depth stores (their modules are temporary), then the
  // transfer vertex shader.
  FailNthCall<&F::vkCreateComputePipelines>(
      1, "create the resolve copy pipeline Resolve Copy Fast 32bpp 1x/2xMSAA");
  // Each resolve copy pipeline has its own shader module, so module 9 belongs to the last of the
  // nine copies.
  FailNthCall<&F::vkCreateShaderModule>(
      9, "create the resolve copy pipeline Resolve Copy Full 128bpp");
  // Nine resolve copies come first, so calls 10, 11 and 12 are the host depth stores for 1, 2 and
  // 4 samples.
  FailNthCall<&F::vkCreateComputePipelines>(10, "create the 1-sample host depth storing pipeline");
  FailNthCall<&F::vkCreateComputePipelines>(12, "create the 4-sample host depth storing pipeline");
  // Module 11 is 9 + 2, the second host depth store. Failing its module rather than its pipeline
  // must give the same kind of message.
  FailNthCall<&F::vkCreateShaderModule>(11, "create the 2-sample host depth storing pipeline");
  // 9 resolve copies and 3 host depth stores use up 12 modules; the vertex shader is the 13th.
  FailNthCall<&F::vkCreateShaderModule>(
      13, "create the render target ownership transfer vertex shader");
  // Four layouts precede the transfers, so transfer layout i is call 5 + i: call 5 is layout 0 and
  // call 12 is layout 7.
  FailNthCall<&F::vkCreatePipelineLayout>(
      5, "create the render target ownership transfer pipeline layout 0");
  FailNthCall<&F::vkCreatePipelineLayout>(
      12, "create the render target ownership transfer pipeline layout 7");
  // The eight transfer layouts end at call 12, which leaves 13 for the colour dump and 14 for the
  // depth dump.
  FailNthCall<&F::vkCreatePipelineLayout>(13,
                                          "create the color render target dumping pipeline layout");
  FailNthCall<&F::vkCreatePipelineLayout>(14,
                                          "create the depth render target dumping pipeline layout");
}

// Path choice and format fallbacks on lavapipe, which has no interlock: every shortfall that the
// host render target path cannot take fails the set-up.
TEST_F(RenderTargetCacheSetupTest, PathRequestsWithoutInterlockGiveHostRenderTargetsSilently) {
  ASSERT_TRUE(Initialize());
  // How many lines one set-up logs with the setting untouched. Such lines are normal on lavapipe,
  // so silence about the path request means no more than this number, not zero.
  const size_t baseline = CacheMessages();
  // Exact, upper-case and padded spellings, another word and the empty text. Without interlock on
  // the device none of them may change the path or fail the set-up.
  for (const char* request : {"fsi", "FSI", " fsi", "fsi ", "host", ""}) {
    SCOPED_TRACE(request);
    SettingOverride path("render_target_path_vulkan", request);
    // Taken anew in each pass because the log keeps the lines of the earlier set-ups.
    const size_t before = CacheMessages();
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(cache_->GetPath(), Path::kHostRenderTargets);
    EXPECT_EQ(CacheMessages() - before, baseline);
  }
}

TEST_F(RenderTargetCacheSetupTest, FormatShortfallsWithoutInterlock) {
  constexpr VkFormatFeatureFlags kAttachment = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
  struct Case {
    const char* name;
    // Formats that lose their colour attachment feature for the case; their other features stay.
    std::vector<VkFormat> hidden;
    bool gamma_as_unorm16;
    bool succeeds;
    // Parts of log lines. Each must be logged exactly once more by the case's set-up; an empty
    // list checks only the result.
    std::vector<std::string> messages;
  };
  // Losing SNORM alone is survivable, since SFLOAT takes over; losing both for one format is not.
  // R16G16B16A16_UNORM matters only while gamma is stored as linear 16-bit, so hiding it fails one
  // of its two cases. The UINT formats have no substitute, because bit-exact transfers are drawn
  // through them.
  const Case cases[] = {
      {"16-bit SNORM",
       {VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16B16A16_SNORM},
       false,
       true,
       {kFormatFallbackWarnings[0], kFormatFallbackWarnings[1]}},
      {"R16G16 without SNORM and SFLOAT",
       {VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_SFLOAT},
       false,
       false,
       {"Host render target 16-bit formats are unsupported (R16G16: unavailable, R16G16B16A16: "
        "available), and fragment shader interlock fallback is unavailable"}},
      {"R16G16B16A16 without SNORM and SFLOAT",
       {VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_SFLOAT},
       false,
       false,
       {"(R16G16: available, R16G16B16A16: unavailable), and fragment shader interlock"}},
      {"linear gamma without R16G16B16A16_UNORM",
       {VK_FORMAT_R16G16B16A16_UNORM},
       true,
       false,
       {"R16G16B16A16_UNORM render target support is unavailable for k_8_8_8_8_GAMMA linear "
        "storage, and fragment shader interlock fallback is unavailable"}},
      {"8-bit gamma without R16G16B16A16_UNORM", {VK_FORMAT_R16G16B16A16_UNORM}, false, true, {}},
      {"no 16-bit UINT",
       {VK_FORMAT_R16G16B16A16_UINT},
       false,
       false,
       {"R16G16/R16G16B16A16 UINT ownership transfer formats are not supported",
        "Bit-exact host render target ownership transfers require UINT transfer formats and "
        "integer sampled-image MSAA support, and fragment shader interlock fallback is "
        "unavailable"}},
      {"no 32-bit UINT",
       {VK_FORMAT_R32_UINT},
       false,
       false,
       {"R32/R32G32 UINT ownership transfer formats are not supported", "Bit-exact host"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingOverride gamma("gamma_render_target_as_unorm16", c.gamma_as_unorm16 ? "true" : "false");
    std::vector<size_t> before;
    // Counted before the set-up because cases share text: the short "Bit-exact host" of the last
    // case also matches the line the case before it has logged.
    for (const std::string& message : c.messages) {
      before.push_back(log().Count(message));
    }
    {
      // The masks last for this block only. The case that hides SNORM and SFLOAT of R16G16 is
      // followed by one that expects R16G16 to be available, so nothing may stay hidden between
      // cases.
      CapabilityMasks masks(device());
      for (VkFormat format : c.hidden) {
        masks.HideFormatFeatures(format, kAttachment);
      }
      EXPECT_EQ(Initialize(), c.succeeds);
    }
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(log().Count(c.messages[i]), before[i] + 1) << c.messages[i];
    }
    if (!c.succeeds) {
      // A successful cache keeps its objects, which go when the next Initialize replaces it.
      ExpectNoObjects(*cache_);
    }
  }
  // The SFLOAT fallbacks make the host formats.
  {
    // Hides just the two-channel SNORM format, to show that the two fallbacks are chosen
    // separately: k_16_16 becomes SFLOAT while k_16_16_16_16 stays SNORM. The getters are asked
    // after the mask is gone, so they must answer from what the set-up decided.
    CapabilityMasks masks(device());
    masks.HideFormatFeatures(VK_FORMAT_R16G16_SNORM, kAttachment);
    ASSERT_TRUE(Initialize());
  }
  EXPECT_TRUE(cache_->k_16_16_as_float());
  EXPECT_FALSE(cache_->k_16_16_16_16_as_float());
  EXPECT_EQ(cache_->HostColorFormatOf(CF::k_16_16), VK_FORMAT_R16G16_SFLOAT);
  EXPECT_EQ(cache_->HostColorFormatOf(CF::k_16_16_16_16), VK_FORMAT_R16G16B16A16_SNORM);
}

TEST_F(RenderTargetCacheSetupTest, WithoutD24S8AttachmentsDepthIsD32S8AndDiffersFromGuest) {
  {
    // Takes away only the depth attachment use of D24S8. Unlike the colour shortfalls this does
    // not fail the set-up; depth moves to a 32-bit float format.
    CapabilityMasks masks(device());
    masks.HideFormatFeatures(VK_FORMAT_D24_UNORM_S8_UINT,
                             VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
    ASSERT_TRUE(Initialize());
  }
  EXPECT_FALSE(cache_->d24_unorm_supported());
  EXPECT_TRUE(cache_->HostDepthDiffersFromGuest(DF::kD24S8));
  // Both guest depth formats now share one host format, so the host format alone no longer tells
  // them apart.
  EXPECT_EQ(cache_->HostDepthFormatOf(DF::kD24S8), VK_FORMAT_D32_SFLOAT_S8_UINT);
  EXPECT_EQ(cache_->HostDepthFormatOf(DF::kD24FS8), VK_FORMAT_D32_SFLOAT_S8_UINT);
}

// Sample-count shortfalls of a device, faked on lavapipe's limits.
TEST_F(RenderTargetCacheSetupTest, SampleCountShortfallsWithoutInterlock) {
  const VkSampleCountFlags kOneTwoFour =
      VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT;
  using P = VulkanDevice::Properties;
  {
    // Sampling 4x integer images is what bit-exact 4x transfers cannot do without.
    CapabilityMasks masks(device());
    // Leaves only the 1-sample bit. The native 2x setting plays no part in this failure, since
    // guest 4x needs 4-sample integer images in either case.
    masks.SetProperty(&P::sampledImageIntegerSampleCounts, VkSampleCountFlags{1});
    const size_t warnings = log().Count("4x integer sampled-image support is unavailable");
    EXPECT_FALSE(Initialize());
    EXPECT_EQ(log().Count("4x integer sampled-image support is unavailable"), warnings + 1);
  }
  {
    // A device with 2 samples everywhere but in integer sampling: native 2x is real 2x there, and
    // needs 2-sample integer images for bit-exact transfers.
    CapabilityMasks masks(device());
    // Six limits get 2 samples. The integer sampling limit is left out on purpose and keeps
    // lavapipe's own value, so it is the one thing that real 2x attachments still lack.
    for (VkSampleCountFlags P::*member :
         {&P::framebufferColorSampleCounts, &P::framebufferDepthSampleCounts,
          &P::framebufferStencilSampleCounts, &P::sampledImageColorSampleCounts,
          &P::sampledImageDepthSampleCounts, &P::sampledImageStencilSampleCounts}) {
      masks.SetProperty(member, kOneTwoFour);
    }
    // A second override of the same setting follows in this block. It saves "true" and, being
    // destroyed first, puts that back before this one restores the original text.
    SettingOverride native_2x("native_2x_msaa", "true");
    EXPECT_FALSE(Initialize());
    // With native 2x off, 2x takes 4 host samples and the device is enough.
    SettingOverride native_2x_off("native_2x_msaa", "false");
    // The masks are still in force, so the only change from the failing set-up above is the
    // setting.
    EXPECT_TRUE(Initialize());
    EXPECT_FALSE(cache_->native_2x_attachments());
  }
}

// ---------------------------------------------------------------------------------------------
// Host render targets.

TEST_F(RenderTargetCacheSetupTest, RenderTargetsOfEveryFormatAndSampleCount) {
  ASSERT_TRUE(Initialize());
  // Shallow copies of the create infos. Anything they point to may be gone when the call returns,
  // so only their plain fields (extent, format, samples, flags) are read below.
  std::vector<VkImageCreateInfo> images;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateImage> hook(
      device(), [&](VkDevice vk_device, const VkImageCreateInfo* info,
                    const VkAllocationCallbacks* allocator, VkImage* image) {
        images.push_back(*info);
        // The call is passed on, so real images are made and the validation layer sees them.
        return decltype(hook)::Original()(vk_device, info, allocator, image);
      });
  // The colour format numbers tried here. 13 is absent because it is refused, which the test of
  // refused render targets covers.
  const uint32_t color_formats[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 14, 15};
  // At 4 tiles the width is 4 * 80 = 320 at 1x and 2x, and 4 * 40 = 160 at 4x.
  constexpr uint32_t kPitchTiles = 4;
  OnGpuThread([&] {
    // The values 0, 1 and 2 are guest 1x, 2x and 4x. With 12 colour and 2 depth formats that makes
    // 14 render targets a sample count, 42 in all.
    for (uint32_t msaa = 0; msaa < 3; ++msaa) {
      for (uint32_t is_depth = 0; is_depth < 2; ++is_depth) {
        for (uint32_t format : color_formats) {
          // Depth has only the formats 0 and 1, so the rest of the colour list is skipped.
          if (is_depth && format > 1) {
            continue;
          }
          // The first argument moves with the format, from 0 up to 64 * 15 = 960, so the render
          // targets of one sample count do not all start at the same place.
          const RenderTargetKey key = RenderTargetKey::Make(
              64 * format, kPitchTiles, xenos::MsaaSamples(msaa), is_depth != 0, format);
          SCOPED_TRACE(DescribeRenderTargetKey(key));
          // Emptied for each key, so that the size check below means one image for this render
          // target and nothing else.
          images.clear();
          auto* render_target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(
              cache_->GetOrCreateRenderTarget(key));
          // The loops are inside the lambda, so a failing ASSERT leaves all of them at once and
          // returns to the test body.
          ASSERT_NE(render_target, nullptr);
          ASSERT_EQ(images.size(), 1u);
          const VkImageCreateInfo& image = images[0];
          // 80 x 16 samples a tile: 4x halves the width and the height, 2x (4 host samples
          // here) only the height.
          EXPECT_EQ(image.extent.width, kPitchTiles * (msaa == 2 ? 40u : 80u));
          EXPECT_EQ(image.extent.height,
                    cache_->ComputeRenderTargetHeight(kPitchTiles, xenos::MsaaSamples(msaa)));
          // Guest 2x and 4x both end up with 4 host samples on lavapipe; only 1x keeps a single
          // one.
          EXPECT_EQ(image.samples, msaa ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT);
          EXPECT_NE(render_target->GetDescriptorSet(), VK_NULL_HANDLE);
          // Vulkan images start without defined contents, and creation alone records no barrier
          // that would change the layout.
          EXPECT_EQ(render_target->current_layout(), VK_IMAGE_LAYOUT_UNDEFINED);
          if (is_depth) {
            EXPECT_EQ(image.format, cache_->HostDepthFormatOf(DF(format)));
            EXPECT_NE(render_target->view_depth_stencil(), VK_NULL_HANDLE);
            EXPECT_NE(render_target->view_stencil(), VK_NULL_HANDLE);
          } else {
            EXPECT_EQ(image.format, cache_->HostColorFormatOf(CF(format)));
            // Vulkan allows a view of another format only on an image created as mutable. For
            // k_16_16 at 1x the image is SNORM and the transfer format UINT, so both the flag and
            // a transfer view are needed; at 4x the formats are equal and neither may be there.
            const bool mutable_format = cache_->OwnershipTransferFormatOf(
                                            CF(format), xenos::MsaaSamples(msaa)) != image.format;
            EXPECT_EQ((image.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) != 0, mutable_format);
            EXPECT_EQ(render_target->view_transfer() != VK_NULL_HANDLE, mutable_format);
          }
          // Owning no EDRAM, it goes with the next cache clear (its objects after the
          // submissions that could use them).
          cache_->ClearCache();
          // Also a condition for the next pass: a render target still in the map could be returned
          // for its key without an image being created.
          EXPECT_TRUE(cache_->render_targets().empty());
        }
      }
    }
  });
}

// At a draw resolution scale (2 x 3 here) the EDRAM buffer and every render target grow by it
// in each direction.
TEST_F(RenderTargetCacheSetupTest, ScaledEdramAndRenderTargets) {
  ASSERT_TRUE(Initialize(2, 3));
  // 2 * 3 = 6 times the guest's size. With 2048 tiles of 5120 bytes, 10485760 bytes become
  // 62914560.
  EXPECT_EQ(cache_->edram_buffer_size(), VkDeviceSize{xenos::GetEdramSizeBytes()} * 6);
  // Only the extent is kept, by value, as it is all that is compared.
  std::vector<VkExtent3D> extents;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateImage> hook(
      device(), [&](VkDevice vk_device, const VkImageCreateInfo* info,
                    const VkAllocationCallbacks* allocator, VkImage* image) {
        extents.push_back(info->extent);
        return decltype(hook)::Original()(vk_device, info, allocator, image);
      });
  OnGpuThread([&] {
    // An ASSERT in here returns from the lambda and not from the test, so the test checks the
    // number of recorded extents again before it indexes them.
    ASSERT_NE(cache_->GetOrCreateRenderTarget(
                  RenderTargetKey::Make(0, 4, xenos::MsaaSamples::k4X, true, 0)),
              nullptr);
  });
  ASSERT_EQ(extents.size(), 1u);
  // 4 tiles of 40 pixels at 4x, doubled by the horizontal scale: 320.
  EXPECT_EQ(extents[0].width, 4u * 40 * 2);
  // The height function gives the unscaled height, so the vertical scale of 3 is applied here. The
  // next line checks that the scaled result still fits the device.
  EXPECT_EQ(extents[0].height, cache_->ComputeRenderTargetHeight(4, xenos::MsaaSamples::k4X) * 3);
  EXPECT_LE(extents[0].height, cache_->MaxRenderTargetHeight());
}

TEST_F(RenderTargetCacheSetupTest, RefusedRenderTargetsLeaveNothingBehind) {
  ASSERT_TRUE(Initialize());
  // Guest format 13 is no render target format.
  OnGpuThread([&] {
    // Refused by the format before anything is created, with a message that gives the format's
    // number.
    EXPECT_EQ(cache_->GetOrCreateRenderTarget(
                  RenderTargetKey::Make(0, 4, xenos::MsaaSamples::k1X, false, 13)),
              nullptr);
  });
  EXPECT_EQ(log().Count("VulkanRenderTargetCache: Unknown color render target format 13"), 1u);
  // Keys of an empty render target and of one wider than the device's images are refused before
  // Vulkan sees them (the validation layer would report the image).
  ASSERT_LT(cache_->MaxRenderTargetWidth(), 255u * 80u);
  // Three refusals with one reason each: a pitch of 0 tiles, a pitch of 255 tiles, which is 255 *
  // 80 = 20400 pixels and above the limit asserted just before, and a sample count value of 3,
  // past the last one the guest has.
  OnGpuThread([&] {
    EXPECT_EQ(cache_->GetOrCreateRenderTarget(
                  RenderTargetKey::Make(0, 0, xenos::MsaaSamples::k1X, false, 0)),
              nullptr);
    EXPECT_EQ(cache_->GetOrCreateRenderTarget(
                  RenderTargetKey::Make(0, 255, xenos::MsaaSamples::k1X, true, 0)),
              nullptr);
    EXPECT_EQ(cache_->GetOrCreateRenderTarget(
                  RenderTargetKey::Make(0, 4, xenos::MsaaSamples(3), false, 0)),
              nullptr);
  });
  // The message derives the sample count from the key's value as a power of two: 0 is 1x, 2 is 4x,
  // and the invalid 3 comes out as 8x.
  EXPECT_TRUE(log().Has(" 8xMSAA k_8_8_8_8 render target image"));
  EXPECT_TRUE(log().Has("Failed to create a 0x0 1xMSAA k_8_8_8_8 render target image"));
  // Only the width is matched, because the height of so wide a target depends on the height
  // function.
  EXPECT_TRUE(log().Has("Failed to create a 20400x"));

  // Views failing in turn: the messages give the guest sample count (2x although the image has
  // 4 samples), and what was made before the failing view goes with the image (the validation
  // layer would name anything left when the device goes).
  const std::string size_2x =
      "320x" + std::to_string(cache_->ComputeRenderTargetHeight(4, xenos::MsaaSamples::k2X));
  // 320 is 4 tiles of 80 pixels. The height is taken from the cache, because it depends on the
  // sample count and the device's limits.
  const std::string size_1x =
      "320x" + std::to_string(cache_->ComputeRenderTargetHeight(4, xenos::MsaaSamples::k1X));
  using F = VulkanDevice::Functions;
  struct Case {
    RenderTargetKey key;
    // Counted from 1, in the order in which the render target makes its views: colour, then
    // transfer; or depth, then depth / stencil, then stencil.
    int failing_view;
    std::string message;
  };
  // Every key here must be new, because a refusal is remembered and a repeated key would be
  // answered without creating a view. That is why the two kD24S8 cases, otherwise equal, start at
  // 0 and 8.
  const Case cases[] = {
      {RenderTargetKey::Make(0, 4, xenos::MsaaSamples::k2X, false, 0), 1,
       "VulkanRenderTarget: Failed to create a color view for a " + size_2x +
           " 2xMSAA k_8_8_8_8 render target"},
      // k_16_16 at 1x transfers through an R16G16_UINT view.
      {RenderTargetKey::Make(0, 4, xenos::MsaaSamples::k1X, false, 4), 2,
       "VulkanRenderTarget: Failed to create a transfer view for a " + size_1x +
           " 1xMSAA k_16_16 render target"},
      {RenderTargetKey::Make(0, 4, xenos::MsaaSamples::k2X, true, 0), 1,
       "VulkanRenderTarget: Failed to create a depth view for a " + size_2x +
           " 2xMSAA kD24S8 render target"},
      {RenderTargetKey::Make(8, 4, xenos::MsaaSamples::k2X, true, 0), 2,
       "VulkanRenderTarget: Failed to create a depth / stencil view for a " + size_2x +
           " 2xMSAA kD24S8 render target"},
      {RenderTargetKey::Make(16, 4, xenos::MsaaSamples::k2X, true, 1), 3,
       "VulkanRenderTarget: Failed to create a stencil view for a " + size_2x +
           " 2xMSAA render target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Starts again for each case, as the hook below is also made anew and counts only this render
    // target's views.
    int views = 0;
    DeviceFunctionHook<&F::vkCreateImageView> hook(device(), [&](auto... args) {
      if (++views == c.failing_view) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
      }
      return decltype(hook)::Original()(args...);
    });
    OnGpuThread([&] { EXPECT_EQ(cache_->GetOrCreateRenderTarget(c.key), nullptr); });
    // A total of one is enough here: each message differs from the others by its view, size or
    // format, and each key is tried once.
    EXPECT_EQ(log().Count(c.message), 1u);
  }

  // No image, and no descriptor set.
  {
    // Fails every image creation while the hook lives, so trying again within the call would not
    // help either.
    DeviceFunctionHook<&F::vkCreateImage> hook(
        device(), [](auto...) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; });
    OnGpuThread([&] {
      EXPECT_EQ(cache_->GetOrCreateRenderTarget(
                    RenderTargetKey::Make(0, 4, xenos::MsaaSamples::k4X, false, 15)),
                nullptr);
    });
  }
  // The width is 160 because 4x halves the 320 pixels of 4 tiles.
  EXPECT_EQ(
      log().Count("VulkanRenderTarget: Failed to create a 160x" +
                  std::to_string(cache_->ComputeRenderTargetHeight(4, xenos::MsaaSamples::k4X)) +
                  " 4xMSAA k_32_32_FLOAT render target image"),
      1u);
  {
    // Here the image creation is not hooked, so the refusal comes late and what was already made
    // has to be given back.
    DeviceFunctionHook<&F::vkAllocateDescriptorSets> hook(
        device(), [](auto...) { return VK_ERROR_OUT_OF_POOL_MEMORY; });
    OnGpuThread([&] {
      EXPECT_EQ(cache_->GetOrCreateRenderTarget(
                    RenderTargetKey::Make(0, 4, xenos::MsaaSamples::k1X, true, 1)),
                nullptr);
    });
  }
  EXPECT_EQ(log().Count("VulkanRenderTargetCache: Failed to allocate sampled image descriptors "
                        "for a depth/stencil render target"),
            1u);
  // Every refusal is remembered as no render target.
  OnGpuThread([&] {
    // One unknown format, three bad sizes or sample counts, five failing views, one failing image
    // and one failing descriptor set: 1 + 3 + 5 + 1 + 1 = 11.
    EXPECT_EQ(cache_->render_targets().size(), 11u);
    for (const auto& [key, render_target] : cache_->render_targets()) {
      // The map is keyed by the raw value, which is wrapped into a key again to name the offender.
      EXPECT_EQ(render_target, nullptr) << DescribeRenderTargetKey(RenderTargetKey{key});
    }
  });
}

// Render targets given up while a submission that draws into them is still in flight: their
// image, views and memory go only once that submission completed (the validation layer reports
// an image destroyed while in use), whether the cache is cleared or shut down.
TEST_F(RenderTargetCacheSetupTest, RenderTargetsGivenUpWhileTheirWorkIsInFlight) {
  ASSERT_TRUE(Initialize());
  // The first pass uses the cache made above. The second makes a new one, so that Shutdown is
  // tried on a cache in full working order.
  for (bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down ? "shut down" : "cleared");
    if (shut_down) {
      ASSERT_TRUE(Initialize());
    }
    OnGpuThread([&] {
      testing::TestCommandProcessor& cp = command_processor();
      // Keeps the submission from completing until ReleaseSubmissions, so that the render target
      // is certainly given up while its work is pending and not by luck of timing.
      ASSERT_TRUE(cp.HoldSubmissions());
      ASSERT_TRUE(cp.BeginSubmission(true));
      auto* render_target =
          static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(cache_->GetOrCreateRenderTarget(
              RenderTargetKey::Make(0, 4, xenos::MsaaSamples::k4X, false, 4)));
      ASSERT_NE(render_target, nullptr);
      const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      VulkanCommandProcessorServices& services = cp;
      // The clear below needs the image in the transfer destination layout. Starting from
      // undefined is right for a new image, whose contents need not be kept.
      services.AddImageBarrier(render_target->image(), range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      // The barrier is only queued until this call. Without the flush it would not be recorded
      // ahead of the clear.
      cp.FlushPendingBarriers();
      // Reserves room for one range behind the command's own fields. The range is copied to clear
      // + 1, the first byte after the struct, and range_count must match the number of ranges
      // stored there.
      auto* clear = cp.recorded_command_buffer().AppendCommand<recorded::ClearColorImage>(
          RecordedCommand::ClearColorImage, sizeof(range));
      clear->image = render_target->image();
      clear->image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      clear->range_count = 1;
      std::memcpy(clear + 1, &range, sizeof(range));
      ASSERT_TRUE(cp.EndSubmission(false));
      // Confirms that the submission is really held. If it had already completed, the test would
      // pass without showing anything.
      ASSERT_EQ(cp.GetSubmissionsInFlight(), 1u);
      if (shut_down) {
        cache_->Shutdown();
      } else {
        cache_->ClearCache();
      }
      // The cache forgets the render target at once, while the Vulkan objects behind it have to
      // outlive the submission.
      EXPECT_TRUE(cache_->render_targets().empty());
      // Only now may the work finish. The order matters: releasing before the cache gives up the
      // render target would remove the situation under test.
      cp.ReleaseSubmissions();
      EXPECT_TRUE(cp.AwaitAllSubmissionsCompleted());
      cp.CheckSubmissionFenceAndDeviceLoss(0);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// The fake device: a device with interlock, whose objects are fake handles.

class RenderTargetCacheInterlockTest : public ::testing::Test {
 protected:
  // Both helpers are built from the device, so its existence and its interlock feature are
  // asserted first; a fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_NE(fake_.device, nullptr);
    ASSERT_TRUE(fake_.device->properties().fragmentShaderPixelInterlock);
    services_ = std::make_unique<IdleServices>(*fake_.device);
    objects_ = std::make_unique<FakeObjects>(*fake_.device);
  }
  // The cache has to go before the count is read, since the handles it still holds count as alive.
  void TearDown() override {
    cache_.reset();
    EXPECT_EQ(objects_->live(), 0u);
  }
  const VulkanDevice& device() const { return *fake_.device; }

  // A new cache (the previous one destroyed first), initialised.
  bool Initialize(uint32_t scale_x = 1, uint32_t scale_y = 1, uint32_t bindings = 1) {
    // The count is checked between destroying the old cache and making the new one, so a leak is
    // reported against the cache that caused it. No GPU thread is involved; the fake device is
    // driven from the test's own thread.
    cache_.reset();
    EXPECT_EQ(objects_->live(), 0u);
    cache_ = std::make_unique<VulkanRenderTargetCache>(register_file_, memory_, trace_writer_,
                                                       scale_x, scale_y, *services_);
    return cache_->Initialize(bindings);
  }

  // Declared first, so it is already capturing while the device is created and is the last member
  // to go.
  qov::test::LogCapture log_;
  // Must stay above services_, objects_ and cache_, which depend on it: members are destroyed in
  // reverse order, the device after its users.
  ui::vulkan::testing::FakeVulkanDevice fake_{ConfigureInterlockDevice, true};
  RegisterFile register_file_;
  memory::Memory memory_;
  TraceWriter trace_writer_{nullptr, false};
  std::unique_ptr<IdleServices> services_;
  std::unique_ptr<FakeObjects> objects_;
  std::unique_ptr<VulkanRenderTargetCache> cache_;
};

TEST_F(RenderTargetCacheInterlockTest, RequestedInterlockHasItsObjectsAndNoHostRenderTargets) {
  SettingOverride path("render_target_path_vulkan", "fsi");
  ASSERT_TRUE(Initialize());
  EXPECT_EQ(cache_->GetPath(), Path::kPixelShaderInterlock);
  // Interlock was asked for, so taking it is no fallback and nothing is announced. The test of
  // host shortfalls covers the announced switch.
  EXPECT_FALSE(log_.Has("VulkanRenderTargetCache: "));
  EXPECT_NE(cache_->resolve_clear_pipeline_layout(), VK_NULL_HANDLE);
  EXPECT_NE(cache_->resolve_clear_pipeline(false), VK_NULL_HANDLE);
  EXPECT_NE(cache_->resolve_clear_pipeline(true), VK_NULL_HANDLE);
  EXPECT_NE(cache_->fsi_render_pass(), VK_NULL_HANDLE);
  EXPECT_NE(cache_->fsi_framebuffer().framebuffer, VK_NULL_HANDLE);
  EXPECT_EQ(cache_->fsi_framebuffer().host_extent.width, 8192u);
  EXPECT_EQ(cache_->fsi_framebuffer().host_extent.height, 8192u);
  // The counterpart of the host path's list: depth stores, transfers and dumps exist to move data
  // between host render targets, and this path has none.
  EXPECT_EQ(cache_->host_depth_store_pipeline_layout(), VK_NULL_HANDLE);
  EXPECT_EQ(cache_->transfer_vertex_shader(), VK_NULL_HANDLE);
  EXPECT_EQ(cache_->dump_pipeline_layout_color(), VK_NULL_HANDLE);
  // Pixel shaders keep the guest's encodings themselves.
  EXPECT_FALSE(cache_->IsGammaRenderTargetFormatDistinct());
  EXPECT_TRUE(cache_->float24_round());
  EXPECT_TRUE(cache_->float24_convert_in_pixel_shader());
  EXPECT_FALSE(cache_->HostDepthDiffersFromGuest(DF::kD24FS8));
  // Handles are checked from both sides: the getters are null again, and the device counts no
  // living object that the getters might not show.
  cache_->Shutdown();
  ExpectNoObjects(*cache_);
  EXPECT_EQ(objects_->live(), 0u);

  // Scaled: the EDRAM buffer grows with both scales, the framebuffer up to the device's limits.
  ASSERT_TRUE(Initialize(2, 2));
  // 10485760 bytes times 2 * 2. The width grows from 8192 to 16384, while the height would also be
  // 16384 but stops at 12000.
  EXPECT_EQ(cache_->edram_buffer_size(), 41943040u);
  EXPECT_EQ(cache_->fsi_framebuffer().host_extent.width, 16384u);
  EXPECT_EQ(cache_->fsi_framebuffer().host_extent.height, 12000u);
  // Compares the size the cache reports with the one it really passed to the framebuffer creation;
  // the last recorded extent is the scaled framebuffer's.
  ASSERT_FALSE(objects_->framebuffer_extents.empty());
  EXPECT_EQ(objects_->framebuffer_extents.back().height, 12000u);
}

// Render passes, framebuffers and the per-draw update, on the interlock path.
// The update puts the EDRAM buffer into fragment read-write use, commits compute writes before
// the draw (forgetting the ownership that no later draw can then miss), notes the draw's
// interlocked writes and names the attachment-less pass; it never takes the fast path.
TEST_F(RenderTargetCacheInterlockTest, UpdateUsesTheEdramBufferAndTheInterlockPass) {
  SettingOverride path("render_target_path_vulkan", "fsi");
  ASSERT_TRUE(Initialize());
  // Counts how often the cache asks for the draw's extent, which stands for an update worked out
  // in full.
  uint32_t full_updates = 0;
  // Always answers 256 rows, which fixes how much EDRAM the draw covers and keeps vertex shaders
  // out of the test.
  cache_->SetDrawExtentEstimate([&](bool, const Shader*) {
    ++full_updates;
    return 256u;
  });
  // 4x: 256 rows of 1280 pixels are 1024 tiles, half of EDRAM.
  register_file_.Set(reg::RB_SURFACE_INFO, 1280 | 2 << 16);
  // Together with the surface register set above: at 4x a tile covers 40 x 8 pixels, so 1280 x 256
  // pixels are 32 x 32 = 1024 tiles.
  register_file_.Set(reg::RB_COLOR_INFO, 0);
  using Use = VulkanRenderTargetCache::EdramBufferUse;
  using Writes = VulkanRenderTargetCache::EdramWriteState;
  // Two identical updates in a row are the very case a fast path would shortcut. The count of 2
  // below shows that the second was worked out again.
  ASSERT_TRUE(cache_->Update(true, 0, 0xF, nullptr));
  ASSERT_TRUE(cache_->Update(true, 0, 0xF, nullptr));
  EXPECT_EQ(full_updates, 2u);
  EXPECT_EQ(cache_->edram_buffer_use(), Use::kFragmentReadWrite);
  EXPECT_EQ(cache_->edram_write_state(), Writes::kInterlockWrites);
  // The key holds the sample count value, 2 for 4x, and no attachment bits, because on this path
  // pixels are written to the EDRAM buffer.
  EXPECT_EQ(cache_->last_update_render_pass_key().key, 2u);
  EXPECT_EQ(cache_->last_update_render_pass(), cache_->fsi_render_pass());
  EXPECT_EQ(cache_->last_update_framebuffer(), &cache_->fsi_framebuffer());
  // The draw's 1024 tiles form one range and the unowned remainder the other.
  EXPECT_EQ(cache_->tile_owners().size(), 2u);

  // A compute write (a resolve clear) in between is committed before the next draw.
  cache_->SwitchEdramBufferUse(Use::kComputeWrite);
  // Marks the buffer as written without any ordering guarantee, which is what the next Update must
  // notice and commit.
  cache_->NoteEdramBufferWrites(Writes::kUnorderedWrites);
  ASSERT_TRUE(cache_->Update(true, 0, 0xF, nullptr));
  EXPECT_EQ(cache_->edram_buffer_use(), Use::kFragmentReadWrite);
  EXPECT_EQ(cache_->edram_write_state(), Writes::kInterlockWrites);
  // Back to one range although the draw was the same as before: the commit dropped the ownership,
  // and the range belongs to the default key, which stands for nobody.
  EXPECT_EQ(cache_->tile_owners().size(), 1u);
  EXPECT_EQ(cache_->tile_owners().begin()->second.owner, RenderTargetKey{});
}

// What the host render target path cannot keep exact moves the cache to interlock, announced,
// also when interlock was not asked for; without interlock (the storage buffers of the shared
// memory leave no room for the EDRAM buffer) the same shortfall fails the set-up.
TEST_F(RenderTargetCacheInterlockTest, HostShortfallsSwitchToInterlock) {
  using P = VulkanDevice::Properties;
  constexpr VkFormatFeatureFlags kAttachment = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
  struct Case {
    const char* name;
    std::vector<VkFormat> hidden;
    bool gamma_as_unorm16;
    const char* switch_warning;  // null: the host path stays
  };
  // Each switching case hides what the host path cannot replace; the cases with a null warning
  // show that a shortfall with a substitute, or one the settings make irrelevant, does not cause a
  // switch.
  const Case cases[] = {
      {"nothing missing", {}, true, nullptr},
      {"R16G16 without SNORM and SFLOAT",
       {VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_SFLOAT},
       false,
       "Host render target 16-bit formats are unsupported (R16G16: unavailable, R16G16B16A16: "
       "available); switching to fragment shader interlock path for D3D12 parity"},
      {"R16G16 without SNORM", {VK_FORMAT_R16G16_SNORM}, false, nullptr},
      {"linear gamma without R16G16B16A16_UNORM",
       {VK_FORMAT_R16G16B16A16_UNORM},
       true,
       "R16G16B16A16_UNORM render target support is unavailable for k_8_8_8_8_GAMMA linear "
       "storage; switching to fragment shader interlock path for D3D12 parity"},
      {"8-bit gamma without R16G16B16A16_UNORM", {VK_FORMAT_R16G16B16A16_UNORM}, false, nullptr},
      {"no 32-bit UINT",
       {VK_FORMAT_R32G32_UINT},
       false,
       "Host render target ownership transfers can't be bit-exact on this device; switching to "
       "fragment shader interlock path for D3D12 parity"},
  };
  for (const Case& c : cases) {
    // With 1 binding interlock is available to fall back on; with 8 it is not. Every case thus
    // runs with both outcomes of the same shortfall.
    for (uint32_t bindings : {1u, 8u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << bindings << " bindings");
      const bool interlock = bindings < 8;
      SettingOverride gamma("gamma_render_target_as_unorm16",
                            c.gamma_as_unorm16 ? "true" : "false");
      CapabilityMasks masks(device());
      for (VkFormat format : c.hidden) {
        masks.HideFormatFeatures(format, kAttachment);
      }
      // The log spans all cases and both binding counts, so the numbers before the set-up are the
      // reference. Cases without a warning have no text to count.
      const size_t switches = c.switch_warning ? log_.Count(c.switch_warning) : 0;
      const size_t unavailable = log_.Count("fragment shader interlock fallback is unavailable");
      const bool initialized = Initialize(1, 1, bindings);
      if (!c.switch_warning) {
        EXPECT_TRUE(initialized);
        EXPECT_EQ(cache_->GetPath(), Path::kHostRenderTargets);
        // On the host path linear gamma needs a host format of its own, so the format is distinct
        // exactly when the setting asks for 16-bit storage.
        EXPECT_EQ(cache_->IsGammaRenderTargetFormatDistinct(), c.gamma_as_unorm16);
        // Index 2 is the last of the three depth stores, the one for 4 samples; its presence shows
        // that the host path was set up to the end of that list.
        EXPECT_NE(cache_->host_depth_store_pipeline(2), VK_NULL_HANDLE);
      } else if (interlock) {
        EXPECT_TRUE(initialized);
        EXPECT_EQ(cache_->GetPath(), Path::kPixelShaderInterlock);
        EXPECT_EQ(log_.Count(c.switch_warning), switches + 1);
      } else {
        EXPECT_FALSE(initialized);
        EXPECT_EQ(log_.Count("fragment shader interlock fallback is unavailable"), unavailable + 1);
        ExpectNoObjects(*cache_);
      }
    }
  }
  // Interlock itself needs sample-rate shading.
  {
    SettingOverride path("render_target_path_vulkan", "fsi");
    CapabilityMasks masks(device());
    // Taking the feature away makes the requested interlock path unavailable. With no host
    // shortfall the set-up still succeeds, on host render targets.
    masks.DisableFeature(&P::sampleRateShading);
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(cache_->GetPath(), Path::kHostRenderTargets);
  }
}

TEST_F(RenderTargetCacheInterlockTest, EachInterlockStepFailingLeavesNothingAlive) {
  SettingOverride path("render_target_path_vulkan", "fsi");
  struct Case {
    const char* call;
    // Counted from 1 among the calls with this name, so it depends on the creation order just as
    // in the lavapipe failure test.
    int n;
    const char* message;
  };
  const Case cases[] = {
      // Resolve copy, two direct resolves, then the clear layout.
      {"vkCreatePipelineLayout", 4, "create the resolve EDRAM buffer clear pipeline layout"},
      // The nine resolve copies, then the 32bpp and the 64bpp clears.
      {"vkCreateComputePipelines", 10, "create the 32bpp resolve EDRAM buffer clear pipeline"},
      {"vkCreateComputePipelines", 11, "create the 64bpp resolve EDRAM buffer clear pipeline"},
      {"vkCreateRenderPass", 1, "create the fragment shader interlock render backend render pass"},
      {"vkCreateFramebuffer", 1, "create the fragment shader interlock render backend framebuffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The previous cache goes before the failure is armed, which leaves only the new set-up
    // between arming it and the call that fails.
    cache_.reset();
    objects_->FailCall(c.call, c.n);
    EXPECT_FALSE(Initialize());
    // Each step has its own message and fails once, so the total can be compared directly.
    EXPECT_EQ(log_.Count(c.message), 1u);
    ExpectNoObjects(*cache_);
    // Checked before and after Shutdown: the failed set-up must already have released everything,
    // and shutting down afterwards must not release it again.
    EXPECT_EQ(objects_->live(), 0u);
    cache_->Shutdown();
    EXPECT_EQ(objects_->live(), 0u);
  }
}

// Synthetic modules: the header, then one 4-word OpConstant per value (result ids from 2).
std::vector<uint32_t> ModuleWithConstants(std::initializer_list<uint32_t> values) {
  // The five header words of a SPIR-V module: magic number, version, generator, id bound and
  // schema. The bound is 16 and ids start at 2, so at most 14 values fit.
  std::vector<uint32_t> words = {0x07230203, 0x00010000, 0, 16, 0};
  // Id 1 is used as the type of each constant, so the results begin at 2.
  uint32_t id = 2;
  for (uint32_t value : values) {
    // The first word packs the length of 4 words above the opcode. The value is the fourth word,
    // so value i lies at index 5 + 4 * i + 3: 8 for the first and 12 for the second.
    words.insert(words.end(), {0x0004002B, 1, id++, value});
  }
  return words;
}

// The prebuilt EDRAM pipelines as the set-up builds them: with 2048 tiles the words as they are;
// with 4096 tiles (a process-wide choice, so in a fresh process) the one ring constant doubled,
// and a module with none or two of it, or of a broken size, refused.
TEST_F(RenderTargetCacheInterlockTest, PrebuiltEdramPipelinesWith2048Tiles) {
  ASSERT_TRUE(Initialize());
  // The point of this test is that nothing is patched, which holds for this tile count only.
  ASSERT_EQ(xenos::GetEdramTileCount(), 2048u);
  // 0x280000 is 2621440, the ring constant of an unscaled shader. 4096 is an unrelated value that
  // has to stay as it is.
  const std::vector<uint32_t> unscaled = ModuleWithConstants({4096, 0x280000});
  // The set-up itself created modules, and their code was recorded too. Dropping it leaves only
  // the module made by the next call.
  objects_->module_codes.clear();
  // The size is given in bytes, hence the 4 per word.
  VkPipeline pipeline = cache_->CreatePrebuiltEdramPipeline(
      cache_->resolve_copy_pipeline_layout(), unscaled.data(), unscaled.size() * 4, false, "as is");
  EXPECT_NE(pipeline, VK_NULL_HANDLE);
  ASSERT_EQ(objects_->module_codes.size(), 1u);
  EXPECT_EQ(objects_->module_codes[0], unscaled);
  // The pipeline belongs to the caller, not to the cache. Left alone it would still be counted as
  // alive in TearDown.
  device().functions().vkDestroyPipeline(device().device(), pipeline, nullptr);
}

// The tile count is decided once per process: nothing before the fresh process may ask for it.
TEST_F(RenderTargetCacheInterlockTest, PrebuiltEdramPipelinesWith4096Tiles) {
  const std::vector<uint32_t> unscaled = ModuleWithConstants({4096, 0x280000});
  // Checks in the child are collected in a ChildChecks and handed back as its failures, instead of
  // relying on this process's assertions. The parent's cache stays null.
  qov::testing::ExpectInFreshProcess([&] {
    qov::testing::ChildChecks checks;
    // Must precede Initialize, the first thing here to ask for the tile count. The setting is not
    // put back, as it lives only in the child.
    cvar::SetFlagByName("edram_tiles", "4096");
    checks.Check(Initialize(), "the set-up succeeds with 4096 tiles");
    checks.Check(xenos::GetEdramTileCount() == 4096, "4096 tiles");
    checks.Check(cache_->edram_buffer_size() == 4096 * 5120, "a 20 MiB EDRAM buffer");
    checks.Check(log_.Has("[qov-edram] Vulkan 4096-tile prebuilt resolve SPIR-V patched: "
                          "Resolve Copy Fast 32bpp 1x/2xMSAA (unscaled), "),
                 "the summary of the patched shaders");
    checks.Check(log_.Has(", Resolve Copy Full 128bpp (unscaled)"), "every copy patched");
    struct Case {
      std::vector<uint32_t> words;
      // Kept apart from the words so that a case can claim a size that does not match them.
      size_t size;
      bool scaled;
      const char* refusal;  // null: patched
      // Index into the module's words of the single word that may change; unused for refusals.
      uint32_t patched_index;
      uint32_t patched_value;
    };
    // Two matches are ambiguous: the patch could not tell which one is the ring constant, so it
    // must refuse.
    const std::vector<uint32_t> two = ModuleWithConstants({0x280000, 0x280000});
    // Holds 2048, which is the ring constant of a scaled shader, but the case is passed as
    // unscaled, so it must not be taken for one.
    const std::vector<uint32_t> none = ModuleWithConstants({4096, 2048});
    const std::vector<uint32_t> scaled = ModuleWithConstants({2048, 0x280000});
    // Unscaled, the constant at index 12 goes from 0x280000 to 0x500000. Scaled, the one at index
    // 8 goes from 2048 to 4096 and the 0x280000 beside it stays. The last case is 2 bytes short,
    // so its size is no multiple of 4.
    const Case cases[] = {
        {unscaled, unscaled.size() * 4, false, nullptr, 12, 0x500000},
        {scaled, scaled.size() * 4, true, nullptr, 8, 4096},
        {two, two.size() * 4, false, "Expected exactly one EDRAM ring constant 2621440 in case", 0,
         0},
        {none, none.size() * 4, false, "Expected exactly one EDRAM ring constant 2621440 in case",
         0, 0},
        {none, none.size() * 4 - 2, false, "Invalid SPIR-V size for case", 0, 0},
    };
    for (const Case& c : cases) {
      objects_->module_codes.clear();
      // Two cases share one refusal text, so the count before the call is the reference.
      const size_t refusals = c.refusal ? log_.Count(c.refusal) : 0;
      VkPipeline pipeline = cache_->CreatePrebuiltEdramPipeline(
          cache_->resolve_copy_pipeline_layout(), c.words.data(), c.size, c.scaled, "case");
      if (c.refusal) {
        checks.Check(pipeline == VK_NULL_HANDLE, std::string("refused: ") + c.refusal);
        checks.Check(log_.Count(c.refusal) == refusals + 1, c.refusal);
        // The refusal has to come before the shader module is created, not after the driver has
        // seen the code.
        checks.Check(objects_->module_codes.empty(), "no module for a refusal");
        continue;
      }
      checks.Check(pipeline != VK_NULL_HANDLE, "patched pipeline");
      // A failed check does not stop the child, so the size is tested explicitly before the first
      // element is read.
      if (objects_->module_codes.size() != 1) {
        checks.Check(false, "one module");
        continue;
      }
      // Compares the whole module with the input changed in one word, which also catches a patch
      // that touches a second place.
      std::vector<uint32_t> expected = c.words;
      expected[c.patched_index] = c.patched_value;
      checks.Check(objects_->module_codes[0] == expected, "only the ring constant changes");
      device().functions().vkDestroyPipeline(device().device(), pipeline, nullptr);
    }
    // Done by hand, inside the child, so that the count of living objects can be part of the
    // checks it returns.
    cache_.reset();
    checks.Check(objects_->live() == 0, "nothing alive");
    return checks.failures();
  });
}

// A device whose integer colour attachments take 4 samples transfers 4x float render targets
// through integer views, and says nothing about it.
TEST(RenderTargetCacheIntegerAttachments, FourSampleIntegerAttachmentsGiveIntegerTransfers) {
  qov::test::LogCapture log;
  ui::vulkan::testing::FakeVulkanDevice fake(
      [](ui::vulkan::testing::FakeVulkan& fake) {
        // Starts from the common interlock device and then widens only the integer attachment
        // counts, so this limit is what sets the device apart.
        ConfigureInterlockDevice(fake);
        fake.framebuffer_integer_color_sample_counts =
            VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
      },
      true);
  ASSERT_NE(fake.device, nullptr);
  IdleServices services(*fake.device);
  FakeObjects objects(*fake.device);
  RegisterFile register_file;
  memory::Memory memory;
  TraceWriter trace_writer(nullptr, false);
  {
    // Lives in its own block so that it is destroyed before the living objects are counted.
    VulkanRenderTargetCache cache(register_file, memory, trace_writer, 1, 1, services);
    ASSERT_TRUE(cache.Initialize(1));
    EXPECT_EQ(cache.GetPath(), Path::kHostRenderTargets);
    // Starts false, so the expected true must have been written by the call.
    bool integer = false;
    EXPECT_EQ(cache.OwnershipTransferFormatOf(CF::k_32_32_FLOAT, xenos::MsaaSamples::k4X, &integer),
              VK_FORMAT_R32G32_UINT);
    EXPECT_TRUE(integer);
    // The out parameter may be left off. Guest 2x transfers go through the integer format here as
    // well.
    EXPECT_EQ(cache.OwnershipTransferFormatOf(CF::k_16_16_FLOAT, xenos::MsaaSamples::k2X),
              VK_FORMAT_R16G16_UINT);
  }
  EXPECT_FALSE(log.Has("integer color attachments are unavailable"));
  EXPECT_EQ(objects.live(), 0u);
}

// Render passes, framebuffers and the per-draw update, with native 2x MSAA.
// Guest 2x takes 2 host samples where every attachment and sampled-image count has them, and 4
// where the setting is off.
TEST(RenderTargetCacheNativeTwoTimesMsaa, RenderPassSampleCounts) {
  ui::vulkan::testing::FakeVulkanDevice fake(
      [](ui::vulkan::testing::FakeVulkan& fake) {
        ConfigureInterlockDevice(fake);
        VkPhysicalDeviceLimits& limits = fake.properties.limits;
        // The 2-sample bit is added to what the base configuration offers. Integer sampling is in
        // the list this time, which is what bit-exact transfers of real 2x images need.
        for (VkSampleCountFlags* counts :
             {&limits.framebufferColorSampleCounts, &limits.framebufferDepthSampleCounts,
              &limits.framebufferStencilSampleCounts, &limits.sampledImageColorSampleCounts,
              &limits.sampledImageIntegerSampleCounts, &limits.sampledImageDepthSampleCounts,
              &limits.sampledImageStencilSampleCounts}) {
          *counts |= VK_SAMPLE_COUNT_2_BIT;
        }
        fake.framebuffer_integer_color_sample_counts =
            VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT;
      },
      true);
  ASSERT_NE(fake.device, nullptr);
  IdleServices services(*fake.device);
  FakeObjects objects(*fake.device);
  RegisterFile register_file;
  memory::Memory memory;
  TraceWriter trace_writer(nullptr, false);
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native 2x" : "2x on 4 samples");
    SettingOverride setting("native_2x_msaa", native ? "true" : "false");
    // Declared after the setting, so it is destroyed first, and anew in each pass, since the
    // choice is made at set-up.
    VulkanRenderTargetCache cache(register_file, memory, trace_writer, 1, 1, services);
    ASSERT_TRUE(cache.Initialize(1));
    ASSERT_EQ(cache.GetPath(), Path::kHostRenderTargets);
    EXPECT_EQ(cache.native_2x_attachments(), native);
    // Forgets the passes recorded so far, those of the previous pass of the loop included, so the
    // comparison below covers exactly the six made next.
    objects.render_pass_samples.clear();
    for (uint32_t msaa : {0u, 1u, 2u}) {
      // The sample count is the key's starting value; attachments are added on top of it.
      RenderPassKey key{msaa};
      key.SetColor(0, 0);
      ASSERT_NE(cache.GetHostRenderTargetsRenderPass(key), VK_NULL_HANDLE);
      // Assigning the bare sample count drops the colour attachment, so the second pass is depth
      // only.
      key.key = msaa;
      key.SetDepth(1);
      ASSERT_NE(cache.GetHostRenderTargetsRenderPass(key), VK_NULL_HANDLE);
    }
    const VkSampleCountFlagBits two = native ? VK_SAMPLE_COUNT_2_BIT : VK_SAMPLE_COUNT_4_BIT;
    // In creation order, a colour and a depth pass each for 1x, 2x and 4x. Only the middle pair
    // depends on the setting: 2 samples natively, otherwise 4.
    EXPECT_EQ(objects.render_pass_samples, (std::vector<VkSampleCountFlagBits>{
                                               VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_1_BIT, two,
                                               two, VK_SAMPLE_COUNT_4_BIT, VK_SAMPLE_COUNT_4_BIT}));
  }
  EXPECT_EQ(objects.live(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Settings and keys.

TEST(VulkanRenderTargetCacheSettings, RegisteredWithTheirTextRules) {
  const cvar::FlagInfo* path = cvar::FindFlag("render_target_path_vulkan");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->type, cvar::FlagType::kString);
  EXPECT_EQ(path->category, "GPU/Vulkan");
  // The path is chosen in the set-up, so this setting is fixed at start, while the fast path
  // setting below is live and can change between draws.
  EXPECT_EQ(path->lifecycle, cvar::FlagLifecycle::kInitOnly);
  EXPECT_EQ(path->default_value, "");
  const cvar::FlagInfo* fast_path = cvar::FindFlag("vulkan_rt_update_fast_path");
  ASSERT_NE(fast_path, nullptr);
  EXPECT_EQ(fast_path->type, cvar::FlagType::kBool);
  EXPECT_EQ(fast_path->lifecycle, cvar::FlagLifecycle::kLive);
  EXPECT_EQ(fast_path->default_value, "true");
  // Saved and restored by hand because the loop writes the variable directly, past
  // SettingOverride.
  const bool saved = cvars::vulkan_rt_update_fast_path;
  // Only some spellings mean true and the case matters: "True" and "on" are not errors but read as
  // false.
  for (const auto& [text, value] : std::vector<std::pair<const char*, bool>>{
           {"yes", true}, {"1", true}, {"true", true}, {"on", false}, {"True", false}}) {
    // Set to the opposite first, so a setter that ignored the text would be caught for true and
    // false alike.
    cvars::vulkan_rt_update_fast_path = !value;
    fast_path->setter(text);
    EXPECT_EQ(cvars::vulkan_rt_update_fast_path, value) << text;
  }
  cvars::vulkan_rt_update_fast_path = saved;
}

TEST(VulkanRenderTargetCacheKeys, HashesAndFormatNames) {
  // The standard 64-bit FNV-1a vectors.
  EXPECT_EQ(Fnv1aKeyHash::Hash("", 0), 0xCBF29CE484222325u);
  // One byte is the shortest input that runs the hash's mixing step; the empty input before it
  // returns the starting value unchanged.
  EXPECT_EQ(Fnv1aKeyHash::Hash("a", 1), 0xAF63DC4C8601EC8Cu);
  EXPECT_EQ(Fnv1aKeyHash::Hash("foobar", 6), 0x85944171F73967E8u);
  // Both keys carry format number 1. The depth flag decides which name it gets, kD24FS8 or
  // k_8_8_8_8_GAMMA. Wrapping the expected name in a string makes the comparison go by text and
  // not by pointer.
  EXPECT_EQ(VulkanRenderTargetCache::GetRenderTargetKeyFormatName(
                RenderTargetKey::Make(0, 1, xenos::MsaaSamples::k1X, true, 1)),
            std::string("kD24FS8"));
  EXPECT_EQ(VulkanRenderTargetCache::GetRenderTargetKeyFormatName(
                RenderTargetKey::Make(0, 1, xenos::MsaaSamples::k1X, false, 1)),
            std::string("k_8_8_8_8_GAMMA"));
}

}  // namespace
}  // namespace qov::graphics::vulkan
