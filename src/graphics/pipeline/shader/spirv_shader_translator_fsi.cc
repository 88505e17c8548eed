// EDRAM through fragment shader interlock: without attachments every pixel shader finds its guest
// samples in the EDRAM storage buffer, turns the host coverage into the guest's sample mask,
// tests and writes depth and stencil per guest sample, and writes its colours there itself, all
// between the interlock's begin and end so that invocations covering one pixel are ordered. The
// prologue runs the depth/stencil test early when the shader cannot change depth or export to
// memory, and skips the guest program for quads without a covered sample; otherwise the
// completion runs it late, after the kill, the alpha test and alpha to coverage have narrowed the
// mask.

#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/xenos.h"

namespace qov::graphics {

// Puts the state back to "nothing emitted". An id has meaning within one module alone, so a stale
// one would name an unrelated instruction in the next shader. NoResult also works as a test: the
// completion skips a colour target whose variable has no id, and a null merge block tells it that
// the prologue opened no early skip.
void SpirvShaderTranslator::ResetFsiState() {
  fsi_sample_mask_ = fsi_depth_address_ = spv::NoResult;
  fsi_color_offset_32bpp_ = fsi_color_offset_64bpp_ = spv::NoResult;
  fsi_deferred_depth_stencil_ = {};
  fsi_early_skip_merge_block_ = nullptr;
  var_main_fragment_depth_ = var_main_fsi_color_written_ = spv::NoResult;
  var_main_fragment_data_ = {};
}

// The prologue and the completion both ask this and must get the same answer, since whichever of
// them runs the test also begins the interlock and computes the mask and addresses. Kills and the
// alpha test do not force the late path, because the early test can defer depth and stencil writes
// through mask bits 4 to 7. An empty pixel shader has no guest program to skip, so it takes the
// late path.
bool SpirvShaderTranslator::FsiDepthStencilEarly() const {
  const Shader& shader = current_shader();
  return !empty_pixel_shader_mode_ && !shader.writes_depth() && !shader.memexport_eM_written();
}

// Gives 0, 1 or 2 for one, two or four samples. The instructions go into the current block, so the
// id may be used only in blocks which that block dominates.
spv::Id SpirvShaderTranslator::LoadMsaaSampleCountLog2() {
  auto& b = *builder_;
  return b.createBinOp(
      spv::OpBitwiseAnd, type_uint_,
      b.createBinOp(spv::OpShiftRightLogical, type_uint_, main_system_constant_flags_,
                    b.makeUintConstant(QovSystemConstants::kSysFlagMsaaSamplesLog2Shift)),
      b.makeUintConstant(3));
}

// Leaves fsi_sample_mask_ with bit n standing for guest sample n, the numbering that
// FsiSampleAddress turns into an address offset. The sample count is known only at run time, so a
// switch computes the mapping for each count and a phi picks the result.
void SpirvShaderTranslator::FsiLoadSampleMask(spv::Id msaa_samples_log2) {
  auto& b = *builder_;
  spv::Id coverage = b.createUnaryOp(
      spv::OpBitcast, type_uint_,
      b.createLoad(b.createAccessChain(spv::StorageClassInput, input_sample_mask_, {const_int_0_}),
                   spv::NoPrecision));
  auto bits = [&](spv::Id value, uint32_t shift_right, uint32_t mask) {
    if (shift_right) {
      value = b.createBinOp(spv::OpShiftRightLogical, type_uint_, value,
                            b.makeUintConstant(shift_right));
    }
    return b.createBinOp(spv::OpBitwiseAnd, type_uint_, value, b.makeUintConstant(mask));
  };
  // One sample (and any code past four): the coverage as it is, computed before the switch as
  // the value of its default.
  std::vector<spv::Id> phi_operands;
  SpirvBuilder::SwitchBuilder samples_switch(msaa_samples_log2,
                                             spv::SelectionControlDontFlattenMask, b);
  phi_operands.push_back(coverage);
  phi_operands.push_back(samples_switch.getDefaultPhiParent());
  samples_switch.makeBeginCase(1);
  spv::Id two_samples;
  // In the native case the reversal moves bits 0 and 1 to bits 31 and 30, and the shift brings
  // them back exchanged: 0b01 becomes 0b10. In the other case host bit 3 shifted right by 2 lands
  // on guest bit 1, so 0b1000 becomes 0b10, and host samples 1 and 2 are ignored.
  if (native_2x_msaa_no_attachments_) {
    // Host samples 0 and 1 are guest samples 1 and 0.
    two_samples = b.createBinOp(spv::OpShiftRightLogical, type_uint_,
                                b.createUnaryOp(spv::OpBitReverse, type_uint_, coverage),
                                b.makeUintConstant(30));
  } else {
    // Four host samples stand in for two: guest sample 0 is host sample 0, guest 1 host 3.
    two_samples =
        b.createBinOp(spv::OpBitwiseOr, type_uint_, bits(coverage, 0, 1), bits(coverage, 2, 2));
  }
  phi_operands.push_back(two_samples);
  phi_operands.push_back(b.getBuildPoint()->getId());
  // The first term drops bits 1 and 2 and the other two put them back exchanged: coverage 0b0010
  // becomes 0b0100, while samples 0 and 3 pass through.
  samples_switch.makeBeginCase(2);
  // Host samples 1 and 2 lie the other way round from guest samples 1 and 2.
  spv::Id four_samples =
      b.createBinOp(spv::OpBitwiseOr, type_uint_, bits(coverage, 0, ~uint32_t(6)),
                    b.createBinOp(spv::OpBitwiseOr, type_uint_,
                                  b.createBinOp(spv::OpShiftLeftLogical, type_uint_,
                                                bits(coverage, 0, 2), b.makeUintConstant(1)),
                                  bits(coverage, 1, 2)));
  phi_operands.push_back(four_samples);
  phi_operands.push_back(b.getBuildPoint()->getId());
  samples_switch.makeEndSwitch();
  // A phi must precede the other instructions of its block, so it is added directly after the
  // switch ends. Its operands alternate between a value and the block that value arrives from.
  auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint_, spv::OpPhi);
  for (spv::Id operand : phi_operands) {
    phi->addIdOperand(operand);
  }
  // The id is read before the move below gives the instruction away.
  fsi_sample_mask_ = phi->getResultId();
  b.getBuildPoint()->addInstruction(std::move(phi));
}

void SpirvShaderTranslator::FsiComputeEdramAddresses(spv::Id msaa_samples_log2) {
  auto& b = *builder_;
  auto uint_constant = [&](uint32_t value) { return b.makeUintConstant(value); };
  auto op = [&](spv::Op opcode, spv::Id a, spv::Id c) {
    return b.createBinOp(opcode, type_uint_, a, c);
  };
  const uint32_t half_row = 40 * draw_resolution_scale_x_;
  const uint32_t row = 2 * half_row;
  const uint32_t tile_height = 16 * draw_resolution_scale_y_;
  const uint32_t tile_dwords = row * tile_height;
  const uint32_t edram_dwords = tile_dwords * xenos::GetEdramTileCount();

  // Sample coordinates: two samples stack vertically, four also side by side.
  spv::Id coordinates = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
  auto pixel = [&](uint32_t axis) {
    return b.createUnaryOp(spv::OpConvertFToU, type_uint_,
                           b.createCompositeExtract(coordinates, type_float_, axis));
  };
  auto shift_if_at_least = [&](spv::Id value, uint32_t samples_log2) {
    return op(spv::OpShiftLeftLogical, value,
              b.createTriOp(spv::OpSelect, type_uint_,
                            b.createBinOp(spv::OpUGreaterThanEqual, type_bool_, msaa_samples_log2,
                                          uint_constant(samples_log2)),
                            uint_constant(1), const_uint_0_));
  };
  // Four samples double x, and two or four double y. The doubled coordinates are even, as are the
  // tile height and the half-tile width, so samples 1 to 3 stay in the same half tile as sample 0
  // and can be reached by a constant offset.
  spv::Id xs = shift_if_at_least(pixel(0), 2);
  spv::Id ys = shift_if_at_least(pixel(1), 1);

  spv::Id half_tile_x = op(spv::OpUDiv, xs, uint_constant(half_row));
  spv::Id x_in_half = op(spv::OpUMod, xs, uint_constant(half_row));
  spv::Id tile_y = op(spv::OpUDiv, ys, uint_constant(tile_height));
  spv::Id y_in_tile = op(spv::OpUMod, ys, uint_constant(tile_height));
  spv::Id pitch = LoadSystemConstant(QovSystemConstants::kEdram32bppTilePitchDwordsScaled);
  spv::Id row_offset = op(spv::OpIMul, y_in_tile, uint_constant(row));
  // The base leaves out which half of the tile the sample is in. Depth and 32bpp colour each add
  // that with their own select below. The pitch counts the dwords of a whole row of tiles, so it
  // is multiplied by the tile row directly.
  spv::Id base = op(spv::OpIAdd,
                    op(spv::OpIAdd, op(spv::OpIMul, tile_y, pitch),
                       op(spv::OpIMul, op(spv::OpShiftRightLogical, half_tile_x, uint_constant(1)),
                          uint_constant(tile_dwords))),
                    op(spv::OpIAdd, row_offset, x_in_half));
  spv::Id right =
      b.createBinOp(spv::OpINotEqual, type_bool_,
                    op(spv::OpBitwiseAnd, half_tile_x, uint_constant(1)), const_uint_0_);

  // Depth surfaces keep the two halves of each tile row swapped.
  spv::Id depth =
      op(spv::OpIAdd,
         op(spv::OpIAdd, LoadSystemConstant(QovSystemConstants::kEdramDepthBaseDwordsScaled), base),
         b.createTriOp(spv::OpSelect, type_uint_, right, const_uint_0_, uint_constant(half_row)));
  // The wrap is done on unsigned values, and the result then becomes signed because
  // FsiSampleAddress adds signed offsets to it.
  fsi_depth_address_ = b.createUnaryOp(spv::OpBitcast, type_int_,
                                       op(spv::OpUMod, depth, uint_constant(edram_dwords)));

  // Without colour writes the offsets stay NoResult, so FsiWriteColor may be called only for a
  // shader that writes colour targets.
  if (empty_pixel_shader_mode_ || !current_shader().writes_color_targets()) {
    return;
  }
  // The colour offsets contain neither a base nor a wrap, as every target has its own base.
  // FsiWriteColor adds it and takes the modulo.
  fsi_color_offset_32bpp_ =
      op(spv::OpIAdd, base,
         b.createTriOp(spv::OpSelect, type_uint_, right, uint_constant(half_row), const_uint_0_));
  // 64bpp: half as many samples per tile row, two dwords each, so a row of tiles is twice as long.
  fsi_color_offset_64bpp_ =
      op(spv::OpIAdd,
         op(spv::OpIAdd, op(spv::OpIMul, op(spv::OpIMul, tile_y, pitch), uint_constant(2)),
            op(spv::OpIMul, half_tile_x, uint_constant(tile_dwords))),
         op(spv::OpIAdd, row_offset, op(spv::OpIMul, x_in_half, uint_constant(2))));
}

// Callers pass NoResult for depth, which is 32bpp, and get a constant offset. Colour targets pass
// a run-time condition. At scale 1, sample 3 is 81 dwords after sample 0 at 32bpp and 82 at 64bpp,
// where each sample takes two dwords. The line length is 80 dwords in both cases.
spv::Id SpirvShaderTranslator::FsiSampleAddress(spv::Id sample_0_address, uint32_t sample,
                                                spv::Id is_64bpp) {
  auto& b = *builder_;
  if (!sample) {
    return sample_0_address;
  }
  // Sample 1 lies a sample row below sample 0, samples 2 and 3 one sample to the right of 0 and 1.
  const int32_t row = int32_t(80 * draw_resolution_scale_x_);
  const int32_t below = (sample & 1) ? row : 0;
  spv::Id offset;
  if (sample < 2) {
    offset = b.makeIntConstant(below);
  } else if (is_64bpp == spv::NoResult) {
    offset = b.makeIntConstant(below + 1);
  } else {
    offset = b.createTriOp(spv::OpSelect, type_int_, is_64bpp, b.makeIntConstant(below + 2),
                           b.makeIntConstant(below + 1));
  }
  return b.createBinOp(spv::OpIAdd, type_int_, sample_0_address, offset);
}

// Returns a pointer for a load or a store, not the value. The storage class has to match the one
// buffer_edram_ is declared with: SPIR-V 1.3 brought StorageBuffer into the core, and below that
// version storage buffers are in Uniform.
spv::Id SpirvShaderTranslator::FsiEdramDword(spv::Id address) {
  const spv::StorageClass storage_class = features_.spirv_version >= 0x10300
                                              ? spv::StorageClassStorageBuffer
                                              : spv::StorageClassUniform;
  return builder_->createAccessChain(storage_class, buffer_edram_, {const_int_0_, address});
}

// Takes the same condition as FsiEndInterlock, so that the pair is emitted or left out together.
void SpirvShaderTranslator::FsiBeginInterlock() {
  if (!features_.fsi_strip_interlock_for_tests) {
    builder_->createNoResultOp(spv::OpBeginInvocationInterlockEXT);
  }
}

void SpirvShaderTranslator::FsiEndInterlock() {
  if (!features_.fsi_strip_interlock_for_tests) {
    builder_->createNoResultOp(spv::OpEndInvocationInterlockEXT);
  }
}

// Creates the variables that the guest program writes instead of real outputs, and on the early
// path also opens the interlock and the branch around the guest program.
// CompleteFragmentShaderInterlockInMain has to close both.
void SpirvShaderTranslator::StartFragmentShaderInterlockInMain() {
  auto& b = *builder_;
  const Shader& shader = current_shader();
  if (!empty_pixel_shader_mode_) {
    if (shader.writes_depth()) {
      var_main_fragment_depth_ =
          CreateFunctionVariable(type_float_, "qov_var_fragment_depth", const_float_0_);
    }
    // Variables exist for the targets the shader can write, according to its static mask. They
    // start at zero, so a component the program leaves alone has a defined value.
    for (uint32_t i = 0; i < 4; ++i) {
      if (shader.writes_color_targets() & (1u << i)) {
        const std::string name = "qov_var_fragment_data_" + std::to_string(i);
        var_main_fragment_data_[i] =
            CreateFunctionVariable(type_float4_, name.c_str(), const_float_vectors_0_[3]);
      }
    }
    // One bit per target, starting at 0. A target whose write sits in a branch that was not taken
    // keeps a clear bit, and its EDRAM contents must then stay as they are.
    if (shader.writes_color_targets()) {
      var_main_fsi_color_written_ =
          CreateFunctionVariable(type_uint_, "qov_var_fsi_color_written", const_uint_0_);
    }
  }
  // On the late path the interlock begins in the completion, which keeps the guest program out of
  // the ordered section.
  if (!FsiDepthStencilEarly()) {
    return;
  }

  // These ids are created before the branch below, so they dominate the guest program and the
  // completion can use them again without computing them twice.
  spv::Id msaa_samples_log2 = LoadMsaaSampleCountLog2();
  FsiLoadSampleMask(msaa_samples_log2);
  FsiComputeEdramAddresses(msaa_samples_log2);
  FsiBeginInterlock();
  FsiDepthStencilTest(msaa_samples_log2, false);

  // A pixel goes on while any pixel of its quad has a sample left, so that the derivatives of
  // the guest program stay defined for the quad's other pixels.
  b.addCapability(spv::CapabilityDerivativeControl);
  // The whole mask is compared, not just bits 0 to 3, so a pixel that has nothing but a deferred
  // depth or stencil write still goes on and reaches that write.
  spv::Id passed = b.createBinOp(spv::OpINotEqual, type_bool_, fsi_sample_mask_, const_uint_0_);
  auto passed_in_quad = [&](spv::Op derivative) {
    spv::Id value =
        b.createTriOp(spv::OpSelect, type_float_, passed, const_float_1_, const_float_0_);
    return b.createBinOp(
        spv::OpLogicalOr, type_bool_, passed,
        b.createBinOp(spv::OpFUnordNotEqual, type_bool_,
                      b.createUnaryOp(derivative, type_float_, value), const_float_0_));
  };
  // The x derivative of a 1 or 0 is nonzero if the horizontal neighbour differs, which makes both
  // pixels of a row agree. The coarse y derivative is then enough to join the two rows. If just
  // the top left pixel passes, the first step sets the top row and the second the whole quad. In
  // the other order the coarse derivative could miss a difference in one column.
  passed = passed_in_quad(spv::OpDPdxFine);
  passed = passed_in_quad(spv::OpDPdyCoarse);
  spv::Block& rest = b.makeNewBlock();
  // The merge block is held back here and joins the function in the completion, so that it follows
  // the blocks of the guest program. A skipped quad jumps to it and still reaches the end of the
  // interlock there.
  fsi_early_skip_merge_block_ = new spv::Block(b.getUniqueId(), *function_main_);
  b.createSelectionMerge(fsi_early_skip_merge_block_, spv::SelectionControlDontFlattenMask);
  b.createConditionalBranch(passed, &rest, fsi_early_skip_merge_block_);
  b.setBuildPoint(&rest);
}

// Runs after the guest program. It narrows the mask, makes the depth and stencil writes still due,
// writes the colours and leaves the interlock, in that order. Everything that touches the EDRAM
// has to come before the end of the interlock.
void SpirvShaderTranslator::CompleteFragmentShaderInterlockInMain() {
  auto& b = *builder_;
  const Shader& shader = current_shader();
  EnsureOpenBlock();
  const bool early = FsiDepthStencilEarly();
  const bool demote = features_.demote_to_helper_invocation;
  spv::Id msaa_samples_log2 = spv::NoResult;
  if (!early) {
    msaa_samples_log2 = LoadMsaaSampleCountLog2();
    FsiLoadSampleMask(msaa_samples_log2);
  }

  // The kill, the alpha test and alpha to coverage narrow the sample mask instead of discarding
  // the invocation, which the interlock must still leave.
  bool narrowed = false;
  // A kill clears the whole mask, deferred bits included, so a killed pixel writes neither colour
  // nor the depth that the early test held back. Where there is no kill variable, the helper
  // invocation check below does this.
  if (!empty_pixel_shader_mode_ && shader.kills_pixels()) {
    narrowed = true;
    if (var_main_kill_pixel_) {
      fsi_sample_mask_ = b.createTriOp(spv::OpSelect, type_uint_,
                                       b.createLoad(var_main_kill_pixel_, spv::NoPrecision),
                                       const_uint_0_, fsi_sample_mask_);
    }
  }
  // Colour 0 alone supplies the alpha for the alpha test and alpha to coverage, so a shader that
  // cannot write it skips both.
  if (!empty_pixel_shader_mode_ && (shader.writes_color_targets() & 1)) {
    narrowed = true;
    FsiNarrowSampleMaskByAlpha(msaa_samples_log2);
  }

  if (narrowed && demote) {
    b.addExtension("SPV_EXT_demote_to_helper_invocation");
    b.addCapability(spv::CapabilityDemoteToHelperInvocationEXT);
    // Demotion does not end the invocation, it goes on to this point. The query reports the
    // current state, so it is also true for pixels that were demoted after they started.
    fsi_sample_mask_ =
        b.createTriOp(spv::OpSelect, type_uint_,
                      b.createOp(spv::OpIsHelperInvocationEXT, type_bool_, std::vector<spv::Id>{}),
                      const_uint_0_, fsi_sample_mask_);
  }
  // The late test's interlock begins before the branch on the mask: an invocation left without
  // samples must still pass one begin and one end.
  if (!early) {
    FsiBeginInterlock();
  }
  // Held by a pointer because the branch is opened only if something could narrow the mask, while
  // its end comes much further down.
  std::unique_ptr<SpirvBuilder::IfBuilder> any_sample_if;
  if (narrowed) {
    any_sample_if = std::make_unique<SpirvBuilder::IfBuilder>(
        b.createBinOp(spv::OpINotEqual, type_bool_, fsi_sample_mask_, const_uint_0_),
        spv::SelectionControlDontFlattenMask, b);
  }
  if (!early) {
    if (msaa_samples_log2 == spv::NoResult) {
      msaa_samples_log2 = LoadMsaaSampleCountLog2();
    }
    FsiComputeEdramAddresses(msaa_samples_log2);
    FsiDepthStencilTest(msaa_samples_log2, narrowed);
  } else {
    // The writes that the early test deferred, for the samples that kept them.
    for (uint32_t i = 0; i < 4; ++i) {
      SpirvBuilder::IfBuilder deferred_if(
          b.createBinOp(spv::OpINotEqual, type_bool_,
                        b.createBinOp(spv::OpBitwiseAnd, type_uint_, fsi_sample_mask_,
                                      b.makeUintConstant(1u << (4 + i))),
                        const_uint_0_),
          spv::SelectionControlDontFlattenMask, b);
      // Bit 4 + i belongs to sample i. The stored value and the address were both computed in the
      // prologue, before its branch, and so are usable here.
      b.createStore(fsi_deferred_depth_stencil_[i],
                    FsiEdramDword(FsiSampleAddress(fsi_depth_address_, i)));
      deferred_if.makeEndIf();
    }
  }

  if (!empty_pixel_shader_mode_ && shader.writes_color_targets()) {
    spv::Id left = fsi_sample_mask_;
    // The early mask also carries the deferred bits. A value of 0x20 means that sample 1 had a
    // depth or stencil write pending but no sample is left for colour.
    if (early) {
      left = b.createBinOp(spv::OpBitwiseAnd, type_uint_, left, b.makeUintConstant(0xF));
    }
    SpirvBuilder::IfBuilder colors_if(
        b.createBinOp(spv::OpINotEqual, type_bool_, left, const_uint_0_),
        spv::SelectionControlDontFlattenMask, b);
    for (uint32_t i = 0; i < 4; ++i) {
      if (!var_main_fragment_data_[i]) {
        continue;
      }
      // The bias scales all four components, alpha too. The alpha test and alpha to coverage have
      // already read the unscaled alpha from the variable.
      spv::Id bias = b.createLoad(
          b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                              {b.makeIntConstant(int(QovSystemConstants::kColorExpBias)),
                               b.makeIntConstant(int(i))}),
          spv::NoPrecision);
      FsiWriteColor(i, b.createNoContractionBinOp(
                           spv::OpVectorTimesScalar, type_float4_,
                           b.createLoad(var_main_fragment_data_[i], spv::NoPrecision), bias));
    }
    colors_if.makeEndIf();
  }

  if (any_sample_if) {
    any_sample_if->makeEndIf();
  }
  // Paths with and without the guest program meet here. The end of the interlock comes after this
  // merge and outside every branch, so each invocation passes it once.
  if (fsi_early_skip_merge_block_) {
    b.createBranch(fsi_early_skip_merge_block_);
    function_main_->addBlock(fsi_early_skip_merge_block_);
    b.setBuildPoint(fsi_early_skip_merge_block_);
  }
  FsiEndInterlock();
}

// Works on a local copy of the mask, and fsi_sample_mask_ keeps its old value until the outer
// branch has been merged. The sample count is taken by value: if it is loaded in here, the id
// belongs to a conditional block and must not leak to the caller.
void SpirvShaderTranslator::FsiNarrowSampleMaskByAlpha(spv::Id msaa_samples_log2) {
  auto& b = *builder_;
  const bool demote = features_.demote_to_helper_invocation;
  // Only when the guest program wrote colour 0 at run time.
  SpirvBuilder::IfBuilder written_if(
      b.createBinOp(spv::OpINotEqual, type_bool_,
                    b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                                  b.createLoad(var_main_fsi_color_written_, spv::NoPrecision),
                                  b.makeUintConstant(1)),
                    const_uint_0_),
      spv::SelectionControlDontFlattenMask, b, 2, 1);
  spv::Id mask = fsi_sample_mask_;
  auto load_alpha = [&]() {
    return b.createLoad(b.createAccessChain(spv::StorageClassFunction, var_main_fragment_data_[0],
                                            {b.makeIntConstant(3)}),
                        spv::NoPrecision);
  };

  // The alpha test: bits 16-18 of the flags pass if less, equal and greater.
  spv::Id function =
      b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                    b.createBinOp(spv::OpShiftRightLogical, type_uint_, main_system_constant_flags_,
                                  b.makeUintConstant(16)),
                    b.makeUintConstant(7));
  {
    // Function 7 passes in every case, so the test is skipped for it.
    SpirvBuilder::IfBuilder test_if(
        b.createBinOp(spv::OpINotEqual, type_bool_, function, b.makeUintConstant(7)),
        spv::SelectionControlDontFlattenMask, b);
    spv::Id pass = FragmentAlphaTestPasses(function, load_alpha());
    spv::Id tested_mask = mask;
    // With demotion the mask stays unchanged here, and the completion clears it through its helper
    // invocation query. Otherwise a failed test sets it to 0 directly.
    if (demote) {
      b.addExtension("SPV_EXT_demote_to_helper_invocation");
      b.addCapability(spv::CapabilityDemoteToHelperInvocationEXT);
      SpirvBuilder::IfBuilder fail_if(b.createUnaryOp(spv::OpLogicalNot, type_bool_, pass),
                                      spv::SelectionControlDontFlattenMask, b);
      b.createNoResultOp(spv::OpDemoteToHelperInvocationEXT);
      fail_if.makeEndIf();
    } else {
      tested_mask = b.createTriOp(spv::OpSelect, type_uint_, pass, mask, const_uint_0_);
    }
    test_if.makeEndIf();
    mask = test_if.createMergePhi(tested_mask, mask);
  }

  // Alpha to coverage: a guest sample whose dithered threshold the alpha misses loses its
  // coverage and its deferred depth/stencil write.
  {
    spv::Id alpha_to_mask = LoadSystemConstant(QovSystemConstants::kAlphaToMask);
    SpirvBuilder::IfBuilder coverage_if(
        b.createBinOp(spv::OpINotEqual, type_bool_, alpha_to_mask, const_uint_0_),
        spv::SelectionControlDontFlattenMask, b);
    spv::Id alpha = load_alpha();
    spv::Id coordinates = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
    auto quad_bit = [&](uint32_t axis) {
      return b.createBinOp(
          spv::OpBitwiseAnd, type_uint_,
          b.createUnaryOp(spv::OpConvertFToU, type_uint_,
                          b.createCompositeExtract(coordinates, type_float_, axis)),
          b.makeUintConstant(1));
    };
    // The position in the 2x2 quad, x in bit 0 and y in bit 1, selects one of four 2-bit offsets
    // in bits 0 to 7 of the constant. Pixel (1, 1) has position 3 and reads bits 6 and 7.
    spv::Id quad_position = b.createBinOp(
        spv::OpBitwiseOr, type_uint_, quad_bit(0),
        b.createBinOp(spv::OpShiftLeftLogical, type_uint_, quad_bit(1), b.makeUintConstant(1)));
    spv::Id dither = b.createUnaryOp(
        spv::OpConvertUToF, type_float_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                      b.createBinOp(spv::OpShiftRightLogical, type_uint_, alpha_to_mask,
                                    b.createBinOp(spv::OpShiftLeftLogical, type_uint_,
                                                  quad_position, b.makeUintConstant(1))),
                      b.makeUintConstant(3)));
    struct Threshold {
      float threshold;
      float step;
    };
    // Each entry gives a sample's highest threshold and how far one dither step lowers it. With
    // one sample the threshold runs from 1.0 at dither 0 down to 0.25 at dither 3.
    auto narrowed = [&](std::initializer_list<Threshold> samples) {
      spv::Id result = mask;
      uint32_t sample = 0;
      for (const Threshold& t : samples) {
        spv::Id threshold =
            b.createNoContractionBinOp(spv::OpFSub, type_float_, b.makeFloatConstant(t.threshold),
                                       b.createNoContractionBinOp(spv::OpFMul, type_float_, dither,
                                                                  b.makeFloatConstant(t.step)));
        // The ordered comparison is false for a NaN alpha, so such a sample is dropped. 0x11
        // shifted by the sample covers its coverage bit and its deferred bit. With four samples,
        // dither 0 and alpha 0.6, samples 0 and 3 fail and a mask of 0xFF becomes 0x66.
        result = b.createTriOp(
            spv::OpSelect, type_uint_,
            b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, alpha, threshold), result,
            b.createBinOp(spv::OpBitwiseAnd, type_uint_, result,
                          b.makeUintConstant(~(0x11u << sample))));
        ++sample;
      }
      return result;
    };
    if (msaa_samples_log2 == spv::NoResult) {
      msaa_samples_log2 = LoadMsaaSampleCountLog2();
    }
    // Computed ahead of the switch because it is the default's value, which reaches the merge from
    // the switch's own block. The other two are emitted inside their cases.
    spv::Id one_sample = narrowed({{1.0f, 0.25f}});
    std::vector<spv::Id> phi_operands;
    SpirvBuilder::SwitchBuilder samples_switch(msaa_samples_log2,
                                               spv::SelectionControlDontFlattenMask, b);
    phi_operands.push_back(one_sample);
    phi_operands.push_back(samples_switch.getDefaultPhiParent());
    samples_switch.makeBeginCase(1);
    phi_operands.push_back(narrowed({{0.5f, 0.125f}, {1.0f, 0.125f}}));
    phi_operands.push_back(b.getBuildPoint()->getId());
    samples_switch.makeBeginCase(2);
    phi_operands.push_back(
        narrowed({{0.75f, 0.0625f}, {0.25f, 0.0625f}, {0.5f, 0.0625f}, {1.0f, 0.0625f}}));
    phi_operands.push_back(b.getBuildPoint()->getId());
    samples_switch.makeEndSwitch();
    auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint_, spv::OpPhi);
    for (spv::Id operand : phi_operands) {
      phi->addIdOperand(operand);
    }
    spv::Id covered = phi->getResultId();
    b.getBuildPoint()->addInstruction(std::move(phi));
    coverage_if.makeEndIf();
    mask = coverage_if.createMergePhi(covered, mask);
  }

  written_if.makeEndIf();
  // When colour 0 was not written at run time, the second operand brings the unchanged mask
  // through.
  fsi_sample_mask_ = written_if.createMergePhi(mask, fsi_sample_mask_);
}

}  // namespace qov::graphics
