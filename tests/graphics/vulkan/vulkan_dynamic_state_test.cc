// The draw's dynamic state decisions: what is recorded given the registers and what the
// submission already holds.

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/register_names.h"
#include "graphics/vulkan/vulkan_draw_state.h"

namespace qov::graphics::vulkan {
namespace {

// Writes each call as a line.
class LineSink final : public DynamicStateSink {
 public:
  // Kept in call order, so comparing with a Lines value checks the order of the commands as well
  // as their values.
  std::vector<std::string> lines;

  void SetViewport(const VkViewport& v) override {
    Add("viewport %g %g %g %g %g %g", v.x, v.y, v.width, v.height, v.minDepth, v.maxDepth);
  }
  void SetScissor(const VkRect2D& s) override {
    Add("scissor %d %d %u %u", s.offset.x, s.offset.y, s.extent.width, s.extent.height);
  }
  void SetDepthBias(float constant_factor, float slope_factor) override {
    // The constant factor needs %.1f: %g keeps six significant digits and would print both
    // 33554430 and 33554432 as 3.35544e+07.
    Add("depth bias %.1f %g", constant_factor, slope_factor);
  }
  void SetBlendConstants(const float c[4]) override {
    // Bit patterns rather than decimal values, so each float is compared exactly, down to the sign
    // of a zero.
    Add("blend %08X %08X %08X %08X", std::bit_cast<uint32_t>(c[0]), std::bit_cast<uint32_t>(c[1]),
        std::bit_cast<uint32_t>(c[2]), std::bit_cast<uint32_t>(c[3]));
  }
  void SetStencilCompareMask(VkStencilFaceFlags faces, uint32_t value) override {
    // The face mask prints as a number in all three stencil lines: 1 is the front, 2 the back and
    // 3 both in one command.
    Add("compare %u %02X", faces, value);
  }
  void SetStencilWriteMask(VkStencilFaceFlags faces, uint32_t value) override {
    Add("write %u %02X", faces, value);
  }
  void SetStencilReference(VkStencilFaceFlags faces, uint32_t value) override {
    Add("reference %u %02X", faces, value);
  }

 private:
  template <typename... Args>
  void Add(const char* format, Args... args) {
    // snprintf would cut a longer line off silently. The longest format, six %g floats of at most
    // 12 characters each, stays well below 128.
    char line[128];
    std::snprintf(line, sizeof(line), format, args...);
    lines.emplace_back(line);
  }
};

using Lines = std::vector<std::string>;

// A 640 x 480 surface with its window scissor over it, stencil off.
struct Fixture {
  std::unique_ptr<RegisterFile> regs = std::make_unique<RegisterFile>();
  DynamicStateEnvironment environment;
  draw_util::HostViewport viewport;
  DynamicStateDraw draw;
  // Carries over from one Record() to the next together with dirty: a state is recorded when its
  // value differs from this one or its dirty bit is set.
  DynamicStateValues current;
  uint32_t dirty = kDynamicStateBitAll;

  Fixture() {
    regs->Set(reg::RB_SURFACE_INFO, 640);
    regs->Set(reg::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    regs->Set(reg::PA_SC_WINDOW_SCISSOR_BR, (480u << 16) | 640);
    // 8192 on both axes, beyond the largest edge used here (4000), so this scissor never decides
    // an expected line.
    regs->Set(reg::PA_SC_SCREEN_SCISSOR_BR, (0x2000u << 16) | 0x2000);
    viewport.width = 640;
    viewport.height = 480;
    // Points into this same object. Tests change viewport in place and the next Record() sees it,
    // but a copied Fixture would still refer to the original's viewport.
    draw.viewport = &viewport;
    draw.primitive_polygonal = true;
  }
  // The sink is new on each call, so the result holds this draw's commands only, while current and
  // dirty keep their state for the next draw.
  Lines Record() {
    LineSink sink;
    RecordDynamicState(*regs, environment, draw, current, dirty, sink);
    return sink.lines;
  }
};

TEST(VulkanDynamicState, FirstDrawOfASubmissionRecordsEverythingThenNothing) {
  Fixture f;
  // Stencil off: the stencil states pending from the submission's start are recorded with the
  // values kept, each pair in one command.
  EXPECT_EQ(f.Record(), (Lines{"viewport 0 0 640 480 0 1", "scissor 0 0 640 480",
                               "depth bias 0.0 0", "blend 00000000 00000000 00000000 00000000",
                               "compare 3 00", "write 3 00", "reference 3 00"}));
  // Recording a state clears its bit, so the next call has only changed values left to record, and
  // here there are none.
  EXPECT_EQ(f.dirty, 0u);
  EXPECT_EQ(f.Record(), Lines{});
  // A new submission makes everything dirty again with the same values.
  f.dirty = kDynamicStateBitAll;
  // Seven, not ten: front and back have dirty bits of their own, but equal values share one
  // command.
  EXPECT_EQ(f.Record().size(), 7u);
}

struct Case {
  const char* name;
  std::function<void(Fixture&)> change;
  // The commands of the second Record() alone, in order; an empty list means that the change must
  // record nothing.
  Lines expected;
};

TEST(VulkanDynamicState, WhatAChangeRecords) {
  const Case cases[] = {
      {"a zero-width viewport lies off every render area",
       [](Fixture& f) { f.viewport.width = 0; },
       {"viewport -1 -1 1 1 0 1"}},
      {"a zero-height viewport too",
       [](Fixture& f) { f.viewport.height = 0; },
       {"viewport -1 -1 1 1 0 1"}},
      {"a NaN depth range never equals the recorded one",
       [](Fixture& f) { f.viewport.z_max = std::bit_cast<float>(0x7FC00000u); },
       {"viewport 0 0 640 480 0 nan"}},
      {"the scissor at the resolution scale, clamped to the pitch",
       [](Fixture& f) {
         f.environment.resolution_scale_x = 2;
         f.environment.resolution_scale_y = 3;
         f.regs->Set(reg::PA_SC_WINDOW_SCISSOR_TL, (1u << 31) | (10u << 16) | 20u);
         // Left 20, top 10, right 1000, bottom 100. The right edge is cut to 640 before scaling,
         // so the width is (640 - 20) * 2 = 1240 and the height (100 - 10) * 3 = 270.
         f.regs->Set(reg::PA_SC_WINDOW_SCISSOR_BR, (100u << 16) | 1000u);
       },
       {"scissor 40 30 1240 270"}},
      {"unorm depth bias in 2^24 - 1 steps, slope at the larger scale over 16",
       [](Fixture& f) {
         f.environment.resolution_scale_x = 3;
         f.regs->Set(reg::PA_SU_SC_MODE_CNTL, 1u << 11);
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE, 16.0f);
         // The constant is 2 * 16777215 = 33554430 and the slope 16 * 3 / 16 = 3. The scissor is
         // recorded too because the x scale widens it to 640 * 3 = 1920.
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET, 2.0f);
       },
       {"scissor 0 0 1920 480", "depth bias 33554430.0 3"}},
      {"float depth bias in 2^24 steps",
       [](Fixture& f) {
         f.regs->Set(reg::RB_DEPTH_INFO, 1u << 16);
         f.regs->Set(reg::PA_SU_SC_MODE_CNTL, 1u << 11);
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET, 2.0f);
       },
       {"depth bias 33554432.0 0"}},
      {"blend constants bit for bit: -0.0 differs from 0.0",
       [](Fixture& f) { f.regs->SetFloat(reg::RB_BLEND_GREEN, -0.0f); },
       {"blend 00000000 80000000 00000000 00000000"}},
      {"stencil on, faces equal: one command per state",
       [](Fixture& f) {
         f.draw.normalized_depth_control = 1;
         // From the low byte up: reference A5, compare mask 80, write mask FF.
         f.regs->Set(reg::RB_STENCILREFMASK, 0x00FF80A5u);
       },
       {"compare 3 80", "write 3 FF", "reference 3 A5"}},
      {"back-face stencil with separate values: each face where it differs",
       [](Fixture& f) {
         f.draw.normalized_depth_control = 1 | (1u << 7);
         f.regs->Set(reg::RB_STENCILREFMASK, 0x00FF80A5u);
         // Only the low byte differs from the front's, so the two masks still go out once for both
         // faces and the reference once per face.
         f.regs->Set(reg::RB_STENCILREFMASK_BF, 0x00FF8001u);
       },
       {"compare 3 80", "write 3 FF", "reference 1 A5", "reference 2 01"}},
      {"only the back changes: the back face alone",
       [](Fixture& f) {
         f.draw.normalized_depth_control = 1 | (1u << 7);
         f.regs->Set(reg::RB_STENCILREFMASK_BF, 0x00000001u);
       },
       {"reference 2 01"}},
      {"back-face stencil on a non-polygonal primitive uses the front values",
       [](Fixture& f) {
         // The back register still changes below, but the front values already recorded apply to
         // both faces, so nothing differs.
         f.draw.primitive_polygonal = false;
         f.draw.normalized_depth_control = 1 | (1u << 7);
         f.regs->Set(reg::RB_STENCILREFMASK_BF, 0x00000001u);
       },
       {}},
      {"without separate face values and front culled: the back registers on both",
       [](Fixture& f) {
         // Both faces must then share one set of values, and the culled face decides which
         // register supplies it.
         f.environment.separate_stencil_mask_ref = false;
         f.draw.normalized_depth_control = 1 | (1u << 7);
         f.regs->Set(reg::PA_SU_SC_MODE_CNTL, 1);
         f.regs->Set(reg::RB_STENCILREFMASK, 0x00FF80A5u);
         f.regs->Set(reg::RB_STENCILREFMASK_BF, 0x00110201u);
       },
       {"compare 3 02", "write 3 11", "reference 3 01"}},
      {"without separate face values and back culled: the front registers on both",
       [](Fixture& f) {
         f.environment.separate_stencil_mask_ref = false;
         f.draw.normalized_depth_control = 1 | (1u << 7);
         f.regs->Set(reg::RB_STENCILREFMASK, 0x00FF80A5u);
         f.regs->Set(reg::RB_STENCILREFMASK_BF, 0x00110201u);
       },
       {"compare 3 80", "write 3 FF", "reference 3 A5"}},
      {"stencil values change while stencil is off: nothing",
       [](Fixture& f) { f.regs->Set(reg::RB_STENCILREFMASK, 0x00FF80A5u); },
       {}},
      {"interlock path: viewport and scissor only",
       [](Fixture& f) {
         f.environment.interlock = true;
         f.viewport.left = 8;
         f.regs->SetFloat(reg::RB_BLEND_RED, 1.0f);
         f.draw.normalized_depth_control = 1;
         // The blend and stencil changes would each record a command on the other path; here they
         // must leave no line.
         f.regs->Set(reg::RB_STENCILREFMASK, 0xFFu);
       },
       {"viewport 8 0 640 480 0 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Uses up the initial dirty bits. Without this call each case would record all the states and
    // not just its change.
    f.Record();
    c.change(f);
    EXPECT_EQ(f.Record(), c.expected);
  }
}

TEST(VulkanDynamicState, PendingStatesSurviveTheInterlockPathAndPartialDirtiness) {
  Fixture f;
  f.environment.interlock = true;
  EXPECT_EQ(f.Record().size(), 2u);
  // States this path skips keep their bits, so a later draw off the path still records them.
  EXPECT_EQ(f.dirty, kDynamicStateBitAll & ~(kDynamicStateBitViewport | kDynamicStateBitScissor));

  // A dirty front flag with differing faces records the front alone unless the back is dirty.
  Fixture g;
  g.draw.normalized_depth_control = 1 | (1u << 7);
  g.regs->Set(reg::RB_STENCILREFMASK_BF, 0x01u);
  // Leaves front reference 0 and back reference 1 as the recorded values, so below only the dirty
  // bits can cause a command.
  g.Record();
  g.dirty = kDynamicStateBitStencilReferenceFront;
  EXPECT_EQ(g.Record(), Lines{"reference 1 00"});
  g.dirty = kDynamicStateBitStencilReferenceBack;
  EXPECT_EQ(g.Record(), Lines{"reference 2 01"});
}

// Left and top round down, right and bottom up: 3 to 1201 becomes 1.5 to 600.5, then 1 to 601, a
// width of 600. Edges past the far side are clamped, so 2000 to 4000 leaves an empty scissor at
// 640.
TEST(VulkanDynamicState, RemappedScissorMapsInto640By360) {
  struct Remap {
    uint32_t left, top, right, bottom;
    uint32_t scale;
    const char* expected;
  };
  // Edges on the 1280 x 720 far sides map onto the extents exactly; others round outwards.
  const Remap remaps[] = {
      {0, 0, 1280, 720, 1, "scissor 0 0 640 360"},
      {0, 0, 1200, 700, 1, "scissor 0 0 600 350"},
      {3, 3, 1201, 701, 1, "scissor 1 1 600 350"},
      {0, 0, 1280, 720, 2, "scissor 0 0 1280 720"},
      {1279, 719, 1280, 720, 1, "scissor 639 359 1 1"},
      {2000, 0, 4000, 720, 1, "scissor 640 0 0 360"},
  };
  for (const Remap& r : remaps) {
    SCOPED_TRACE(r.expected);
    Fixture f;
    // The surface pitch (640) does not bound a remapped scissor.
    f.regs->Set(reg::PA_SC_WINDOW_SCISSOR_TL, (1u << 31) | (r.top << 16) | r.left);
    f.regs->Set(reg::PA_SC_WINDOW_SCISSOR_BR, (r.bottom << 16) | r.right);
    f.environment.resolution_scale_x = f.environment.resolution_scale_y = r.scale;
    f.draw.remapped = true;
    f.draw.remap_source_width = 640;
    f.draw.remap_source_height = 360;
    EXPECT_EQ(f.Record()[1], r.expected);
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
