#pragma once

// Textures for the shader suites on lavapipe, in the views that translated shaders bind: 2D
// arrays (guest 1D, 2D and stacked 3D textures), 3D images and cubes, each RGBA8 with an unsigned
// and a signed view of the same texels, and the texture set of a shader built from the binding
// lists its translation published, with samplers made from the sampler records' filters, for the
// compute runner and for draws.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader.h"
#include "graphics/pipeline/shader/support/spirv_draw.h"

namespace qov::graphics::test {

class SpirvTextureTest : public SpirvDrawTest {
 protected:
  struct TestTexture {
    // The host image dimension of a binding: 1 2D array, 2 3D, 3 cube.
    uint32_t dimension = 1;
    uint32_t width = 1;
    uint32_t height = 1;
    // Layers of a 2D array (6 for a cube), slices of a 3D image.
    uint32_t depth = 1;
    uint32_t mip_levels = 1;
    // RGBA8 texels (R in the low byte), level after level, each layer or slice after the other,
    // rows of the level's width.
    std::vector<uint32_t> texels;
  };

  void TearDown() override;

  // The texture that the bindings of `fetch_constant` in its dimension read. Bindings without one
  // read a texture of one zero texel.
  void SetTexture(uint32_t fetch_constant, TestTexture texture);

  // Set 2 and its layout for the shader's published bindings, in the inputs; false with a failure
  // when the shader published nothing or Vulkan refused.
  bool BindTextures(const SpirvShader& shader, ComputeInputs& inputs);

 private:
  struct HostTexture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Unsigned, signed.
    VkImageView views[2] = {};
  };
  HostTexture* GetHostTexture(uint32_t fetch_constant, uint32_t dimension);
  bool CreateHostTexture(const TestTexture& texture, HostTexture& host);
  VkSampler GetSampler(uint32_t sampler_word);

  std::map<std::pair<uint32_t, uint32_t>, TestTexture> textures_;
  // By (fetch constant, dimension); the one-texel textures under fetch constant 32.
  std::map<std::pair<uint32_t, uint32_t>, HostTexture> host_textures_;
  std::map<uint32_t, VkSampler> samplers_;
  std::vector<VkDescriptorSetLayout> set_layouts_made_;
  std::vector<VkDescriptorPool> pools_;
};

}  // namespace qov::graphics::test
