// The GPU harness end to end: guest stores by translated code reach the shared memory's buffer on
// lavapipe through residency on "GPU Commands", and a later store to the same page is seen by
// the next residency request; a translated vertex shader fetches what the guest stored from that
// buffer, and the pixels of the draw show it.

#include "graphics/vulkan/support/gpu_harness.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/vulkan/recorded_command_buffer.h"
#include "sample_title.h"
#include "system/memory.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::vulkan {
namespace {

class GpuHarnessTest : public testing::GpuHarness {
 protected:
  GpuHarnessTest() : GpuHarness(Options{.synchronization_validation = true}) {}

  // Uploads the range on the GPU thread; answers the copy commands recorded for it.
  size_t MakeResident(uint32_t physical, uint32_t length) {
    size_t copies = 0;
    OnGpuThread([&] {
      command_processor().BeginSubmission(true);
      EXPECT_TRUE(shared_memory().MakeRangeResident(physical, length));
      copies = command_processor().CountRecorded(RecordedCommand::CopyBuffer);
      EXPECT_TRUE(command_processor().EndSubmission(false));
    });
    return copies;
  }
  static uint32_t Word(const std::vector<uint8_t>& bytes, size_t index) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + index * 4, 4);
    return __builtin_bswap32(word);  // guest words are big-endian
  }
};

TEST_F(GpuHarnessTest, GuestStoresReachTheGpuThroughResidency) {
  const uint32_t block = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
  ASSERT_NE(block, 0u);
  const uint32_t physical = memory()->ToPhysicalAddress(block);
  // Vertex data as a guest thread stores it: four positions' worth of words.
  const uint32_t vertices[] = {0x3F800000, 0xBF800000, 0x40000000, 0x00000000};
  for (uint32_t i = 0; i < 4; ++i) {
    ExecuteGuest(sample::kStoreWord, {block + 4 * i, vertices[i]});
  }
  EXPECT_EQ(MakeResident(physical, 16), 1u);
  std::vector<uint8_t> gpu = ReadSharedMemory(physical, 16);
  ASSERT_EQ(gpu.size(), 16u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Word(gpu, i), vertices[i]) << i;
  }

  // Resident and unchanged: nothing is uploaded. A later store to the page invalidates it, and
  // the next request uploads it again.
  EXPECT_EQ(MakeResident(physical, 16), 0u);
  ExecuteGuest(sample::kStoreWord, {block + 4, 0x12345678});
  EXPECT_EQ(MakeResident(physical, 16), 1u);
  gpu = ReadSharedMemory(physical, 16);
  ASSERT_EQ(gpu.size(), 16u);
  EXPECT_EQ(Word(gpu, 0), vertices[0]);
  EXPECT_EQ(Word(gpu, 1), 0x12345678u);
}

// Four guest vertices, stored by a guest thread as big-endian float4 positions, drawn as a strip
// by a translated vertex shader that fetches them from the shared memory's buffer: the left half
// of the target is covered. A guest store of one word later (vertex 2's x, 0 to 0.5) slants the
// right edge, which crosses row 4 at x 0.22 then, and the next draw, after the residency request,
// shows it.
TEST_F(GpuHarnessTest, DrawFetchesWhatTheGuestStored) {
  namespace uasm = tools::ucode_asm;
  using graphics::test::Bits;
  const uint32_t block = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
  ASSERT_NE(block, 0u);
  const uint32_t physical = memory()->ToPhysicalAddress(block);
  const float corners[4][2] = {{-1, -1}, {-1, 1}, {0, -1}, {0, 1}};
  for (uint32_t v = 0; v < 4; ++v) {
    const float position[4] = {corners[v][0], corners[v][1], 0.5f, 1.0f};
    for (uint32_t c = 0; c < 4; ++c) {
      ExecuteGuest(sample::kStoreWord, {block + 16 * v + 4 * c, Bits(position[c])});
    }
  }

  // r1 = the float4 of the vertex (fetch constant 0, 16 bytes per vertex), exported as the
  // position; interpolator 0 = c0.
  uasm::Assembler program;
  uasm::VertexFetchInstr fetch;
  fetch.format = 38;  // k_32_32_32_32_FLOAT
  fetch.dest = 1;
  fetch.stride = 4;
  program.Exec().VertexFetch(fetch);
  program.Alloc(uasm::Assembler::AllocKind::kPosition);
  program.Exec(true)
      .Alu(graphics::test::VectorAlu(2, uasm::kExportPosition, uasm::Reg(1), uasm::Reg(1), 0xF,
                                     true))
      .Alu(graphics::test::VectorAlu(2, 0, uasm::Const(0), uasm::Const(0), 0xF, true));
  std::string error;
  const std::vector<uint32_t> words = program.Words(&error);
  ASSERT_FALSE(words.empty()) << error;
  auto shader = graphics::test::AnalyzedShader(Shader::Type::kVertex, words);
  SpirvShaderTranslator translator(draws().device_features());
  const uint64_t key = VertexShaderModification(translator.GetDefaultVertexShaderModification(
                                                    shader->register_static_address_bound(), 0))
                           .Set(VertexShaderModification::kInterpolatorMask, 1)
                           .value;
  const VkShaderModule module = draws().TranslateToModule(translator, *shader, key);
  ASSERT_NE(module, VK_NULL_HANDLE);
  const testing::GpuDraws::DrawStages stages = draws().TranslatedVertexStages(
      *shader, module, false, testing::GpuDraws::FixedStage::kFragmentInterpolator);

  testing::GpuDraws::DrawInputs inputs;
  inputs.fetch_constants[0] = physical | 3;    // the base, a vertex fetch constant
  inputs.fetch_constants[1] = (64u << 2) | 2;  // 64 words, 8-in-32 swapped
  inputs.float_constants[0] = {Bits(1.0f), Bits(1.0f), Bits(1.0f), Bits(1.0f)};
  QovSystemConstants& system = inputs.system_constants;
  system.flags = QovSystemConstants::kSysFlagXYDividedByW |
                 QovSystemConstants::kSysFlagZDividedByW |
                 QovSystemConstants::kSysFlagWNotReciprocal;
  for (float& scale : system.ndc_scale) {
    scale = 1.0f;
  }
  system.line_loop_closing_index = 0xFFFFFFFF;
  testing::GpuDraws::DrawTarget target;
  target.depth = false;
  // The covered pixels of row 4, drawn after the vertices were made resident.
  auto draw_row = [&] {
    std::string row;
    OnGpuThread([&] {
      command_processor().BeginSubmission(true);
      EXPECT_TRUE(shared_memory().MakeRangeResident(physical, 64));
      shared_memory().TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
      EXPECT_TRUE(command_processor().EndSubmission(false));
      if (!draws().Draw(stages, inputs, target)) {
        return;
      }
      for (uint32_t x = 0; x < target.width; ++x) {
        row += draws().Color(x, 4)[3] > 0.5f ? '#' : '.';
      }
    });
    return row;
  };
  EXPECT_EQ(draw_row(), "####....");
  ExecuteGuest(sample::kStoreWord, {block + 16 * 2, Bits(0.5f)});
  EXPECT_EQ(draw_row(), "#####...");
}

// The caches run on a thread of the program's name.
TEST_F(GpuHarnessTest, WorkRunsOnGpuCommands) {
  char name[32] = {};
  OnGpuThread([&] { pthread_getname_np(pthread_self(), name, sizeof(name)); });
  EXPECT_EQ(std::string(name), "GPU Commands");
}

}  // namespace
}  // namespace qov::graphics::vulkan
