// One recorded stream of every kind of work the back end records (barriers, copies, a clear, a
// compute dispatch, dynamic rendering with a draw, an occlusion query), replayed on lavapipe
// under the validation layer and read back.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graphics/vulkan/recorded_command_buffer.h"
#include "graphics/vulkan/support/recorded_stream_test.h"

namespace qov::graphics::vulkan {
namespace {

// Builds small Vulkan objects, appends commands to a recorded stream, replays it in one submission
// and compares the resulting memory with values worked out by hand. The fixture's helpers make the
// pipelines and the query pool and register their destruction; the test then fills the stream in
// the order the device must see it: opening barrier, transfers, compute, rendering with the query,
// closing barrier. Commands with variable data are appended with extra bytes, and their arrays are
// written directly behind the command struct. Results come back through mapped buffers and image
// reads, which rely on the closing barrier.
constexpr const char* kFillShader = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Values { uint values[]; };
layout(push_constant) uniform Constants { uint base; uint step; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  values[i] = base + i * step;
}
)";

// Makes a triangle from the vertex index alone, so no vertex buffer is needed. Indices 0, 1 and 2
// give corners (0,0), (2,0) and (0,2), which land at (-1,-1), (3,-1) and (-1,3) and cover the
// whole clip square. The text starts right after the opening parenthesis because #version must
// come first in GLSL.
constexpr const char* kTriangleVertexShader = R"(#version 450
void main() {
  vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Opaque green differs from the blue clear colour in two channels, so a drawn pixel cannot be
// mistaken for a cleared one.
constexpr const char* kGreenFragmentShader = R"(#version 450
layout(location = 0) out vec4 color;
void main() { color = vec4(0.0, 1.0, 0.0, 1.0); }
)";

// Fixture holding the pipeline objects. The tear-down callbacks for the member handles capture
// this and read the member when they run, so each Make function that fills members should be
// called once per test; a second call would replace a handle before it was destroyed.
class RecordedStreamGpuTest : public testing::RecordedStreamTest {
 protected:
  // A compute pipeline writing one storage buffer (set 0, binding 0) with 8 bytes of push
  // constants, and its descriptor set on `buffer`.
  void MakeFillPipeline(const testing::TestBuffer& buffer) {
    // Binding number, type and stage must match the buffer declaration in kFillShader.
    VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                            VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_layout_info = {
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_layout_info.bindingCount = 1;
    set_layout_info.pBindings = &binding;
    ASSERT_EQ(
        dfn().vkCreateDescriptorSetLayout(vk_device(), &set_layout_info, nullptr, &set_layout_),
        VK_SUCCESS);
    DestroyAtTearDown(
        [this] { dfn().vkDestroyDescriptorSetLayout(vk_device(), set_layout_, nullptr); });
    // Eight bytes from offset 0 cover the shader's two uint constants, base and step.
    const VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout_;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    ASSERT_EQ(dfn().vkCreatePipelineLayout(vk_device(), &layout_info, nullptr, &compute_layout_),
              VK_SUCCESS);
    DestroyAtTearDown(
        [this] { dfn().vkDestroyPipelineLayout(vk_device(), compute_layout_, nullptr); });
    VkComputePipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = CompileShaderModule(VK_SHADER_STAGE_COMPUTE_BIT, kFillShader);
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = compute_layout_;
    // A failed compile has to stop here, since pipeline creation needs a valid module.
    ASSERT_NE(pipeline_info.stage.module, VK_NULL_HANDLE);
    ASSERT_EQ(dfn().vkCreateComputePipelines(vk_device(), VK_NULL_HANDLE, 1, &pipeline_info,
                                             nullptr, &compute_pipeline_),
              VK_SUCCESS);
    DestroyAtTearDown([this] { dfn().vkDestroyPipeline(vk_device(), compute_pipeline_, nullptr); });

    // Room for exactly one set with one storage buffer, which is all that is allocated below.
    const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    ASSERT_EQ(dfn().vkCreateDescriptorPool(vk_device(), &pool_info, nullptr, &descriptor_pool_),
              VK_SUCCESS);
    DestroyAtTearDown(
        [this] { dfn().vkDestroyDescriptorPool(vk_device(), descriptor_pool_, nullptr); });
    VkDescriptorSetAllocateInfo allocate = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = descriptor_pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &set_layout_;
    ASSERT_EQ(dfn().vkAllocateDescriptorSets(vk_device(), &allocate, &descriptor_set_), VK_SUCCESS);
    const VkDescriptorBufferInfo buffer_info = {buffer.buffer, 0, VK_WHOLE_SIZE};
    // Binding and array element stay zero, matching binding 0 of the layout. The write is done
    // before any command buffer binds the set; updating an ordinary set after that would
    // invalidate the recorded commands.
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = descriptor_set_;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_info;
    dfn().vkUpdateDescriptorSets(vk_device(), 1, &write, 0, nullptr);
  }

  // A graphics pipeline for dynamic rendering into one `format` attachment: a full-screen
  // triangle in green, viewport and scissor dynamic.
  void MakeTrianglePipeline(VkFormat format) {
    // An empty layout is enough, because neither graphics shader uses descriptors or push
    // constants.
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ASSERT_EQ(dfn().vkCreatePipelineLayout(vk_device(), &layout_info, nullptr, &graphics_layout_),
              VK_SUCCESS);
    DestroyAtTearDown(
        [this] { dfn().vkDestroyPipelineLayout(vk_device(), graphics_layout_, nullptr); });
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = CompileShaderModule(VK_SHADER_STAGE_VERTEX_BIT, kTriangleVertexShader);
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = CompileShaderModule(VK_SHADER_STAGE_FRAGMENT_BIT, kGreenFragmentShader);
    stages[1].pName = "main";
    ASSERT_NE(stages[0].module, VK_NULL_HANDLE);
    ASSERT_NE(stages[1].module, VK_NULL_HANDLE);
    // No bindings or attributes: the vertex shader computes its positions itself.
    VkPipelineVertexInputStateCreateInfo vertex_input = {
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo input_assembly = {
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are given here. The rectangles are dynamic state and must be set in the
    // stream before the draw.
    VkPipelineViewportStateCreateInfo viewport = {
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rasterization = {
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the triangle's winding does not matter.
    rasterization.cullMode = VK_CULL_MODE_NONE;
    rasterization.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // One sample per pixel is what lets the occlusion count be compared with a number of pixels.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Zero initialisation leaves blending off, but it also leaves the write mask empty, so all
    // four channels must be enabled or the draw would change nothing.
    VkPipelineColorBlendAttachmentState blend_attachment = {};
    blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                      VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend = {
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic = {
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    // With dynamic rendering there is no render pass object. The attachment format is chained
    // through pNext instead, and must match the view that the stream later renders to.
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
    info.layout = graphics_layout_;
    ASSERT_EQ(dfn().vkCreateGraphicsPipelines(vk_device(), VK_NULL_HANDLE, 1, &info, nullptr,
                                              &graphics_pipeline_),
              VK_SUCCESS);
    DestroyAtTearDown(
        [this] { dfn().vkDestroyPipeline(vk_device(), graphics_pipeline_, nullptr); });
  }

  // Returns a value, so it cannot use ASSERT macros, which need a void function; it records a
  // failure with EXPECT and the caller checks HasFailure. The callback captures the pool by value
  // because no member holds it.
  VkQueryPool MakeOcclusionQueryPool() {
    VkQueryPoolCreateInfo info = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_OCCLUSION;
    info.queryCount = 1;
    VkQueryPool pool = VK_NULL_HANDLE;
    EXPECT_EQ(dfn().vkCreateQueryPool(vk_device(), &info, nullptr, &pool), VK_SUCCESS);
    DestroyAtTearDown([this, pool] { dfn().vkDestroyQueryPool(vk_device(), pool, nullptr); });
    return pool;
  }

  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout compute_layout_ = VK_NULL_HANDLE;
  VkPipeline compute_pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  // Has no destroy callback of its own: destroying the descriptor pool frees the set.
  VkDescriptorSet descriptor_set_ = VK_NULL_HANDLE;
  VkPipelineLayout graphics_layout_ = VK_NULL_HANDLE;
  VkPipeline graphics_pipeline_ = VK_NULL_HANDLE;
};

// Barrier over a colour image with one mip level and one layer. The ignored queue families mean
// that no ownership transfer takes place; only access and layout change.
VkImageMemoryBarrier ImageBarrier(VkImage image, VkAccessFlags src_access, VkAccessFlags dst_access,
                                  VkImageLayout old_layout, VkImageLayout new_layout) {
  VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return barrier;
}

TEST_F(RecordedStreamGpuTest, OneStreamOfEveryKindOfWorkReplaysOnTheDevice) {
  // The graphics pipeline and the begin and end rendering commands depend on this feature.
  ASSERT_TRUE(device().properties().dynamicRendering);
  constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;
  constexpr uint32_t kSize = 8;      // the copied and cleared images
  constexpr uint32_t kTarget = 16;   // the rendered image
  constexpr uint32_t kValues = 128;  // the compute shader's output
  // 256 bytes serve both the buffer copy and the upload, since 8 x 8 texels of 4 bytes are also
  // 256.
  testing::TestBuffer source = CreateBuffer(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  testing::TestBuffer copied = CreateBuffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  testing::TestBuffer values = CreateBuffer(kValues * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  // Room for one 64-bit query result.
  testing::TestBuffer query_result = CreateBuffer(8, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  // Transfer destination is for the upload and the clear, transfer source for reading the images
  // back.
  const VkImageUsageFlags transfer =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  testing::TestImage uploaded = CreateImage(kFormat, kSize, kSize, transfer);
  testing::TestImage cleared = CreateImage(kFormat, kSize, kSize, transfer);
  testing::TestImage rendered =
      CreateImage(kFormat, kTarget, kTarget, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | transfer);
  // A failed ASSERT inside a helper only leaves that helper, so the test has to look for failures
  // itself before it uses the handles.
  ASSERT_FALSE(HasFailure());
  MakeFillPipeline(values);
  MakeTrianglePipeline(kFormat);
  const VkQueryPool queries = MakeOcclusionQueryPool();
  ASSERT_FALSE(HasFailure());
  // Because 7 is odd, the 256 bytes all differ modulo 256, so a copy from a wrong offset shows up.
  // Byte 16, for example, is 115.
  for (uint32_t i = 0; i < 256; ++i) {
    source.data<uint8_t>()[i] = uint8_t(i * 7 + 3);
  }
  // A known fill makes writes outside the copied region visible.
  std::memset(copied.mapped, 0xEE, 256);

  RecordedCommandBuffer stream(owner());
  {
    // Makes the host's writes to the source buffer visible to the copy and the upload.
    VkMemoryBarrier host_writes = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    host_writes.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
    host_writes.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkBufferMemoryBarrier values_barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    // The source access stays zero, as no earlier device write to this buffer has to be made
    // available.
    values_barrier.dstAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    values_barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    values_barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    values_barrier.buffer = values.buffer;
    values_barrier.size = VK_WHOLE_SIZE;
    // The undefined old layout lets the driver discard the contents. That is fine here because the
    // upload, the clear and the attachment's clear on load each overwrite the whole image.
    const VkImageMemoryBarrier images[] = {
        ImageBarrier(uploaded.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL),
        ImageBarrier(cleared.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL),
        ImageBarrier(rendered.image, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL)};
    // One barrier opens the way for all three kinds of work, so its destination stages name
    // transfer, compute and colour output. The counts must match the arrays: one memory, one
    // buffer and three image barriers.
    stream.AppendPipelineBarrier(VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT |
                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 0, 1, &host_writes, 1, &values_barrier, 3, images);
  }
  {
    // The extra size reserves room for one region behind the struct, and the count must agree with
    // it. The region takes 128 bytes from offset 16 and puts them at offset 64.
    auto* copy = stream.AppendCommand<recorded::CopyBuffer>(RecordedCommand::CopyBuffer,
                                                            sizeof(VkBufferCopy));
    copy->src_buffer = source.buffer;
    copy->dst_buffer = copied.buffer;
    copy->region_count = 1;
    *reinterpret_cast<VkBufferCopy*>(copy + 1) = {16, 64, 128};
  }
  {
    auto* upload = stream.AppendCommand<recorded::CopyBufferToImage>(
        RecordedCommand::CopyBufferToImage, sizeof(VkBufferImageCopy));
    upload->src_buffer = source.buffer;
    upload->dst_image = uploaded.image;
    upload->dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    upload->region_count = 1;
    // Buffer offset, row length and image height are not set here. The expected picture needs them
    // to be zero, which in Vulkan means texels tightly packed from the first byte.
    VkBufferImageCopy& region = *reinterpret_cast<VkBufferImageCopy*>(upload + 1);
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kSize, kSize, 1};
  }
  {
    auto* clear = stream.AppendCommand<recorded::ClearColorImage>(RecordedCommand::ClearColorImage,
                                                                  sizeof(VkImageSubresourceRange));
    clear->image = cleared.image;
    clear->image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // Values that convert exactly to 8 bits and differ per channel: 0.2 x 255 is 51 and 0.6 x 255
    // is 153. Swapped channels would therefore be noticed.
    clear->color = {{1.0f, 0.2f, 0.6f, 0.0f}};
    clear->range_count = 1;
    *reinterpret_cast<VkImageSubresourceRange*>(clear + 1) = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                                              1};
  }
  {
    // Pipeline, descriptor set and constants must all be in the stream before the dispatch that
    // uses them.
    auto* bind = stream.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
    bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    bind->pipeline = compute_pipeline_;
    // The set handle itself is the trailing data, placed behind the struct like the copy region.
    auto* sets = stream.AppendCommand<recorded::BindDescriptorSets>(
        RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet));
    sets->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    sets->layout = compute_layout_;
    sets->set_count = 1;
    *reinterpret_cast<VkDescriptorSet*>(sets + 1) = descriptor_set_;
    auto* push = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants, 8);
    push->layout = compute_layout_;
    push->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
    push->size = 8;
    // Base 1000 and step 3, in the order of the shader's constant block. The dispatch below runs
    // 128 / 64 = 2 groups, giving values from 1000 up to 1000 + 127 * 3 = 1381.
    const uint32_t constants[2] = {1000, 3};
    std::memcpy(push + 1, constants, 8);
    *stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch) = {kValues / 64, 1, 1};
  }
  {
    // A query must be reset before it begins, and Vulkan allows the reset only outside a rendering
    // instance, so it comes before rendering starts.
    auto* reset = stream.AppendCommand<recorded::ResetQueryPool>(RecordedCommand::ResetQueryPool);
    reset->query_pool = queries;
    reset->query_count = 1;
    VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = rendered.view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The load clear fills the whole render area whatever the scissor says, which is why the half
    // that is not drawn ends up blue.
    color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    color.clearValue.color = {{0.0f, 0.0f, 1.0f, 1.0f}};
    VkRenderingInfo rendering = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {kTarget, kTarget}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &color;
    stream.AppendBeginRendering(rendering);
    // The viewport spans the full 16 x 16 target, so only the scissor limits what the triangle
    // covers.
    auto* viewport = stream.AppendCommand<recorded::SetViewport>(RecordedCommand::SetViewport,
                                                                 sizeof(VkViewport));
    viewport->viewport_count = 1;
    *reinterpret_cast<VkViewport*>(viewport + 1) = {0.0f,           0.0f, float(kTarget),
                                                    float(kTarget), 0.0f, 1.0f};
    // The left half only.
    auto* scissor =
        stream.AppendCommand<recorded::SetScissor>(RecordedCommand::SetScissor, sizeof(VkRect2D));
    // With a width of 16 / 2, columns 0 to 7 pass and columns 8 to 15 keep the clear colour.
    scissor->scissor_count = 1;
    *reinterpret_cast<VkRect2D*>(scissor + 1) = {{0, 0}, {kTarget / 2, kTarget}};
    auto* bind = stream.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
    bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    bind->pipeline = graphics_pipeline_;
    // The query begins after rendering does, so it must also end before rendering ends.
    auto* begin = stream.AppendCommand<recorded::BeginQuery>(RecordedCommand::BeginQuery);
    begin->query_pool = queries;
    // The precise flag is valid only when the device feature is present. Without it the result
    // tells only zero from non-zero, and the check at the end is looser to match.
    begin->flags = device().properties().occlusionQueryPrecise ? VK_QUERY_CONTROL_PRECISE_BIT : 0;
    *stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {3, 1, 0, 0};
    stream.AppendCommand<recorded::EndQuery>(RecordedCommand::EndQuery)->query_pool = queries;
    // Carries no arguments, so it is appended with a size of zero.
    stream.AppendCommand(RecordedCommand::EndRendering, 0);
    // Copying query results is also allowed only outside rendering, hence its place after the end
    // command.
    auto* copy_results =
        stream.AppendCommand<recorded::CopyQueryPoolResults>(RecordedCommand::CopyQueryPoolResults);
    copy_results->query_pool = queries;
    copy_results->query_count = 1;
    copy_results->dst_buffer = query_result.buffer;
    copy_results->stride = 8;
    // The wait flag makes the copy hold until the result is available; without it the buffer might
    // be left unwritten. The 64-bit flag fits the 8-byte stride and the uint64_t read below.
    copy_results->flags = VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT;
  }
  {
    // Covers the buffers that the host reads directly: the copy and the query result were written
    // by transfers, the values by the compute shader.
    VkMemoryBarrier to_host = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    // The three images move from the layouts they were written in to transfer source, the layout
    // later passed to ReadImage.
    const VkImageMemoryBarrier images[] = {
        ImageBarrier(uploaded.image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL),
        ImageBarrier(cleared.image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL),
        ImageBarrier(rendered.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)};
    // The source stages name each kind of writer above, and the destination stages both kinds of
    // reader: image copies and the host.
    stream.AppendPipelineBarrier(VK_PIPELINE_STAGE_TRANSFER_BIT |
                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                                 &to_host, 0, nullptr, 3, images);
  }
  // The checks below read mapped memory straight away, so the device work has to be finished when
  // this returns.
  ASSERT_TRUE(ReplayAndSubmit(stream));

  // The buffer copy: 128 bytes from 16 to 64; the rest untouched.
  for (uint32_t i = 0; i < 256; ++i) {
    // Destination byte i came from source byte i - 64 + 16, or i - 48. Byte 64 is thus source byte
    // 16, 115, and byte 191 is source byte 143, 1004 modulo 256 or 236.
    const uint8_t expected = i >= 64 && i < 192 ? uint8_t((i - 48) * 7 + 3) : 0xEE;
    ASSERT_EQ(copied.data<uint8_t>()[i], expected) << i;
  }
  // The upload: the first 256 bytes of the source as 8 x 8 texels.
  const std::vector<uint8_t> upload = ReadImage(uploaded, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 4);
  // Checked first, because the comparison reads 256 bytes whatever the vector holds.
  ASSERT_EQ(upload.size(), 256u);
  EXPECT_EQ(std::memcmp(upload.data(), source.mapped, 256), 0);
  const std::vector<uint8_t> clear = ReadImage(cleared, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 4);
  ASSERT_EQ(clear.size(), kSize * kSize * 4u);
  for (size_t texel = 0; texel < kSize * kSize; ++texel) {
    ASSERT_EQ(clear[texel * 4 + 0], 255) << texel;
    ASSERT_EQ(clear[texel * 4 + 1], 51) << texel;
    ASSERT_EQ(clear[texel * 4 + 2], 153) << texel;
    ASSERT_EQ(clear[texel * 4 + 3], 0) << texel;
  }
  // Both workgroups must have run: the first fills values 0 to 63, the second 64 to 127.
  for (uint32_t i = 0; i < kValues; ++i) {
    ASSERT_EQ(values.data<uint32_t>()[i], 1000 + i * 3) << i;
  }
  // Green where the scissor let the triangle through, the clear colour (blue) elsewhere.
  const std::vector<uint8_t> picture = ReadImage(rendered, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 4);
  ASSERT_EQ(picture.size(), kTarget * kTarget * 4u);
  for (uint32_t y = 0; y < kTarget; ++y) {
    for (uint32_t x = 0; x < kTarget; ++x) {
      // Rows are tightly packed, 16 texels of 4 bytes each. Texel (8, 0) starts at byte 32 and is
      // the first blue one in its row.
      const uint8_t* texel = &picture[(y * kTarget + x) * 4];
      const bool drawn = x < kTarget / 2;
      ASSERT_EQ(texel[0], 0) << x << "," << y;
      ASSERT_EQ(texel[1], drawn ? 255 : 0) << x << "," << y;
      ASSERT_EQ(texel[2], drawn ? 0 : 255) << x << "," << y;
      ASSERT_EQ(texel[3], 255) << x << "," << y;
    }
  }
  // The occlusion query counted the samples that passed: the left half's.
  const uint64_t samples = *query_result.data<uint64_t>();
  if (device().properties().occlusionQueryPrecise) {
    // Eight columns by sixteen rows at one sample per pixel give 128.
    EXPECT_EQ(samples, uint64_t(kTarget / 2) * kTarget);
  } else {
    // An imprecise query promises only a non-zero value once some sample has passed, so no exact
    // count can be expected.
    EXPECT_GT(samples, 0u);
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
