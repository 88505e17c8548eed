// Rectangle lists without a geometry shader: each of the four host vertices of a rectangle's
// strip runs the guest program once per guest vertex of the rectangle, keeps the three results,
// and then takes its own corner, the fourth completing the parallelogram.

#include <string>
#include <utility>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

// Ids and block pointers belong to one module being built. CompleteRectangleGuestVertex takes a
// nonzero interpolator id to mean that the variable exists, and CreateRectangleVariables fills in
// only the ones it needs, so an id left from an earlier translation would be loaded as if it were
// part of the new module.
void SpirvShaderTranslator::ResetVertexStageState() {
  var_main_rectangle_guest_vertex_index_ = spv::NoResult;
  var_main_rectangle_per_vertex_ = spv::NoResult;
  var_main_rectangle_interpolators_ = {};
  rectangle_loop_header_ = rectangle_loop_continue_ = rectangle_loop_merge_ = nullptr;
}

// Opens the outer loop and leaves the build point in its body, so the code emitted next runs once
// per guest vertex. CompleteRectangleGuestVertex must follow to place the continue and merge
// blocks and emit the back edge.
void SpirvShaderTranslator::StartRectangleGuestVertexLoop() {
  // The guest program's main loop runs once per guest vertex inside a loop of its own: the
  // program's ends, some inside its conditionals, leave the main loop for the program-end block,
  // which must be the main loop's merge to stay structured; each guest vertex then enters the
  // main loop anew, at control-flow index 0.
  spv::Block& header = builder_->makeNewBlock();
  spv::Block& body = builder_->makeNewBlock();
  // These two blocks are created but not yet added to the function. CompleteRectangleGuestVertex
  // adds them after the guest program's blocks, which puts them behind the whole loop body in
  // block order.
  rectangle_loop_continue_ = new spv::Block(builder_->getUniqueId(), *function_main_);
  rectangle_loop_merge_ = new spv::Block(builder_->getUniqueId(), *function_main_);
  builder_->createBranch(&header);
  builder_->setBuildPoint(&header);
  // The header holds nothing but the merge instruction and a branch. The separate body block lets
  // the guest program's main loop have a header of its own, as a block can declare only one merge.
  builder_->createLoopMerge(rectangle_loop_merge_, rectangle_loop_continue_,
                            spv::LoopControlDontUnrollMask, {});
  builder_->createBranch(&body);
  builder_->setBuildPoint(&body);
  rectangle_loop_header_ = &header;
}

// User clip planes go to either clip or cull distances, never both, and user_clip_plane_cull picks
// which. With 6 planes and the flag clear this is 6; with it set it is 0.
uint32_t SpirvShaderTranslator::RectangleClipDistanceCount() const {
  const VertexShaderModification key = GetVertexModification();
  return key.user_clip_plane_cull() ? 0 : key.user_clip_plane_count();
}

// The kill-and flag adds one more distance to any planes used for culling: 6 culling planes with
// vertex_kill_and give 7, and the flag alone gives 1.
uint32_t SpirvShaderTranslator::RectangleCullDistanceCount() const {
  const VertexShaderModification key = GetVertexModification();
  return (key.user_clip_plane_cull() ? key.user_clip_plane_count() : 0) + key.vertex_kill_and();
}

void SpirvShaderTranslator::CreateRectangleVariables() {
  // The initializer takes effect once, on entry to the function and not on each iteration, so the
  // loop has to advance the index with an explicit store.
  var_main_rectangle_guest_vertex_index_ =
      CreateFunctionVariable(type_uint_, "qov_var_rectangle_guest_vertex_index", const_uint_0_);
  // The members of the vertex output block, without its built-in and layout decorations, which
  // only interface variables may carry.
  std::vector<spv::Id> members = {type_float4_};
  // An empty array is not a legal type, so a zero count adds no member. Position is member 0, then
  // clip, then cull; with no clip distances, cull is member 1. The output block's member indices
  // are used on this structure as well, so both must keep the same order.
  for (uint32_t count : {RectangleClipDistanceCount(), RectangleCullDistanceCount()}) {
    if (count) {
      members.push_back(builder_->makeArrayType(type_float_, builder_->makeUintConstant(count), 0));
    }
  }
  // One element per guest vertex, indexed at run time by the pass number and later by the chosen
  // corners.
  var_main_rectangle_per_vertex_ = CreateFunctionVariable(
      builder_->makeArrayType(builder_->makeStructType(members, "QovRectangleVertex"),
                              builder_->makeUintConstant(3), 0),
      "qov_var_rectangle_per_vertex", spv::NoResult);
  spv::Id interpolators_type =
      builder_->makeArrayType(type_float4_, builder_->makeUintConstant(3), 0);
  // Only interpolators that already have an output variable get storage, so the outputs must be
  // created before this runs.
  for (uint32_t i = 0; i < 16; ++i) {
    if (input_output_interpolators_[i]) {
      const std::string name = "qov_var_rectangle_interpolator_" + std::to_string(i);
      var_main_rectangle_interpolators_[i] =
          CreateFunctionVariable(interpolators_type, name.c_str(), spv::NoResult);
    }
  }
}

// The vertex is an id that may be computed at run time, while the component is fixed during
// translation. Member 0 is the position.
spv::Id SpirvShaderTranslator::LoadRectangleVertexPositionComponent(spv::Id vertex,
                                                                    uint32_t component) {
  return builder_->createLoad(
      builder_->createAccessChain(
          spv::StorageClassFunction, var_main_rectangle_per_vertex_,
          {vertex, const_int_0_, builder_->makeIntConstant(int(component))}),
      spv::NoPrecision);
}

// With NoResult as the element, the whole member is loaded, as for the position vector; otherwise
// the element picks one float out of a distance array.
spv::Id SpirvShaderTranslator::LoadRectangleVertexMember(spv::Id vertex, uint32_t member,
                                                         spv::Id element) {
  std::vector<spv::Id> indices = {vertex, builder_->makeIntConstant(int(member))};
  if (element != spv::NoResult) {
    indices.push_back(element);
  }
  return builder_->createLoad(builder_->createAccessChain(spv::StorageClassFunction,
                                                          var_main_rectangle_per_vertex_, indices),
                              spv::NoPrecision);
}

// Picks this host vertex's distances by the same rule as the position: a, b, c, or b - a + c for
// the fourth corner. Distances 1, 3 and 2 at a, b and c give 4 there. The loop runs during
// translation, so a count of zero emits nothing.
void SpirvShaderTranslator::WriteRectangleCornerDistances(uint32_t member, uint32_t count,
                                                          spv::Id a, spv::Id b, spv::Id c,
                                                          spv::Id first, spv::Id second,
                                                          spv::Id fourth) {
  for (uint32_t i = 0; i < count; ++i) {
    spv::Id element = builder_->makeIntConstant(int(i));
    spv::Id value_a = LoadRectangleVertexMember(a, member, element);
    spv::Id value_b = LoadRectangleVertexMember(b, member, element);
    spv::Id value_c = LoadRectangleVertexMember(c, member, element);
    // NoContraction keeps the subtraction and addition as separately rounded steps instead of
    // letting the driver merge or rearrange them.
    spv::Id completed = NoContraction(builder_->createBinOp(
        spv::OpFAdd, type_float_,
        NoContraction(builder_->createBinOp(spv::OpFSub, type_float_, value_b, value_a)), value_c));
    spv::Id value = builder_->createTriOp(
        spv::OpSelect, type_float_, fourth, completed,
        builder_->createTriOp(
            spv::OpSelect, type_float_, first, value_a,
            builder_->createTriOp(spv::OpSelect, type_float_, second, value_b, value_c)));
    builder_->createStore(
        value, builder_->createAccessChain(spv::StorageClassOutput, output_per_vertex_,
                                           {builder_->makeIntConstant(int(member)), element}));
  }
}

// Ends one pass of the loop. Passes 0 and 1 save their outputs, reset the guest state and go round
// again; pass 2 saves its outputs, then picks the corner and leaves the loop. The outputs must be
// saved before either branch, since both overwrite them.
void SpirvShaderTranslator::CompleteRectangleGuestVertex() {
  EnsureOpenBlock();
  auto& b = *builder_;
  CompleteVertexPosition();

  // Keep this guest vertex's outputs.
  spv::Id pass = b.createLoad(var_main_rectangle_guest_vertex_index_, spv::NoPrecision);
  spv::Id pass_int = b.createUnaryOp(spv::OpBitcast, type_int_, pass);
  // Copies one member or array element from the output block to this pass's slot. The lambda takes
  // the path by value, so it can prepend the vertex index for the destination. The two structures
  // are different types because only one is decorated, so they can't be copied whole.
  auto keep = [&](std::vector<spv::Id> member) {
    spv::Id value = b.createLoad(
        b.createAccessChain(spv::StorageClassOutput, output_per_vertex_, member), spv::NoPrecision);
    member.insert(member.begin(), pass_int);
    b.createStore(value, b.createAccessChain(spv::StorageClassFunction,
                                             var_main_rectangle_per_vertex_, member));
  };
  keep({const_int_0_});
  for (auto [member, count] :
       {std::pair{output_per_vertex_clip_distance_member_, RectangleClipDistanceCount()},
        std::pair{output_per_vertex_cull_distance_member_, RectangleCullDistanceCount()}}) {
    // A negative member index means that the output block has no such array, so nothing is copied.
    for (uint32_t i = 0; member >= 0 && i < count; ++i) {
      keep({b.makeIntConstant(member), b.makeIntConstant(int(i))});
    }
  }
  for (uint32_t i = 0; i < 16; ++i) {
    if (var_main_rectangle_interpolators_[i]) {
      b.createStore(b.createLoad(input_output_interpolators_[i], spv::NoPrecision),
                    b.createAccessChain(spv::StorageClassFunction,
                                        var_main_rectangle_interpolators_[i], {pass_int}));
    }
  }

  // Passes 0 and 1 continue and pass 2 finishes, giving exactly three runs of the guest program.
  spv::Id more = b.createBinOp(spv::OpINotEqual, type_bool_, pass, b.makeUintConstant(2));
  SpirvBuilder::IfBuilder more_if(more, spv::SelectionControlDontFlattenMask, b);
  {
    // The next guest vertex: the guest program starts over from a clean state.
    spv::Id next = b.createBinOp(spv::OpIAdd, type_uint_, pass, b.makeUintConstant(1));
    b.createStore(next, var_main_rectangle_guest_vertex_index_);
    // Variable initializers are not applied again when the loop repeats, so each piece of guest
    // state needs a store here. Otherwise a guest vertex could see the predicate, loop counters or
    // registers left by the one before it.
    b.createStore(b.makeBoolConstant(false), var_main_predicate_);
    b.createStore(const_uint4_0_, var_main_loop_count_);
    b.createStore(const_int_0_, var_main_address_register_);
    b.createStore(const_int4_0_, var_main_loop_address_);
    b.createStore(const_float_0_, var_main_previous_scalar_);
    b.createStore(const_int_0_, var_main_vfetch_address_);
    b.createStore(const_float_0_, var_main_tfetch_lod_);
    b.createStore(const_float_vectors_0_[2], var_main_tfetch_gradients_h_);
    b.createStore(const_float_vectors_0_[2], var_main_tfetch_gradients_v_);
    for (uint32_t i = 0; i < register_count(); ++i) {
      b.createStore(const_float_vectors_0_[3],
                    b.createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                        {b.makeIntConstant(int(i))}));
    }
    // Already saved above, so clearing them loses nothing. An interpolator that the next pass
    // doesn't write then reads as zero rather than as the previous vertex's value.
    for (spv::Id output : input_output_interpolators_) {
      if (output) {
        b.createStore(const_float_vectors_0_[3], output);
      }
    }
    if (var_main_point_size_edge_flag_kill_vertex_) {
      b.createStore(b.makeCompositeConstant(
                        type_float3_, {b.makeFloatConstant(-1.0f), const_float_0_, const_float_0_}),
                    var_main_point_size_edge_flag_kill_vertex_);
    }
    // The export has to come before the stores below, which clear the address, data and written
    // mask it would use.
    if (IsMemoryExportUsed()) {
      // This pass's export still pending goes now, not with the next pass's.
      ExportToMemory(current_shader().memexport_eM_written());
      b.createStore(const_float_vectors_0_[3], var_main_memexport_address_);
      for (spv::Id data : var_main_memexport_data_) {
        if (data) {
          b.createStore(const_float_vectors_0_[3], data);
        }
      }
      b.createStore(const_uint_0_, var_main_memexport_data_written_);
    }
    // This must follow the register clearing, which would wipe the index out of register 0. Four
    // host vertices make one rectangle of three guest vertices: for host vertex 6 and next 1, 6 >>
    // 2 is 1, times 3 plus 1 gives guest index 4. Host vertices 4 to 7 compute the same index, so
    // they agree on the three results.
    if (register_count()) {
      spv::Id guest_index =
          b.createBinOp(spv::OpIAdd, type_uint_,
                        b.createBinOp(spv::OpIMul, type_uint_,
                                      b.createBinOp(spv::OpShiftRightLogical, type_uint_,
                                                    LoadHostVertexIndex(), b.makeUintConstant(2)),
                                      b.makeUintConstant(3)),
                        next);
      StoreRegisterComponent(
          0, 0,
          ProcessGuestVertexIndex(guest_index,
                                  SystemFlagSet(QovSystemConstants::kSysFlagGuestIndexLoad),
                                  SystemFlagSet(QovSystemConstants::kSysFlagGuestIndex32Bit),
                                  LoadSystemConstant(QovSystemConstants::kVertexBaseIndex),
                                  LoadSystemConstant(QovSystemConstants::kVertexIndexMin),
                                  LoadSystemConstant(QovSystemConstants::kVertexIndexMax)));
    }
    EnsureOpenBlock();
    // Leaves the selection straight for the outer loop's continue block, so this side never
    // reaches the selection's merge.
    b.createBranch(rectangle_loop_continue_);
  }
  more_if.makeBeginElse(false);
  {
    // All three known: the right angle is at the vertex opposite the longest edge (ties and NaN
    // going to the later vertex).
    auto squared_length = [&](uint32_t from, uint32_t to) {
      spv::Id sum = spv::NoResult;
      for (uint32_t component = 0; component < 2; ++component) {
        spv::Id difference = NoContraction(b.createBinOp(
            spv::OpFSub, type_float_,
            LoadRectangleVertexPositionComponent(b.makeIntConstant(int(from)), component),
            LoadRectangleVertexPositionComponent(b.makeIntConstant(int(to)), component)));
        spv::Id square =
            NoContraction(b.createBinOp(spv::OpFMul, type_float_, difference, difference));
        sum = sum ? NoContraction(b.createBinOp(spv::OpFAdd, type_float_, sum, square)) : square;
      }
      return sum;
    };
    // Each length is that of the edge opposite the vertex with the same number. For (0,0), (4,0)
    // and (0,3) they are 25, 9 and 16, so vertex 0 is the right angle and the fourth corner is
    // (4,3).
    spv::Id length_0 = squared_length(1, 2);
    spv::Id length_1 = squared_length(2, 0);
    spv::Id length_2 = squared_length(0, 1);
    auto greater = [&](spv::Id x, spv::Id y) {
      return b.createBinOp(spv::OpFOrdGreaterThan, type_bool_, x, y);
    };
    // The comparisons are strict: lengths 25, 25 and 16 choose vertex 1, and three equal lengths
    // choose vertex 2. Whatever the input, the result is 0, 1 or 2, so it is a valid array index.
    spv::Id right_angle =
        b.createTriOp(spv::OpSelect, type_int_,
                      b.createBinOp(spv::OpLogicalAnd, type_bool_, greater(length_0, length_1),
                                    greater(length_0, length_2)),
                      const_int_0_,
                      b.createTriOp(spv::OpSelect, type_int_, greater(length_1, length_2),
                                    b.makeIntConstant(1), b.makeIntConstant(2)));
    // Wraps around modulo 3. The sum is at most 4, so one subtraction is enough: from right angle
    // 2, the offsets 1 and 2 give vertices 0 and 1. Going round in cyclic order keeps the
    // triangle's winding.
    auto following = [&](int offset) {
      spv::Id sum = b.createBinOp(spv::OpIAdd, type_int_, right_angle, b.makeIntConstant(offset));
      return b.createTriOp(spv::OpSelect, type_int_,
                           b.createBinOp(spv::OpSLessThan, type_bool_, sum, b.makeIntConstant(3)),
                           sum, b.createBinOp(spv::OpISub, type_int_, sum, b.makeIntConstant(3)));
    };
    spv::Id vertex_a = right_angle;
    spv::Id vertex_b = following(1);
    spv::Id vertex_c = following(2);

    // The strip's corners 0, 1, 2 and 3 take a, b, c and the completed vertex. Its two triangles
    // then share the edge from b to c, the diagonal opposite the right angle. Corner 2 needs no
    // test, as it is what remains when the others fail.
    spv::Id corner =
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, LoadHostVertexIndex(), b.makeUintConstant(3));
    auto corner_is = [&](uint32_t value) {
      return b.createBinOp(spv::OpIEqual, type_bool_, corner, b.makeUintConstant(value));
    };
    spv::Id first = corner_is(0);
    spv::Id second = corner_is(1);
    spv::Id fourth = corner_is(3);
    // Corners 0 to 2 receive the guest's values unchanged; only the fourth is subject to rounding.
    // All operands are computed and then selected, without branching.
    auto select_corner = [&](spv::Id type, uint32_t width, spv::Id a, spv::Id b_value, spv::Id c) {
      spv::Id completed = NoContraction(b.createBinOp(
          spv::OpFAdd, type, NoContraction(b.createBinOp(spv::OpFSub, type, b_value, a)), c));
      auto condition = [&](spv::Id scalar) {
        // Selecting whole vectors with a scalar condition is not allowed before SPIR-V 1.4, so the
        // condition is repeated per component.
        return width > 1 ? b.smearScalar(spv::NoPrecision, scalar, type_bool_vectors_[width - 1])
                         : scalar;
      };
      return b.createTriOp(
          spv::OpSelect, type, condition(fourth), completed,
          b.createTriOp(spv::OpSelect, type, condition(first), a,
                        b.createTriOp(spv::OpSelect, type, condition(second), b_value, c)));
    };
    // Interpolators are completed like positions: coordinates (0,0), (1,0) and (0,1) at a, b and c
    // give (1,1) at the fourth corner.
    for (uint32_t i = 0; i < 16; ++i) {
      spv::Id kept = var_main_rectangle_interpolators_[i];
      if (!kept) {
        continue;
      }
      auto load = [&](spv::Id vertex) {
        return b.createLoad(b.createAccessChain(spv::StorageClassFunction, kept, {vertex}),
                            spv::NoPrecision);
      };
      b.createStore(select_corner(type_float4_, 4, load(vertex_a), load(vertex_b), load(vertex_c)),
                    input_output_interpolators_[i]);
    }
    // Replaces the position left by pass 2 with this corner's. All four components are completed,
    // so z and w follow the parallelogram too.
    b.createStore(select_corner(type_float4_, 4, LoadRectangleVertexMember(vertex_a, 0),
                                LoadRectangleVertexMember(vertex_b, 0),
                                LoadRectangleVertexMember(vertex_c, 0)),
                  b.createAccessChain(spv::StorageClassOutput, output_per_vertex_, {const_int_0_}));
    const uint32_t clip_count = RectangleClipDistanceCount();
    const uint32_t cull_count = RectangleCullDistanceCount();
    // The sign is checked before the cast, since a missing member's negative index would become a
    // huge unsigned one.
    if (output_per_vertex_clip_distance_member_ >= 0) {
      WriteRectangleCornerDistances(uint32_t(output_per_vertex_clip_distance_member_), clip_count,
                                    vertex_a, vertex_b, vertex_c, first, second, fourth);
    }
    if (output_per_vertex_cull_distance_member_ >= 0) {
      WriteRectangleCornerDistances(uint32_t(output_per_vertex_cull_distance_member_), cull_count,
                                    vertex_a, vertex_b, vertex_c, first, second, fourth);
    }
  }
  more_if.makeEndIf();
  // Only the last pass gets here, as the other side has already branched to the continue block.
  b.createBranch(rectangle_loop_merge_);
  // The continue block holds just the back edge, because the index was already advanced along with
  // the state reset.
  function_main_->addBlock(rectangle_loop_continue_);
  b.setBuildPoint(rectangle_loop_continue_);
  b.createBranch(rectangle_loop_header_);
  function_main_->addBlock(rectangle_loop_merge_);
  // Code emitted after this method lands in the merge block, and so runs once per host vertex with
  // the final outputs in place.
  b.setBuildPoint(rectangle_loop_merge_);
}

}  // namespace qov::graphics
