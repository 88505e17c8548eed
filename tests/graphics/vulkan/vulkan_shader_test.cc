// The Vulkan shader's modules on lavapipe: made once from a valid translation, never asked of the
// device for an invalid one, and a refusal by the driver logged once and kept.
#include "graphics/vulkan/vulkan_shader.h"

#include <gtest/gtest.h>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan {
namespace {

using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

// The zero-padded digits are the 0x1234 given to the shader's constructor and translation key 0,
// so this text has to change together with the values used in TranslatedShader.
constexpr char kFailure[] =
    "VulkanShader::VulkanTranslation: Failed to create a Vulkan shader "
    "module for shader 0000000000001234 modification 0000000000000000";

class VulkanShaderTest : public ui::vulkan::testing::VulkanTest {
 protected:
  VulkanShaderTest() : VulkanTest(Options{false, true, false}) {}

  // A pixel shader without microcode, analysed, with its translation for key 0 translated.
  std::unique_ptr<VulkanShader> TranslatedShader() {
    auto shader =
        std::make_unique<VulkanShader>(device(), Shader::Type::kPixel, 0x1234, nullptr, 0, false);
    StringBuffer disassembly;
    shader->AnalyzeUcode(disassembly);
    SpirvShaderTranslator translator{SpirvShaderTranslator::Features(device())};
    // A non-fatal check, because gtest's ASSERT macros return without a value and so can't be used
    // in a function that returns the shader.
    EXPECT_TRUE(translator.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(0)));
    return shader;
  }

  static VulkanShader::VulkanTranslation& TranslationOf(VulkanShader& shader) {
    // GetTranslation only looks up key 0, and its result is dereferenced unchecked, so the
    // translation must already have been created, as TranslatedShader does.
    return *static_cast<VulkanShader::VulkanTranslation*>(shader.GetTranslation(0));
  }
};

TEST_F(VulkanShaderTest, ModuleIsMadeOnceAndDestroyedWithTheTranslation) {
  auto shader = TranslatedShader();
  int creations = 0, destructions = 0;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateShaderModule> create(
      device(), [&](auto... args) {
        ++creations;
        // Forwards to the real entry point, so the test counts calls while still getting a real
        // module that can later be destroyed.
        return decltype(create)::Original()(args...);
      });
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyShaderModule> destroy(
      device(), [&](auto... args) {
        ++destructions;
        decltype(destroy)::Original()(args...);
      });
  VulkanShader::VulkanTranslation& translation = TranslationOf(*shader);
  const VkShaderModule module = translation.GetOrCreateShaderModule();
  EXPECT_NE(module, VK_NULL_HANDLE);
  // The same handle with the count still at 1 shows that the second call returns the stored
  // module.
  EXPECT_EQ(translation.GetOrCreateShaderModule(), module);
  EXPECT_EQ(creations, 1);
  // A translation that never made a module destroys nothing.
  shader->GetOrCreateTranslation(5);
  // Key 5 was created but never translated or asked for a module, so the destruction count must
  // stay at 0.
  shader->DestroyTranslation(5);
  EXPECT_EQ(destructions, 0);
  // Reset explicitly while the destroy hook is still in place. Left to the end of the scope, the
  // shader would outlive both hooks, being declared before them, and its module's destruction
  // would go uncounted.
  shader.reset();
  EXPECT_EQ(destructions, 1);
}

TEST_F(VulkanShaderTest, ModuleTheDriverRefusesIsLoggedOnceAndTheTranslationTurnsInvalid) {
  auto shader = TranslatedShader();
  int creations = 0;
  // This hook never forwards, so every creation fails and no module exists to clean up.
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateShaderModule> create(device(), [&](auto...) {
    ++creations;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  });
  VulkanShader::VulkanTranslation& translation = TranslationOf(*shader);
  EXPECT_EQ(translation.GetOrCreateShaderModule(), VK_NULL_HANDLE);
  EXPECT_FALSE(translation.is_valid());
  // The second request must fail from the remembered state: one driver call and one log line in
  // total, not two.
  EXPECT_EQ(translation.GetOrCreateShaderModule(), VK_NULL_HANDLE);
  EXPECT_EQ(creations, 1);
  EXPECT_EQ(log().Count(kFailure), 1u);
}

TEST_F(VulkanShaderTest, InvalidTranslationNeverCallsTheDevice) {
  auto shader =
      std::make_unique<VulkanShader>(device(), Shader::Type::kVertex, 0x1234, nullptr, 0, false);
  int creations = 0;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateShaderModule> create(
      device(), [&](auto... args) {
        ++creations;
        return decltype(create)::Original()(args...);
      });
  // Never translated.
  auto* translation =
      static_cast<VulkanShader::VulkanTranslation*>(shader->GetOrCreateTranslation(0));
  // The hook would forward and count any call, so a null handle with a count of 0 means the driver
  // was never reached.
  EXPECT_EQ(translation->GetOrCreateShaderModule(), VK_NULL_HANDLE);
  EXPECT_EQ(creations, 0);
  EXPECT_FALSE(log().Has("Failed to create a Vulkan shader module"));
  // The binding-layout fields start clear, and the first exchange wins.
  EXPECT_EQ(shader->texture_binding_layout_user_uid(), 0u);
  EXPECT_EQ(shader->sampler_binding_count(), 0u);
  // test_and_set returns the previous value: false for the first caller, true for later ones.
  EXPECT_FALSE(shader->binding_layout_set_up().test_and_set());
  EXPECT_TRUE(shader->binding_layout_set_up().test_and_set());
}

}  // namespace
}  // namespace qov::graphics::vulkan
