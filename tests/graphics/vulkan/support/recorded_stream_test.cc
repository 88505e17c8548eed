/*
 * Gives Vulkan tests a small synchronous way to run commands: each run resets the one command
 * pool, records the one command buffer, submits it and waits on the one fence. The helpers that
 * make buffers, images and shader modules push a destroy function onto cleanup_ as soon as a
 * handle exists, and TearDown runs that list backwards before the pool and the device go. Failures
 * are reported as non-fatal test failures together with a null, empty or false result, so callers
 * check what they get. A separate helper runs spirv-val on a module.
 */
#include "recorded_stream_test.h"

#include <sys/wait.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "common/temp_folder.h"
#include "graphics/vulkan/glsl_compiler.h"

namespace qov::graphics::vulkan::testing {

// Writes the words to a temporary file and runs the validator on it through the shell. Only the
// module's path is quoted; options are appended as they stand, so one with spaces or shell
// characters must come already quoted.
std::string ValidateSpirv(const std::vector<uint32_t>& spirv, const char* target_env,
                          const std::vector<std::string>& options) {
  qov::test::TempFolder folder("qov-spirv");
  const std::filesystem::path module =
      folder.Write("module.spv",
                   std::string_view(reinterpret_cast<const char*>(spirv.data()), spirv.size() * 4));
  std::string command = std::string(QOV_SPIRV_VAL_PATH) + " --target-env " + target_env;
  for (const std::string& option : options) {
    command += " " + option;
  }
  // The validator's error stream is merged into the pipe, as popen captures standard output only.
  command += " '" + module.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return "spirv-val could not be started";
  }
  std::string output;
  char chunk[512];
  while (size_t read = std::fread(chunk, 1, sizeof(chunk), pipe)) {
    output.append(chunk, read);
  }
  const int status = pclose(pipe);
  // Only a normal exit with code 0 counts as valid, and whatever was printed is then dropped. An
  // end by a signal fails WIFEXITED and is treated as an error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  // An empty string means valid to the caller, so a silent failure needs a text of its own.
  return output.empty() ? "spirv-val failed without a message" : output;
}

void RecordedStreamTest::SetUp() {
  VulkanTest::SetUp();
  if (HasFatalFailure()) {
    return;
  }
  owner_ = std::make_unique<TestStreamOwner>(dfn());
  VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.queueFamilyIndex = device().queue_family_graphics_compute();
  ASSERT_EQ(dfn().vkCreateCommandPool(vk_device(), &pool_info, nullptr, &pool_), VK_SUCCESS);
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = pool_;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  ASSERT_EQ(dfn().vkAllocateCommandBuffers(vk_device(), &buffer_info, &command_buffer_),
            VK_SUCCESS);
  VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  ASSERT_EQ(dfn().vkCreateFence(vk_device(), &fence_info, nullptr, &fence_), VK_SUCCESS);
}

void RecordedStreamTest::TearDown() {
  // Every submission of the fixture was waited for: nothing is in flight.
  for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) {
    (*it)();
  }
  cleanup_.clear();
  // GoogleTest calls TearDown even after SetUp failed, so the fence and the pool may never have
  // been made. Destroying the pool also frees the command buffer.
  if (fence_ != VK_NULL_HANDLE) {
    dfn().vkDestroyFence(vk_device(), fence_, nullptr);
    fence_ = VK_NULL_HANDLE;
  }
  if (pool_ != VK_NULL_HANDLE) {
    dfn().vkDestroyCommandPool(vk_device(), pool_, nullptr);
    pool_ = VK_NULL_HANDLE;
  }
  // The owner points at the device's function table, so it goes before the device does.
  owner_.reset();
  VulkanTest::TearDown();
}

bool RecordedStreamTest::ReplayAndSubmit(const RecordedCommandBuffer& stream, uint64_t frame,
                                         uint64_t submission) {
  return RunCommands(
      [&](VkCommandBuffer command_buffer) { stream.Replay(command_buffer, frame, submission); });
}

namespace {

// Uses ADD_FAILURE because the fatal ASSERT macros can't be used in functions that return a value.
// The test goes on after it, so callers act on the result.
bool Succeeded(VkResult result, const char* what) {
  if (result != VK_SUCCESS) {
    ADD_FAILURE() << what << " failed: VkResult " << int(result);
    return false;
  }
  return true;
}

}  // namespace

// Since it returns only after the fence wait, the next call can reuse the same pool, buffer and
// fence. `record` must not call this function or ReadImage, which would reset the pool in the
// middle of recording.
bool RecordedStreamTest::RunCommands(const std::function<void(VkCommandBuffer)>& record) {
  VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // The pool was created without the flag that lets single command buffers be reset, so the whole
  // pool is reset to make the buffer recordable again.
  if (!Succeeded(dfn().vkResetCommandPool(vk_device(), pool_, 0), "vkResetCommandPool") ||
      !Succeeded(dfn().vkBeginCommandBuffer(command_buffer_, &begin_info),
                 "vkBeginCommandBuffer")) {
    return false;
  }
  record(command_buffer_);
  // The fence is still signalled from the previous run, and a submission needs an unsignalled one.
  if (!Succeeded(dfn().vkEndCommandBuffer(command_buffer_), "vkEndCommandBuffer") ||
      !Succeeded(dfn().vkResetFences(vk_device(), 1, &fence_), "vkResetFences")) {
    return false;
  }
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer_;
  {
    ui::vulkan::VulkanDevice::LockedQueue queue =
        device().AcquireQueue(device().queue_family_graphics_compute(), 0);
    if (!Succeeded(device().QueueSubmit(queue.queue(), 1, &submit, fence_), "vkQueueSubmit")) {
      return false;
    }
  }
  return Succeeded(dfn().vkWaitForFences(vk_device(), 1, &fence_, VK_TRUE, UINT64_MAX),
                   "vkWaitForFences");
}

// Picks the lowest memory type that is allowed, host-visible and host-coherent. With allowed
// 0b1011, visible 0b0110 and coherent 0b0010 the mask is 0b0010, so the index is 1. UINT32_MAX
// means that none fits. Coherence is required because the fixture never flushes or invalidates
// mapped memory.
uint32_t RecordedStreamTest::HostVisibleMemoryType(uint32_t allowed_types) const {
  const uint32_t types =
      allowed_types & device().memory_types_host_visible() & device().memory_types_host_coherent();
  return types ? uint32_t(std::countr_zero(types)) : UINT32_MAX;
}

// Prefers device-local types but falls back to any allowed one: with allowed 0b0110 and local
// 0b0001 the overlap is empty, so the lowest allowed type, 1, is taken.
uint32_t RecordedStreamTest::DeviceMemoryType(uint32_t allowed_types) const {
  const uint32_t local = allowed_types & device().memory_types_device_local();
  const uint32_t types = local ? local : allowed_types;
  return types ? uint32_t(std::countr_zero(types)) : UINT32_MAX;
}

// The result is filled in only after every step succeeded, so a failure at any point returns a
// null buffer and a null mapping, while the handles already made are still destroyed at tear-down.
TestBuffer RecordedStreamTest::CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage) {
  TestBuffer result;
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer;
  if (dfn().vkCreateBuffer(vk_device(), &info, nullptr, &buffer) != VK_SUCCESS) {
    ADD_FAILURE() << "vkCreateBuffer failed";
    return result;
  }
  // Registered at once so that the early returns below leak nothing; the handle is captured by
  // value because the local is gone by then.
  DestroyAtTearDown([this, buffer] { dfn().vkDestroyBuffer(vk_device(), buffer, nullptr); });
  VkMemoryRequirements requirements;
  dfn().vkGetBufferMemoryRequirements(vk_device(), buffer, &requirements);
  VkMemoryAllocateInfo allocate = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = HostVisibleMemoryType(requirements.memoryTypeBits);
  VkDeviceMemory memory;
  // The index is checked first, so vkAllocateMemory is never called with the UINT32_MAX marker.
  // The allocation uses the driver's required size, which may exceed `size`.
  if (allocate.memoryTypeIndex == UINT32_MAX ||
      dfn().vkAllocateMemory(vk_device(), &allocate, nullptr, &memory) != VK_SUCCESS) {
    ADD_FAILURE() << "no host-visible memory for a buffer of " << size << " bytes";
    return result;
  }
  DestroyAtTearDown([this, memory] { dfn().vkFreeMemory(vk_device(), memory, nullptr); });
  // Never unmapped explicitly: freeing the memory at tear-down ends the mapping.
  void* mapped = nullptr;
  if (dfn().vkBindBufferMemory(vk_device(), buffer, memory, 0) != VK_SUCCESS ||
      dfn().vkMapMemory(vk_device(), memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
    ADD_FAILURE() << "a buffer's memory could not be bound or mapped";
    return result;
  }
  // Bytes that the GPU does not write read back as zero.
  std::memset(mapped, 0, size_t(size));
  result.buffer = buffer;
  result.memory = memory;
  result.size = size;
  result.mapped = mapped;
  return result;
}

// The image starts in the undefined layout, so the test's commands must move it to a usable layout
// first. If only the view fails, the image is returned complete but with a null view.
TestImage RecordedStreamTest::CreateImage(VkFormat format, uint32_t width, uint32_t height,
                                          VkImageUsageFlags usage) {
  TestImage result;
  VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image;
  if (dfn().vkCreateImage(vk_device(), &info, nullptr, &image) != VK_SUCCESS) {
    ADD_FAILURE() << "vkCreateImage failed";
    return result;
  }
  DestroyAtTearDown([this, image] { dfn().vkDestroyImage(vk_device(), image, nullptr); });
  VkMemoryRequirements requirements;
  dfn().vkGetImageMemoryRequirements(vk_device(), image, &requirements);
  VkMemoryAllocateInfo allocate = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = DeviceMemoryType(requirements.memoryTypeBits);
  VkDeviceMemory memory;
  if (allocate.memoryTypeIndex == UINT32_MAX ||
      dfn().vkAllocateMemory(vk_device(), &allocate, nullptr, &memory) != VK_SUCCESS) {
    ADD_FAILURE() << "no memory for a " << width << "x" << height << " image";
    return result;
  }
  DestroyAtTearDown([this, memory] { dfn().vkFreeMemory(vk_device(), memory, nullptr); });
  if (dfn().vkBindImageMemory(vk_device(), image, memory, 0) != VK_SUCCESS) {
    ADD_FAILURE() << "an image's memory could not be bound";
    return result;
  }
  result.image = image;
  result.memory = memory;
  result.format = format;
  result.width = width;
  result.height = height;
  // A view is only for images that a shader or an attachment uses.
  if (!(usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT))) {
    return result;
  }
  VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = format;
  // The view covers the colour aspect alone, so depth formats don't fit here.
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view;
  if (dfn().vkCreateImageView(vk_device(), &view_info, nullptr, &view) != VK_SUCCESS) {
    ADD_FAILURE() << "vkCreateImageView failed";
    return result;
  }
  DestroyAtTearDown([this, view] { dfn().vkDestroyImageView(vk_device(), view, nullptr); });
  result.view = view;
  return result;
}

VkShaderModule RecordedStreamTest::CreateShaderModule(const std::vector<uint32_t>& spirv) {
  VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan takes the size in bytes: a module of 5 words gives 20.
  info.codeSize = spirv.size() * sizeof(uint32_t);
  info.pCode = spirv.data();
  VkShaderModule module;
  if (dfn().vkCreateShaderModule(vk_device(), &info, nullptr, &module) != VK_SUCCESS) {
    ADD_FAILURE() << "vkCreateShaderModule failed";
    return VK_NULL_HANDLE;
  }
  DestroyAtTearDown([this, module] { dfn().vkDestroyShaderModule(vk_device(), module, nullptr); });
  return module;
}

VkShaderModule RecordedStreamTest::CompileShaderModule(VkShaderStageFlagBits stage,
                                                       const char* source) {
  std::vector<uint32_t> spirv;
  std::string error;
  if (!CompileGlslToSpirv(stage, source, spirv, error)) {
    ADD_FAILURE() << "shader compilation failed: " << error;
    return VK_NULL_HANDLE;
  }
  return CreateShaderModule(spirv);
}

// Functions run newest first, so an object that depends on another is registered after it, as an
// image's view is after the image.
void RecordedStreamTest::DestroyAtTearDown(std::function<void()> destroy) {
  cleanup_.push_back(std::move(destroy));
}

// The image needs transfer-source usage, and `layout` must be one that a copy can read from. No
// barrier is put before the copy, so earlier writes must already be visible to transfer reads.
// Each call makes a new buffer that lives until tear-down.
std::vector<uint8_t> RecordedStreamTest::ReadImage(const TestImage& image, VkImageLayout layout,
                                                   uint32_t bytes_per_pixel) {
  // Widened before multiplying, so the product is 64-bit: 4 x 2 pixels of 4 bytes give 32 bytes.
  // `bytes_per_pixel` has to match the image's format, as it alone sizes the buffer.
  const VkDeviceSize size = VkDeviceSize(image.width) * image.height * bytes_per_pixel;
  TestBuffer readback = CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  if (!readback.buffer) {
    return {};
  }
  RunCommands([&](VkCommandBuffer command_buffer) {
    // The zeroed row length and image height tell Vulkan that the buffer's rows are tightly
    // packed.
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image.width, image.height, 1};
    dfn().vkCmdCopyImageToBuffer(command_buffer, image.image, layout, readback.buffer, 1, &region);
    // Waiting on the fence does not by itself make the copy's writes visible to the host; this
    // barrier does, even with coherent memory.
    VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    dfn().vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  });
  const uint8_t* bytes = readback.data<uint8_t>();
  return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace qov::graphics::vulkan::testing
