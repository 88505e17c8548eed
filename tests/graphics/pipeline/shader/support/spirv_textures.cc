/*
 * Uploads RGBA8 test texels into Vulkan images and builds the descriptor set through which a
 * translated shader reads them. SetTexture only records texels on the CPU; BindTextures decodes
 * the shader's published binding words and pulls in GetHostTexture and GetSampler, which create
 * Vulkan objects on first use and keep them in maps for later shaders. A host texture is not
 * rebuilt once it is in its map, so a test should set its textures before the first bind that
 * reads them. The fixture owns the handles placed in the inputs, and they stay valid until
 * TearDown destroys them.
 */
#include "graphics/pipeline/shader/support/spirv_textures.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::test {

namespace {

// Fetch constants decoded from a binding word have five bits, 0 to 31, so 32 can key the shared
// fallback textures without colliding with a real one.
constexpr uint32_t kNoFetchConstant = 32;

// Halves the size per level and stops at 1, as Vulkan mip chains do: a size of 5 gives 5, 2, 1 and
// then 1 again, where the shift alone would reach 0.
uint32_t LevelSize(uint32_t size, uint32_t level) {
  return std::max(size >> level, 1u);
}

}  // namespace

// Destroys what the binds created while the device still exists, so the base TearDown has to come
// last. Work that uses these objects must have finished by then.
void SpirvTextureTest::TearDown() {
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  // Destroying a pool also frees the sets allocated from it, so the sets need no list of their
  // own.
  for (VkDescriptorPool pool : pools_) {
    functions.vkDestroyDescriptorPool(vk_device, pool, nullptr);
  }
  for (VkDescriptorSetLayout layout : set_layouts_made_) {
    functions.vkDestroyDescriptorSetLayout(vk_device, layout, nullptr);
  }
  for (const auto& [word, sampler] : samplers_) {
    functions.vkDestroySampler(vk_device, sampler, nullptr);
  }
  // Views go before their image and the image before its memory. The null checks cover a host
  // texture whose creation stopped partway and left some handles unset.
  for (auto& [key, host] : host_textures_) {
    for (VkImageView view : host.views) {
      if (view) {
        functions.vkDestroyImageView(vk_device, view, nullptr);
      }
    }
    if (host.image) {
      functions.vkDestroyImage(vk_device, host.image, nullptr);
    }
    if (host.memory) {
      functions.vkFreeMemory(vk_device, host.memory, nullptr);
    }
  }
  SpirvDrawTest::TearDown();
}

void SpirvTextureTest::SetTexture(uint32_t fetch_constant, TestTexture texture) {
  // std::move is only a cast here: the texels move inside the assignment, after the key has read
  // texture.dimension. A second texture with the same fetch constant and dimension replaces the
  // first, while another dimension of the same fetch constant is a separate entry.
  textures_[{fetch_constant, texture.dimension}] = std::move(texture);
}

// Creates the image, uploads each level and makes both views, storing handles in `host` as they
// appear. On failure it returns false and leaves the handles made so far in `host`, where TearDown
// finds them.
bool SpirvTextureTest::CreateHostTexture(const TestTexture& texture, HostTexture& host) {
  namespace util = ui::vulkan::util;
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  const bool is_3d = texture.dimension == 2;
  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // The image is UNORM but also gets an SNORM view, which Vulkan allows only with the mutable
  // format flag. A cube view likewise needs the cube compatible flag.
  image_info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT |
                     (texture.dimension == 3 ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0);
  image_info.imageType = is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {texture.width, texture.height, is_3d ? texture.depth : 1};
  image_info.mipLevels = texture.mip_levels;
  // Depth means slices for a 3D image and layers otherwise, so exactly one of extent.depth and
  // arrayLayers takes it and the other stays 1.
  image_info.arrayLayers = is_3d ? 1 : texture.depth;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!util::CreateDedicatedAllocationImage(device(), image_info, util::MemoryPurpose::kDeviceLocal,
                                            host.image, host.memory)) {
    ADD_FAILURE() << "no test image";
    return false;
  }

  // The texels through a staging buffer, one copy per level.
  size_t texel_count = 0;
  std::vector<VkBufferImageCopy> copies;
  for (uint32_t level = 0; level < texture.mip_levels; ++level) {
    const uint32_t width = LevelSize(texture.width, level);
    const uint32_t height = LevelSize(texture.height, level);
    // Slices of a 3D image shrink with the level, but array layers do not. A 4x4 array of 2 layers
    // has 32 texels at level 0 and 2 * 2 * 2 = 8 at level 1, so the second copy starts at byte 128
    // and the total is 40.
    const uint32_t depth = is_3d ? LevelSize(texture.depth, level) : texture.depth;
    VkBufferImageCopy copy = {};
    copy.bufferOffset = texel_count * 4;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, is_3d ? 1 : texture.depth};
    // Layers are counted in the subresource and slices in the extent. Row length and image height
    // stay 0, which tells Vulkan that the rows are tightly packed.
    copy.imageExtent = {width, height, is_3d ? depth : 1};
    copies.push_back(copy);
    texel_count += size_t(width) * height * depth;
  }
  // The upload below reads texel_count words from the vector, so a test texture with too few
  // texels must stop here. One with too many is refused as well, since its levels would not line
  // up with the copies.
  if (texture.texels.size() != texel_count) {
    ADD_FAILURE() << "a test texture of " << texel_count << " texels has " << texture.texels.size();
    return false;
  }
  VkBuffer staging = VK_NULL_HANDLE;
  VkDeviceMemory staging_memory = VK_NULL_HANDLE;
  uint32_t staging_type = 0;
  VkDeviceSize staging_size = 0;
  if (!util::CreateDedicatedAllocationBuffer(
          device(), texel_count * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, util::MemoryPurpose::kUpload,
          staging, staging_memory, &staging_type, &staging_size)) {
    ADD_FAILURE() << "no staging buffer";
    return false;
  }
  void* mapping = nullptr;
  functions.vkMapMemory(vk_device, staging_memory, 0, VK_WHOLE_SIZE, 0, &mapping);
  std::memcpy(mapping, texture.texels.data(), texel_count * 4);
  // Upload memory may not be host coherent, so the written range is flushed before the device
  // reads it.
  util::FlushMappedMemoryRange(device(), staging_memory, staging_type, 0, staging_size);

  VkCommandBuffer commands = BeginOneTimeCommands();
  VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = 0;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // Starting from the undefined layout lets the driver discard the old contents, which is fine
  // because the copies fill each level and layer.
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = host.image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                              VK_REMAINING_ARRAY_LAYERS};
  functions.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
  functions.vkCmdCopyBufferToImage(commands, staging, host.image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(copies.size()),
                                   copies.data());
  // Makes the copied texels visible to shader reads and moves the image to the layout that
  // BindTextures writes in its descriptors. The stages cover the compute runner as well as vertex
  // and pixel shaders in draws.
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  functions.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                     VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                 0, 0, nullptr, 0, nullptr, 1, &barrier);
  // The copy reads the staging buffer on the device, so it can be destroyed only after this wait.
  SubmitAndWait(commands);
  functions.vkDestroyBuffer(vk_device, staging, nullptr);
  functions.vkFreeMemory(vk_device, staging_memory, nullptr);

  // The order fixes the meaning of the view index, which BindTextures takes from a bit of the
  // binding word. The same byte 0x80 reads as 128/255 through view 0 and as -1.0 through view 1.
  const VkFormat formats[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM};
  for (uint32_t i = 0; i < 2; ++i) {
    VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = host.image;
    view_info.viewType = texture.dimension == 2   ? VK_IMAGE_VIEW_TYPE_3D
                         : texture.dimension == 3 ? VK_IMAGE_VIEW_TYPE_CUBE
                                                  : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    view_info.format = formats[i];
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                  VK_REMAINING_ARRAY_LAYERS};
    if (functions.vkCreateImageView(vk_device, &view_info, nullptr, &host.views[i]) != VK_SUCCESS) {
      ADD_FAILURE() << "no test image view";
      return false;
    }
  }
  return true;
}

// Looks up the host texture of a binding and creates it on first use; null when that creation
// fails. The pointer goes into a std::map, so later insertions leave it valid.
SpirvTextureTest::HostTexture* SpirvTextureTest::GetHostTexture(uint32_t fetch_constant,
                                                                uint32_t dimension) {
  auto texture = textures_.find({fetch_constant, dimension});
  if (texture == textures_.end()) {
    // Bindings without a texture share one fallback per dimension, whichever fetch constant they
    // name.
    fetch_constant = kNoFetchConstant;
  }
  auto [it, created] = host_textures_.try_emplace({fetch_constant, dimension});
  if (created) {
    TestTexture one_texel;
    one_texel.dimension = dimension;
    // A cube view needs six layers, so its fallback has six zero texels, one per face.
    one_texel.depth = dimension == 3 ? 6 : 1;
    one_texel.texels.assign(one_texel.depth, 0);
    if (!CreateHostTexture(texture != textures_.end() ? texture->second : one_texel, it->second)) {
      return nullptr;
    }
  }
  return &it->second;
}

// Samplers are cached by the whole word, so words that differ only in bits not read here get
// separate samplers with equal settings. A failed creation leaves null in the map, and the next
// call tries again.
VkSampler SpirvTextureTest::GetSampler(uint32_t sampler_word) {
  VkSampler& sampler = samplers_[sampler_word];
  if (!sampler) {
    // Filters from the fetch constant (3) and base maps are taken as point filters.
    auto filter = [](uint32_t value) { return value == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; };
    VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Bits 5-6 hold the magnifying filter, 7-8 the minifying one and 9-10 the mip filter. The word
    // 0xA0 gives linear for the first two and nearest between mips.
    info.magFilter = filter((sampler_word >> 5) & 3);
    info.minFilter = filter((sampler_word >> 7) & 3);
    info.mipmapMode = ((sampler_word >> 9) & 3) == 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                     : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // A zero-initialized maxLod would hold sampling at the base level and hide the other mips.
    info.maxLod = VK_LOD_CLAMP_NONE;
    if (device().functions().vkCreateSampler(device().device(), &info, nullptr, &sampler) !=
        VK_SUCCESS) {
      ADD_FAILURE() << "no sampler";
      sampler = VK_NULL_HANDLE;
    }
  }
  return sampler;
}

// Textures take bindings 0 to texture_count - 1 and samplers follow, each in published order: with
// 2 textures and 1 sampler, the sampler is at binding 2. The inputs change only on success.
bool SpirvTextureTest::BindTextures(const SpirvShader& shader, ComputeInputs& inputs) {
  if (!shader.bindings_published()) {
    ADD_FAILURE() << "the shader published no bindings";
    return false;
  }
  const std::vector<uint32_t>& texture_words = shader.GetTextureBindingsAfterTranslation();
  const std::vector<uint32_t>& sampler_words = shader.GetSamplerBindingsAfterTranslation();
  const uint32_t texture_count = uint32_t(texture_words.size());
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();

  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (uint32_t i = 0; i < texture_count; ++i) {
    bindings.push_back({i, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_ALL, nullptr});
  }
  for (uint32_t i = 0; i < sampler_words.size(); ++i) {
    bindings.push_back(
        {texture_count + i, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_ALL, nullptr});
  }
  VkDescriptorSetLayoutCreateInfo layout_info = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout_info.bindingCount = uint32_t(bindings.size());
  layout_info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (functions.vkCreateDescriptorSetLayout(vk_device, &layout_info, nullptr, &layout) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "no texture set layout";
    return false;
  }
  // Recorded right after creation, so that TearDown destroys the layout even when a later step
  // returns false. The pool below is handled the same way.
  set_layouts_made_.push_back(layout);

  std::vector<VkDescriptorPoolSize> pool_sizes;
  // Vulkan does not accept a pool size with a descriptor count of 0, so a kind the shader does not
  // use is left out.
  if (texture_count) {
    pool_sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, texture_count});
  }
  if (!sampler_words.empty()) {
    pool_sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLER, uint32_t(sampler_words.size())});
  }
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = uint32_t(pool_sizes.size());
  pool_info.pPoolSizes = pool_sizes.data();
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (functions.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
    ADD_FAILURE() << "no texture descriptor pool";
    return false;
  }
  pools_.push_back(pool);
  VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate_info.descriptorPool = pool;
  allocate_info.descriptorSetCount = 1;
  allocate_info.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (functions.vkAllocateDescriptorSets(vk_device, &allocate_info, &set) != VK_SUCCESS) {
    ADD_FAILURE() << "no texture set";
    return false;
  }

  // Both vectors have their full size before the loop because each write keeps a pointer to its
  // image info, and growing would move the elements.
  std::vector<VkDescriptorImageInfo> image_infos(bindings.size());
  std::vector<VkWriteDescriptorSet> writes(bindings.size());
  for (uint32_t i = 0; i < bindings.size(); ++i) {
    VkDescriptorImageInfo& info = image_infos[i];
    if (i < texture_count) {
      const uint32_t word = texture_words[i];
      // Bits 0-4 are the fetch constant, 5-6 the dimension and bit 7 selects the signed view. The
      // word 0xA3 means fetch constant 3, a 2D array, signed.
      HostTexture* host = GetHostTexture(word & 31, (word >> 5) & 3);
      if (!host) {
        return false;
      }
      info.imageView = host->views[(word >> 7) & 1];
      info.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    } else {
      info.sampler = GetSampler(sampler_words[i - texture_count]);
      if (!info.sampler) {
        return false;
      }
    }
    VkWriteDescriptorSet& write = writes[i];
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = i;
    write.descriptorCount = 1;
    write.descriptorType = bindings[i].descriptorType;
    write.pImageInfo = &info;
  }
  functions.vkUpdateDescriptorSets(vk_device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  // Pixel shaders use slot 1 and other types slot 0, so one ComputeInputs can hold the textures of
  // both shaders of a draw.
  const uint32_t slot = shader.type() == Shader::Type::kPixel ? 1 : 0;
  inputs.texture_set_layouts[slot] = layout;
  inputs.texture_sets[slot] = set;
  return true;
}

}  // namespace qov::graphics::test
