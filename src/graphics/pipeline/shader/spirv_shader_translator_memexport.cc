// Memory export of translated shaders: the eM data registers written since the last export, in
// the stream format that the eA address register names, swapped to the guest's byte order and
// stored into the shared-memory mirror of guest physical memory. Everything about the stream is
// decided by the generated code, as eA is an ordinary computed register; a malformed eA, an
// unsupported format or elements past the stream's count write nothing.
//
// That code converts to every format the stream may name and stores through every element size,
// thousands of words for each register: it lives in one function per set of exported registers,
// made at the first export of that set, and each export calls it with the registers' values.
#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <bit>
#include <string>

#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics {

namespace {

// Element size codes: log2 of the element's bytes; 5 writes nothing.
constexpr uint32_t kElementSizeNone = 5;

// One packing shared by several format codes: fields of widths[0], widths[1] and so on, laid from
// bit 0 upward into one word. The widths must add up to the bits of an element of size_code, that
// is 8 << size_code, and the zero that ends the list must not be followed by further fields.
struct PackedFormat {
  std::vector<uint32_t> formats;
  std::array<uint32_t, 4> widths;  // from bit 0 upward; 0 ends the list
  uint32_t size_code;
};

// Each format code may occur in one row only, and none of those handled by their own cases further
// down, since every code becomes a literal of the same switch. Row {4}, for example, gives fields
// at bits 0, 5 and 11 of a 16-bit element (5 + 6 + 5, size code 1).
const PackedFormat kPackedFormats[] = {
    {{2, 8, 9}, {8, 0, 0, 0}, 0},   {{3}, {5, 5, 5, 1}, 1},         {{4}, {5, 6, 5, 0}, 1},
    {{5}, {5, 5, 6, 0}, 1},         {{6, 14, 50}, {8, 8, 8, 8}, 2}, {{7, 54}, {10, 10, 10, 2}, 2},
    {{10}, {8, 8, 0, 0}, 1},        {{15}, {4, 4, 4, 4}, 1},        {{16, 55}, {11, 11, 10, 0}, 2},
    {{17, 56}, {10, 11, 11, 0}, 2}, {{24}, {16, 0, 0, 0}, 1},       {{25}, {16, 16, 0, 0}, 2},
};

}  // namespace

// Emits one export at the current build point: it reduces the mask to registers that have
// variables, opens the conditions under which this invocation may export, then calls the function
// shared by all exports of the same set. The mask bits are register numbers, bit 0 for eM0 to bit
// 4 for eM4.
void SpirvShaderTranslator::ExportToMemory(uint8_t export_eM) {
  export_eM &= 0b11111;
  if (!export_eM || !IsMemoryExportUsed() || !var_main_memexport_data_written_) {
    return;
  }
  // Only registers that the shader writes have variables.
  uint32_t registers = 0;
  // The reduced mask is also the key of the function, so a register without a variable neither
  // gets a parameter nor makes a second function for what is really the same set.
  for (uint32_t i = 0; i < 5; ++i) {
    if ((export_eM & (1u << i)) && var_main_memexport_data_[i]) {
      registers |= 1u << i;
    }
  }
  if (!registers) {
    return;
  }
  // The loads, branches and the call below need a block that has no terminator yet.
  EnsureOpenBlock();
  auto& b = *builder_;

  // Invocation conditions.
  std::unique_ptr<SpirvBuilder::IfBuilder> allowed_if, alive_if;
  // Both conditions are optional and nest, the second inside the first. They are held by pointer
  // so that they can stay open across the call and be closed by hand afterwards.
  if (main_memexport_allowed_) {
    allowed_if = std::make_unique<SpirvBuilder::IfBuilder>(main_memexport_allowed_,
                                                           spv::SelectionControlDontFlattenMask, b);
  }
  // A pixel already marked as killed must not change memory, so the flag is loaded here, at the
  // export, and its negation guards the call.
  if (var_main_kill_pixel_) {
    alive_if = std::make_unique<SpirvBuilder::IfBuilder>(
        b.createUnaryOp(spv::OpLogicalNot, type_bool_,
                        b.createLoad(var_main_kill_pixel_, spv::NoPrecision)),
        spv::SelectionControlDontFlattenMask, b);
  }

  // If this builds the function, the build point moves away and comes back, so the loads and the
  // call that follow still land inside the conditions opened above.
  spv::Function* function = MemoryExportFunction(registers);
  // The order has to match the parameter list made in MemoryExportFunction: address, written mask,
  // then the data of the set's registers in ascending order.
  std::vector<spv::Id> arguments = {
      b.createLoad(var_main_memexport_address_, spv::NoPrecision),
      b.createLoad(var_main_memexport_data_written_, spv::NoPrecision)};
  for (uint32_t i = 0; i < 5; ++i) {
    if (registers & (1u << i)) {
      arguments.push_back(b.createLoad(var_main_memexport_data_[i], spv::NoPrecision));
    }
  }
  b.createFunctionCall(function, arguments);

  // Closed in the reverse order of opening, as the inner selection has to merge before the outer
  // one.
  if (alive_if) {
    alive_if->makeEndIf();
  }
  if (allowed_if) {
    allowed_if->makeEndIf();
  }
}

// Returns the function for a set of eM registers, building it on first use. The body checks the
// address, packs every register to the named format through a switch, swaps the bytes, works out
// which elements may be written, and stores them through a second switch on the element size.
spv::Function* SpirvShaderTranslator::MemoryExportFunction(uint32_t registers) {
  // A reference to the cache slot: the assignment from makeFunctionEntry below fills it, and later
  // calls with the same set return early.
  spv::Function*& function = memexport_functions_[registers];
  if (function) {
    return function;
  }
  auto& b = *builder_;
  // makeFunctionEntry moves the build point into the new function, so the caller's block is
  // remembered and restored before returning.
  spv::Block* call_block = b.getBuildPoint();
  std::vector<spv::Id> parameter_types = {type_float4_, type_uint_};
  std::vector<std::string> parameter_names = {"qov_param_memexport_address",
                                              "qov_param_memexport_data_written"};
  std::string name = "qov_memexport_eM";
  for (uint32_t i = 0; i < 5; ++i) {
    if (registers & (1u << i)) {
      parameter_types.push_back(type_float4_);
      parameter_names.push_back("qov_param_memexport_data_" + std::to_string(i));
      name += char('0' + i);
    }
  }
  spv::Block* entry_block;
  function = b.makeFunctionEntry(spv::NoPrecision, type_void_, name.c_str(), parameter_types, {},
                                 {}, &entry_block);
  for (size_t i = 0; i < parameter_names.size(); ++i) {
    b.addName(function->getParamId(int(i)), parameter_names[i].c_str());
  }
  std::array<spv::Id, 5> data_parameters{};
  // Parameters 0 and 1 are the address and the written mask, so data starts at 2 and is numbered
  // without gaps. For the set {eM1, eM3}, eM1 is parameter 2 and eM3 parameter 3, while
  // data_parameters stays indexed by register number.
  for (uint32_t i = 0, parameter = 2; i < 5; ++i) {
    if (registers & (1u << i)) {
      data_parameters[i] = function->getParamId(int(parameter++));
    }
  }

  const spv::Id glsl = ext_inst_glsl_std_450_;
  auto uint_constant = [&](uint32_t value) { return b.makeUintConstant(value); };
  // OpSelect between vectors takes a vector condition with as many components, at least in SPIR-V
  // before 1.4, so a scalar condition is repeated.
  auto bool_splat = [&](spv::Id condition, int count) {
    return count == 1 ? condition
                      : b.createCompositeConstruct(type_bool_vectors_[count - 1],
                                                   std::vector<spv::Id>(count, condition));
  };
  auto select = [&](spv::Id condition, spv::Id type, spv::Id a, spv::Id c) {
    const int count = b.isVectorType(type) ? b.getNumTypeComponents(type) : 1;
    return b.createTriOp(spv::OpSelect, type, bool_splat(condition, count), a, c);
  };
  auto float_splat = [&](float value, int count) {
    return SplatScalar(b.makeFloatConstant(value), type_float_vectors_[count - 1]);
  };

  // The address's markers: x bits 31:30 are 01, y, z and w lie in [2^23, 2^24).
  spv::Id address = b.createUnaryOp(spv::OpBitcast, type_uint4_, function->getParamId(0));
  // Shifting by 23 leaves the sign and the exponent of a float. 0x96 is a positive sign with
  // exponent 150 - 127 = 23, a range in which floats are whole numbers and the low 23 bits are the
  // integer itself: 8388613.0 is 0x4B000005, which carries 5.
  spv::Id markers =
      b.createBinOp(spv::OpShiftRightLogical, type_uint4_, address,
                    b.makeCompositeConstant(type_uint4_, {uint_constant(30), uint_constant(23),
                                                          uint_constant(23), uint_constant(23)}));
  spv::Id address_valid = b.createUnaryOp(
      spv::OpAll, type_bool_,
      b.createBinOp(
          spv::OpIEqual, type_bool_vectors_[3], markers,
          b.makeCompositeConstant(type_uint4_, {uint_constant(1), uint_constant(0x96),
                                                uint_constant(0x96), uint_constant(0x96)})));
  // Everything up to the end of the function, both switches included, lies inside this selection.
  SpirvBuilder::IfBuilder valid_if(address_valid, spv::SelectionControlDontFlattenMask, b, 2, 1);

  std::array<spv::Id, 5> data{};
  // The fields used from this word are the byte order in bits 0 to 2, the format in bits 8 to 13,
  // the signed flag in bit 16, the flag that turns normalisation off in bit 17 and the red and
  // blue swap in bit 19. Bits 23 to 31 hold the marker checked above.
  spv::Id format_word = b.createCompositeExtract(address, type_uint_, 2);
  auto format_bit = [&](uint32_t bit) {
    return b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, format_word, uint_constant(1u << bit)),
        const_uint_0_);
  };
  spv::Id swap_red_blue = format_bit(19);
  // The swap is done on the float values before any packing, so it applies alike to the integer,
  // half and float formats. Entries of registers outside the set stay 0 and must not be used.
  for (uint32_t i = 0; i < 5; ++i) {
    if (registers & (1u << i)) {
      spv::Id value = data_parameters[i];
      spv::Id swapped = b.createRvalueSwizzle(spv::NoPrecision, type_float4_, value, {2, 1, 0, 3});
      data[i] = select(swap_red_blue, type_float4_, swapped, value);
    }
  }
  spv::Id is_signed = format_bit(16);
  spv::Id is_normalized = b.createUnaryOp(spv::OpLogicalNot, type_bool_, format_bit(17));

  // Components converted to integers: NaN as 0, normalised values scaled to their maxima and
  // rounded half away from zero.
  auto convert = [&](spv::Id value, const std::array<uint32_t, 4>& widths, int count) {
    const spv::Id float_type = type_float_vectors_[count - 1];
    const spv::Id uint_type = type_uint_vectors_[count - 1];
    const spv::Id int_type = type_int_vectors_[count - 1];
    // SPIR-V has no one-component vectors, so a single component is handled as a scalar
    // throughout; component() hides the difference from the packing code.
    if (count == 1) {
      value = b.createCompositeExtract(value, type_float_, 0);
    } else if (count < 4) {
      std::vector<uint32_t> first;
      for (int i = 0; i < count; ++i) {
        first.push_back(uint32_t(i));
      }
      value = b.createRvalueSwizzle(spv::NoPrecision, float_type, value, first);
    }
    // This has to precede both the clamp and the conversion to integer, since neither has a
    // defined result for NaN.
    value = b.createTriOp(spv::OpSelect, float_type,
                          b.createUnaryOp(spv::OpIsNan, type_bool_vectors_[count - 1], value),
                          const_float_vectors_0_[count - 1], value);
    std::vector<spv::Id> signed_max, unsigned_max;
    for (int i = 0; i < count; ++i) {
      // For 8 bits this is 127, for 10 bits 511, and for the 1-bit field 0, so a normalised signed
      // value always packs as 0 there.
      signed_max.push_back(b.makeFloatConstant(float((1u << (widths[i] - 1)) - 1)));
      // No width in use exceeds 16, so the largest maximum is 65535 and all of them are exact as
      // floats.
      unsigned_max.push_back(b.makeFloatConstant(float((uint64_t{1} << widths[i]) - 1)));
    }
    auto vector_constant = [&](const std::vector<spv::Id>& parts) {
      return count == 1 ? parts[0] : b.makeCompositeConstant(float_type, parts);
    };
    // The signed and unsigned results are both computed and one is selected at the end, as the
    // signedness is known only when the shader runs. NoContraction keeps the multiplication from
    // being fused with the rounding addition, which would change results near a half.
    spv::Id signed_value = select(
        is_normalized, float_type,
        b.createNoContractionBinOp(spv::OpFMul, float_type,
                                   b.createTernaryBuiltinCall(float_type, glsl, GLSLstd450FClamp,
                                                              value, float_splat(-1.0f, count),
                                                              const_float_vectors_1_[count - 1]),
                                   vector_constant(signed_max)),
        value);
    spv::Id unsigned_value =
        select(is_normalized, float_type,
               b.createNoContractionBinOp(
                   spv::OpFMul, float_type,
                   b.createTernaryBuiltinCall(float_type, glsl, GLSLstd450FClamp, value,
                                              const_float_vectors_0_[count - 1],
                                              const_float_vectors_1_[count - 1]),
                   vector_constant(unsigned_max)),
               value);
    // The conversion truncates towards zero, so the half takes the sign of the value. With 8
    // signed bits, -0.5 scales to -63.5, becomes -64.0 and converts to -64; a fixed +0.5 would
    // give -63.
    spv::Id rounding =
        b.createTriOp(spv::OpSelect, float_type,
                      b.createBinOp(spv::OpFOrdLessThan, type_bool_vectors_[count - 1],
                                    signed_value, const_float_vectors_0_[count - 1]),
                      float_splat(-0.5f, count), float_splat(0.5f, count));
    spv::Id signed_int = b.createUnaryOp(
        spv::OpBitcast, uint_type,
        b.createUnaryOp(
            spv::OpConvertFToS, int_type,
            b.createNoContractionBinOp(spv::OpFAdd, float_type, signed_value, rounding)));
    // No sign case is needed here: 0.5 in 8 bits scales to 127.5, becomes 128.0 and converts to
    // 128.
    spv::Id unsigned_int =
        b.createUnaryOp(spv::OpConvertFToU, uint_type,
                        b.createNoContractionBinOp(spv::OpFAdd, float_type, unsigned_value,
                                                   float_splat(0.5f, count)));
    return select(is_signed, uint_type, signed_int, unsigned_int);
  };
  auto component = [&](spv::Id vector, int count, uint32_t i) {
    return count == 1 ? vector : b.createCompositeExtract(vector, type_uint_, i);
  };
  auto words = [&](spv::Id word0, spv::Id word1) {
    return b.createCompositeConstruct(type_uint4_, {word0, word1, const_uint_0_, const_uint_0_});
  };

  // The packed uint4 of each register per format.
  struct Case {
    std::array<spv::Id, 5> packed;
    uint32_t size_code;
    // The block that control leaves the case from, which the phis after the switch name as the
    // predecessor for this case's values.
    spv::Id block;
  };
  std::vector<Case> cases;
  spv::Id format = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, format_word, uint_constant(8),
                                 uint_constant(6));
  // A format without a case takes the default path, where the phis below yield zero data and
  // kElementSizeNone.
  SpirvBuilder::SwitchBuilder format_switch(format, spv::SelectionControlDontFlattenMask, b);
  auto begin_case = [&](const std::vector<uint32_t>& literals) {
    format_switch.makeBeginCase(literals[0]);
    for (size_t i = 1; i < literals.size(); ++i) {
      format_switch.addCurrentCaseLiteral(literals[i]);
    }
  };
  // Must be called last in a case, while its block is still the build point.
  auto end_case = [&](const std::array<spv::Id, 5>& packed, uint32_t size_code) {
    cases.push_back({packed, size_code, b.getBuildPoint()->getId()});
  };
  for (const PackedFormat& packed_format : kPackedFormats) {
    begin_case(packed_format.formats);
    int count = 0;
    while (count < 4 && packed_format.widths[count]) {
      ++count;
    }
    std::array<spv::Id, 5> packed{};
    for (uint32_t i = 0; i < 5; ++i) {
      if (!(registers & (1u << i))) {
        continue;
      }
      spv::Id converted = convert(data[i], packed_format.widths, count);
      // The first field is taken whole, so a negative value brings ones above its width; the
      // inserts that follow overwrite those within the later fields.
      spv::Id word = component(converted, count, 0);
      uint32_t offset = packed_format.widths[0];
      for (int c = 1; c < count; ++c) {
        // Only the low bits up to the field's width are inserted, which cuts the sign extension of
        // negative components.
        word = b.createQuadOp(spv::OpBitFieldInsert, type_uint_, word,
                              component(converted, count, uint32_t(c)), uint_constant(offset),
                              uint_constant(packed_format.widths[c]));
        offset += packed_format.widths[c];
      }
      packed[i] = words(word, const_uint_0_);
    }
    end_case(packed, packed_format.size_code);
  }
  {
    // k_16_16_16_16: two words.
    begin_case({26});
    std::array<spv::Id, 5> packed{};
    for (uint32_t i = 0; i < 5; ++i) {
      if (registers & (1u << i)) {
        spv::Id converted = convert(data[i], {16, 16, 16, 16}, 4);
        // The lower-numbered component goes into the low half: x and y make word 0, z and w word
        // 1.
        auto insert = [&](uint32_t low, uint32_t high) {
          return b.createQuadOp(spv::OpBitFieldInsert, type_uint_, component(converted, 4, low),
                                component(converted, 4, high), uint_constant(16),
                                uint_constant(16));
        };
        packed[i] = words(insert(0, 1), insert(2, 3));
      }
    }
    end_case(packed, 3);
  }
  for (uint32_t half_format : {30u, 31u, 32u}) {
    begin_case({half_format});
    std::array<spv::Id, 5> packed{};
    for (uint32_t i = 0; i < 5; ++i) {
      if (!(registers & (1u << i))) {
        continue;
      }
      // PackHalf2x16 puts its first component in the low 16 bits. For the one-component format the
      // second is a constant zero, so the upper half of the word is zero.
      auto pack_half = [&](uint32_t first, bool second_zero) {
        spv::Id pair =
            second_zero ? b.createCompositeConstruct(
                              type_float2_, {b.createCompositeExtract(data[i], type_float_, first),
                                             const_float_0_})
                        : b.createRvalueSwizzle(spv::NoPrecision, type_float2_, data[i],
                                                {first, first + 1});
        return b.createUnaryBuiltinCall(type_uint_, glsl, GLSLstd450PackHalf2x16, pair);
      };
      if (half_format == 30) {
        packed[i] = words(pack_half(0, true), const_uint_0_);
      } else if (half_format == 31) {
        packed[i] = words(pack_half(0, false), const_uint_0_);
      } else {
        packed[i] = words(pack_half(0, false), pack_half(2, false));
      }
    }
    end_case(packed, half_format == 32 ? 3 : half_format == 31 ? 2 : 1);
  }
  // All four words are passed on for each of these formats; the size code 2, 3 or 4 decides that
  // 1, 2 or 4 of them get stored.
  for (uint32_t float_format : {36u, 37u, 38u}) {
    begin_case({float_format});
    std::array<spv::Id, 5> packed{};
    for (uint32_t i = 0; i < 5; ++i) {
      if (registers & (1u << i)) {
        packed[i] = b.createUnaryOp(spv::OpBitcast, type_uint4_, data[i]);
      }
    }
    end_case(packed, float_format - 36 + 2);
  }
  format_switch.makeEndSwitch();
  std::array<spv::Id, 5> packed{};
  for (uint32_t i = 0; i < 5; ++i) {
    if (!(registers & (1u << i))) {
      continue;
    }
    // OpPhi has to come before other instructions in its block, so the phis of all registers and
    // of the size are made right after the switch ends, ahead of the byte swap, which opens blocks
    // of its own. Operands are pairs of value and predecessor block.
    std::vector<spv::Id> operands = {const_uint4_0_, format_switch.getDefaultPhiParent()};
    for (const Case& c : cases) {
      operands.push_back(c.packed[i]);
      operands.push_back(c.block);
    }
    packed[i] = b.createOp(spv::OpPhi, type_uint4_, operands);
  }
  std::vector<spv::Id> size_operands = {uint_constant(kElementSizeNone),
                                        format_switch.getDefaultPhiParent()};
  for (const Case& c : cases) {
    size_operands.push_back(uint_constant(c.size_code));
    size_operands.push_back(c.block);
  }
  spv::Id size_code = b.createOp(spv::OpPhi, type_uint_, size_operands);

  spv::Id endian = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, format_word, const_uint_0_,
                                 uint_constant(3));
  for (uint32_t i = 0; i < 5; ++i) {
    if (registers & (1u << i)) {
      packed[i] = EndianSwap128(packed[i], endian);
    }
  }

  // Elements from the index up to the stream's count, at most five.
  spv::Id index = b.createTriOp(spv::OpBitFieldUExtract, type_uint_,
                                b.createCompositeExtract(address, type_uint_, 1), const_uint_0_,
                                uint_constant(23));
  spv::Id count = b.createTriOp(spv::OpBitFieldUExtract, type_uint_,
                                b.createCompositeExtract(address, type_uint_, 3), const_uint_0_,
                                uint_constant(23));
  // Both numbers are below 2^23, so the signed difference cannot overflow. With index 8 and count
  // 10 it is 2, and an index at or past the count clamps to 0.
  spv::Id remaining = b.createTernaryBuiltinCall(
      type_int_, glsl, GLSLstd450SClamp,
      b.createBinOp(spv::OpISub, type_int_, b.createUnaryOp(spv::OpBitcast, type_int_, count),
                    b.createUnaryOp(spv::OpBitcast, type_int_, index)),
      const_int_0_, b.makeIntConstant(5));
  // Keeps the written bits of the first `remaining` registers: with 2 remaining, only eM0 and eM1
  // can be stored. A width of 0 extracts 0, so nothing is.
  spv::Id write_mask = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, function->getParamId(1),
                                     const_uint_0_, remaining);
  // The base counts words, and shifting it left by 2 also pushes out the two marker bits:
  // 0x40000100 becomes 0x400. Index 8 of a 4-byte element adds 32, giving 0x420.
  spv::Id byte_address = b.createBinOp(
      spv::OpIAdd, type_uint_,
      b.createBinOp(spv::OpShiftLeftLogical, type_uint_,
                    b.createCompositeExtract(address, type_uint_, 0), uint_constant(2)),
      b.createBinOp(spv::OpShiftLeftLogical, type_uint_, index, size_code));

  auto as_int = [&](spv::Id value) { return b.createUnaryOp(spv::OpBitcast, type_int_, value); };
  auto add_uint = [&](spv::Id value, uint32_t addend) {
    return addend ? b.createBinOp(spv::OpIAdd, type_uint_, value, uint_constant(addend)) : value;
  };
  // There is no case for kElementSizeNone, so that code falls through to the merge without a
  // store.
  SpirvBuilder::SwitchBuilder size_switch(size_code, spv::SelectionControlDontFlattenMask, b);
  for (uint32_t code = 0; code <= 4; ++code) {
    size_switch.makeBeginCase(code);
    for (uint32_t i = 0; i < 5; ++i) {
      if (!(registers & (1u << i))) {
        continue;
      }
      // Element i belongs to eM number i, whether or not lower registers were written; a gap in
      // the mask leaves that element's memory untouched.
      spv::Id written = b.createBinOp(
          spv::OpINotEqual, type_bool_,
          b.createBinOp(spv::OpBitwiseAnd, type_uint_, write_mask, uint_constant(1u << i)),
          const_uint_0_);
      SpirvBuilder::IfBuilder element_if(written, spv::SelectionControlDontFlattenMask, b, 2, 1);
      auto word_of = [&](uint32_t w) { return b.createCompositeExtract(packed[i], type_uint_, w); };
      if (code <= 1) {
        // Bytes and halves: the masked bits of the containing word.
        spv::Id unit = code == 0 ? add_uint(byte_address, i)
                                 : add_uint(b.createBinOp(spv::OpShiftRightLogical, type_uint_,
                                                          byte_address, uint_constant(1)),
                                            i);
        // Gives the bit position inside the word: the low 2 bits of a byte address times 8, or the
        // low bit of a half index times 16. Byte address 6 gives shift 16 in word 1, with mask
        // 0xFF0000.
        spv::Id shift =
            b.createQuadOp(spv::OpBitFieldInsert, type_uint_, const_uint_0_, unit,
                           uint_constant(code == 0 ? 3 : 4), uint_constant(code == 0 ? 2 : 1));
        spv::Id mask = b.createBinOp(spv::OpShiftLeftLogical, type_uint_,
                                     uint_constant(code == 0 ? 0xFFu : 0xFFFFu), shift);
        // A mask selects the atomic path, so neighbouring elements in the same word, which may
        // come from other invocations, keep their bits.
        StoreSharedMemoryWord(b.createBinOp(spv::OpShiftLeftLogical, type_uint_, word_of(0), shift),
                              as_int(b.createBinOp(spv::OpShiftRightLogical, type_uint_, unit,
                                                   uint_constant(code == 0 ? 2 : 1))),
                              mask);
      } else {
        const uint32_t word_count = 1u << (code - 2);
        // From size code 2 on, both parts of the byte address are multiples of 4, so the shift
        // loses nothing. For 8-byte elements, eM2 starts 4 words after eM0.
        spv::Id base = add_uint(
            b.createBinOp(spv::OpShiftRightLogical, type_uint_, byte_address, uint_constant(2)),
            i * word_count);
        for (uint32_t w = 0; w < word_count; ++w) {
          StoreSharedMemoryWord(word_of(w), as_int(add_uint(base, w)));
        }
      }
      element_if.makeEndIf();
    }
  }
  size_switch.makeEndSwitch();

  // The selection has to be merged before the return is emitted, so that the path with an invalid
  // address reaches it too.
  valid_if.makeEndIf();
  b.leaveFunction();
  b.setBuildPoint(call_block);
  return function;
}

}  // namespace qov::graphics
