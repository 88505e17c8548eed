// The vertex and tessellation evaluation stages: their interface, the registers they start with
// and their completion into a host clip-space position.

#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <bit>
#include <initializer_list>
#include <string>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

// Builds the SPIR-V for a guest vertex shader run as a host vertex or tessellation evaluation
// stage, and hands the memory-export compute stage over to its own prologue. The interface is
// declared before main. The start of main then gives registers and outputs defined values and
// places the vertex index or tessellation inputs in r0 and r1. Translated guest code leaves its
// position in the output block, and completion reads it back, converts it to host clip space and
// stores it again. The modification key and the stored variable ids tie the steps together, so
// declaration has to come first.
void SpirvShaderTranslator::StartVertexOrTessEvalShaderBeforeMain() {
  const VertexShaderModification key = GetVertexModification();
  // The compute stage needs just its invocation ID. It leaves before the output block is declared,
  // so code that reaches for output_per_vertex_ must not run for it.
  if (IsSpirvComputeShader()) {
    input_global_invocation_id_ = DeclareStageVariable(
        spv::StorageClassInput, type_uint_vectors_[2], "gl_GlobalInvocationID");
    builder_->addDecoration(input_global_invocation_id_, spv::DecorationBuiltIn,
                            spv::BuiltInGlobalInvocationId);
    return;
  }
  if (IsSpirvTessEvalShader()) {
    input_primitive_id_ = DeclareStageVariable(spv::StorageClassInput, type_int_, "gl_PrimitiveID");
    builder_->addDecoration(input_primitive_id_, spv::DecorationBuiltIn, spv::BuiltInPrimitiveId);
    input_tess_coord_ = DeclareStageVariable(spv::StorageClassInput, type_float3_, "gl_TessCoord");
    builder_->addDecoration(input_tess_coord_, spv::DecorationBuiltIn, spv::BuiltInTessCoord);
    // One vector for the whole patch, carrying up to four indices as floats. Inputs and outputs
    // are numbered separately, so its location 0 does not clash with the first interpolator.
    input_patch_control_point_indices_ = DeclareStageVariable(spv::StorageClassInput, type_float4_,
                                                              "qov_in_patch_control_point_indices");
    builder_->addDecoration(input_patch_control_point_indices_, spv::DecorationLocation, 0);
    builder_->addDecoration(input_patch_control_point_indices_, spv::DecorationPatch);
  } else {
    input_vertex_index_ = DeclareStageVariable(spv::StorageClassInput, type_int_, "gl_VertexIndex");
    builder_->addDecoration(input_vertex_index_, spv::DecorationBuiltIn, spv::BuiltInVertexIndex);
  }

  // Locations are packed, not equal to the interpolator number: a mask of 0b1010 puts interpolator
  // 1 at location 0 and interpolator 3 at location 1. The stage that reads them must number them
  // by the same mask.
  const uint32_t interpolator_mask = key.interpolator_mask();
  uint32_t location = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    if (!(interpolator_mask & (1u << i))) {
      continue;
    }
    const std::string name = "qov_out_interpolator_" + std::to_string(i);
    spv::Id output = DeclareStageVariable(spv::StorageClassOutput, type_float4_, name.c_str());
    builder_->addDecoration(output, spv::DecorationLocation, int(location++));
    builder_->addDecoration(output, spv::DecorationInvariant);
    input_output_interpolators_[i] = output;
  }
  // The point output takes the location after the last interpolator. Only one of the two variants
  // is declared, so the counter need not advance further. Completion tests which id is set to know
  // what to write.
  if (key.output_point_parameters()) {
    if (key.host_vertex_shader_type() == HostVertexShaderType::PointListAsTriangleStrip) {
      output_point_coordinates_ =
          DeclareStageVariable(spv::StorageClassOutput, type_float2_, "qov_out_point_coordinates");
      builder_->addDecoration(output_point_coordinates_, spv::DecorationLocation, int(location));
      builder_->addDecoration(output_point_coordinates_, spv::DecorationInvariant);
    } else {
      output_point_size_ =
          DeclareStageVariable(spv::StorageClassOutput, type_float_, "qov_out_point_size");
      builder_->addDecoration(output_point_size_, spv::DecorationLocation, int(location));
      builder_->addDecoration(output_point_size_, spv::DecorationInvariant);
    }
  }

  // The vertex output block: the position, then the clip and cull distances that the key uses.
  const uint32_t clip_count = key.user_clip_plane_cull() ? 0 : key.user_clip_plane_count();
  // The vertex kill with the AND rule takes one cull distance after those of the planes: with 3
  // culling planes the array has 4 entries and the kill is entry 3. CompleteVertexPosition relies
  // on this order.
  const uint32_t cull_count =
      (key.user_clip_plane_cull() ? key.user_clip_plane_count() : 0) + key.vertex_kill_and();
  std::vector<spv::Id> members = {type_float4_};
  if (clip_count) {
    // The member index depends on what was added before. Position is member 0, and cull distances
    // become member 1 without clip distances or member 2 with them. Completion treats a negative
    // index as an array that was not declared.
    output_per_vertex_clip_distance_member_ = int32_t(members.size());
    members.push_back(builder_->makeArrayTypeWithStride(type_float_, clip_count, 4));
  }
  if (cull_count) {
    output_per_vertex_cull_distance_member_ = int32_t(members.size());
    members.push_back(builder_->makeArrayTypeWithStride(type_float_, cull_count, 4));
  }
  type_output_per_vertex_ = builder_->makeStructType(members, "gl_PerVertex");
  builder_->addMemberName(type_output_per_vertex_, 0, "gl_Position");
  builder_->addMemberDecoration(type_output_per_vertex_, 0, spv::DecorationBuiltIn,
                                spv::BuiltInPosition);
  if (clip_count) {
    // The capability is requested only when the array exists, so a shader without clip planes does
    // not demand the device feature. The cull distances below follow the same rule.
    builder_->addCapability(spv::CapabilityClipDistance);
    builder_->addMemberName(type_output_per_vertex_, output_per_vertex_clip_distance_member_,
                            "gl_ClipDistance");
    builder_->addMemberDecoration(type_output_per_vertex_,
                                  uint32_t(output_per_vertex_clip_distance_member_),
                                  spv::DecorationBuiltIn, spv::BuiltInClipDistance);
  }
  if (cull_count) {
    builder_->addCapability(spv::CapabilityCullDistance);
    builder_->addMemberName(type_output_per_vertex_, output_per_vertex_cull_distance_member_,
                            "gl_CullDistance");
    builder_->addMemberDecoration(type_output_per_vertex_,
                                  uint32_t(output_per_vertex_cull_distance_member_),
                                  spv::DecorationBuiltIn, spv::BuiltInCullDistance);
  }
  builder_->addDecoration(type_output_per_vertex_, spv::DecorationBlock);
  output_per_vertex_ = DeclareStageVariable(spv::StorageClassOutput, type_output_per_vertex_, "");
  // Invariance keeps the position identical between shaders that compute it in the same way, which
  // matters when several passes draw the same geometry and compare depth for equality.
  builder_->addDecoration(output_per_vertex_, spv::DecorationInvariant);
}

// Runs at the top of main, before any guest code. Defaults come first, then the export condition,
// then the registers. The early returns depend on that order, since each leaves only what its case
// does not need.
void SpirvShaderTranslator::StartVertexOrTessEvalShaderInMain() {
  if (current_shader().writes_point_size_edge_flag_kill_vertex()) {
    // The defaults hold when the guest's write sits on a path that is not taken: a point size of
    // -1 selects the constant diameter, and a kill value of 0 keeps the vertex.
    var_main_point_size_edge_flag_kill_vertex_ = CreateFunctionVariable(
        type_float3_, "qov_var_point_size_edge_flag_kill_vertex",
        builder_->makeCompositeConstant(
            type_float3_, {builder_->makeFloatConstant(-1.0f), const_float_0_, const_float_0_}));
  }
  // Function variables start undefined in SPIR-V, so every register is cleared. The code below
  // relies on it and writes only the components that carry an input.
  for (uint32_t i = 0; i < register_count(); ++i) {
    builder_->createStore(
        const_float_vectors_0_[3],
        builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                    {builder_->makeIntConstant(int(i))}));
  }
  // An output the guest never writes, or writes only on some paths, would otherwise reach the next
  // stage undefined.
  for (spv::Id output : input_output_interpolators_) {
    if (output) {
      builder_->createStore(const_float_vectors_0_[3], output);
    }
  }
  // This has to come after the registers are cleared and before the position store, because the
  // compute stage has no output block to store into.
  if (IsSpirvComputeShader()) {
    StartMemExportComputeShaderInMain();
    return;
  }
  // A guest shader that never writes its position still completes a defined one: the origin.
  builder_->createStore(
      const_float_vectors_0_[3],
      builder_->createAccessChain(spv::StorageClassOutput, output_per_vertex_, {const_int_0_}));

  const HostVertexShaderType type = host_vertex_shader_type();
  const bool expanded = type == HostVertexShaderType::PointListAsTriangleStrip ||
                        type == HostVertexShaderType::RectangleListAsTriangleStrip;
  // The four host vertices of an expanded point or rectangle run the same guest vertices: only
  // the first of them exports.
  if (expanded && current_shader().memexport_eM_written() &&
      features_.vertex_pipeline_stores_and_atomics) {
    // The low two bits number the corner. Guest point 5 is drawn by host vertices 20 to 23, and
    // only 20 gives 0 here, so its exports happen once instead of four times.
    main_memexport_allowed_ = builder_->createBinOp(
        spv::OpIEqual, type_bool_,
        builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, LoadHostVertexIndex(),
                              builder_->makeUintConstant(3)),
        const_uint_0_);
  }
  // With no registers there is nowhere to put an index. The test stays below the export condition,
  // which a shader without registers still needs.
  if (!register_count()) {
    return;
  }

  if (IsSpirvTessEvalShader()) {
    if (type == HostVertexShaderType::LineDomainControlPointIndexed ||
        type == HostVertexShaderType::LineDomainPatchIndexed) {
      return;
    }
    spv::Id tess_coord = builder_->createLoad(input_tess_coord_, spv::NoPrecision);
    spv::Id points = builder_->createLoad(input_patch_control_point_indices_, spv::NoPrecision);
    auto coordinate = [&](uint32_t i) {
      return builder_->createCompositeExtract(tess_coord, type_float_, i);
    };
    auto point = [&](uint32_t i) {
      return builder_->createCompositeExtract(points, type_float_, i);
    };
    // Writes a whole register with 0 in W. A shader may use r0 alone, so a store past the register
    // count is dropped rather than indexing outside the array.
    auto store = [&](uint32_t register_index, std::array<spv::Id, 3> xyz) {
      if (register_index >= register_count()) {
        return;
      }
      builder_->createStore(
          builder_->createCompositeConstruct(type_float4_,
                                             {xyz[0], xyz[1], xyz[2], const_float_0_}),
          builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                      {builder_->makeIntConstant(int(register_index))}));
    };
    // The registers already hold 0 where the rows leave a component out.
    switch (type) {
      case HostVertexShaderType::TriangleDomainControlPointIndexed:
        // The barycentric coordinates go in reverse order, Z, Y, X. The compute prologue builds r0
        // in the same order, so both routes give the guest the same layout.
        store(0, {coordinate(2), coordinate(1), coordinate(0)});
        store(1, {point(0), point(1), point(2)});
        break;
      case HostVertexShaderType::TriangleDomainPatchIndexed:
        store(0, {coordinate(2), coordinate(1), coordinate(0)});
        // Here the first component of the patch input is the patch index, and it goes to r1.x
        // because r0 is taken by the coordinates.
        store(1, {point(0), const_float_0_, const_float_0_});
        break;
      case HostVertexShaderType::QuadDomainControlPointIndexed:
        // Two coordinates leave r0.z free for the first of the four control points, and the other
        // three fill r1.xyz.
        store(0, {coordinate(0), coordinate(1), point(0)});
        store(1, {point(1), point(2), point(3)});
        break;
      case HostVertexShaderType::QuadDomainPatchIndexed:
        // For a quad patch the index comes first, in r0.x, and the coordinates follow in r0.yz. r1
        // keeps its zeros.
        store(0, {point(0), coordinate(0), coordinate(1)});
        break;
      default:
        break;
    }
    return;
  }

  // The host vertex, the closing vertex of a line loop drawn as a strip being vertex 0 again.
  spv::Id index = LoadHostVertexIndex();
  // If the closing index is 5, a loop of 5 vertices is drawn as a strip of 6 and host vertex 5
  // becomes 0. A constant of 0 changes nothing, as it only maps 0 to itself.
  index = builder_->createTriOp(
      spv::OpSelect, type_uint_,
      builder_->createBinOp(spv::OpIEqual, type_bool_, index,
                            LoadSystemConstant(QovSystemConstants::kLineLoopClosingIndex)),
      const_uint_0_, index);
  spv::Id base = LoadSystemConstant(QovSystemConstants::kVertexBaseIndex);
  spv::Id min = LoadSystemConstant(QovSystemConstants::kVertexIndexMin);
  spv::Id max = LoadSystemConstant(QovSystemConstants::kVertexIndexMax);
  spv::Id vertex;
  if (expanded) {
    // Four host vertices per guest point or rectangle; a rectangle's passes take its three guest
    // vertices in turn.
    spv::Id guest_index = builder_->createBinOp(spv::OpShiftRightLogical, type_uint_, index,
                                                builder_->makeUintConstant(2));
    if (type == HostVertexShaderType::RectangleListAsTriangleStrip) {
      // Host vertices 8 to 11 all belong to rectangle 2, whose guest vertices are 6, 7 and 8: 2 *
      // 3 plus the current pass's 0, 1 or 2. The variable must be set before this code runs in
      // each pass.
      guest_index = builder_->createBinOp(
          spv::OpIAdd, type_uint_,
          builder_->createBinOp(spv::OpIMul, type_uint_, guest_index,
                                builder_->makeUintConstant(3)),
          builder_->createLoad(var_main_rectangle_guest_vertex_index_, spv::NoPrecision));
    }
    // The host index counts corners here, so the shader itself reads the guest's index from shared
    // memory. With the load flag clear, the guest position in the draw is used directly. The byte
    // swap is part of the load and must not be repeated.
    vertex = ProcessGuestVertexIndex(
        guest_index, SystemFlagSet(QovSystemConstants::kSysFlagGuestIndexLoad),
        SystemFlagSet(QovSystemConstants::kSysFlagGuestIndex32Bit), base, min, max);
  } else {
    spv::Id value = index;
    // The feature is known at translation time, so the branch is emitted only for devices that
    // need it. The flag inside it is tested at run time for each draw.
    if (!features_.full_draw_index_uint32) {
      // Without full 32-bit host indices, the host draws 32-bit guest indices unindexed and the
      // shader reads them.
      SpirvBuilder::IfBuilder load_if(SystemFlagSet(QovSystemConstants::kSysFlagGuestIndexLoad32),
                                      spv::SelectionControlDontFlattenMask, *builder_);
      // The byte address becomes a word address before the index is added, since each index fills
      // one word: address 0x1000 and index 3 give word 0x403.
      spv::Id word_address = builder_->createBinOp(
          spv::OpIAdd, type_uint_,
          builder_->createBinOp(spv::OpShiftRightLogical, type_uint_,
                                LoadSystemConstant(QovSystemConstants::kVertexIndexLoadAddress),
                                builder_->makeUintConstant(2)),
          index);
      spv::Id word =
          LoadSharedMemoryWord(builder_->createUnaryOp(spv::OpBitcast, type_int_, word_address));
      load_if.makeEndIf();
      // The phi belongs to the merge block, so it can be created only after the branch is closed.
      // It takes the loaded word, or the host index where the load was skipped.
      value = load_if.createMergePhi(word, index);
    }
    // The host index buffer holds the guest's indices in the guest's byte order.
    value = EndianSwap32(value, LoadSystemConstant(QovSystemConstants::kVertexIndexEndian));
    // The byte swap must precede this call, which adds the base, keeps 24 bits and clamps. A
    // 24-bit integer converts to a 32-bit float exactly. The swap above also runs for draws
    // without indices, so those need an endian constant that swaps nothing.
    vertex = GuestVertexOfIndex(value, base, min, max);
  }
  // The guest receives its index as a float in r0.x. The other components keep the zeros stored
  // earlier.
  StoreRegisterComponent(0, 0, vertex);
}

// gl_VertexIndex is signed, and the bitcast makes the later shifts, masks and comparisons work on
// unsigned values. Only the plain vertex stage declares this input, so the tessellation evaluation
// path must not call it.
spv::Id SpirvShaderTranslator::LoadHostVertexIndex() {
  return builder_->createUnaryOp(spv::OpBitcast, type_uint_,
                                 builder_->createLoad(input_vertex_index_, spv::NoPrecision));
}

void SpirvShaderTranslator::CompleteVertexOrTessEvalShaderInMain() {
  CompleteVertexPosition();
}

// Stops the driver from fusing a multiply and an add into one differently rounded operation, so
// equal inputs give equal positions in different shaders. It returns the id so that calls can be
// nested, and the id must be the result of an arithmetic instruction.
spv::Id SpirvShaderTranslator::NoContraction(spv::Id value) {
  builder_->addDecoration(value, spv::DecorationNoContraction);
  return value;
}

// Runs after the guest code and replaces the guest's position in place, so it must run once per
// vertex. W is settled first because X, Y, Z, the viewport offset and the point radius all depend
// on it.
void SpirvShaderTranslator::CompleteVertexPosition() {
  EnsureOpenBlock();
  const VertexShaderModification key = GetVertexModification();
  // A bit mask of what the guest writes: bit 0 is the point size and bit 2 the vertex kill. The
  // variable behind it exists only when the mask is not zero.
  const uint32_t exports = current_shader().writes_point_size_edge_flag_kill_vertex();
  auto& b = *builder_;
  auto float_constant = [&](float value) { return b.makeFloatConstant(value); };
  auto binary = [&](spv::Op op, spv::Id type, spv::Id x, spv::Id y) {
    return NoContraction(b.createBinOp(op, type, x, y));
  };

  spv::Id position_pointer =
      b.createAccessChain(spv::StorageClassOutput, output_per_vertex_, {const_int_0_});
  spv::Id position = b.createLoad(position_pointer, spv::NoPrecision);

  // W: the guest's W or its reciprocal, as the viewport state says.
  spv::Id w = b.createCompositeExtract(position, type_float_, 3);
  // With the flag clear, a guest W of 0.25 becomes 4. Both operands are computed and the select
  // picks one, so the quotient has no effect when the flag is set.
  w = b.createTriOp(spv::OpSelect, type_float_,
                    SystemFlagSet(QovSystemConstants::kSysFlagWNotReciprocal), w,
                    binary(spv::OpFDiv, type_float_, const_float_1_, w));
  // XY and Z: multiplied by it when the guest gave them already divided by W.
  spv::Id xy = b.createRvalueSwizzle(spv::NoPrecision, type_float2_, position, {0, 1});
  spv::Id xy_divided = SystemFlagSet(QovSystemConstants::kSysFlagXYDividedByW);
  // The scalar flag is widened because a select between vectors takes one condition per component.
  // With W at 4, a divided position of (0.5, -0.25) becomes (2, -1).
  xy = b.createTriOp(spv::OpSelect, type_float2_,
                     b.smearScalar(spv::NoPrecision, xy_divided, type_bool_vectors_[1]),
                     binary(spv::OpVectorTimesScalar, type_float2_, xy, w), xy);
  spv::Id z = b.createCompositeExtract(position, type_float_, 2);
  // Z has a flag of its own, since the guest can divide X and Y without dividing Z or the reverse.
  z = b.createTriOp(spv::OpSelect, type_float_,
                    SystemFlagSet(QovSystemConstants::kSysFlagZDividedByW),
                    binary(spv::OpFMul, type_float_, z, w), z);
  spv::Id xyz =
      b.createCompositeConstruct(type_float3_, {b.createCompositeExtract(xy, type_float_, 0),
                                                b.createCompositeExtract(xy, type_float_, 1), z});

  // User clip planes, against the guest's clip-space position.
  const uint32_t plane_count = key.user_clip_plane_count();
  const int32_t plane_member = key.user_clip_plane_cull() ? output_per_vertex_cull_distance_member_
                                                          : output_per_vertex_clip_distance_member_;
  // Stores one signed distance per plane, where a negative value lies outside. It can run a second
  // time for point corners, and those distances then replace the first ones.
  auto write_plane_distances = [&](spv::Id clip_position) {
    for (uint32_t i = 0; i < plane_count; ++i) {
      spv::Id plane = b.createLoad(
          b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                              {b.makeIntConstant(int(QovSystemConstants::kUserClipPlanes)),
                               b.makeIntConstant(int(i))}),
          spv::NoPrecision);
      b.createStore(
          b.createBinOp(spv::OpDot, type_float_, clip_position, plane),
          b.createAccessChain(spv::StorageClassOutput, output_per_vertex_,
                              {b.makeIntConstant(plane_member), b.makeIntConstant(int(i))}));
    }
  };
  // Gives the kill distance its slot, the first entry after the planes. It stays 0 when the planes
  // clip rather than cull, because they then live in the other array.
  uint32_t cull_distances_written = 0;
  if (plane_count && plane_member >= 0) {
    write_plane_distances(b.createCompositeConstruct(
        type_float4_, {b.createCompositeExtract(xyz, type_float_, 0),
                       b.createCompositeExtract(xyz, type_float_, 1),
                       b.createCompositeExtract(xyz, type_float_, 2), w}));
    if (key.user_clip_plane_cull()) {
      cull_distances_written = plane_count;
    }
  }

  // To normalised device coordinates, scaled by W again.
  spv::Id ndc_scale = LoadSystemConstant(QovSystemConstants::kNdcScale);
  spv::Id ndc_offset = LoadSystemConstant(QovSystemConstants::kNdcOffset);
  // The offset is multiplied by W so that the hardware's division restores it. With x 2, W 4,
  // scale 0.5 and offset 0.25, this gives 1 + 1 = 2. Dividing by 4 yields 0.5, the same as 2 / 4 *
  // 0.5 + 0.25.
  spv::Id ndc = binary(spv::OpFAdd, type_float3_, binary(spv::OpFMul, type_float3_, xyz, ndc_scale),
                       binary(spv::OpVectorTimesScalar, type_float3_, ndc_offset, w));

  // The guest's vertex kill: any value but a zero kills. With the AND rule the primitive goes only
  // when all its vertices are killed, which a cull distance gives; otherwise a NaN W drops every
  // primitive that uses the vertex.
  const bool kill_distance = key.vertex_kill_and() && output_per_vertex_cull_distance_member_ >= 0;
  spv::Id killed = spv::NoResult;
  if (exports & 0b100) {
    spv::Id kill = b.createCompositeExtract(
        b.createLoad(var_main_point_size_edge_flag_kill_vertex_, spv::NoPrecision), type_float_, 2);
    // The test works on the bits with the sign masked off: 0x80000000, negative zero, becomes 0
    // and keeps the vertex, while a NaN or a denormal kills it whatever the device's float mode.
    killed = b.createBinOp(spv::OpINotEqual, type_bool_,
                           b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                                         b.createUnaryOp(spv::OpBitcast, type_uint_, kill),
                                         b.makeUintConstant(0x7FFFFFFF)),
                           const_uint_0_);
    if (!kill_distance) {
      // W changes only after the plane distances and the viewport transform have used the real
      // value. For an expanded point the radius below uses this W, so all four corners of a killed
      // point become NaN as well.
      w = b.createTriOp(spv::OpSelect, type_float_, killed,
                        b.makeFloatConstant(std::bit_cast<float>(uint32_t(0x7FC00000))), w);
    }
  }
  // Culling needs a negative distance at every vertex of the primitive, so -1 marks a killed
  // vertex and a single 0 keeps the primitive. The store happens even without a guest kill,
  // because a declared distance left unwritten would be undefined.
  if (kill_distance) {
    // A shader that never kills leaves its vertices in.
    b.createStore(killed ? b.createTriOp(spv::OpSelect, type_float_, killed, float_constant(-1.0f),
                                         const_float_0_)
                         : const_float_0_,
                  b.createAccessChain(spv::StorageClassOutput, output_per_vertex_,
                                      {b.makeIntConstant(output_per_vertex_cull_distance_member_),
                                       b.makeIntConstant(int(cull_distances_written))}));
  }

  spv::Id point_size = spv::NoResult;
  if (exports & 0b1) {
    point_size = b.createCompositeExtract(
        b.createLoad(var_main_point_size_edge_flag_kill_vertex_, spv::NoPrecision), type_float_, 0);
  }
  // -1 stands for no exported size, in line with the initial value of the guest's variable and
  // with the sign test used for expanded points.
  if (output_point_size_) {
    b.createStore(point_size ? point_size : float_constant(-1.0f), output_point_size_);
  }

  auto ndc_component = [&](uint32_t i) { return b.createCompositeExtract(ndc, type_float_, i); };
  if (host_vertex_shader_type() != HostVertexShaderType::PointListAsTriangleStrip) {
    b.createStore(b.createCompositeConstruct(
                      type_float4_, {ndc_component(0), ndc_component(1), ndc_component(2), w}),
                  position_pointer);
    return;
  }

  // A point as four host vertices: each moves to its corner of the square, bit 1 of the vertex
  // index selecting the right side and bit 0 the bottom.
  spv::Id index = LoadHostVertexIndex();
  auto index_bit = [&](uint32_t bit) {
    return b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, index, b.makeUintConstant(bit)),
        const_uint_0_);
  };
  // X comes from bit 1 and Y from bit 0. Host vertex 6 is binary 110, so it is (true, false), the
  // right side at the top.
  spv::Id corner = b.createCompositeConstruct(type_bool_vectors_[1], {index_bit(2), index_bit(1)});
  spv::Id diameter = LoadSystemConstant(QovSystemConstants::kPointConstantDiameter);
  if (point_size) {
    // A negative size exported keeps the constant diameter.
    spv::Id exported = b.smearScalar(spv::NoPrecision, point_size, type_float2_);
    // The comparison is ordered, so a NaN size is false and falls back to the constant diameter. A
    // size of 0 passes and gives a square with no area.
    spv::Id positive = b.smearScalar(
        spv::NoPrecision,
        b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, point_size, const_float_0_),
        type_bool_vectors_[1]);
    diameter = b.createTriOp(spv::OpSelect, type_float2_, positive, exported, diameter);
  }
  // The square is sized in screen space, so the radius is multiplied by W to survive the later
  // division. Diameter 8 with a factor of 0.001 and W 2 gives 0.016, which is 0.008 after
  // dividing.
  spv::Id radius =
      binary(spv::OpVectorTimesScalar, type_float2_,
             binary(spv::OpFMul, type_float2_, diameter,
                    LoadSystemConstant(QovSystemConstants::kPointScreenDiameterToNdcRadius)),
             w);
  // Each component picks its own sign, plus for right or bottom and minus for left or top, so the
  // four vertices spread evenly around the centre.
  spv::Id offset =
      b.createTriOp(spv::OpSelect, type_float2_, corner, radius,
                    NoContraction(b.createUnaryOp(spv::OpFNegate, type_float2_, radius)));
  spv::Id corner_xy =
      binary(spv::OpFAdd, type_float2_,
             b.createRvalueSwizzle(spv::NoPrecision, type_float2_, ndc, {0, 1}), offset);
  spv::Id corner_x = b.createCompositeExtract(corner_xy, type_float_, 0);
  spv::Id corner_y = b.createCompositeExtract(corner_xy, type_float_, 1);
  // Z and W are the centre's for all four corners, so the square faces the screen at one depth.
  b.createStore(b.createCompositeConstruct(type_float4_, {corner_x, corner_y, ndc_component(2), w}),
                position_pointer);
  if (output_point_coordinates_) {
    // The same corner flags give the coordinates, from (0, 0) at the top left to (1, 1) at the
    // bottom right.
    b.createStore(b.createTriOp(spv::OpSelect, type_float2_, corner, const_float_vectors_1_[1],
                                const_float_vectors_0_[1]),
                  output_point_coordinates_);
  }
  // Clipping the corners themselves rather than the centre: back to guest clip space.
  const uint32_t clip_mode = key.point_user_clip_mode();
  // In the other modes the four corners keep the centre's distances written above. These are
  // equal, so the planes keep or drop the point as a whole.
  if (plane_count && plane_member >= 0 &&
      (key.user_clip_plane_cull() ? clip_mode == 3 : clip_mode >= 2)) {
    spv::Id corner_ndc =
        b.createCompositeConstruct(type_float3_, {corner_x, corner_y, ndc_component(2)});
    // Reverses the viewport step: offset times W is subtracted, then the scale is divided out.
    // With the earlier numbers, (2 - 0.25 * 4) / 0.5 returns 2. No component of the scale may be 0
    // here.
    spv::Id guest = binary(spv::OpFDiv, type_float3_,
                           binary(spv::OpFSub, type_float3_, corner_ndc,
                                  binary(spv::OpVectorTimesScalar, type_float3_, ndc_offset, w)),
                           ndc_scale);
    write_plane_distances(b.createCompositeConstruct(
        type_float4_, {b.createCompositeExtract(guest, type_float_, 0),
                       b.createCompositeExtract(guest, type_float_, 1),
                       b.createCompositeExtract(guest, type_float_, 2), w}));
  }
}

}  // namespace qov::graphics
