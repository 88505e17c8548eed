// The draws' dynamic state as recorded for a pipeline that leaves all of it dynamic, replayed on
// lavapipe under the validation layer: the first draw of a stream sets every state the pipeline
// needs, the scissor and blend constants shape the picture, and a zero-sized viewport draws
// nothing.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "graphics/register_names.h"
#include "graphics/vulkan/recorded_command_buffer.h"
#include "graphics/vulkan/support/recorded_stream_test.h"
#include "graphics/vulkan/vulkan_draw_state.h"

namespace qov::graphics::vulkan {
namespace {

// Width and height of the square target in pixels. The scissor, viewport, render area and
// read-back loop all derive from it, and it must stay even so that kTarget / 2 splits the picture
// into equal halves.
constexpr uint32_t kTarget = 8;

// A triangle over the whole target.
constexpr const char* kVertexShader = R"(#version 450
void main() {
  vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// White makes the blend constants visible directly: each channel comes out as 1.0 * constant +
// destination * 0, which is the constant itself.
constexpr const char* kWhiteFragmentShader = R"(#version 450
layout(location = 0) out vec4 color;
void main() { color = vec4(1.0); }
)";

class DynamicStateGpuTest : public testing::RecordedStreamTest {
 protected:
  // Every state the draw path records is dynamic; the colour is the blend constants (source
  // factor constant colour, destination factor zero).
  void MakePipeline() {
    // An empty layout is enough, as neither shader uses descriptors or push constants.
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ASSERT_EQ(dfn().vkCreatePipelineLayout(vk_device(), &layout_info, nullptr, &layout_),
              VK_SUCCESS);
    // Registered only once creation has succeeded. The lambda captures this and reads layout_ when
    // it runs, so the member must keep the handle until tear-down.
    DestroyAtTearDown([this] { dfn().vkDestroyPipelineLayout(vk_device(), layout_, nullptr); });
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = CompileShaderModule(VK_SHADER_STAGE_VERTEX_BIT, kVertexShader);
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = CompileShaderModule(VK_SHADER_STAGE_FRAGMENT_BIT, kWhiteFragmentShader);
    stages[1].pName = "main";
    ASSERT_NE(stages[0].module, VK_NULL_HANDLE);
    ASSERT_NE(stages[1].module, VK_NULL_HANDLE);
    // No bindings or attributes: the vertex shader builds its corners from gl_VertexIndex alone,
    // so the draws need no vertex buffer.
    VkPipelineVertexInputStateCreateInfo vertex_input = {
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo input_assembly = {
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport = {
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts stay part of the pipeline even though the viewport and scissor themselves are
    // dynamic, so only the pointers to their values are left null.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rasterization = {
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    rasterization.cullMode = VK_CULL_MODE_NONE;
    // With depth bias enabled, the dynamic bias values have to be set before a draw. This makes
    // the recorded depth bias a real requirement of the pipeline although there is no depth
    // attachment.
    rasterization.depthBiasEnable = VK_TRUE;
    // Line width is not among the dynamic states below, so it needs a valid static value.
    rasterization.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment = {};
    blend_attachment.blendEnable = VK_TRUE;
    // The destination factor of zero discards the clear colour wherever a fragment lands, so a
    // covered pixel depends only on the blend constants and not on what was there before.
    blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_COLOR;
    blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    blend_attachment.colorBlendOp = VK_BLEND_OP_ADD;
    blend_attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
    blend_attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    blend_attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    // The zero-initialised mask would block every channel, and the draws would leave the clear
    // colour untouched.
    blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                      VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend = {
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    // The pipeline supplies no values for these states; each has to come from commands recorded
    // ahead of the draw, which is what RecordDynamicState is tested for.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT,
                                             VK_DYNAMIC_STATE_SCISSOR,
                                             VK_DYNAMIC_STATE_DEPTH_BIAS,
                                             VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                                             VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
                                             VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
                                             VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dynamic = {
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = uint32_t(std::size(dynamic_states));
    dynamic.pDynamicStates = dynamic_states;
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    // The pipeline is built for dynamic rendering: this structure, chained through pNext, takes
    // the place of a render pass. Its format has to match the image the test renders to.
    VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &input_assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout_;
    // The create info points at locals of this function, which is fine because Vulkan reads them
    // only during the call.
    ASSERT_EQ(
        dfn().vkCreateGraphicsPipelines(vk_device(), VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_),
        VK_SUCCESS);
    DestroyAtTearDown([this] { dfn().vkDestroyPipeline(vk_device(), pipeline_, nullptr); });
  }

  // Builds a layout transition for a colour image with one mip level and one array layer. Both
  // queue families are ignored, so no ownership transfer takes place.
  static VkImageMemoryBarrier Barrier(VkImage image, VkAccessFlags src, VkAccessFlags dst,
                                      VkImageLayout old_layout, VkImageLayout new_layout) {
    VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src;
    barrier.dstAccessMask = dst;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
  }

  // Both handles are filled in by MakePipeline and destroyed by the callbacks it registers.
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// Two draws go into one stream. The first should colour the left half with the blend constants;
// the second is set up so that any pixel it touched would change visibly. The right half should
// keep the clear colour.
TEST_F(DynamicStateGpuTest, RecordedStatesDrawThePictureTheRegistersDescribe) {
  MakePipeline();
  const testing::TestImage target =
      CreateImage(VK_FORMAT_R8G8B8A8_UNORM, kTarget, kTarget,
                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  ASSERT_NE(target.view, VK_NULL_HANDLE);

  // Window scissor over the left half, blend constants (0, 1, 0.5, 1), stencil on with
  // different faces, a polygon offset.
  auto regs = std::make_unique<RegisterFile>();
  regs->Set(reg::RB_SURFACE_INFO, kTarget);
  regs->Set(reg::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
  // The bottom edge is in the upper 16 bits and the right edge in the lower: (8 << 16) | 4 =
  // 0x00080004, so columns 0 to 3 of all eight rows are drawn.
  regs->Set(reg::PA_SC_WINDOW_SCISSOR_BR, (kTarget << 16) | (kTarget / 2));
  // 0x2000 is 8192 in each direction, far beyond the target, so the window scissor alone decides
  // the visible area.
  regs->Set(reg::PA_SC_SCREEN_SCISSOR_BR, (0x2000u << 16) | 0x2000);
  // Red is not written here; the picture checked below relies on it being 0 for the first draw.
  regs->SetFloat(reg::RB_BLEND_GREEN, 1.0f);
  regs->SetFloat(reg::RB_BLEND_BLUE, 0.5f);
  regs->SetFloat(reg::RB_BLEND_ALPHA, 1.0f);
  // The two registers differ in each of their three low bytes (A5 and 01, 80 and 08, FF and 0F),
  // so the faces share none of these values.
  regs->Set(reg::RB_STENCILREFMASK, 0x00FF80A5u);
  regs->Set(reg::RB_STENCILREFMASK_BF, 0x000F0801u);
  regs->Set(reg::PA_SU_SC_MODE_CNTL, 1u << 11);
  regs->SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE, 1.0f);
  regs->SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET, 1.0f);
  draw_util::HostViewport viewport;
  viewport.width = kTarget;
  viewport.height = kTarget;
  DynamicStateEnvironment environment;
  DynamicStateDraw draw;
  // The draw holds a pointer, so the later change to viewport.width reaches the second
  // RecordDynamicState call without touching draw again.
  draw.viewport = &viewport;
  draw.primitive_polygonal = true;
  draw.normalized_depth_control = 1 | (1u << 7);
  // Carried, together with dirty, from the first RecordDynamicState call to the second. Starting
  // with every dirty bit set forces the first call to record all states, as a new stream inherits
  // none.
  DynamicStateValues current;
  uint32_t dirty = kDynamicStateBitAll;

  RecordedCommandBuffer stream(owner());
  RecordedDynamicStateSink sink(stream);
  {
    // The old contents may be discarded by a transition from the undefined layout, because the
    // attachment is cleared on load anyway.
    const VkImageMemoryBarrier to_attachment =
        Barrier(target.image, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    stream.AppendPipelineBarrier(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                 VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0,
                                 nullptr, 1, &to_attachment);
  }
  VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = target.view;
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // Opaque blue differs from the blend constants in green and blue, so undrawn pixels cannot be
  // mistaken for drawn ones.
  color.clearValue.color = {{0.0f, 0.0f, 1.0f, 1.0f}};
  VkRenderingInfo rendering = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, {kTarget, kTarget}};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &color;
  stream.AppendBeginRendering(rendering);
  auto* bind = stream.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
  bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
  bind->pipeline = pipeline_;
  // The first draw sets every state the pipeline leaves dynamic (the validation layer fails the
  // draw otherwise); the reference differs by face, so it takes two commands.
  const size_t before = stream.size_words();
  RecordDynamicState(*regs, environment, draw, current, dirty, sink);
  EXPECT_GT(stream.size_words(), before);
  EXPECT_EQ(dirty, 0u);
  *stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {3, 1, 0, 0};
  // A second draw, white over everything, with a zero-sized viewport: nothing lands.
  viewport.width = 0;
  // The scissor now covers the whole target and red is 1, so a draw that landed would give about
  // (255, 255, 128, 255) everywhere, adding red to both halves. Dirty is still 0 here, unlike
  // before the first draw.
  regs->Set(reg::PA_SC_WINDOW_SCISSOR_BR, (kTarget << 16) | kTarget);
  regs->SetFloat(reg::RB_BLEND_RED, 1.0f);
  RecordDynamicState(*regs, environment, draw, current, dirty, sink);
  *stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {3, 1, 0, 0};
  // Rendering has to end before the next barrier, since a layout transition of the attachment is
  // not allowed inside it.
  stream.AppendCommand(RecordedCommand::EndRendering, 0);
  {
    // Makes the colour writes visible to the copy and leaves the image in the layout that
    // ReadImage is told to expect.
    const VkImageMemoryBarrier to_transfer =
        Barrier(target.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    stream.AppendPipelineBarrier(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &to_transfer);
  }
  // Up to here commands were only recorded; the image gets its contents from this replay.
  ASSERT_TRUE(ReplayAndSubmit(stream));

  const std::vector<uint8_t> pixels = ReadImage(target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 4);
  ASSERT_EQ(pixels.size(), size_t{kTarget * kTarget * 4});
  for (uint32_t y = 0; y < kTarget; ++y) {
    for (uint32_t x = 0; x < kTarget; ++x) {
      SCOPED_TRACE(::testing::Message() << x << ", " << y);
      // Rows are tightly packed with four bytes per pixel: pixel (4, 1) starts at byte (1 * 8 + 4)
      // * 4 = 48.
      const uint8_t* p = &pixels[(y * kTarget + x) * 4];
      if (x < kTarget / 2) {
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 255);
        // 0.5 * 255 is 127.5, which may be stored as 127 or 128, hence the tolerance of 1. The
        // other channels are exactly 0 or 1 and need none.
        EXPECT_NEAR(p[2], 128, 1);
        EXPECT_EQ(p[3], 255);
      } else {
        // Outside the first draw's scissor only the clear colour may remain. Red at 0 and green at
        // 0 also show that the second draw, whose scissor includes these pixels, left nothing.
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(p[2], 255);
        EXPECT_EQ(p[3], 255);
      }
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
