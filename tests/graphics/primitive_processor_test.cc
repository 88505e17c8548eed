// The primitive processor against its CPU back end: the per-draw decisions for every source of
// index data, the built-in buffer, the refusals with their log lines, the conversions and the
// converted-index cache with its invalidation (called as guest memory's write watches call it).

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "cpu_primitive_processor.h"
#include "cpu_shared_memory.h"
#include "graphics/primitive_processor.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "system/memory.h"

namespace qov::graphics {
namespace {

using test::CpuPrimitiveProcessor;
using test::CpuSharedMemory;
using Caps = CpuPrimitiveProcessor::Capabilities;
using Type = HostVertexShaderType;

constexpr uint32_t kNoIndices = 2;  // auto-indexed
constexpr uint32_t kDma = 0;
// Guest physical addresses of index data in the tests.
constexpr uint32_t kData = 0x01000000;

// The draw registers of one draw.
struct Draw {
  uint32_t type = 4;
  uint32_t source = kNoIndices;
  uint32_t count = 0;
  bool is_32bit = false;
  uint32_t base = kData;
  uint32_t dma_size = 0xFFFFFF;
  uint32_t swap = 0;
  bool reset = false;
  uint32_t reset_index = 0xFFFF;
  uint32_t major_mode = 0;
  uint32_t output_path = 0;
  uint32_t tessellation_mode = 0;
};

// The Vulkan back end's capabilities on most devices: fans, loops and quads converted, points
// and rectangles expanded in the vertex shader.
constexpr Caps kConvertEverything = {true, false, false, false, false, false};

class PrimitiveProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    shared_ = std::make_unique<CpuSharedMemory>(*memory_);
    trace_ = std::make_unique<TraceWriter>(memory_->physical_membase());
    Renew(kConvertEverything);
  }
  void TearDown() override {
    processor_.reset();
    cvars::primitive_processor_cache_min_indices = 0;
  }

  void Renew(const Caps& caps) {
    processor_.reset();
    processor_ = std::make_unique<CpuPrimitiveProcessor>(registers_, *memory_, *trace_, *shared_);
    ASSERT_TRUE(processor_->Initialize(caps));
  }

  void Set(const Draw& d) {
    registers_.Set(reg::VGT_DRAW_INITIATOR, d.type | d.source << 6 | d.major_mode << 8 |
                                                uint32_t{d.is_32bit} << 11 | d.count << 16);
    registers_.Set(reg::VGT_DMA_BASE, d.base);
    registers_.Set(reg::VGT_DMA_SIZE, (d.dma_size & 0xFFFFFF) | d.swap << 30);
    registers_.Set(reg::PA_SU_SC_MODE_CNTL, d.reset ? 1u << 21 : 0);
    registers_.Set(reg::VGT_MULTI_PRIM_IB_RESET_INDX, d.reset_index);
    registers_.Set(reg::VGT_OUTPUT_PATH_CNTL, d.output_path);
    registers_.Set(reg::VGT_HOS_CNTL, d.tessellation_mode);
  }
  bool Process(const Draw& d, PrimitiveProcessingResult& result) {
    Set(d);
    return processor_->Process(result);
  }
  PrimitiveProcessingResult MustProcess(const Draw& d) {
    PrimitiveProcessingResult result;
    EXPECT_TRUE(Process(d, result));
    return result;
  }

  void Put16(uint32_t physical, const std::vector<uint16_t>& values) {
    std::memcpy(memory_->PhysicalToHost(physical), values.data(), values.size() * 2);
  }
  void Put32(uint32_t physical, const std::vector<uint32_t>& values) {
    std::memcpy(memory_->PhysicalToHost(physical), values.data(), values.size() * 4);
  }
  std::vector<uint32_t> Converted(const PrimitiveProcessingResult& result) {
    return processor_->Indices(result.host_index_buffer_handle, result.host_draw_count);
  }
  size_t Allocations() const { return processor_->allocations().size(); }

  RegisterFile registers_;
  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<CpuSharedMemory> shared_;
  std::unique_ptr<TraceWriter> trace_;
  std::unique_ptr<CpuPrimitiveProcessor> processor_;
};

// The built-in buffer's layout for the capability combinations the Vulkan back end uses, and its
// sections' contents; a back end that cannot create it fails the set-up.
TEST_F(PrimitiveProcessorTest, BuiltinIndexBufferLayouts) {
  struct Case {
    const char* name;
    Caps caps;
    uint64_t size;
    uint64_t expansion, fan, quad;
  };
  constexpr uint64_t kNo = PrimitiveProcessor::kNoOffset;
  const Case cases[] = {
      {"native everything", {}, 0, kNo, kNo, kNo},
      {"fans converted", {true, false, true, true, true, true}, 393198, kNo, 0, kNo},
      {"everything converted and expanded", kConvertEverything, 1900490, 0, 1310696, 1703894},
      {"rectangles expanded, quads converted",
       {true, true, true, false, true, false},
       436896 + 196596,
       0,
       kNo,
       436896},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew(c.caps);
    EXPECT_EQ(processor_->builtin().size(), c.size);
    EXPECT_EQ(processor_->builtin_expansion_offset(), c.expansion);
    EXPECT_EQ(processor_->builtin_fan_offset(), c.fan);
    EXPECT_EQ(processor_->builtin_quad_offset(), c.quad);
  }
  Renew(kConvertEverything);
  EXPECT_EQ(processor_->BuiltinIndices(0, 14, true),
            (std::vector<uint32_t>{0, 1, 2, 3, 0xFFFFFFFF, 4, 5, 6, 7, 0xFFFFFFFF, 8, 9, 10, 11}));
  EXPECT_EQ(processor_->BuiltinIndices(1310696 - 16, 4, true),
            (std::vector<uint32_t>{262136, 262137, 262138, 262139}));
  EXPECT_EQ(processor_->BuiltinIndices(1310696, 6, false),
            (std::vector<uint32_t>{1, 2, 0, 2, 3, 0}));
  EXPECT_EQ(processor_->BuiltinIndices(1310696 + 196596 * 2, 3, false),
            (std::vector<uint32_t>{65533, 65534, 0}));
  EXPECT_EQ(processor_->BuiltinIndices(1703894, 12, false),
            (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
  EXPECT_EQ(processor_->BuiltinIndices(1703894 + 98292 * 2, 6, false),
            (std::vector<uint32_t>{65528, 65529, 65530, 65528, 65530, 65531}));

  auto failing = std::make_unique<CpuPrimitiveProcessor>(registers_, *memory_, *trace_, *shared_);
  failing->fail_builtin = true;
  EXPECT_FALSE(failing->Initialize(kConvertEverything));
}

// Auto-indexed draws never convert: the built-in sections, the closing vertex of a loop drawn as a
// strip, expansion strips and the native types.
TEST_F(PrimitiveProcessorTest, AutoIndexedDraws) {
  struct Case {
    const char* name;
    Caps caps;
    uint32_t type, count;
    uint32_t host_type;
    Type vs_type;
    uint32_t draw_count;
    IndexSource source;
    uint64_t handle;
    uint32_t format;
    bool reset;
    uint32_t closing;
  };
  constexpr uint64_t kNo = PrimitiveProcessor::kNoOffset;
  const Caps n = {};
  const Caps c = kConvertEverything;
  const Case cases[] = {
      {"fan of 2 draws nothing", c, 5, 2, 4, Type::Vertex, 0, IndexSource::kBuiltinAuto, 1310696, 0,
       false, 0},
      {"fan of 65535", c, 5, 65535, 4, Type::Vertex, 196599, IndexSource::kBuiltinAuto, 1310696, 0,
       false, 0},
      {"native fan", n, 5, 10, 5, Type::Vertex, 10, IndexSource::kNone, kNo, 0, false, 0},
      {"quad list of 7", c, 13, 7, 4, Type::Vertex, 6, IndexSource::kBuiltinAuto, 1703894, 0, false,
       0},
      {"line loop of 4", c, 12, 4, 3, Type::Vertex, 5, IndexSource::kNone, kNo, 0, false, 4},
      {"line loop of 1", c, 12, 1, 3, Type::Vertex, 0, IndexSource::kNone, kNo, 0, false, 0},
      {"10 rectangles", c, 8, 30, 6, Type::RectangleListAsTriangleStrip, 49,
       IndexSource::kBuiltinAuto, 0, 1, true, 0},
      {"no rectangle", c, 8, 2, 6, Type::RectangleListAsTriangleStrip, 0, IndexSource::kBuiltinAuto,
       0, 1, true, 0},
      {"points", c, 1, 3, 6, Type::PointListAsTriangleStrip, 14, IndexSource::kBuiltinAuto, 0, 1,
       true, 0},
      {"native points", n, 1, 3, 1, Type::Vertex, 3, IndexSource::kNone, kNo, 0, false, 0},
      {"triangle strip", c, 6, 9, 6, Type::Vertex, 9, IndexSource::kNone, kNo, 0, false, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Renew(t.caps);
    const PrimitiveProcessingResult r = MustProcess({.type = t.type, .count = t.count});
    EXPECT_EQ(r.guest_primitive_type, t.type);
    EXPECT_EQ(r.host_primitive_type, t.host_type);
    EXPECT_EQ(r.host_vertex_shader_type, t.vs_type);
    EXPECT_EQ(r.guest_index_count, t.count);
    EXPECT_EQ(r.host_draw_count, t.draw_count);
    EXPECT_EQ(r.index_source, t.source);
    EXPECT_EQ(r.host_index_buffer_handle, t.handle);
    EXPECT_EQ(r.host_index_format, t.format);
    EXPECT_EQ(r.host_primitive_reset, t.reset);
    EXPECT_EQ(r.line_loop_closing_index, t.closing);
    EXPECT_EQ(r.guest_index_base, 0u);
  }
  EXPECT_EQ(Allocations(), 0u);
}

// Every refusal logs its line and skips the draw; the count and swap warnings let it go on.
TEST_F(PrimitiveProcessorTest, RefusalsAndWarnings) {
  struct Case {
    const char* name;
    Draw draw;
    bool processed;
    const char* line;
  };
  const Case cases[] = {
      {"type 7",
       {.type = 7, .count = 3},
       false,
       "[error] [gpu] Primitive processor: Unsupported primitive type 7. Report the game to "
       "Ombrel developers!"},
      {"type 14", {.type = 14, .count = 3}, false, "Unsupported primitive type 14."},
      {"patch without tessellation",
       {.type = 17, .count = 3},
       false,
       "Unsupported primitive type 17."},
      {"adaptive tessellated triangle list",
       {.type = 4, .count = 3, .major_mode = 1, .output_path = 1, .tessellation_mode = 2},
       false,
       "[error] [gpu] Primitive processor: Unsupported tessellation mode 2 for primitive type 4. "
       "Report the game to Ombrel developers!"},
      {"tessellated strip",
       {.type = 6, .count = 3, .major_mode = 1, .output_path = 1},
       false,
       "Unsupported tessellation mode 0 for primitive type 6."},
      {"immediate indices",
       {.type = 4, .source = 1, .count = 3},
       false,
       "[error] [gpu] Primitive processor: Unsupported vertex index source 1. Report the game to "
       "Ombrel developers!"},
      {"reserved source",
       {.type = 4, .source = 3, .count = 3},
       false,
       "Unsupported vertex index source 3."},
      {"expanded rectangles, immediate",
       {.type = 8, .source = 1, .count = 3},
       false,
       "Unsupported vertex index source 1."},
      {"adaptive patches without indices",
       {.type = 17, .count = 3, .output_path = 1, .tessellation_mode = 2},
       false,
       "[error] [gpu] Primitive processor: Adaptive tessellation requires 32-bit floating-point "
       "edge tessellation factors in the index buffer, but no index buffer is provided by the "
       "guest."},
      {"adaptive patches, 16-bit",
       {.type = 17, .source = kDma, .count = 3, .output_path = 1, .tessellation_mode = 2},
       false,
       "[error] [gpu] Primitive processor: Adaptive tessellation requires 32-bit floating-point "
       "edge tessellation factors in the index buffer, but 16-bit index buffer is provided by "
       "the guest."},
      {"count above the DMA size",
       {.type = 4, .source = kDma, .count = 100, .dma_size = 60},
       true,
       "[warning] [gpu] Primitive processor: 100 vertices attempted to be drawn with an index "
       "buffer only containing 60. Should be fetching zero indices instead of overflowing ones, "
       "but this is a rare situation, so not handled yet. Report the game to Ombrel developers!"},
      {"16-bit swap 8-in-32",
       {.type = 4, .source = kDma, .count = 3, .swap = 2},
       true,
       "[warning] [gpu] Primitive processor: 32-bit endian swap mode 2 is used for 16-bit "
       "indices. This shouldn't normally be happening, but report the game to Ombrel developers "
       "for investigation of the intended behavior (ignore or actually swap across adjacent "
       "indices)! Currently disabling the swap for 16-and-32 and replacing 8-in-32 with "
       "8-in-16."},
      {"past the end of physical memory",
       {.type = 4, .source = kDma, .count = 3, .base = 0x1FFFFFFC},
       false,
       "[error] [gpu] Primitive processor: Index buffer at 0x1FFFFFFC, 0x6 bytes required, is "
       "out of the physical memory bounds"},
      {"32-bit past the end",
       {.type = 4, .source = kDma, .count = 3, .is_32bit = true, .base = 0x1FFFFFFA},
       false,
       "Index buffer at 0x1FFFFFF8, 0xC bytes required, is out of the physical memory bounds"},
      {"expansion past the end",
       {.type = 8, .source = kDma, .count = 3, .base = 0x1FFFFFFE},
       false,
       "Index buffer at 0x1FFFFFFE, 0x6 bytes required, is out of the physical memory bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qov::test::LogCapture capture(spdlog::level::info);
    PrimitiveProcessingResult result;
    EXPECT_EQ(Process(c.draw, result), c.processed);
    EXPECT_EQ(capture.Count(c.line), 1u) << ::testing::PrintToString(capture.Lines());
    EXPECT_EQ(capture.Total(), 1u) << ::testing::PrintToString(capture.Lines());
  }
}

// The warnings' draws continue: the clamped count, and 16-bit swap modes 2 and 3 as 1 and 0.
TEST_F(PrimitiveProcessorTest, ClampedCountAndNormalisedSwap) {
  qov::test::LogCapture capture(spdlog::level::info);
  PrimitiveProcessingResult r =
      MustProcess({.type = 4, .source = kDma, .count = 100, .dma_size = 60});
  EXPECT_EQ(r.guest_index_count, 60u);
  EXPECT_EQ(r.host_draw_count, 60u);
  EXPECT_EQ(r.index_source, IndexSource::kGuest);
  EXPECT_EQ(r.guest_index_base, kData);
  for (auto [swap, normalised] : {std::pair{2u, 1u}, {3u, 0u}, {1u, 1u}}) {
    r = MustProcess({.type = 6, .source = kDma, .count = 3, .swap = swap});
    EXPECT_EQ(r.shader_index_endian, normalised);
  }
  // 32-bit indices keep every mode.
  r = MustProcess({.type = 6, .source = kDma, .count = 3, .is_32bit = true, .swap = 3});
  EXPECT_EQ(r.shader_index_endian, 3u);
  EXPECT_EQ(capture.Count("is used for 16-bit indices"), 2u);
}

// VGT_DMA_BASE is a GPU address: its low 29 bits are the physical address. A buffer that ends
// exactly at the end of physical memory is drawn, and made resident in shared memory.
TEST_F(PrimitiveProcessorTest, IndexBufferBounds) {
  PrimitiveProcessingResult r =
      MustProcess({.type = 4, .source = kDma, .count = 3, .base = 0x1FFFFFFA});
  EXPECT_EQ(r.guest_index_base, 0x1FFFFFFAu);
  EXPECT_EQ(shared_->TakeUploads().back(), (SharedMemory::Range{0x1FFFF, 1}));
  r = MustProcess({.type = 4, .source = kDma, .count = 4, .is_32bit = true, .base = 0xA1000006});
  EXPECT_EQ(r.guest_index_base, 0x01000004u);

  qov::test::LogCapture capture(spdlog::level::info);
  shared_->fail_uploads = true;
  shared_->InvalidateAllPages();
  EXPECT_FALSE(Process({.type = 4, .source = kDma, .count = 3, .base = 0x00200000}, r));
  EXPECT_TRUE(
      capture.Has("[error] [gpu] PrimitiveProcessor: Failed to request index buffer "
                  "0x00200000, 0x6 bytes needed, in the shared memory"));
}

// Restart by primitive type and reset index: strips and fans restart, lists never; the host
// restart value is always all ones, so a guest reset index other than 0xFFFF is replaced.
TEST_F(PrimitiveProcessorTest, PrimitiveResetRules) {
  Renew({});
  Put16(kData, {0, 1, 2, 0x1234, 0xFFFF, 3, 4});
  // A triangle list with reset enabled does not restart.
  PrimitiveProcessingResult r =
      MustProcess({.type = 4, .source = kDma, .count = 6, .reset = true, .reset_index = 0x1234});
  EXPECT_EQ(r.index_source, IndexSource::kGuest);
  EXPECT_FALSE(r.host_primitive_reset);
  // A strip with R = 0xFFFF uses the guest buffer with restart.
  r = MustProcess({.type = 6, .source = kDma, .count = 7, .reset = true, .reset_index = 0xFFFF});
  EXPECT_EQ(r.index_source, IndexSource::kGuest);
  EXPECT_TRUE(r.host_primitive_reset);
  // Without the enable bit nothing restarts.
  r = MustProcess({.type = 6, .source = kDma, .count = 7, .reset_index = 0xFFFF});
  EXPECT_FALSE(r.host_primitive_reset);
  // R = 0x1234 present with 0xFFFF: widened to 32 bits, 0xFFFF stays a vertex.
  r = MustProcess({.type = 6, .source = kDma, .count = 7, .reset = true, .reset_index = 0x1234});
  EXPECT_EQ(r.index_source, IndexSource::kConverted);
  EXPECT_EQ(r.host_index_format, 1u);
  EXPECT_TRUE(r.host_primitive_reset);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0, 1, 2, 0xFFFFFFFF, 0xFFFF, 3, 4}));
  // R present without 0xFFFF: 16-bit replacement.
  r = MustProcess({.type = 3, .source = kDma, .count = 4, .reset = true, .reset_index = 0x1234});
  EXPECT_EQ(r.index_source, IndexSource::kConverted);
  EXPECT_EQ(r.host_index_format, 0u);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0, 1, 2, 0xFFFF}));
  // A reset index above 16 bits never matches 16-bit indices.
  r = MustProcess({.type = 6, .source = kDma, .count = 7, .reset = true, .reset_index = 0x11234});
  EXPECT_EQ(r.index_source, IndexSource::kGuest);
  EXPECT_FALSE(r.host_primitive_reset);
  // Under 8-in-16 the reset index is compared in the guest's byte order.
  Put16(kData + 0x100, {0x0100, 0x3412, 0x0200});
  r = MustProcess({.type = 6,
                   .source = kDma,
                   .count = 3,
                   .base = kData + 0x100,
                   .swap = 1,
                   .reset = true,
                   .reset_index = 0x1234});
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0x0100, 0xFFFF, 0x0200}));
  EXPECT_EQ(r.shader_index_endian, 1u);
}

// A 16-bit strip whose reset index R (not 0xFFFF) does not occur is the guest's own buffer, with
// host restart off: a 0xFFFF in it is a vertex for the guest. (With restart on, the host would
// break the strip there.) The same for 32-bit data.
TEST_F(PrimitiveProcessorTest, AbsentResetIndexTurnsHostRestartOff) {
  Renew({});
  Put16(kData, {0, 1, 2, 0xFFFF, 3, 4});
  PrimitiveProcessingResult r =
      MustProcess({.type = 6, .source = kDma, .count = 6, .reset = true, .reset_index = 0x1234});
  EXPECT_EQ(r.index_source, IndexSource::kGuest);
  EXPECT_EQ(r.host_index_format, 0u);
  EXPECT_FALSE(r.host_primitive_reset);
  // And so from the cache.
  r = MustProcess({.type = 6, .source = kDma, .count = 6, .reset = true, .reset_index = 0x1234});
  EXPECT_FALSE(r.host_primitive_reset);
  Put32(kData + 0x100, {0, 1, 0xFFFFFFFF, 2});
  r = MustProcess({.type = 6,
                   .source = kDma,
                   .count = 4,
                   .is_32bit = true,
                   .base = kData + 0x100,
                   .reset = true,
                   .reset_index = 0x1234});
  EXPECT_EQ(r.index_source, IndexSource::kGuest);
  EXPECT_FALSE(r.host_primitive_reset);
}

// 32-bit reset replacement: matching under the 24-bit mask, values masked, swapped first on a
// 24-bit host (which then needs no swap in the shader).
TEST_F(PrimitiveProcessorTest, ThirtyTwoBitResetReplacement) {
  Put32(kData, {0x01FFFFFF, 0x02000005, 6});
  PrimitiveProcessingResult r = MustProcess({.type = 6,
                                             .source = kDma,
                                             .count = 3,
                                             .is_32bit = true,
                                             .reset = true,
                                             .reset_index = 0x00FFFFFF});
  EXPECT_EQ(r.index_source, IndexSource::kConverted);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0xFFFFFFFF, 5, 6}));
  EXPECT_EQ(processor_->allocations().back().offset % 16, kData % 16);

  // Swap mode 2 on a 24-bit host: big-endian 7, reset 0x123456.
  Renew({.full_32bit_indices = false});
  Put32(kData + 0x104, {0x07000000, 0x56341200, 0x08000000});
  r = MustProcess({.type = 6,
                   .source = kDma,
                   .count = 3,
                   .is_32bit = true,
                   .base = kData + 0x104,
                   .swap = 2,
                   .reset = true,
                   .reset_index = 0x123456});
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{7, 0xFFFFFFFF, 8}));
  EXPECT_EQ(r.shader_index_endian, 0u);
  EXPECT_EQ(processor_->allocations().back().offset % 16, 4u);
}

// Fans, line loops and quad lists from guest indices become lists and strips, run by run.
TEST_F(PrimitiveProcessorTest, ConvertedPrimitivesFromGuestIndices) {
  constexpr uint16_t R = 0x7777;
  Put16(kData, {0, 1, 2, R, 3, 4, 5, 6});
  PrimitiveProcessingResult r =
      MustProcess({.type = 5, .source = kDma, .count = 8, .reset = true, .reset_index = R});
  EXPECT_EQ(r.host_primitive_type, 4u);
  EXPECT_EQ(r.index_source, IndexSource::kConverted);
  EXPECT_FALSE(r.host_primitive_reset);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{1, 2, 0, 4, 5, 3, 5, 6, 3}));
  // Without the reset the whole buffer is one fan.
  r = MustProcess({.type = 5, .source = kDma, .count = 5});
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{1, 2, 0, 2, R, 0, R, 3, 0}));
  // An 8-index quad list: two quads.
  r = MustProcess({.type = 13, .source = kDma, .count = 8});
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0, 1, 2, 0, 2, R, 3, 4, 5, 3, 5, 6}));
  // A 32-bit line loop with swap mode 2 on a 24-bit host: swapped, masked, no shader swap.
  Renew({.full_32bit_indices = false, .line_loops = false});
  Put32(kData + 0x200, {0x01000000, 0x02000000, 0x030000FF});
  r = MustProcess(
      {.type = 12, .source = kDma, .count = 3, .is_32bit = true, .base = kData + 0x200, .swap = 2});
  EXPECT_EQ(r.host_primitive_type, 3u);
  EXPECT_EQ(r.host_index_format, 1u);
  EXPECT_EQ(r.shader_index_endian, 0u);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{1, 2, 3, 1}));
  // With full 32-bit indices the values stay and the shader swaps.
  Renew({.line_loops = false});
  r = MustProcess(
      {.type = 12, .source = kDma, .count = 3, .is_32bit = true, .base = kData + 0x200, .swap = 2});
  EXPECT_EQ(r.shader_index_endian, 2u);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0x01000000, 0x02000000, 0x030000FF, 0x01000000}));
  // A failed allocation skips the draw without a line and caches nothing.
  processor_->fail_allocations = true;
  qov::test::LogCapture capture(spdlog::level::info);
  EXPECT_FALSE(Process(
      {.type = 12, .source = kDma, .count = 2, .is_32bit = true, .base = kData + 0x200, .swap = 2},
      r));
  EXPECT_TRUE(capture.Empty());
  EXPECT_EQ(processor_->cached_entry_count(), 1u);
}

// Line loops split by resets are separate strips: one host restart between runs and restart on,
// so no segment joins the end of one loop to the start of the next. With 0xFFFF a vertex among
// 16-bit indices the strips are widened to 32 bits, so that it does not restart.
TEST_F(PrimitiveProcessorTest, LineLoopsSplitByResetsStayApart) {
  constexpr uint16_t R = 0x1234;
  Renew({.line_loops = false});
  Put16(kData, {0, 1, 2, R, 3, 4, 5});
  PrimitiveProcessingResult r =
      MustProcess({.type = 12, .source = kDma, .count = 7, .reset = true, .reset_index = R});
  EXPECT_EQ(r.host_primitive_type, 3u);
  EXPECT_TRUE(r.host_primitive_reset);
  EXPECT_EQ(r.host_index_format, 0u);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0, 1, 2, 0, 0xFFFF, 3, 4, 5, 3}));

  Put16(kData + 0x100, {0, 0xFFFF, R, 3, 4});
  r = MustProcess({.type = 12,
                   .source = kDma,
                   .count = 5,
                   .base = kData + 0x100,
                   .reset = true,
                   .reset_index = R});
  EXPECT_TRUE(r.host_primitive_reset);
  EXPECT_EQ(r.host_index_format, 1u);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0, 0xFFFF, 0, 0xFFFFFFFF, 3, 4, 3}));

  // One run needs no restart.
  Put16(kData + 0x200, {R, 0, 1, 2, R});
  r = MustProcess({.type = 12,
                   .source = kDma,
                   .count = 5,
                   .base = kData + 0x200,
                   .reset = true,
                   .reset_index = R});
  EXPECT_FALSE(r.host_primitive_reset);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0, 1, 2, 0}));
}

// A widened 16-bit buffer gets 32-bit indices at a multiple of 4, whatever the guest base: the
// guest's alignment is matched only where the element size stays.
TEST_F(PrimitiveProcessorTest, WidenedIndicesAreAlignedForTheirSize) {
  Renew({});
  const uint32_t base = kData + 0x102;  // 2 modulo 4
  Put16(base, {0, 0x1234, 0xFFFF, 1});
  PrimitiveProcessingResult r = MustProcess(
      {.type = 6, .source = kDma, .count = 4, .base = base, .reset = true, .reset_index = 0x1234});
  ASSERT_EQ(r.host_index_format, 1u);
  EXPECT_EQ(processor_->allocations().back().offset % 4, 0u);
  EXPECT_FALSE(processor_->allocations().back().match_guest_alignment);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{0, 0xFFFFFFFF, 0xFFFF, 1}));
  // Kept at 16 bits, the copy is placed like the guest data.
  Put16(base + 0x100, {0, 0x1234, 1, 2});
  r = MustProcess({.type = 6,
                   .source = kDma,
                   .count = 4,
                   .base = base + 0x100,
                   .reset = true,
                   .reset_index = 0x1234});
  ASSERT_EQ(r.host_index_format, 0u);
  EXPECT_EQ(processor_->allocations().back().offset % 16, (base + 0x100) % 16);
}

// Tessellated 32-bit draws on a 24-bit host get pre-swapped, masked indices; with full 32-bit
// indices, or without tessellation, they use the guest's buffer.
TEST_F(PrimitiveProcessorTest, TessellatedThirtyTwoBitIndices) {
  Renew({.full_32bit_indices = false});
  Put32(kData, {0x01000000, 0x02FF0000, 0x03000000});
  const Draw patches = {.type = 17,
                        .source = kDma,
                        .count = 3,
                        .is_32bit = true,
                        .swap = 2,
                        .output_path = 1,
                        .tessellation_mode = 2};
  PrimitiveProcessingResult r = MustProcess(patches);
  EXPECT_EQ(r.host_vertex_shader_type, Type::TriangleDomainPatchIndexed);
  EXPECT_EQ(r.tessellation_mode, 2u);
  EXPECT_EQ(r.index_source, IndexSource::kConverted);
  EXPECT_EQ(r.shader_index_endian, 0u);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{1, 0xFF02, 3}));
  // Triangle lists tessellate discretely and continuously with control-point indices.
  r = MustProcess({.type = 4,
                   .source = kDma,
                   .count = 3,
                   .is_32bit = true,
                   .major_mode = 1,
                   .output_path = 1,
                   .tessellation_mode = 1});
  EXPECT_EQ(r.host_vertex_shader_type, Type::TriangleDomainControlPointIndexed);
  r = MustProcess({.type = 13,
                   .source = kDma,
                   .count = 4,
                   .is_32bit = true,
                   .major_mode = 1,
                   .output_path = 1});
  EXPECT_EQ(r.host_vertex_shader_type, Type::QuadDomainControlPointIndexed);
  EXPECT_EQ(r.host_primitive_type, 13u);
  r = MustProcess({.type = 18, .source = kDma, .count = 4, .is_32bit = true, .output_path = 1});
  EXPECT_EQ(r.host_vertex_shader_type, Type::QuadDomainPatchIndexed);

  Renew({});
  r = MustProcess(patches);
  EXPECT_EQ(r.index_source, IndexSource::kGuest);
  EXPECT_EQ(r.shader_index_endian, 2u);
  Renew({.full_32bit_indices = false});
  r = MustProcess({.type = 4, .source = kDma, .count = 3, .is_32bit = true, .swap = 2});
  EXPECT_EQ(r.index_source, IndexSource::kGuest);
}

// Points and rectangles expanded in the vertex shader read the guest's indices themselves.
TEST_F(PrimitiveProcessorTest, ExpansionWithGuestIndices) {
  const PrimitiveProcessingResult r = MustProcess(
      {.type = 8, .source = kDma, .count = 7, .is_32bit = true, .base = kData + 6, .swap = 2});
  EXPECT_EQ(r.index_source, IndexSource::kBuiltinIndirect);
  EXPECT_EQ(r.host_draw_count, 9u);
  EXPECT_EQ(r.guest_index_base, kData + 4);
  EXPECT_EQ(r.shader_index_endian, 2u);
  EXPECT_EQ(r.host_index_buffer_handle, 0u);
  EXPECT_EQ(shared_->TakeUploads().back(), (SharedMemory::Range{kData >> 12, 1}));
}

// ---- The converted-index cache ----

// Repeats of one conversion in a frame hit; the frame end empties the cache, and the next frame
// converts again into the recycled entries without growing the store.
TEST_F(PrimitiveProcessorTest, CacheHitsWithinAFrameAndEmptiesAtItsEnd) {
  Put16(kData, {0, 1, 2, 3, 4, 5});
  const Draw fan = {.type = 5, .source = kDma, .count = 6};
  const Draw quads = {.type = 13, .source = kDma, .count = 4};
  for (uint32_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const PrimitiveProcessingResult first = MustProcess(fan);
    MustProcess(quads);
    EXPECT_EQ(Allocations(), 2u);
    const PrimitiveProcessingResult again = MustProcess(fan);
    MustProcess(quads);
    EXPECT_EQ(Allocations(), 2u);
    EXPECT_EQ(again.host_index_buffer_handle, first.host_index_buffer_handle);
    EXPECT_EQ(again.host_draw_count, 12u);
    EXPECT_EQ(processor_->cached_entry_count(), 2u);
    EXPECT_EQ(processor_->cache_entry_store_size(), 2u);
    processor_->FinishFrame();
    EXPECT_EQ(processor_->cached_entry_count(), 0u);
  }
}

// The key holds the reset index: one buffer drawn with two reset indices in a frame is converted
// for each, and each draw restarts where its own index is.
TEST_F(PrimitiveProcessorTest, CacheKeyHoldsTheResetIndex) {
  Put16(kData, {0, 1, 2, 0x1111, 3, 4, 0x2222, 5, 6});
  PrimitiveProcessingResult a =
      MustProcess({.type = 5, .source = kDma, .count = 9, .reset = true, .reset_index = 0x1111});
  EXPECT_EQ(Converted(a), (std::vector<uint32_t>{1, 2, 0, 4, 0x2222, 3, 0x2222, 5, 3, 5, 6, 3}));
  PrimitiveProcessingResult b =
      MustProcess({.type = 5, .source = kDma, .count = 9, .reset = true, .reset_index = 0x2222});
  EXPECT_EQ(Converted(b), (std::vector<uint32_t>{1, 2, 0, 2, 0x1111, 0, 0x1111, 3, 0, 3, 4, 0}));
  EXPECT_NE(a.host_index_buffer_handle, b.host_index_buffer_handle);
  // The same for the rewrite of a strip.
  Renew({});
  a = MustProcess({.type = 6, .source = kDma, .count = 9, .reset = true, .reset_index = 0x1111});
  b = MustProcess({.type = 6, .source = kDma, .count = 9, .reset = true, .reset_index = 0x2222});
  EXPECT_EQ(Converted(a)[3], 0xFFFFu);
  EXPECT_EQ(Converted(a)[6], 0x2222u);
  EXPECT_EQ(Converted(b)[3], 0x1111u);
  EXPECT_EQ(Converted(b)[6], 0xFFFFu);
}

// With primitive_processor_cache_min_indices 100, 99 indices are converted every time and 100
// are cached; a negative value (the command line bypasses the range) caches nothing.
TEST_F(PrimitiveProcessorTest, CacheMinimumIndices) {
  std::vector<uint16_t> indices(100);
  for (uint16_t i = 0; i < 100; ++i) {
    indices[i] = i;
  }
  Put16(kData, indices);
  cvars::primitive_processor_cache_min_indices = 100;
  MustProcess({.type = 5, .source = kDma, .count = 99});
  MustProcess({.type = 5, .source = kDma, .count = 99});
  EXPECT_EQ(Allocations(), 2u);
  MustProcess({.type = 5, .source = kDma, .count = 100});
  MustProcess({.type = 5, .source = kDma, .count = 100});
  EXPECT_EQ(Allocations(), 3u);
  EXPECT_EQ(processor_->cached_entry_count(), 1u);

  processor_->FinishFrame();
  // The registry refuses it; the command line's path, the setter itself, takes it.
  EXPECT_FALSE(cvar::SetFlagByName("primitive_processor_cache_min_indices", "-1"));
  for (const cvar::FlagInfo& info : cvar::GetRegistry()) {
    if (info.name == "primitive_processor_cache_min_indices") {
      ASSERT_TRUE(info.setter("-1"));
    }
  }
  ASSERT_EQ(cvars::primitive_processor_cache_min_indices, -1);
  MustProcess({.type = 5, .source = kDma, .count = 100});
  MustProcess({.type = 5, .source = kDma, .count = 100});
  EXPECT_EQ(Allocations(), 2u);
  EXPECT_EQ(processor_->cached_entry_count(), 0u);
}

// Writes drop the entries over them: an entry at 0x3FFF0 of 65535 32-bit indices spans buckets 0
// and 1 and goes with a write in either; a write beside every entry keeps them.
TEST_F(PrimitiveProcessorTest, InvalidationDropsEntriesOverTheWrite) {
  Renew({.line_loops = false});
  struct Case {
    const char* name;
    uint32_t start, length;
    bool exact;
    bool dropped;
  };
  const Case cases[] = {
      {"second bucket", 0x40000, 4, false, true},
      {"first byte", 0x3FFF0, 4, false, true},
      {"first byte, exact", 0x3FFF0, 1, true, true},
      {"last byte, exact", 0x3FFF0 + 65535 * 4 - 1, 1, true, true},
      {"just after, exact", 0x3FFF0 + 65535 * 4, 4, true, false},
      {"just before, exact", 0x3FFE0, 16, true, false},
      {"two buckets on, not exact", 0xC0000, 4, false, false},
      {"covering", 0, 0x100000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processor_->FinishFrame();
    const Draw loop = {
        .type = 12, .source = kDma, .count = 65535, .is_32bit = true, .base = 0x3FFF0};
    MustProcess(loop);
    ASSERT_EQ(processor_->cached_entry_count(), 1u);
    processor_->OnPhysicalMemoryInvalidated(c.start, c.length, c.exact);
    EXPECT_EQ(processor_->cached_entry_count(), c.dropped ? 0u : 1u);
    const size_t before = Allocations();
    MustProcess(loop);
    EXPECT_EQ(Allocations(), before + (c.dropped ? 1 : 0));
  }
  EXPECT_EQ(processor_->cache_entry_store_size(), 1u);
}

// The answer is the range examined, rounded to 256 KiB unless exact, whether or not something
// was dropped: no live entry overlaps it, so guest memory may unwatch exactly that. Empty ranges
// and ranges at or above 0x20000000 answer "anything".
TEST_F(PrimitiveProcessorTest, InvalidationAnswers) {
  Put16(kData, {0, 1, 2, 3});
  MustProcess({.type = 5, .source = kDma, .count = 4});
  struct Case {
    uint32_t start, length;
    bool exact;
    uint32_t answer_start, answer_length;
  };
  const Case cases[] = {
      {0x12345, 4, false, 0, 0x40000},
      {0x12345, 4, true, 0x12345, 4},
      {kData + 0x100000, 4, false, kData + 0x100000, 0x40000},
      {kData + 0x1000, 4, true, kData + 0x1000, 4},
      {0x1FFFFFF0, 0x100, true, 0x1FFFFFF0, 0x10},
      {0x1FFFFFF0, 0x100, false, 0x1FFC0000, 0x40000},
      {0x12345, 0, false, 0, 0xFFFFFFFF},
      {0x20000000, 4, false, 0, 0xFFFFFFFF},
      {0xFFFFFFFF, 4, true, 0, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.start << " " << c.length << " " << c.exact);
    const memory::PhysicalRange answer =
        processor_->OnPhysicalMemoryInvalidated(c.start, c.length, c.exact);
    EXPECT_EQ(answer.start, c.answer_start);
    EXPECT_EQ(answer.length, c.answer_length);
  }
  // The cached fan was beside every write: it is still there, and a write next to it answers a
  // range that does not reach it.
  EXPECT_EQ(processor_->cached_entry_count(), 1u);
  const memory::PhysicalRange near = processor_->OnPhysicalMemoryInvalidated(kData + 8, 4, true);
  EXPECT_EQ(near.start, kData + 8);
  EXPECT_EQ(near.length, 4u);
  EXPECT_EQ(processor_->cached_entry_count(), 1u);
  // Dropping it answers the rounded range.
  const memory::PhysicalRange dropped =
      processor_->OnPhysicalMemoryInvalidated(kData + 2, 2, false);
  EXPECT_EQ(dropped.start, kData);
  EXPECT_EQ(dropped.length, 0x40000u);
  EXPECT_EQ(processor_->cached_entry_count(), 0u);
}

// A write that lands between a miss and its commit (here from inside the allocation, as a guest
// thread's store could) keeps the conversion from being stored: the next draw converts the new
// data instead of reusing indices converted from the old.
TEST_F(PrimitiveProcessorTest, WriteRacingAConversionIsNotCached) {
  Put16(kData, {0, 1, 2, 3});
  const Draw fan = {.type = 5, .source = kDma, .count = 4};
  processor_->on_allocate = [&] {
    Put16(kData, {7, 1, 2, 3});
    processor_->OnPhysicalMemoryInvalidated(kData, 2, true);
  };
  MustProcess(fan);
  processor_->on_allocate = nullptr;
  EXPECT_EQ(processor_->cached_entry_count(), 0u);
  const PrimitiveProcessingResult r = MustProcess(fan);
  EXPECT_EQ(Converted(r), (std::vector<uint32_t>{1, 2, 7, 2, 3, 7}));
  EXPECT_EQ(processor_->cached_entry_count(), 1u);
  // A write elsewhere during a conversion does not stop its commit.
  processor_->FinishFrame();
  processor_->on_allocate = [&] { processor_->OnPhysicalMemoryInvalidated(kData + 8, 8, true); };
  MustProcess(fan);
  EXPECT_EQ(processor_->cached_entry_count(), 1u);
}

// Many entries in a few buckets, dropped by writes in random order: the lists and the bitmaps
// stay consistent (every entry that remains is found, every dropped one converts again).
TEST_F(PrimitiveProcessorTest, ManyEntriesAcrossBuckets) {
  Renew({.line_loops = false});
  std::vector<uint32_t> values(0x2000);
  for (uint32_t i = 0; i < values.size(); ++i) {
    values[i] = i;
  }
  // Entries of 0x800 bytes every 0x400 bytes around the boundaries of buckets 4 to 7.
  std::vector<uint32_t> bases;
  for (uint32_t base = 0x100000 - 0x2000; base < 0x200000; base += 0x10000) {
    for (uint32_t step = 0; step < 8; ++step) {
      bases.push_back(base + step * 0x400);
    }
  }
  for (uint32_t base : bases) {
    Put32(base, std::vector<uint32_t>(values.begin(), values.begin() + 0x200));
    MustProcess({.type = 12, .source = kDma, .count = 0x200, .is_32bit = true, .base = base});
  }
  ASSERT_EQ(processor_->cached_entry_count(), bases.size());
  uint32_t seed = 76;
  std::vector<bool> alive(bases.size(), true);
  for (uint32_t round = 0; round < 40; ++round) {
    seed = seed * 1103515245 + 12345;
    const uint32_t write = 0xFE000 + (seed >> 8) % 0x104000;
    processor_->OnPhysicalMemoryInvalidated(write, 4, true);
    for (size_t i = 0; i < bases.size(); ++i) {
      if (bases[i] < write + 4 && bases[i] + 0x800 > write)
        alive[i] = false;
    }
  }
  size_t alive_count = 0;
  for (size_t i = 0; i < bases.size(); ++i) {
    const size_t before = Allocations();
    MustProcess({.type = 12, .source = kDma, .count = 0x200, .is_32bit = true, .base = bases[i]});
    EXPECT_EQ(Allocations(), before + (alive[i] ? 0 : 1)) << std::hex << bases[i];
    alive_count += alive[i];
  }
  EXPECT_LT(alive_count, bases.size());
  EXPECT_EQ(processor_->cached_entry_count(), bases.size());
  EXPECT_EQ(processor_->cache_entry_store_size(), bases.size());
}

}  // namespace
}  // namespace qov::graphics
