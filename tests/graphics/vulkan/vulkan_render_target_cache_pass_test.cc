// Render passes, framebuffers and the per-draw update of the Vulkan render target cache on
// lavapipe under the validation layer: render passes and framebuffers made for keys (the layer
// checks each against its images), their caches and failures, the update's attachment barriers
// checked by drawing through the chosen render pass or dynamic rendering, its fast path, extreme
// surface words, the cache clear, and the cache's own passes through the test command processor.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan {
namespace {

using testing::TestCommandProcessor;
using ui::vulkan::testing::DeviceFunctionHook;
using Functions = ui::vulkan::VulkanDevice::Functions;
using RenderTarget = RenderTargetCache::RenderTarget;
using VulkanRenderTarget = VulkanRenderTargetCache::VulkanRenderTarget;

constexpr uint32_t kColorInfoRegisters[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO,
                                             reg::RB_COLOR2_INFO, reg::RB_COLOR3_INFO};

// A setting's value for the scope.
class BoolSetting {
 public:
  BoolSetting(bool& setting, bool value) : setting_(setting), saved_(setting) { setting = value; }
  ~BoolSetting() { setting_ = saved_; }

 private:
  bool& setting_;
  bool saved_;
};

class VulkanRenderTargetCachePassTest : public ui::vulkan::testing::VulkanTest {
 protected:
  VulkanRenderTargetCachePassTest() : VulkanTest(Options::OffscreenSynchronized()) {}

  void SetUp() override {
    VulkanTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    trace_writer_ = std::make_unique<TraceWriter>(nullptr, false);
    cp_ = std::make_unique<TestCommandProcessor>(device());
    ASSERT_TRUE(cp_->initialized());
    cache_ = std::make_unique<VulkanRenderTargetCache>(regs_, memory_, *trace_writer_, 1, 1, *cp_);
    ASSERT_TRUE(cache_->Initialize(1));
    ASSERT_EQ(cache_->GetPath(), RenderTargetCache::Path::kHostRenderTargets);
    cache_->SetDrawExtentEstimate([this](bool, const Shader*) {
      ++full_updates_;
      return 720u;
    });
    VulkanRenderTargetCache* cache = cache_.get();
    cp_->AddHooks({.begin_frame = [cache] { cache->BeginFrame(); },
                   .end_submission = [cache] { cache->EndSubmission(); },
                   .completed_submission_updated = [cache] { cache->OnSubmissionCompleted(); }});
    // A 1280-pixel surface at 1x, colour 0 at tile 0 and depth at tile 600.
    Surface(1280, 0);
    Color(0, 0, 0);
    Depth(600, 0);
  }
  void TearDown() override {
    if (cp_) {
      cp_->AwaitAllSubmissionsCompleted();
    }
    cache_.reset();
    cp_.reset();
    VulkanTest::TearDown();
  }

  void Surface(uint32_t pitch, uint32_t msaa) {
    regs_.Set(reg::RB_SURFACE_INFO, pitch | msaa << 16);
  }
  void Color(uint32_t index, uint32_t base, uint32_t format) {
    regs_.Set(kColorInfoRegisters[index], base | format << 16);
  }
  void Depth(uint32_t base, uint32_t format) { regs_.Set(reg::RB_DEPTH_INFO, base | format << 16); }
  // Depth test and write on when `depth`; the colour mask enables all four components of each
  // listed colour index.
  bool Draw(bool depth, std::initializer_list<uint32_t> colors) {
    uint32_t mask = 0;
    for (uint32_t i : colors) {
      mask |= 0xFu << (4 * i);
    }
    return cache_->Update(true, depth ? 0x6 : 0, mask, nullptr);
  }

  RenderPassKey Key(uint32_t msaa) const { return RenderPassKey{msaa}; }

  // Records a begin of the last update's render pass (or dynamic rendering from its
  // attachments), an empty pass and its end, the way the command processor draws.
  void RecordLastPass(bool dynamic_rendering) {
    cp_->FlushPendingBarriers();
    const Framebuffer* framebuffer = cache_->last_update_framebuffer();
    ASSERT_NE(framebuffer, nullptr);
    const VkRect2D area = {{0, 0}, framebuffer->host_extent};
    RecordedCommandBuffer& stream = cp_->recorded_command_buffer();
    if (dynamic_rendering) {
      VkRenderingAttachmentInfo colors[4];
      uint32_t color_count;
      VkRenderingAttachmentInfo depth, stencil;
      const bool has_depth = cache_->GetRenderingAttachments(colors, color_count, depth, stencil);
      VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
      info.renderArea = area;
      info.layerCount = 1;
      info.colorAttachmentCount = color_count;
      info.pColorAttachments = color_count ? colors : nullptr;
      info.pDepthAttachment = has_depth ? &depth : nullptr;
      info.pStencilAttachment = has_depth ? &stencil : nullptr;
      stream.AppendBeginRendering(info);
      stream.AppendCommand(RecordedCommand::EndRendering, 0);
    } else {
      auto* begin =
          stream.AppendCommand<recorded::BeginRenderPass>(RecordedCommand::BeginRenderPass);
      begin->render_pass = cache_->last_update_render_pass();
      begin->framebuffer = framebuffer->framebuffer;
      begin->render_area = area;
      begin->contents = VK_SUBPASS_CONTENTS_INLINE;
      stream.AppendCommand(RecordedCommand::EndRenderPass, 0);
    }
  }

  VulkanRenderTarget* Slot(uint32_t slot) const {
    return static_cast<VulkanRenderTarget*>(cache_->kept_render_targets()[slot]);
  }

  RegisterFile regs_;
  memory::Memory memory_;
  std::unique_ptr<TraceWriter> trace_writer_;
  std::unique_ptr<TestCommandProcessor> cp_;
  std::unique_ptr<VulkanRenderTargetCache> cache_;
  uint32_t full_updates_ = 0;
};

// Render passes of a table of keys, each checked by the validation layer at creation and, for
// keys with attachments, by a framebuffer of real render targets; every key is made once.
TEST_F(VulkanRenderTargetCachePassTest, RenderPassesForKeys) {
  struct Case {
    const char* name;
    uint32_t msaa;
    int depth_format;                                   // -1: none
    std::vector<std::pair<uint32_t, uint32_t>> colors;  // (index, key format)
    bool transfer_formats;
  };
  const Case cases[] = {
      {"no attachments", 0, -1, {}, false},
      {"no attachments 4x", 2, -1, {}, false},
      {"D24S8", 0, 0, {}, false},
      {"D24FS8 4x", 2, 1, {}, false},
      {"colour 0 and 2 with a gap", 0, -1, {{0, 0}, {2, 14}}, false},
      {"four colours and depth", 0, 0, {{0, 0}, {1, 4}, {2, 6}, {3, 15}}, false},
      {"guest 2x on 4 host samples", 1, 0, {{0, 2}}, false},
      {"transfer formats", 0, -1, {{0, 4}, {1, 5}, {2, 14}, {3, 15}}, true},
      {"transfer formats 4x", 2, -1, {{0, 7}, {1, 15}}, true},
  };
  uint32_t creations = 0;
  DeviceFunctionHook<&Functions::vkCreateRenderPass> count(device(), [&](auto... args) {
    ++creations;
    return decltype(count)::Original()(args...);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPassKey key{c.msaa};
    if (c.depth_format >= 0) {
      key.SetDepth(uint32_t(c.depth_format));
    }
    for (auto [index, format] : c.colors) {
      key.SetColor(index, format);
    }
    if (c.transfer_formats) {
      key.key |= RenderPassKey::kTransferFormatsBit;
    }
    const uint32_t before = creations;
    const VkRenderPass render_pass = cache_->GetHostRenderTargetsRenderPass(key);
    ASSERT_NE(render_pass, VK_NULL_HANDLE);
    EXPECT_EQ(cache_->GetHostRenderTargetsRenderPass(key), render_pass);
    EXPECT_EQ(creations, before + 1);
    if (!key.has_attachments()) {
      continue;
    }
    // Render targets of the key's formats at one pitch, bases 0, 200, 400, ...
    RenderTarget* render_targets[5] = {};
    uint32_t base = 0;
    if (c.depth_format >= 0) {
      render_targets[0] = cache_->GetOrCreateRenderTarget(RenderTargetKey::Make(
          base, 16, xenos::MsaaSamples(c.msaa), true, uint32_t(c.depth_format)));
      base += 200;
    }
    for (auto [index, format] : c.colors) {
      render_targets[1 + index] = cache_->GetOrCreateRenderTarget(
          RenderTargetKey::Make(base, 16, xenos::MsaaSamples(c.msaa), false, format));
      base += 200;
    }
    const Framebuffer* framebuffer =
        cache_->GetFramebufferForRenderTargets(key, 16, render_targets);
    ASSERT_NE(framebuffer, nullptr);
    EXPECT_EQ(framebuffer->host_extent.width, c.msaa == 2 ? 640u : 1280u);
    EXPECT_EQ(cache_->GetFramebufferForRenderTargets(key, 16, render_targets), framebuffer);
  }
}

// No attachments: no dependencies, and the framebuffer of pitch 0 is 8192 x 8192 within the
// device's limits.
TEST_F(VulkanRenderTargetCachePassTest, AttachmentlessKeyHasNoDependenciesAndFullSize) {
  uint32_t dependency_count = ~0u;
  DeviceFunctionHook<&Functions::vkCreateRenderPass> inspect(
      device(), [&](VkDevice vk_device, const VkRenderPassCreateInfo* info,
                    const VkAllocationCallbacks* allocator, VkRenderPass* out) {
        dependency_count = info->dependencyCount;
        EXPECT_EQ(info->attachmentCount, 0u);
        EXPECT_EQ(info->pSubpasses[0].colorAttachmentCount, 0u);
        return decltype(inspect)::Original()(vk_device, info, allocator, out);
      });
  RenderTarget* none[5] = {};
  const Framebuffer* framebuffer = cache_->GetFramebufferForRenderTargets(Key(0), 0, none);
  ASSERT_NE(framebuffer, nullptr);
  EXPECT_EQ(dependency_count, 0u);
  const auto& properties = device().properties();
  EXPECT_EQ(framebuffer->host_extent.width, std::min(8192u, properties.maxFramebufferWidth));
  EXPECT_EQ(framebuffer->host_extent.height, std::min(8192u, properties.maxFramebufferHeight));
}

// An invalid sample count gives null and is not remembered; a failed creation is logged once and
// remembered; a failed framebuffer is silent and tried again.
TEST_F(VulkanRenderTargetCachePassTest, FailuresOfRenderPassesAndFramebuffers) {
  EXPECT_EQ(cache_->GetHostRenderTargetsRenderPass(Key(3)), VK_NULL_HANDLE);
  uint32_t creations = 0;
  {
    DeviceFunctionHook<&Functions::vkCreateRenderPass> fail(device(), [&](auto...) {
      ++creations;
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    });
    RenderPassKey key{0};
    key.SetColor(0, 0);
    EXPECT_EQ(cache_->GetHostRenderTargetsRenderPass(key), VK_NULL_HANDLE);
    EXPECT_EQ(cache_->GetHostRenderTargetsRenderPass(key), VK_NULL_HANDLE);
    EXPECT_EQ(creations, 1u);
    // The draw that needs it is dropped.
    EXPECT_FALSE(Draw(false, {0}));
  }
  EXPECT_EQ(log().Count("VulkanRenderTargetCache: Failed to create a render pass"), 1u);
  // A colour format without a host format (13) is refused before Vulkan sees it.
  RenderPassKey unknown{0};
  unknown.SetColor(1, 13);
  EXPECT_EQ(cache_->GetHostRenderTargetsRenderPass(unknown), VK_NULL_HANDLE);
  EXPECT_EQ(log().Count("VulkanRenderTargetCache: Failed to create a render pass"), 2u);

  uint32_t framebuffer_creations = 0;
  {
    DeviceFunctionHook<&Functions::vkCreateFramebuffer> fail(device(), [&](auto...) {
      ++framebuffer_creations;
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    });
    EXPECT_FALSE(Draw(true, {}));
    EXPECT_FALSE(Draw(true, {}));
    // The first draw also tried the framebuffer of its transfer destination alone (skipped);
    // the second finds its tiles already claimed.
    EXPECT_EQ(framebuffer_creations, 3u);
  }
  EXPECT_TRUE(Draw(true, {}));
  EXPECT_NE(cache_->last_update_framebuffer(), nullptr);
}

// The update's render pass, framebuffer and barriers are drawable: the validation layer checks
// the attachments' layouts at submission, through a render pass and through dynamic rendering.
TEST_F(VulkanRenderTargetCachePassTest, UpdatedTargetsAreDrawable) {
  for (bool dynamic_rendering : {false, true}) {
    SCOPED_TRACE(dynamic_rendering ? "dynamic rendering" : "render pass");
    ASSERT_TRUE(cp_->BeginFrame());
    Color(2, 300, 6);
    ASSERT_TRUE(Draw(true, {0, 2}));
    const RenderPassKey key = cache_->last_update_render_pass_key();
    EXPECT_TRUE(key.has_depth() && key.has_color(0) && !key.has_color(1) && key.has_color(2));
    EXPECT_EQ(key.color_format(2), 6u);
    // Depth and two colours move into attachment state.
    ASSERT_EQ(cp_->pending_image_barriers().size(), dynamic_rendering ? 0u : 3u);
    RecordLastPass(dynamic_rendering);
    if (dynamic_rendering) {
      VkRenderingAttachmentInfo colors[4];
      uint32_t color_count;
      VkRenderingAttachmentInfo depth, stencil;
      ASSERT_TRUE(cache_->GetRenderingAttachments(colors, color_count, depth, stencil));
      EXPECT_EQ(color_count, 3u);
      EXPECT_EQ(colors[0].imageView, Slot(1)->view_main());
      EXPECT_EQ(colors[1].imageView, VkImageView(VK_NULL_HANDLE));
      EXPECT_EQ(colors[2].imageView, Slot(3)->view_main());
      EXPECT_EQ(depth.imageView, Slot(0)->view_depth_stencil());
      EXPECT_EQ(stencil.imageView, depth.imageView);
    }
    ASSERT_TRUE(cp_->EndFrame());
    EXPECT_EQ(Slot(0)->current_layout(), VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(Slot(1)->current_layout(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  }
}

// A second identical draw takes the fast path: no base update, nothing recorded or queued. A
// frame start, a submission boundary or a changed input forces the full update; an unclipped
// draw and the switched-off setting never take it.
TEST_F(VulkanRenderTargetCachePassTest, FastPath) {
  ASSERT_TRUE(cp_->BeginFrame());
  ASSERT_TRUE(Draw(true, {0}));
  ASSERT_EQ(full_updates_, 1u);
  cp_->FlushPendingBarriers();
  const size_t words = cp_->recorded_command_buffer().size_words();
  ASSERT_TRUE(Draw(true, {0}));
  EXPECT_EQ(full_updates_, 1u);
  EXPECT_EQ(cp_->recorded_command_buffer().size_words(), words);
  EXPECT_TRUE(cp_->pending_image_barriers().empty());

  // Each register of the snapshot changed alone (bit 20 is no field the update's choice or the
  // fast path's own condition reads), then each argument.
  uint32_t expected = 1;
  for (uint32_t index :
       {reg::RB_SURFACE_INFO, reg::RB_DEPTH_INFO, reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO,
        reg::RB_COLOR2_INFO, reg::RB_COLOR3_INFO, reg::RB_MODECONTROL, reg::PA_SC_WINDOW_OFFSET,
        reg::PA_SC_WINDOW_SCISSOR_TL, reg::PA_SC_WINDOW_SCISSOR_BR, reg::PA_SC_SCREEN_SCISSOR_BR,
        reg::PA_CL_CLIP_CNTL, reg::PA_CL_VTE_CNTL, reg::PA_SU_SC_MODE_CNTL, reg::PA_SU_VTX_CNTL,
        reg::PA_CL_VPORT_YOFFSET, reg::PA_CL_VPORT_YSCALE}) {
    SCOPED_TRACE(index);
    regs_.Set(index, regs_.Get(index) ^ (1u << 20));
    ASSERT_TRUE(Draw(true, {0}));
    EXPECT_EQ(full_updates_, ++expected);
    ASSERT_TRUE(Draw(true, {0}));
    EXPECT_EQ(full_updates_, expected);
  }
  ASSERT_TRUE(cache_->Update(true, 0x6, 0x1, nullptr));
  EXPECT_EQ(full_updates_, ++expected);
  ASSERT_TRUE(cache_->Update(true, 0x2, 0x1, nullptr));
  EXPECT_EQ(full_updates_, ++expected);
  ASSERT_TRUE(cache_->Update(false, 0x2, 0x1, nullptr));
  ASSERT_TRUE(cache_->Update(true, 0x2, 0x1, nullptr));
  EXPECT_EQ(full_updates_, ++expected);
  ASSERT_TRUE(Draw(true, {0}));
  EXPECT_EQ(full_updates_, ++expected);

  // A submission boundary, then a frame start.
  ASSERT_TRUE(cp_->EndSubmission(false));
  ASSERT_TRUE(cp_->BeginSubmission(true));
  ASSERT_TRUE(Draw(true, {0}));
  EXPECT_EQ(full_updates_, ++expected);
  ASSERT_TRUE(cp_->EndFrame());
  ASSERT_TRUE(cp_->BeginFrame());
  ASSERT_TRUE(Draw(true, {0}));
  EXPECT_EQ(full_updates_, ++expected);
  // Attachments already in their state: the full update queues nothing.
  EXPECT_TRUE(cp_->pending_image_barriers().empty());

  regs_.Set(reg::PA_CL_CLIP_CNTL, 1u << 16);
  ASSERT_TRUE(Draw(true, {0}));
  ASSERT_TRUE(Draw(true, {0}));
  expected += 2;
  EXPECT_EQ(full_updates_, expected);
  regs_.Set(reg::PA_CL_CLIP_CNTL, 0);
  {
    BoolSetting off(cvars::vulkan_rt_update_fast_path, false);
    ASSERT_TRUE(Draw(true, {0}));
    ASSERT_TRUE(Draw(true, {0}));
    expected += 2;
    EXPECT_EQ(full_updates_, expected);
  }
  {
    BoolSetting debug(cvars::debug_rt_cache_ownership, true);
    ASSERT_TRUE(Draw(true, {0}));
    ASSERT_TRUE(Draw(true, {0}));
    expected += 2;
    EXPECT_EQ(full_updates_, expected);
  }
  ASSERT_TRUE(cp_->EndFrame());
}

// Extreme surface words from the guest: pitch 0 binds nothing and gets the attachment-less pass
// at full size; all bits set (sample field 3) drops the draw and keeps the last choice.
TEST_F(VulkanRenderTargetCachePassTest, ExtremeSurfaceWords) {
  ASSERT_TRUE(Draw(true, {0}));
  const VkRenderPass bound = cache_->last_update_render_pass();
  regs_.Set(reg::RB_SURFACE_INFO, 0xFFFFFFFF);
  EXPECT_FALSE(Draw(true, {0}));
  EXPECT_EQ(cache_->last_update_render_pass(), bound);
  regs_.Set(reg::RB_SURFACE_INFO, 0);
  ASSERT_TRUE(Draw(true, {0}));
  EXPECT_FALSE(cache_->last_update_render_pass_key().has_attachments());
  const Framebuffer* framebuffer = cache_->last_update_framebuffer();
  ASSERT_NE(framebuffer, nullptr);
  EXPECT_EQ(framebuffer->host_extent.width,
            std::min(8192u, device().properties().maxFramebufferWidth));
}

// Moving colour 3 keeps the render pass and makes a new framebuffer; the old one stays cached.
TEST_F(VulkanRenderTargetCachePassTest, ColorThreeBaseChangeReusesTheRenderPass) {
  uint32_t render_passes = 0;
  uint32_t framebuffers = 0;
  DeviceFunctionHook<&Functions::vkCreateRenderPass> count_passes(device(), [&](auto... args) {
    ++render_passes;
    return decltype(count_passes)::Original()(args...);
  });
  DeviceFunctionHook<&Functions::vkCreateFramebuffer> count_framebuffers(
      device(), [&](auto... args) {
        ++framebuffers;
        return decltype(count_framebuffers)::Original()(args...);
      });
  Color(3, 1000, 0);
  ASSERT_TRUE(Draw(false, {0, 3}));
  const VkRenderPass render_pass = cache_->last_update_render_pass();
  const Framebuffer* first = cache_->last_update_framebuffer();
  Color(3, 1300, 0);
  ASSERT_TRUE(Draw(false, {0, 3}));
  EXPECT_EQ(cache_->last_update_render_pass(), render_pass);
  EXPECT_NE(cache_->last_update_framebuffer(), first);
  // Besides the draw's: the one-attachment pass and framebuffer of the transfer of the tiles the
  // moved colour 3 takes over from the earlier one.
  EXPECT_EQ(render_passes, 2u);
  EXPECT_EQ(framebuffers, 3u);
  Color(3, 1000, 0);
  ASSERT_TRUE(Draw(false, {0, 3}));
  EXPECT_EQ(cache_->last_update_framebuffer(), first);
  // Only the framebuffer of the transfer back into the first colour 3 is new.
  EXPECT_EQ(render_passes, 2u);
  EXPECT_EQ(framebuffers, 4u);
}

// Guest 2x without native 2x: the key keeps sample field 1, apart from 4x, while the render
// pass takes 4 host samples (the layer checks them against the 4-sample images).
TEST_F(VulkanRenderTargetCachePassTest, GuestTwoTimesMsaaOnFourHostSamples) {
  ASSERT_FALSE(cache_->native_2x_attachments());
  Surface(1280, 1);
  ASSERT_TRUE(Draw(true, {0}));
  EXPECT_EQ(cache_->last_update_render_pass_key().msaa_samples(), 1u);
  const VkRenderPass two = cache_->last_update_render_pass();
  Surface(1280, 2);
  ASSERT_TRUE(Draw(true, {0}));
  EXPECT_EQ(cache_->last_update_render_pass_key().msaa_samples(), 2u);
  EXPECT_NE(cache_->last_update_render_pass(), two);
}

// ClearCache forgets the last pass and destroys every framebuffer and render pass (the layer
// reports any left at the device's end); the next draw makes them again.
TEST_F(VulkanRenderTargetCachePassTest, ClearCacheDestroysPassesAndFramebuffers) {
  uint32_t render_passes = 0;
  DeviceFunctionHook<&Functions::vkCreateRenderPass> count(device(), [&](auto... args) {
    ++render_passes;
    return decltype(count)::Original()(args...);
  });
  ASSERT_TRUE(cp_->BeginFrame());
  ASSERT_TRUE(Draw(true, {0}));
  ASSERT_TRUE(cp_->EndFrame());
  ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
  uint32_t destroyed_passes = 0;
  uint32_t destroyed_framebuffers = 0;
  {
    DeviceFunctionHook<&Functions::vkDestroyRenderPass> passes(device(), [&](auto... args) {
      ++destroyed_passes;
      decltype(passes)::Original()(args...);
    });
    DeviceFunctionHook<&Functions::vkDestroyFramebuffer> framebuffers(device(), [&](auto... args) {
      ++destroyed_framebuffers;
      decltype(framebuffers)::Original()(args...);
    });
    cache_->ClearCache();
  }
  EXPECT_EQ(destroyed_passes, 1u);
  EXPECT_EQ(destroyed_framebuffers, 1u);
  EXPECT_EQ(cache_->last_update_render_pass(), VkRenderPass(VK_NULL_HANDLE));
  EXPECT_EQ(cache_->last_update_framebuffer(), nullptr);
  ASSERT_TRUE(cp_->BeginFrame());
  ASSERT_TRUE(Draw(true, {0}));
  EXPECT_EQ(full_updates_, 2u);
  EXPECT_EQ(render_passes, 2u);
  RecordLastPass(false);
  ASSERT_TRUE(cp_->EndFrame());
}

// The cache's own one-attachment passes through the command-processor services: beginning the
// current pass again records nothing, another framebuffer ends the first, and the layer checks
// the passes on a colour and a depth render target, with render passes and dynamic rendering.
TEST_F(VulkanRenderTargetCachePassTest, RenderTargetCachePasses) {
  ASSERT_TRUE(device().properties().dynamicRendering);
  for (bool dynamic_rendering : {false, true}) {
    SCOPED_TRACE(dynamic_rendering ? "dynamic rendering" : "render pass");
    BoolSetting rendering(cvars::vulkan_dynamic_rendering, dynamic_rendering);
    ASSERT_TRUE(cp_->BeginFrame());
    ASSERT_TRUE(Draw(true, {0}));
    RenderPassKey color_key{0};
    color_key.SetColor(0, 0);
    RenderPassKey depth_key{0};
    depth_key.SetDepth(0);
    RenderTarget* color_only[5] = {nullptr, Slot(1)};
    RenderTarget* depth_only[5] = {Slot(0)};
    const Framebuffer* color = cache_->GetFramebufferForRenderTargets(color_key, 16, color_only);
    const Framebuffer* depth = cache_->GetFramebufferForRenderTargets(depth_key, 16, depth_only);
    ASSERT_TRUE(color && depth);
    const VkRenderPass color_pass = cache_->GetHostRenderTargetsRenderPass(color_key);
    const VkRenderPass depth_pass = cache_->GetHostRenderTargetsRenderPass(depth_key);
    const RecordedCommand begin =
        dynamic_rendering ? RecordedCommand::BeginRendering : RecordedCommand::BeginRenderPass;
    const RecordedCommand end =
        dynamic_rendering ? RecordedCommand::EndRendering : RecordedCommand::EndRenderPass;
    cp_->BeginRenderTargetCachePass(color_pass, *color, Slot(1)->view_main(), false);
    cp_->BeginRenderTargetCachePass(color_pass, *color, Slot(1)->view_main(), false);
    EXPECT_EQ(cp_->CountRecorded(begin), 1u);
    cp_->BeginRenderTargetCachePass(depth_pass, *depth, Slot(0)->view_depth_stencil(), true);
    EXPECT_EQ(cp_->CountRecorded(begin), 2u);
    EXPECT_EQ(cp_->CountRecorded(end), 1u);
    EXPECT_TRUE(cp_->render_pass_active());
    ASSERT_TRUE(cp_->EndFrame());
    EXPECT_FALSE(cp_->render_pass_active());
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
