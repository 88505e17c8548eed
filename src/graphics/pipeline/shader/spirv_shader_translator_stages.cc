// The parts of the stages that are no one stage's own: the memory-export compute stage's prologue,
// the guest vertex index and the system-constant loads.
#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <initializer_list>
#include <string>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

spv::Id SpirvShaderTranslator::DeclareStageVariable(spv::StorageClass storage_class, spv::Id type,
                                                    const char* name) {
  spv::Id variable = builder_->createVariable(spv::NoPrecision, storage_class, type, name);
  main_interface_.push_back(variable);
  return variable;
}

void SpirvShaderTranslator::StartMemExportComputeShaderInMain() {
  // The invocation's index over the three dimensions; invocations past the vertex count may not
  // export and take index 0.
  spv::Id id = builder_->createLoad(input_global_invocation_id_, spv::NoPrecision);
  auto component = [&](uint32_t i) { return builder_->createCompositeExtract(id, type_uint_, i); };
  spv::Id index = builder_->createBinOp(
      spv::OpIAdd, type_uint_,
      builder_->createBinOp(spv::OpIAdd, type_uint_, component(0),
                            builder_->createBinOp(spv::OpIMul, type_uint_, component(1),
                                                  builder_->makeUintConstant(65535))),
      builder_->createBinOp(spv::OpIMul, type_uint_, component(2),
                            builder_->makeUintConstant(0xFFFE0001u)));
  spv::Id in_range =
      builder_->createBinOp(spv::OpULessThan, type_bool_, index,
                            LoadSystemConstant(QovSystemConstants::kComputeMemexportVertexCount));
  main_memexport_allowed_ = in_range;
  index = builder_->createTriOp(spv::OpSelect, type_uint_, in_range, index, const_uint_0_);
  // The closing vertex of a line loop drawn as a strip is vertex 0 again.
  index = builder_->createTriOp(
      spv::OpSelect, type_uint_,
      builder_->createBinOp(spv::OpIEqual, type_bool_, index,
                            LoadSystemConstant(QovSystemConstants::kLineLoopClosingIndex)),
      const_uint_0_, index);

  // The index value: the guest's index read from its index buffer, unless the draw is not
  // indexed or the tessellation takes the invocation index as it is. Even without registers a
  // reset index must not export.
  const bool exports = current_shader().memexport_eM_written() != 0;
  if (!register_count() && !exports) {
    return;
  }
  spv::Id load_condition = builder_->createBinOp(
      spv::OpLogicalAnd, type_bool_, SystemFlagSet(QovSystemConstants::kSysFlagGuestIndexLoad),
      builder_->createUnaryOp(spv::OpLogicalNot, type_bool_,
                              SystemFlagSet(QovSystemConstants::kSysFlagComputeIndexDirect)));
  spv::Id index_is_32bit = SystemFlagSet(QovSystemConstants::kSysFlagGuestIndex32Bit);
  spv::Id value = LoadGuestIndex(index, load_condition, index_is_32bit);
  if (exports) {
    // The reset index is 24-bit: 32-bit indices compare their low 24 bits.
    spv::Id compared =
        builder_->createTriOp(spv::OpSelect, type_uint_, index_is_32bit,
                              builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, value,
                                                    builder_->makeUintConstant(0xFFFFFF)),
                              value);
    spv::Id not_reset =
        builder_->createBinOp(spv::OpINotEqual, type_bool_, compared,
                              LoadSystemConstant(QovSystemConstants::kVertexIndexReset));
    spv::Id reset_off = builder_->createUnaryOp(
        spv::OpLogicalNot, type_bool_, SystemFlagSet(QovSystemConstants::kSysFlagPrimitiveReset));
    main_memexport_allowed_ = builder_->createBinOp(
        spv::OpLogicalAnd, type_bool_, main_memexport_allowed_,
        builder_->createBinOp(spv::OpLogicalOr, type_bool_, reset_off, not_reset));
  }
  if (!register_count()) {
    return;
  }
  spv::Id base = LoadSystemConstant(QovSystemConstants::kVertexBaseIndex);
  spv::Id min = LoadSystemConstant(QovSystemConstants::kVertexIndexMin);
  spv::Id max = LoadSystemConstant(QovSystemConstants::kVertexIndexMax);
  spv::Id vertex = GuestVertexOfIndex(value, base, min, max);

  // The registers: the control points of the invocation's patch with its position in it, for
  // tessellation by control points; else the guest vertex, in r1.x for patch-indexed triangles.
  auto store_register = [&](uint32_t register_index, std::array<spv::Id, 3> xyz) {
    if (register_index >= register_count()) {
      return;
    }
    builder_->createStore(
        builder_->createCompositeConstruct(type_float4_, {xyz[0], xyz[1], xyz[2], const_float_0_}),
        builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                    {builder_->makeIntConstant(int(register_index))}));
  };
  auto control_points = [&](uint32_t count) {
    spv::Id position =
        builder_->createBinOp(spv::OpUMod, type_uint_, index, builder_->makeUintConstant(count));
    spv::Id first = builder_->createBinOp(spv::OpISub, type_uint_, index, position);
    // The points that reach a register: those of r1, and the first of a quad's in r0.z.
    std::array<spv::Id, 4> points{};
    for (uint32_t k = 0; k < count; ++k) {
      if (register_count() < 2 && (count == 3 || k)) {
        continue;
      }
      points[k] = ProcessGuestVertexIndex(
          builder_->createBinOp(spv::OpIAdd, type_uint_, first, builder_->makeUintConstant(k)),
          load_condition, index_is_32bit, base, min, max);
    }
    // 1.0 where the position is one of `positions`.
    auto weight = [&](std::initializer_list<uint32_t> positions) {
      spv::Id condition = spv::NoResult;
      for (uint32_t p : positions) {
        spv::Id is = builder_->createBinOp(spv::OpIEqual, type_bool_, position,
                                           builder_->makeUintConstant(p));
        condition =
            condition ? builder_->createBinOp(spv::OpLogicalOr, type_bool_, condition, is) : is;
      }
      return builder_->createTriOp(spv::OpSelect, type_float_, condition, const_float_1_,
                                   const_float_0_);
    };
    if (count == 3) {
      store_register(0, {weight({2}), weight({1}), weight({0})});
      store_register(1, {points[0], points[1], points[2]});
    } else {
      store_register(0, {weight({1, 2}), weight({2, 3}), points[0]});
      store_register(1, {points[1], points[2], points[3]});
    }
  };
  SpirvBuilder::IfBuilder triangles_if(
      SystemFlagSet(QovSystemConstants::kSysFlagComputeTriangleControlPoints),
      spv::SelectionControlDontFlattenMask, *builder_);
  control_points(3);
  triangles_if.makeBeginElse();
  {
    SpirvBuilder::IfBuilder quads_if(
        SystemFlagSet(QovSystemConstants::kSysFlagComputeQuadControlPoints),
        spv::SelectionControlDontFlattenMask, *builder_);
    control_points(4);
    quads_if.makeBeginElse();
    if (register_count() >= 2) {
      spv::Id patch = SystemFlagSet(QovSystemConstants::kSysFlagComputeTrianglePatch);
      StoreRegisterComponent(
          0, 0, builder_->createTriOp(spv::OpSelect, type_float_, patch, const_float_0_, vertex));
      StoreRegisterComponent(
          1, 0, builder_->createTriOp(spv::OpSelect, type_float_, patch, vertex, const_float_0_));
    } else {
      StoreRegisterComponent(0, 0, vertex);
    }
    quads_if.makeEndIf();
  }
  triangles_if.makeEndIf();
}

spv::Id SpirvShaderTranslator::ProcessGuestVertexIndex(spv::Id index, spv::Id load_condition,
                                                       spv::Id index_is_32bit, spv::Id base,
                                                       spv::Id min, spv::Id max) {
  return GuestVertexOfIndex(LoadGuestIndex(index, load_condition, index_is_32bit), base, min, max);
}

spv::Id SpirvShaderTranslator::LoadGuestIndex(spv::Id index, spv::Id load_condition,
                                              spv::Id index_is_32bit) {
  EnsureOpenBlock();
  SpirvBuilder::IfBuilder load_if(load_condition, spv::SelectionControlDontFlattenMask, *builder_);
  auto uint_constant = [&](uint32_t v) { return builder_->makeUintConstant(v); };
  // The guest's byte address of the index; the word holding it, whose 16-bit halves are the
  // 16-bit indices at the two even addresses in it.
  spv::Id address = builder_->createBinOp(
      spv::OpIAdd, type_uint_, LoadSystemConstant(QovSystemConstants::kVertexIndexLoadAddress),
      builder_->createBinOp(spv::OpShiftLeftLogical, type_uint_, index,
                            builder_->createTriOp(spv::OpSelect, type_uint_, index_is_32bit,
                                                  uint_constant(2), uint_constant(1))));
  spv::Id word = LoadSharedMemoryWord(builder_->createUnaryOp(
      spv::OpBitcast, type_int_,
      builder_->createBinOp(spv::OpShiftRightLogical, type_uint_, address, uint_constant(2))));
  spv::Id half = builder_->createTriOp(
      spv::OpBitFieldUExtract, type_uint_, word,
      builder_->createBinOp(
          spv::OpShiftLeftLogical, type_uint_,
          builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, address, uint_constant(2)),
          uint_constant(3)),
      uint_constant(16));
  spv::Id value =
      EndianSwap32(builder_->createTriOp(spv::OpSelect, type_uint_, index_is_32bit, word, half),
                   LoadSystemConstant(QovSystemConstants::kVertexIndexEndian));
  load_if.makeEndIf();
  return load_if.createMergePhi(value, index);
}

spv::Id SpirvShaderTranslator::GuestVertexOfIndex(spv::Id value, spv::Id base, spv::Id min,
                                                  spv::Id max) {
  value = builder_->createBinOp(
      spv::OpBitwiseAnd, type_uint_,
      builder_->createBinOp(spv::OpIAdd, type_uint_, value,
                            builder_->createUnaryOp(spv::OpBitcast, type_uint_, base)),
      builder_->makeUintConstant(0xFFFFFF));
  // The clamp as a maximum then a minimum: the guest's bounds may cross (a minimum above the
  // maximum), where a clamp instruction's result is undefined; the maximum wins then.
  value = builder_->createBinaryBuiltinCall(
      type_uint_, ext_inst_glsl_std_450_, GLSLstd450UMin,
      builder_->createBinaryBuiltinCall(type_uint_, ext_inst_glsl_std_450_, GLSLstd450UMax, value,
                                        min),
      max);
  return builder_->createUnaryOp(spv::OpConvertUToF, type_float_, value);
}

spv::Id SpirvShaderTranslator::LoadSystemConstant(uint32_t member) {
  return builder_->createLoad(
      builder_->createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                                  {builder_->makeIntConstant(int(member))}),
      spv::NoPrecision);
}

spv::Id SpirvShaderTranslator::SystemFlagSet(uint32_t flag) {
  return builder_->createBinOp(
      spv::OpINotEqual, type_bool_,
      builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, main_system_constant_flags_,
                            builder_->makeUintConstant(flag)),
      const_uint_0_);
}

}  // namespace qov::graphics
