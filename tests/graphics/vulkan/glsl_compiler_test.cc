// The run-time GLSL compiler: its modules pass spirv-val for Vulkan 1.0, its failures say why and
// leave the output alone, and first calls from several threads at once are safe.

#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/support/recorded_stream_test.h"

namespace qov::graphics::vulkan {
namespace {

using testing::ValidateSpirv;

// The tests hand GLSL text and a Vulkan stage bit to CompileGlslToSpirv, which answers with a bool
// and writes SPIR-V words or an error text through its reference arguments. Accepted modules go
// through ValidateSpirv, where an empty string means no complaint. For refused input, the outputs
// are filled beforehand so that a change to them would show. The two shaders below are shared: the
// threaded test compares their modules word for word, and the mask test borrows the fragment one
// as valid source.
constexpr const char* kComputeShader = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba16f) uniform writeonly image2D destination;
layout(set = 0, binding = 1) uniform sampler2D source;
layout(push_constant) uniform Constants { vec2 inverse_size; };
void main() {
  ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
  vec4 color = textureLod(source, (vec2(texel) + 0.5) * inverse_size, 0.0);
  imageStore(destination, texel, vec4(color.rgb, dot(color.rgb, vec3(0.299, 0.587, 0.114))));
}
)";

// The index is truncated by int(): a coordinate of 0.5 gives 127.5 and so fetches entry 127. An
// integer channel of 1023 becomes 1.0.
constexpr const char* kFragmentShader = R"(#version 450
layout(set = 0, binding = 0) uniform usamplerBuffer ramp;
layout(location = 0) in vec2 coordinates;
layout(location = 0) out vec4 color;
void main() {
  uvec4 entry = texelFetch(ramp, int(coordinates.x * 255.0));
  color = vec4(vec3(entry.rgb) / 1023.0, 1.0);
}
)";

TEST(GlslCompiler, ComputeAndFragmentModulesPassSpirvVal) {
  const std::pair<uint32_t, const char*> shaders[] = {
      {VK_SHADER_STAGE_COMPUTE_BIT, kComputeShader},
      {VK_SHADER_STAGE_FRAGMENT_BIT, kFragmentShader}};
  for (auto [stage, source] : shaders) {
    SCOPED_TRACE(stage);
    std::vector<uint32_t> spirv;
    std::string error = "left from before";
    ASSERT_TRUE(CompileGlslToSpirv(stage, source, spirv, error)) << error;
    // Five words are the length of a SPIR-V header. The ASSERT ends the test before the reads of
    // words 0 and 1 could run past a shorter vector.
    ASSERT_GE(spirv.size(), 5u);
    EXPECT_EQ(spirv[0], 0x07230203u);  // the SPIR-V magic
    EXPECT_EQ(spirv[1], 0x00010000u);  // SPIR-V 1.0
    EXPECT_EQ(ValidateSpirv(spirv, "vulkan1.0"), "");
  }
}

TEST(GlslCompiler, EveryStageBitCompilesAndOtherMasksAreRefused) {
  const char* const vertex = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n";
  // Even a minimal geometry or tessellation shader must declare its layouts (primitives,
  // max_vertices, vertices), or linking fails for a reason unrelated to the stage mask.
  const char* const geometry =
      "#version 450\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\n"
      "void main() { EmitVertex(); }\n";
  const char* const control =
      "#version 450\nlayout(vertices = 1) out;\nvoid main() { gl_TessLevelInner[0] = 1.0; }\n";
  const char* const evaluation =
      "#version 450\nlayout(triangles) in;\nvoid main() { gl_Position = vec4(0.0); }\n";
  // Together with compute and fragment in the test above, these cover the six stage bits of Vulkan
  // 1.0, 0x01 to 0x20.
  const std::pair<uint32_t, const char*> stages[] = {
      {VK_SHADER_STAGE_VERTEX_BIT, vertex},
      {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, control},
      {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, evaluation},
      {VK_SHADER_STAGE_GEOMETRY_BIT, geometry}};
  for (auto [stage, source] : stages) {
    std::vector<uint32_t> spirv;
    std::string error;
    ASSERT_TRUE(CompileGlslToSpirv(stage, source, spirv, error)) << stage << ": " << error;
    EXPECT_EQ(ValidateSpirv(spirv, "vulkan1.0"), "") << stage;
  }
  // One bit that names no stage, two bits, none, all.
  const std::pair<uint32_t, const char*> refused[] = {
      {0x40, "Unsupported Vulkan shader stage mask 64"},
      {0x11, "Unsupported Vulkan shader stage mask 17"},
      {0, "Unsupported Vulkan shader stage mask 0"},
      {0xFFFFFFFF, "Unsupported Vulkan shader stage mask 4294967295"}};
  for (auto [mask, message] : refused) {
    // Both outputs start filled, so a vector that was cleared is told apart from one left alone.
    // The source compiles under its proper stage, which leaves the mask as the cause of the
    // refusal. The message gives the mask in decimal: 0x11, vertex and fragment together, reads
    // 17.
    std::vector<uint32_t> spirv = {1, 2, 3};
    std::string error = "left from before";
    EXPECT_FALSE(CompileGlslToSpirv(mask, kFragmentShader, spirv, error));
    EXPECT_EQ(error, message);
    EXPECT_EQ(spirv, (std::vector<uint32_t>{1, 2, 3}));
  }
}

TEST(GlslCompiler, ParseAndLinkFailuresCarryGlslangsLog) {
  struct Case {
    const char* name;
    uint32_t stage;
    const char* source;
    // The prefix tells which phase failed, parsing or linking.
    const char* prefix;
    const char* in_log;
  };
  // A source without main is well-formed GLSL, so it gets through the parse and fails only when
  // the program is linked.
  const Case cases[] = {
      {"an include", VK_SHADER_STAGE_FRAGMENT_BIT,
       "#version 450\n#extension GL_GOOGLE_include_directive : require\n#include \"common.h\"\n"
       "void main() {}\n",
       "glslang shader parse failed: ", "ERROR:"},
      {"an include without the extension", VK_SHADER_STAGE_FRAGMENT_BIT,
       "#version 450\n#include \"common.h\"\nvoid main() {}\n",
       "glslang shader parse failed: ", "ERROR:"},
      {"a syntax error", VK_SHADER_STAGE_COMPUTE_BIT,
       "#version 450\nlayout(local_size_x = 1) in;\nvoid main() { int x = ; }\n",
       "glslang shader parse failed: ", "syntax error"},
      {"an undeclared name", VK_SHADER_STAGE_FRAGMENT_BIT,
       "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = undeclared; }\n",
       "glslang shader parse failed: ", "undeclared"},
      {"no main", VK_SHADER_STAGE_FRAGMENT_BIT, "#version 450\nvoid other() {}\n",
       "glslang program link failed: ", "entry point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> spirv = {7};
    std::string error;
    EXPECT_FALSE(CompileGlslToSpirv(c.stage, c.source, spirv, error));
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    // The prefix alone is not enough: some of the log must follow it.
    EXPECT_GT(error.size(), std::string(c.prefix).size()) << error;
    EXPECT_NE(error.find(c.in_log), std::string::npos) << error;
    EXPECT_EQ(spirv, std::vector<uint32_t>{7});
  }
}

// Eight threads whose calls are the process's first (ctest runs every test in a process of its
// own) start together: the library's set-up happens once, and each gets a valid module.
TEST(GlslCompiler, FirstCallsFromEightThreadsAtOnce) {
  constexpr int kThreads = 8;
  // The count equals the number of threads, so none passes arrive_and_wait until the last has been
  // started and arrived.
  std::latch start(kThreads);
  // Sized before any thread starts: growing a vector later would move elements that other threads
  // are writing.
  std::vector<std::vector<uint32_t>> modules(kThreads);
  std::vector<std::string> errors(kThreads);
  // One byte each: the threads write their own results side by side.
  std::vector<uint8_t> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const bool compute = i % 2 == 0;
      results[i] =
          CompileGlslToSpirv(compute ? VK_SHADER_STAGE_COMPUTE_BIT : VK_SHADER_STAGE_FRAGMENT_BIT,
                             compute ? kComputeShader : kFragmentShader, modules[i], errors[i]);
    });
  }
  // The joins also order the threads' writes before the reads that follow.
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    // Even indices compiled the compute shader and odd ones the fragment shader, so module 5 is
    // compared with module 1.
    ASSERT_TRUE(results[i]) << i << ": " << errors[i];
    // Same source, same module.
    EXPECT_EQ(modules[i], modules[i % 2]) << i;
  }
  // Validating one module of each kind is enough, since the others were just compared with these
  // two.
  EXPECT_EQ(ValidateSpirv(modules[0], "vulkan1.0"), "");
  EXPECT_EQ(ValidateSpirv(modules[1], "vulkan1.0"), "");
}

}  // namespace
}  // namespace qov::graphics::vulkan
