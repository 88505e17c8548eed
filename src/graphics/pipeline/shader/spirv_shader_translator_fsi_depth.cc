// EDRAM through fragment shader interlock: the depth and stencil test of each covered guest
// sample against its dword in the EDRAM (24-bit depth above an 8-bit stencil), with the stencil
// operations and write mask, polygon offset, and, in the prologue, writes deferred to the end of
// the shader when it may still narrow its mask.

#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <memory>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

// Emits the SPIR-V that reads each covered sample's EDRAM dword, compares depth and stencil, and
// builds the replacement dword. C++ conditions settle what is known at translation time, while the
// rest becomes branches and selects on system flags at run time. Coverage travels in the low four
// bits of fsi_sample_mask_, which must be set on entry along with fsi_depth_address_, and a
// failing sample loses its bit. In an early test, bits 4 to 7 mark samples whose dword still has
// to be written, and the dwords are left in fsi_deferred_depth_stencil_.
void SpirvShaderTranslator::FsiDepthStencilTest(spv::Id msaa_samples_log2,
                                                bool sample_mask_potentially_narrowed) {
  auto& b = *builder_;
  const Shader& shader = current_shader();
  const bool writes_depth = !empty_pixel_shader_mode_ && shader.writes_depth();
  const bool early = FsiDepthStencilEarly();
  // Without a kill later on, a sample that passes here keeps its coverage, so its write need not
  // wait for the alpha test when that cannot fail.
  const bool may_defer_freely = early && !shader.kills_pixels();
  // These helpers emit instructions where they are called, not where they are defined, so a result
  // may be used only in blocks dominated by the call. The selects evaluate both operands.
  auto uint_constant = [&](uint32_t value) { return b.makeUintConstant(value); };
  auto op = [&](spv::Op opcode, spv::Id a, spv::Id c) {
    return b.createBinOp(opcode, type_uint_, a, c);
  };
  auto not_zero = [&](spv::Id value) {
    return b.createBinOp(spv::OpINotEqual, type_bool_, value, const_uint_0_);
  };
  auto flag = [&](uint32_t bit) { return SystemFlagSet(bit); };
  auto both = [&](spv::Id a, spv::Id c) {
    return b.createBinOp(spv::OpLogicalAnd, type_bool_, a, c);
  };
  auto either = [&](spv::Id a, spv::Id c) {
    return b.createBinOp(spv::OpLogicalOr, type_bool_, a, c);
  };
  auto select_uint = [&](spv::Id condition, spv::Id a, spv::Id c) {
    return b.createTriOp(spv::OpSelect, type_uint_, condition, a, c);
  };
  auto select_float = [&](spv::Id condition, spv::Id a, spv::Id c) {
    return b.createTriOp(spv::OpSelect, type_float_, condition, a, c);
  };

  // Kept for the phi at the end, where it is the value for the path that skips the test.
  const spv::Id mask_before = fsi_sample_mask_;
  SpirvBuilder::IfBuilder enabled_if(flag(QovSystemConstants::kSysFlagFsiDepthStencil),
                                     spv::SelectionControlDontFlattenMask, b);
  // The slopes are taken while every invocation of the quad still runs this code.
  spv::Id z, slope_x = spv::NoResult, slope_y = spv::NoResult;
  if (writes_depth) {
    z = b.createLoad(var_main_fragment_depth_, spv::NoPrecision);
  } else {
    z = b.createCompositeExtract(b.createLoad(input_fragment_coordinates_, spv::NoPrecision),
                                 type_float_, 2);
    // The coarse derivative instructions are invalid in a module that does not declare this
    // capability.
    b.addCapability(spv::CapabilityDerivativeControl);
    slope_x = b.createUnaryOp(spv::OpDPdxCoarse, type_float_, z);
    slope_y = b.createUnaryOp(spv::OpDPdyCoarse, type_float_, z);
  }

  std::unique_ptr<SpirvBuilder::IfBuilder> covered_if;
  // An invocation with no samples left skips everything below. The branch exists only when the
  // caller says the mask may have become zero, so the merges at the end must check for it too.
  if (sample_mask_potentially_narrowed) {
    covered_if = std::make_unique<SpirvBuilder::IfBuilder>(not_zero(fsi_sample_mask_),
                                                           spv::SelectionControlDontFlattenMask, b);
  }

  spv::Id front = b.createLoad(input_front_facing_, spv::NoPrecision);
  auto stencil_word = [&](uint32_t word) {
    auto load = [&](uint32_t member) {
      return b.createLoad(
          b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                              {b.makeIntConstant(int(member)), b.makeIntConstant(int(word))}),
          spv::NoPrecision);
    };
    return select_uint(front, load(QovSystemConstants::kEdramStencilFront),
                       load(QovSystemConstants::kEdramStencilBack));
  };
  // Word 0 packs the reference in bits 0 to 7, the read mask in 8 to 15 and the write mask in 16
  // to 23. Word 1 packs the comparison in bits 0 to 2, then three 3-bit operations: stencil
  // failure at 3, pass at 6, depth failure at 9.
  spv::Id stencil_masks = stencil_word(0);
  spv::Id stencil_ops = stencil_word(1);
  spv::Id reference = op(spv::OpBitwiseAnd, stencil_masks, uint_constant(0xFF));
  spv::Id read_mask =
      op(spv::OpBitwiseAnd, op(spv::OpShiftRightLogical, stencil_masks, uint_constant(8)),
         uint_constant(0xFF));
  spv::Id write_mask =
      op(spv::OpBitwiseAnd, op(spv::OpShiftRightLogical, stencil_masks, uint_constant(16)),
         uint_constant(0xFF));
  // The write mask has at most eight bits, so its complement also keeps the 24 depth bits of the
  // old dword.
  spv::Id keep_mask = b.createUnaryOp(spv::OpNot, type_uint_, write_mask);
  spv::Id reference_masked = op(spv::OpBitwiseAnd, reference, read_mask);

  if (!writes_depth) {
    // Polygon offset, by facing; never for a depth the shader wrote.
    spv::Id scale =
        select_float(front, LoadSystemConstant(QovSystemConstants::kEdramPolyOffsetFrontScale),
                     LoadSystemConstant(QovSystemConstants::kEdramPolyOffsetBackScale));
    spv::Id offset =
        select_float(front, LoadSystemConstant(QovSystemConstants::kEdramPolyOffsetFrontOffset),
                     LoadSystemConstant(QovSystemConstants::kEdramPolyOffsetBackOffset));
    // The larger absolute slope of the two axes is what the scale multiplies. The offset is added
    // once to the centre depth, so all samples share it.
    spv::Id slope = b.createBinaryBuiltinCall(
        type_float_, ext_inst_glsl_std_450_, GLSLstd450FMax,
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450FAbs, slope_x),
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450FAbs, slope_y));
    // NoContraction forbids fusing the multiply and add. A fused form rounds differently, and the
    // same surface drawn by two pipelines could then miss an equal comparison.
    z = b.createNoContractionBinOp(
        spv::OpFAdd, type_float_, z,
        b.createNoContractionBinOp(
            spv::OpFAdd, type_float_,
            b.createNoContractionBinOp(spv::OpFMul, type_float_, scale, slope), offset));
  }

  // The guest sample positions, in sixteenths of a pixel from its centre, by the sample count
  // at run time (guest samples 2 and 3 exist only with four).
  spv::Id msaa_is_1 = spv::NoResult, msaa_is_2 = spv::NoResult;
  // Both stay NoResult when the shader wrote the depth, because position() is then not called.
  if (!writes_depth) {
    msaa_is_1 = b.createBinOp(spv::OpIEqual, type_bool_, msaa_samples_log2, const_uint_0_);
    msaa_is_2 = b.createBinOp(spv::OpIEqual, type_bool_, msaa_samples_log2, uint_constant(1));
  }
  const std::array<std::array<float, 2>, 4> four_positions = {
      {{-2.0f, -6.0f}, {-6.0f, 2.0f}, {6.0f, -2.0f}, {2.0f, 6.0f}}};
  // The pair used without native 2x repeats entries 0 and 3 of the four-sample table.
  const std::array<std::array<float, 2>, 2> two_positions =
      native_2x_msaa_no_attachments_
          ? std::array<std::array<float, 2>, 2>{{{-4.0f, -4.0f}, {4.0f, 4.0f}}}
          : std::array<std::array<float, 2>, 2>{{{-2.0f, -6.0f}, {2.0f, 6.0f}}};
  auto position = [&](uint32_t sample, uint32_t axis) {
    spv::Id four = b.makeFloatConstant(four_positions[sample][axis] * 0.0625f);
    if (sample >= 2) {
      return four;
    }
    return select_float(
        msaa_is_1, const_float_0_,
        select_float(msaa_is_2, b.makeFloatConstant(two_positions[sample][axis] * 0.0625f), four));
  };

  // Loaded ahead of the loop so that the results dominate all four sample blocks. Inside the first
  // block they could not be used by the others.
  const spv::Id depth_float24 = flag(QovSystemConstants::kSysFlagDepthFloat24);
  const spv::Id pass_if_less = flag(QovSystemConstants::kSysFlagFsiDepthPassIfLess);
  const spv::Id pass_if_equal = flag(QovSystemConstants::kSysFlagFsiDepthPassIfEqual);
  const spv::Id pass_if_greater = flag(QovSystemConstants::kSysFlagFsiDepthPassIfGreater);
  const spv::Id depth_write = flag(QovSystemConstants::kSysFlagFsiDepthWrite);
  const spv::Id stencil_test = flag(QovSystemConstants::kSysFlagFsiStencilTest);
  const spv::Id early_write = may_defer_freely
                                  ? flag(QovSystemConstants::kSysFlagFsiDepthStencilEarlyWrite)
                                  : spv::NoResult;

  spv::Id mask = fsi_sample_mask_;
  std::array<spv::Id, 4> deferred;
  for (uint32_t i = 0; i < 4; ++i) {
    // Tests the mask as narrowed by earlier iterations. Those clear only their own low bit and set
    // bits from 4 up, so bit i is still the incoming coverage.
    SpirvBuilder::IfBuilder sample_if(not_zero(op(spv::OpBitwiseAnd, mask, uint_constant(1u << i))),
                                      spv::SelectionControlDontFlattenMask, b);
    spv::Id address = FsiSampleAddress(fsi_depth_address_, i);
    // This load and the later store form one read-modify-write of the dword, so the interlock has
    // to be held across both, including when the store is deferred.
    spv::Id old_dword = b.createLoad(FsiEdramDword(address), spv::NoPrecision);

    spv::Id depth = z;
    if (!writes_depth) {
      // Extrapolates the centre depth to the sample along the slopes. With four samples, sample 0
      // lies at -0.125, -0.375, so a depth of 0.5 with slopes 0.01 and 0.02 becomes 0.5 - 0.00125
      // - 0.0075 = 0.49125.
      depth = b.createNoContractionBinOp(
          spv::OpFAdd, type_float_,
          b.createNoContractionBinOp(
              spv::OpFAdd, type_float_, depth,
              b.createNoContractionBinOp(spv::OpFMul, type_float_, position(i, 0), slope_x)),
          b.createNoContractionBinOp(spv::OpFMul, type_float_, position(i, 1), slope_y));
    }
    // Offset and extrapolation can leave the 0 to 1 range, and both conversions below rely on it.
    // NClamp also turns NaN into 0.
    depth = b.createTernaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp, depth,
                                       const_float_0_, const_float_1_);
    // Scales to 24 bits: 1.0 gives 0xFFFFFF, and 0.5 gives 8388607.5, which rounds to the even
    // 0x800000.
    spv::Id unorm = b.createUnaryOp(
        spv::OpConvertFToU, type_uint_,
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450RoundEven,
                                 b.createNoContractionBinOp(spv::OpFMul, type_float_, depth,
                                                            b.makeFloatConstant(16777215.0f))));
    spv::Id new_depth = select_uint(
        depth_float24, PreClampedDepthTo20e4(b, depth, true, false, ext_inst_glsl_std_450_), unorm);
    spv::Id old_depth = op(spv::OpShiftRightLogical, old_dword, uint_constant(8));
    // The three flags combine into any comparison: less with equal gives less-or-equal, all three
    // accept everything, none rejects everything. Comparing encoded integers means equality is
    // judged at the stored precision.
    spv::Id depth_passed = either(
        either(
            both(pass_if_less, b.createBinOp(spv::OpULessThan, type_bool_, new_depth, old_depth)),
            both(pass_if_equal, b.createBinOp(spv::OpIEqual, type_bool_, new_depth, old_depth))),
        both(pass_if_greater,
             b.createBinOp(spv::OpUGreaterThan, type_bool_, new_depth, old_depth)));

    // Stencil: the test and the operation that its result and the depth test's choose.
    SpirvBuilder::IfBuilder stencil_if(stencil_test, spv::SelectionControlDontFlattenMask, b);
    spv::Id value = op(spv::OpBitwiseAnd, old_dword, read_mask);
    auto function_bit = [&](uint32_t bit) {
      return not_zero(op(spv::OpBitwiseAnd, stencil_ops, uint_constant(bit)));
    };
    spv::Id stencil_passed =
        either(either(both(function_bit(1),
                           b.createBinOp(spv::OpULessThan, type_bool_, reference_masked, value)),
                      both(function_bit(2),
                           b.createBinOp(spv::OpIEqual, type_bool_, reference_masked, value))),
               both(function_bit(4),
                    b.createBinOp(spv::OpUGreaterThan, type_bool_, reference_masked, value)));
    // A stencil failure takes precedence over the depth result. For example, operations word 0xC2
    // tests for equality, and when both tests pass, (0xC2 >> 6) & 7 = 3 selects the clamping
    // increment.
    spv::Id operation_shift =
        select_uint(stencil_passed, select_uint(depth_passed, uint_constant(6), uint_constant(9)),
                    uint_constant(3));
    spv::Id operation =
        op(spv::OpBitwiseAnd, op(spv::OpShiftRightLogical, stencil_ops, operation_shift),
           uint_constant(7));
    spv::Id stencil = op(spv::OpBitwiseAnd, old_dword, uint_constant(0xFF));
    // Keep, zero, replace, increment and decrement clamping, invert, increment and decrement
    // wrapping; the write mask drops the carries and borrows.
    const std::array<spv::Id, 8> results = {
        old_dword,
        const_uint_0_,
        reference,
        op(spv::OpIAdd,
           b.createBinaryBuiltinCall(type_uint_, ext_inst_glsl_std_450_, GLSLstd450UMin, stencil,
                                     uint_constant(254)),
           uint_constant(1)),
        op(spv::OpISub,
           b.createBinaryBuiltinCall(type_uint_, ext_inst_glsl_std_450_, GLSLstd450UMax, stencil,
                                     uint_constant(1)),
           uint_constant(1)),
        b.createUnaryOp(spv::OpNot, type_uint_, old_dword),
        op(spv::OpIAdd, old_dword, uint_constant(1)),
        op(spv::OpISub, old_dword, uint_constant(1)),
    };
    spv::Id new_stencil = results[0];
    for (uint32_t k = 1; k < 8; ++k) {
      new_stencil =
          select_uint(b.createBinOp(spv::OpIEqual, type_bool_, operation, uint_constant(k)),
                      results[k], new_stencil);
    }
    spv::Id stencil_dword = op(spv::OpBitwiseOr, op(spv::OpBitwiseAnd, new_stencil, write_mask),
                               op(spv::OpBitwiseAnd, old_dword, keep_mask));
    stencil_if.makeEndIf();
    // With stencil testing off, the sample counts as passed and its dword stays as read.
    stencil_passed = stencil_if.createMergePhi(stencil_passed, b.makeBoolConstant(true));
    stencil_dword = stencil_if.createMergePhi(stencil_dword, old_dword);

    spv::Id passed = both(depth_passed, stencil_passed);
    // A failing sample loses coverage, yet its dword may still change, since stencil operations
    // also run on failure.
    spv::Id sample_mask =
        select_uint(passed, mask, op(spv::OpBitwiseAnd, mask, uint_constant(~(1u << i))));
    // Depth is replaced only when both tests pass and writing is enabled: depth 0x800000 with
    // stencil 0x12 gives 0x80000012.
    spv::Id new_dword =
        select_uint(both(passed, depth_write),
                    op(spv::OpBitwiseOr, op(spv::OpBitwiseAnd, stencil_dword, uint_constant(0xFF)),
                       op(spv::OpShiftLeftLogical, new_depth, uint_constant(8))),
                    stencil_dword);
    spv::Id write_needed = b.createBinOp(spv::OpINotEqual, type_bool_, new_dword, old_dword);
    auto store_if_needed = [&]() {
      SpirvBuilder::IfBuilder write_if(write_needed, spv::SelectionControlDontFlattenMask, b);
      b.createStore(new_dword, FsiEdramDword(address));
      write_if.makeEndIf();
    };
    // The pending bit is separate from coverage. If sample 1 fails out of mask 0xF but its stencil
    // changed, the mask becomes 0xD | 0x20 = 0x2D.
    auto defer_if_needed = [&](spv::Id value) {
      return select_uint(write_needed, op(spv::OpBitwiseOr, value, uint_constant(1u << (4 + i))),
                         value);
    };
    if (!early) {
      store_if_needed();
    } else if (may_defer_freely) {
      SpirvBuilder::IfBuilder early_write_if(early_write, spv::SelectionControlDontFlattenMask, b);
      store_if_needed();
      early_write_if.makeBeginElse();
      spv::Id deferring_mask = defer_if_needed(sample_mask);
      early_write_if.makeEndIf();
      sample_mask = early_write_if.createMergePhi(sample_mask, deferring_mask);
    } else {
      // The shader may still discard the pixel, so the write waits whatever the early-write flag
      // says.
      sample_mask = defer_if_needed(sample_mask);
    }
    sample_if.makeEndIf();
    // Zero is also a valid dword, so the pending bit, not this value, tells whether a write is
    // due.
    deferred[i] = sample_if.createMergePhi(new_dword, const_uint_0_);
    mask = sample_if.createMergePhi(sample_mask, mask);
  }

  // Values made inside a branch do not dominate the code after it, so each one that outlives the
  // branch needs a phi. The inner branch must be closed before the outer one.
  if (covered_if) {
    covered_if->makeEndIf();
    mask = covered_if->createMergePhi(mask, fsi_sample_mask_);
    if (early) {
      for (spv::Id& value : deferred) {
        value = covered_if->createMergePhi(value, const_uint_0_);
      }
    }
  }
  enabled_if.makeEndIf();
  // With the test disabled, coverage passes through unchanged.
  fsi_sample_mask_ = enabled_if.createMergePhi(mask, mask_before);
  if (early) {
    for (uint32_t i = 0; i < 4; ++i) {
      fsi_deferred_depth_stencil_[i] = enabled_if.createMergePhi(deferred[i], const_uint_0_);
    }
  }
}

}  // namespace qov::graphics
