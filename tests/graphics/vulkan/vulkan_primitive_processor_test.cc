// The Vulkan primitive processor on lavapipe under the validation layer: the built-in index buffer
// for the device's capabilities (some masked off), its staging copy and release, converted
// indices of a frame, and a widened index buffer bound for a real draw.

#include "graphics/vulkan/vulkan_primitive_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using testing::TestCommandProcessor;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;

// The using-declarations make AllocateConvertedIndices callable from the tests, so handles and
// alignment can be checked without a draw, and inherit the constructors.
class TestPrimitiveProcessor : public VulkanPrimitiveProcessor {
 public:
  using VulkanPrimitiveProcessor::AllocateConvertedIndices;
  using VulkanPrimitiveProcessor::VulkanPrimitiveProcessor;
};

// The fixture owns one chain of objects, each built from those before it: memory, trace writer,
// command processor, shared memory. The primitive processor comes last and is left to
// MakeProcessor, so that a test can first mask features, set cvars or hook device functions.
class VulkanPrimitiveProcessorTest : public ui::vulkan::testing::VulkanTest {
 protected:
  VulkanPrimitiveProcessorTest() : VulkanTest(Options{false, true, false}) {}

  void SetUp() override {
    VulkanTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // before device() is used here.
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(memory_.Initialize());
    trace_writer_ = std::make_unique<TraceWriter>(memory_.physical_membase());
    cp_ = std::make_unique<TestCommandProcessor>(device());
    ASSERT_TRUE(cp_->initialized());
    shared_ = std::make_unique<VulkanSharedMemory>(
        *cp_, memory_, *trace_writer_,
        VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    ASSERT_TRUE(shared_->Initialize());
  }
  void TearDown() override {
    // cp_ is null when SetUp stopped early. Otherwise the GPU must finish with the buffers before
    // their owners go, and the owners go in reverse order of construction, since the processor was
    // given references to the shared memory and the command processor.
    if (cp_) {
      cp_->AwaitAllSubmissionsCompleted();
    }
    processor_.reset();
    shared_.reset();
    cp_.reset();
    VulkanTest::TearDown();
  }

  // A processor on the device as it is now, with its hooks driven by the command processor.
  bool MakeProcessor() {
    // The object stays in processor_ even when Initialize fails, so that a test can inspect what
    // the failure left.
    processor_ = std::make_unique<TestPrimitiveProcessor>(registers_, memory_, *trace_writer_,
                                                          *shared_, *cp_);
    if (!processor_->Initialize()) {
      return false;
    }
    // The hooks capture raw pointers and are added only after Initialize succeeded. A test that
    // destroys the processor and goes on using the command processor must call ClearHooks first.
    TestPrimitiveProcessor* processor = processor_.get();
    VulkanSharedMemory* shared = shared_.get();
    cp_->AddHooks({.begin_submission = [processor] { processor->BeginSubmission(); },
                   .begin_frame = [processor] { processor->BeginFrame(); },
                   .end_frame = [processor] { processor->EndFrame(); },
                   .end_submission =
                       [processor, shared] {
                         shared->EndSubmission();
                         processor->EndSubmission();
                       },
                   .completed_submission_updated =
                       [processor, shared] {
                         shared->CompletedSubmissionUpdated();
                         processor->CompletedSubmissionUpdated();
                       }});
    return true;
  }

  RegisterFile registers_;
  memory::Memory memory_;
  std::unique_ptr<TraceWriter> trace_writer_;
  std::unique_ptr<TestCommandProcessor> cp_;
  std::unique_ptr<VulkanSharedMemory> shared_;
  std::unique_ptr<TestPrimitiveProcessor> processor_;
};

// Sections of the built-in buffer: fans always (a 65535-vertex fan as 16-bit triangles, 393,198
// bytes); without geometry shaders, or forced, the quad section and the point expansion strips
// (1,310,696 bytes for 65535 points); rectangles alone need 21845 strips (436,896 bytes).
TEST_F(VulkanPrimitiveProcessorTest, BuiltinIndexBufferSizes) {
  // The unmasked cases expect sizes without the geometry shader fallbacks, and full_32bit_indices
  // is expected in every case, so the device itself must have both features.
  if (!device().properties().geometryShader || !device().properties().fullDrawIndexUint32) {
    GTEST_SKIP() << "the device lacks geometryShader or fullDrawIndexUint32";
  }
  struct Case {
    const char* name;
    bool mask_geometry_shader;
    bool force_points, force_rectangles, force_quads;
    uint64_t size;
    bool converts_quads;
  };
  // Fans take 65533 triangles x 3 indices x 2 bytes = 393,198. Quads take 16383 x 6 x 2 = 196,596.
  // Point strips take 65535 x 5 x 4 - 4 = 1,310,696: four 32-bit indices and a separator each,
  // with none after the last strip. The three add up to 1,900,490. Forcing rectangles along with
  // points adds nothing, while rectangles alone take 21845 x 5 x 4 - 4 = 436,896.
  const Case cases[] = {
      {"default", false, false, false, false, 393198, false},
      {"no geometry shader", true, false, false, false, 1900490, true},
      {"all forced", false, true, true, true, 1900490, true},
      {"rectangles forced", false, false, true, false, 393198 + 436896, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask has to be in place before MakeProcessor, because the processor picks its fallbacks
    // from the device's properties when it is initialized.
    CapabilityMasks masks(device());
    if (c.mask_geometry_shader) {
      masks.DisableFeature(&VulkanDevice::Properties::geometryShader);
    }
    cvars::vulkan_force_expand_point_sprites_in_vs = c.force_points;
    cvars::vulkan_force_expand_rectangle_lists_in_vs = c.force_rectangles;
    cvars::vulkan_force_convert_quad_lists_to_triangle_lists = c.force_quads;
    const bool made = MakeProcessor();
    // The cvars are global and outlive the fixture, so they are put back before the assertion on
    // the result, which may leave the test.
    cvars::vulkan_force_expand_point_sprites_in_vs = false;
    cvars::vulkan_force_expand_rectangle_lists_in_vs = false;
    cvars::vulkan_force_convert_quad_lists_to_triangle_lists = false;
    ASSERT_TRUE(made);
    EXPECT_EQ(processor_->builtin_index_buffer_size(), c.size);
    EXPECT_TRUE(processor_->convert_triangle_fans());
    EXPECT_TRUE(processor_->convert_line_loops());
    EXPECT_EQ(processor_->convert_quad_lists(), c.converts_quads);
    EXPECT_TRUE(processor_->full_32bit_indices());
    EXPECT_NE(processor_->builtin_index_buffer(), VK_NULL_HANDLE);
    EXPECT_NE(processor_->builtin_index_buffer_upload(), VK_NULL_HANDLE);
    // The hooks point at this case's processor, and the next case adds its own.
    cp_->ClearHooks();
    processor_.reset();
  }
}

// The staging copy is recorded in the first submission and the staging buffer destroyed once,
// after that submission completed.
TEST_F(VulkanPrimitiveProcessorTest, StagingBufferLivesUntilItsCopyCompleted) {
  std::vector<VkBuffer> destroyed;
  // Installed before the processor exists so that no destruction is missed. The hook notes the
  // handle and then calls the real function, so the buffer is still destroyed.
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> hook(
      device(), [&](VkDevice vk_device, VkBuffer buffer, const VkAllocationCallbacks* callbacks) {
        destroyed.push_back(buffer);
        decltype(hook)::Original()(vk_device, buffer, callbacks);
      });
  ASSERT_TRUE(MakeProcessor());
  const VkBuffer staging = processor_->builtin_index_buffer_upload();
  ASSERT_NE(staging, VK_NULL_HANDLE);
  // UINT64_MAX stands for a copy not yet recorded. An update of the completed submission at this
  // point must therefore keep the staging buffer, whose contents are still needed.
  EXPECT_EQ(processor_->builtin_index_buffer_upload_submission(), UINT64_MAX);
  processor_->CompletedSubmissionUpdated();
  EXPECT_EQ(processor_->builtin_index_buffer_upload(), staging);

  // Opening the submission runs the begin_submission hook, which records the copy and notes
  // submission 1 as the one to wait for.
  cp_->BeginSubmission(true);
  EXPECT_EQ(processor_->builtin_index_buffer_upload_submission(), 1u);
  const std::vector<const void*> copies = cp_->FindRecorded(RecordedCommand::CopyBuffer);
  ASSERT_EQ(copies.size(), 1u);
  const auto* copy = static_cast<const recorded::CopyBuffer*>(copies[0]);
  EXPECT_EQ(copy->src_buffer, staging);
  EXPECT_EQ(copy->dst_buffer, processor_->builtin_index_buffer());
  ASSERT_EQ(copy->region_count, 1u);
  // The copy regions lie in the command stream directly behind the command's fixed arguments,
  // hence copy + 1.
  EXPECT_EQ(reinterpret_cast<const VkBufferCopy*>(copy + 1)->size,
            processor_->builtin_index_buffer_size());
  // The barrier is still pending, not yet recorded: it makes the copied data visible to index
  // reads and goes out with the next flush.
  ASSERT_EQ(cp_->pending_buffer_barriers().size(), 1u);
  EXPECT_EQ(cp_->pending_buffer_barriers()[0].buffer, processor_->builtin_index_buffer());
  EXPECT_EQ(cp_->pending_buffer_barriers()[0].dstAccessMask, VK_ACCESS_INDEX_READ_BIT);
  // Completion of nothing yet: the copy has not run.
  processor_->CompletedSubmissionUpdated();
  EXPECT_EQ(processor_->builtin_index_buffer_upload(), staging);
  ASSERT_TRUE(cp_->EndSubmission(false));
  // The test makes no update call of its own here: the completed_submission_updated hook has
  // already run by the time EndSubmission returns.
  EXPECT_EQ(processor_->builtin_index_buffer_upload(), VK_NULL_HANDLE);
  EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), staging), 1);

  // Later submissions record no copy and destroy nothing more.
  cp_->BeginSubmission(true);
  EXPECT_EQ(cp_->CountRecorded(RecordedCommand::CopyBuffer), 0u);
  ASSERT_TRUE(cp_->EndFrame());
  EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), staging), 1);
}

// A built-in buffer that cannot be made or filled fails Initialize with the reason and the size,
// and leaves nothing behind (the layer reports objects left at the device's destruction).
TEST_F(VulkanPrimitiveProcessorTest, BuiltinBufferFailuresFailInitialize) {
  struct Case {
    // Zero-based position among the vkAllocateMemory calls made during Initialize: 0 is the GPU
    // buffer, 1 the upload buffer. With -1 the counter never matches, so both allocations succeed
    // and the map is reached.
    int failing_allocation;  // -1: the map fails
    const char* message;
  };
  const Case cases[] = {
      {0, "Failed to create the built-in index buffer GPU resource with 393198 bytes"},
      {1, "Failed to create the built-in index buffer upload resource with 393198 bytes"},
      {-1, "Failed to map the built-in index buffer upload resource with 393198 bytes"},
  };
  // 393198 bytes is the fan section alone; without geometry shaders the quad and point sections
  // would enlarge the buffer and change the messages.
  if (!device().properties().geometryShader) {
    GTEST_SKIP() << "the sizes assume geometryShader";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    int allocations = 0;
    DeviceFunctionHook<&VulkanDevice::Functions::vkAllocateMemory> allocate(
        device(), [&](auto... args) {
          return allocations++ == c.failing_allocation ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                                       : decltype(allocate)::Original()(args...);
        });
    DeviceFunctionHook<&VulkanDevice::Functions::vkMapMemory> map(device(), [&](auto... args) {
      return c.failing_allocation < 0 ? VK_ERROR_MEMORY_MAP_FAILED
                                      : decltype(map)::Original()(args...);
    });
    // The log keeps the messages of earlier cases, so the check is for exactly one more.
    const size_t before = log().Count(c.message);
    EXPECT_FALSE(MakeProcessor());
    EXPECT_EQ(log().Count(c.message), before + 1);
    EXPECT_EQ(processor_->builtin_index_buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(processor_->builtin_index_buffer_upload(), VK_NULL_HANDLE);
    // No ClearHooks is needed, since MakeProcessor returned before adding any hooks.
    processor_.reset();
  }
}

// Handles number the allocations of one frame from 0, and EndFrame drops them, so a handle must
// not be used in a later frame. The output handles start at UINT64_MAX to show whether a call
// wrote them.
TEST_F(VulkanPrimitiveProcessorTest, ConvertedHandlesAndGuestAlignment) {
  ASSERT_TRUE(MakeProcessor());
  cp_->BeginFrame();
  uint64_t first = UINT64_MAX, second = UINT64_MAX, again = UINT64_MAX;
  void* a = processor_->AllocateConvertedIndices(true, 300, false, 0, first);
  // With guest alignment requested, the allocation keeps the guest address's position within 16
  // bytes: 0x01000126 modulo 16 is 6, and both the mapped pointer and the buffer offset must show
  // that 6.
  void* b = processor_->AllocateConvertedIndices(false, 100, true, 0x01000126, second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 6u);
  const auto [buffer_a, offset_a] = processor_->GetConvertedIndexBuffer(first);
  const auto [buffer_b, offset_b] = processor_->GetConvertedIndexBuffer(second);
  EXPECT_NE(buffer_a, VK_NULL_HANDLE);
  EXPECT_EQ(offset_a % 4, 0u);
  EXPECT_EQ(offset_b % 16, 6u);
  // The first allocation is 300 indices of 4 bytes. The second may start later than its end
  // because of the alignment padding, so only overlap is ruled out.
  EXPECT_GE(offset_b, offset_a + 300 * 4);
  ASSERT_TRUE(cp_->EndFrame());
  EXPECT_EQ(processor_->converted_buffer_count(), 0u);

  cp_->BeginFrame();
  ASSERT_NE(processor_->AllocateConvertedIndices(false, 3, false, 0, again), nullptr);
  EXPECT_EQ(again, 0u);
  // A request larger than a pool page cannot be served.
  uint64_t too_large = UINT64_MAX;
  // One 32-bit index more than a page holds. The call returns null and leaves the handle
  // untouched.
  EXPECT_EQ(processor_->AllocateConvertedIndices(
                true, uint32_t(VulkanPrimitiveProcessor::kIndexPoolPageSize / 4 + 1), false, 0,
                too_large),
            nullptr);
  EXPECT_EQ(too_large, UINT64_MAX);
  ASSERT_TRUE(cp_->EndFrame());
}

// A 16-bit guest buffer at 2 modulo 4 whose reset index must be replaced while 0xFFFF stays a
// vertex is widened to 32 bits: it binds at a multiple of 4 as 32-bit indices, which the
// validation layer checks at the bind.
TEST_F(VulkanPrimitiveProcessorTest, WidenedIndicesBindAlignedOnTheDevice) {
  ASSERT_TRUE(MakeProcessor());
  // 0x102 modulo 4 is 2: valid for 16-bit indices, but not an offset at which Vulkan allows 32-bit
  // ones to be bound.
  constexpr uint32_t kBase = 0x01000102;
  // Vertex 0, the guest's reset index, a real vertex 0xFFFF, vertex 1. Vulkan restarts 16-bit
  // strips at 0xFFFF, so writing that value over 0x1234 would make the third index a restart too;
  // 32-bit indices restart at 0xFFFFFFFF and keep the two apart.
  const uint16_t guest[] = {0, 0x1234, 0xFFFF, 1};
  std::memcpy(memory_.PhysicalToHost(kBase), guest, sizeof(guest));
  registers_.Set(reg::VGT_DRAW_INITIATOR, 6 | 0 << 6 | 4 << 16);  // line strip, DMA, 4 indices
  registers_.Set(reg::VGT_DMA_BASE, kBase);
  // The top two bits, the byte order, are zero, so the halfwords copied above are read unswapped.
  registers_.Set(reg::VGT_DMA_SIZE, 0xFFFFFF);
  // Bit 21 enables primitive reset; without it 0x1234 would be an ordinary vertex.
  registers_.Set(reg::PA_SU_SC_MODE_CNTL, 1u << 21);
  registers_.Set(reg::VGT_MULTI_PRIM_IB_RESET_INDX, 0x1234);
  cp_->BeginFrame();
  PrimitiveProcessingResult result;
  ASSERT_TRUE(processor_->Process(result));
  ASSERT_EQ(result.index_source, IndexSource::kConverted);
  ASSERT_EQ(result.host_index_format, 1u);
  const auto [buffer, offset] =
      processor_->GetConvertedIndexBuffer(result.host_index_buffer_handle);
  EXPECT_EQ(offset % 4, 0u);
  ASSERT_TRUE(cp_->EndSubmission(false));  // the pool's writes are flushed

  // The frame is still open, so the converted indices are still alive for this second submission.
  cp_->BeginSubmission(true);
  // The bind is written straight into the command stream. No draw follows, as the offset rule
  // applies to the bind itself.
  auto* bind = cp_->recorded_command_buffer().AppendCommand<recorded::BindIndexBuffer>(
      RecordedCommand::BindIndexBuffer);
  bind->buffer = buffer;
  bind->offset = offset;
  bind->index_type = VK_INDEX_TYPE_UINT32;
  ASSERT_TRUE(cp_->EndFrame());
}

}  // namespace
}  // namespace qov::graphics::vulkan
