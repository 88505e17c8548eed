/*
 * Runs a guest shader's microcode on the CPU, one invocation per Execute call. SetShader binds the
 * program and must come first; Execute then resets the control state and steps through the control
 * flow, handing the slots of each exec to the ALU and vertex fetch routines. Those routines work
 * together through the temporary registers, the address register, the predicate and the previous
 * scalar, while exports leave through an optional sink. Execute does not clear the temporary
 * registers, so values placed there beforehand act as inputs. Out-of-range slots, constants and
 * vertex addresses read as zero and do not stop the run.
 */
#include "graphics/pipeline/shader/shader_interpreter.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/xenos.h"
#include "system/memory.h"

namespace qov::graphics {

using namespace ucode;

namespace {

// A product is +0 whenever either factor is a zero of either sign, whatever the other is (also
// infinity or NaN, and also x * x).
inline float Mul(float a, float b) {
  // IEEE multiplication gives NaN for zero times infinity, so the zero test has to come before the
  // product.
  return (a == 0.0f || b == 0.0f) ? 0.0f : a * b;
}

inline float Bool(bool b) {
  return b ? 1.0f : 0.0f;
}

// A denormal becomes a zero of its own sign.
inline float FlushDenormal(float v) {
  // An exponent field of zero covers both denormals and zeros: 0x80000001 becomes 0x80000000,
  // which is -0.
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  return (bits & 0x7F800000) ? v : std::bit_cast<float>(bits & 0x80000000);
}

inline float Saturate(float v) {
  // NaN fails the first comparison and becomes 0.
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// The address register from a guest float: NaN gives 0, the rest is clamped to [-256, 255] first,
// so the conversion to an integer is always defined.
inline int32_t AddressFromFloat(float v, bool round) {
  if (std::isnan(v)) {
    return 0;
  }
  v = std::min(std::max(v, -256.0f), 255.0f);
  // With rounding, 2.5 gives 3 and -1.5 gives -1; without it they give 2 and -2. The clamp comes
  // first, and 255 + 0.5 still floors to 255, so the result stays in range.
  return static_cast<int32_t>(std::floor(round ? v + 0.5f : v));
}

// A fetch index from a guest float, saturated to 32 bits, NaN giving 0.
inline int32_t SaturatedIndex(float v) {
  if (std::isnan(v)) {
    return 0;
  }
  // The bounds are tested before the cast because converting a float that does not fit is
  // undefined. The literal itself rounds to 2^31 as a float, which is the first value that no
  // longer fits.
  if (v >= 2147483647.0f) {
    return INT32_MAX;
  }
  if (v <= -2147483648.0f) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(v);
}

// The 16-bit float of a vertex fetch: no infinities or NaNs, exponent 0 a signed zero.
inline float HalfToFloat(uint32_t half) {
  const uint32_t sign = (half & 0x8000) << 16;
  const uint32_t exponent = (half >> 10) & 0x1F;
  if (exponent == 0) {
    return std::bit_cast<float>(sign);
  }
  // The exponent bias goes from 15 to 127, hence the 112. 0x3C00 has exponent 15 and gives 1.0;
  // 0x7C00 has exponent 31 and gives 65536 where IEEE has infinity. Bits above the low 16 are
  // masked away, so a caller may pass a shifted dword as it is.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | ((half & 0x3FF) << 13));
}

// A packed field of `width` bits as the fetch converts it.
inline float UnpackField(uint32_t dword, uint32_t offset, uint32_t width, bool is_signed,
                         bool is_integer, uint32_t signed_mode) {
  // The width must be below 32, as shifting a 32-bit value by 32 is undefined. Whole dwords go
  // through Unpack32.
  const uint32_t raw = (dword >> offset) & ((1u << width) - 1);
  if (!is_signed) {
    const float v = static_cast<float>(raw);
    return is_integer ? v : v / static_cast<float>((1u << width) - 1);
  }
  // Moving the field to the top and shifting it back as a signed value copies its sign bit down:
  // 0x80 in 8 bits becomes -128.
  const int32_t extended = static_cast<int32_t>(raw << (32 - width)) >> (32 - width);
  const float v = static_cast<float>(extended);
  if (is_integer) {
    return v;
  }
  // Mode 0 divides by the largest positive value, so for 8 bits -127 gives -1, -128 is clamped to
  // -1 and 0 stays 0. The other mode spaces all codes evenly: -128 gives -1, 127 gives 1 and 0
  // gives 1/255, so zero has no exact code.
  if (signed_mode == 0) {
    return std::max(v / static_cast<float>((1u << (width - 1)) - 1), -1.0f);
  }
  return (v + 0.5f) * 2.0f / static_cast<float>((1u << width) - 1);
}

// The divisors are powers of two because the largest inputs round up to them in the conversion to
// float: 0xFFFFFFFF becomes 2^32 and gives 1.0.
inline float Unpack32(uint32_t dword, bool is_signed, bool is_integer, uint32_t signed_mode) {
  if (!is_signed) {
    const float v = static_cast<float>(dword);
    return is_integer ? v : v / 4294967296.0f;
  }
  const float v = static_cast<float>(static_cast<int32_t>(dword));
  if (is_integer) {
    return v;
  }
  return signed_mode == 0 ? v / 2147483648.0f : (v + 0.5f) / 2147483648.0f;
}

// Values of the fetch's data_format field. The names of the packed formats give the widths from
// the top bits down, while component 0 sits in the lowest bits: 2101010 is three 10-bit fields
// from bit 0 up and a 2-bit field at bit 30.
constexpr uint32_t kFormat8888 = 6, kFormat2101010 = 7, kFormat101111 = 16, kFormat111110 = 17,
                   kFormat1616 = 25, kFormat16161616 = 26, kFormat1616Float = 31,
                   kFormat16161616Float = 32, kFormat32 = 33, kFormat3232 = 34,
                   kFormat32323232 = 35, kFormat32Float = 36, kFormat3232Float = 37,
                   kFormat32323232Float = 38, kFormat323232Float = 57;

// Whether constant operand `i` (1-3) is indexed: operand 1 by w1 bit 31; a later one by bit 31
// while every operand before it is a register, else by bit 30.
inline bool IsConstantIndexed(const AluInstruction& op, uint32_t i) {
  // With a constant in operand 1 and another in operand 3, operand 1 follows const_0_indexed and
  // operand 3 follows const_1_indexed. Two constants after the first would share that second flag.
  for (uint32_t j = 1; j < i; ++j) {
    if (!op.src_is_temp(j)) {
      return op.const_1_indexed();
    }
  }
  return op.const_0_indexed();
}

const uint32_t kZeroSlot[3] = {};

}  // namespace

ShaderInterpreter::ShaderInterpreter(const RegisterFile& register_file,
                                     const memory::Memory& memory, TraceWriter* trace_writer)
    : register_file_(register_file),
      physical_membase_(memory.physical_membase()),
      trace_writer_(trace_writer) {}

// Keeps the pointer, so the microcode has to stay alive and in place for as long as Execute may
// run. A null pointer counts as zero words, which leaves no control flow to run.
void ShaderInterpreter::SetShader(ShaderType type, const uint32_t* ucode, size_t word_count,
                                  uint32_t cf_slot_count) {
  shader_type_ = type;
  ucode_ = ucode;
  word_count_ = ucode ? word_count : 0;
  // The caller's slot count is cut to the whole slots present, so Execute can unpack control flow
  // without a check. Each slot holds two instructions: 7 words and a count of 5 leave 2 slots and
  // a cf_count_ of 4.
  const uint64_t slots = std::min<uint64_t>(cf_slot_count, word_count_ / 3);
  cf_count_ = static_cast<uint32_t>(std::min<uint64_t>(slots * 2, UINT32_MAX));
}

const uint32_t* ShaderInterpreter::Slot(uint32_t slot) const {
  // The product is taken in 64 bits, since a large slot number times 3 could wrap in 32 bits and
  // pass the range test.
  const uint64_t first = uint64_t{slot} * 3;
  return first + 3 <= word_count_ ? ucode_ + first : kZeroSlot;
}

// Gives the relative offset from the innermost loop, or 0 outside loops. The constant holds the
// count in bits 0-7, the initial value in bits 8-15 and a signed step in bits 16-23. For
// 0x00FF0A05 these are 5, 10 and -1, so the iterator value 3 gives 7.
int32_t ShaderInterpreter::GetLoopAddress() const {
  if (!loop_stack_depth_) {
    return 0;
  }
  const uint32_t constant = loop_constants_[loop_stack_depth_ - 1];
  const int32_t initial = static_cast<int32_t>((constant >> 8) & 0xFF);
  const int32_t step = static_cast<int8_t>((constant >> 16) & 0xFF);
  // The iterator stays below the 8-bit count, so the product cannot overflow.
  const int32_t value =
      initial + step * static_cast<int32_t>(loop_iterators_[loop_stack_depth_ - 1]);
  return std::min(std::max(value, -256), 256);
}

bool ShaderInterpreter::GetBoolConstant(uint32_t index) const {
  index &= 0xFF;
  // Each register holds 32 constants: index 37 is bit 5 of the second register.
  return (register_file_.Get(reg::SHADER_CONSTANT_BOOL_000_031 + (index >> 5)) >> (index & 31)) & 1;
}

// The index is relative to the window of the current shader type, so SetShader decides which
// constants are seen. Callers may pass a negative or too large index from relative addressing and
// get four zeros.
void ShaderInterpreter::GetFloatConstant(int32_t index, float out[4]) const {
  const uint32_t window =
      register_file_.Get(shader_type_ == ShaderType::kVertex ? reg::SQ_VS_CONST : reg::SQ_PS_CONST);
  const int32_t base = static_cast<int32_t>(window & 0x1FF);
  const int32_t size = static_cast<int32_t>((window >> 12) & 0x1FF);
  // The size field is the last valid index, not a count: base 256 with size 255 allows indices 0
  // to 255, which are constants 256 to 511. The last test keeps a window that runs past constant
  // 511 from reading other registers.
  if (index < 0 || index > size || base + index >= 512) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    return;
  }
  const uint32_t first = reg::SHADER_CONSTANT_000_X + 4 * static_cast<uint32_t>(base + index);
  for (uint32_t i = 0; i < 4; ++i) {
    out[i] = register_file_.GetFloat(first + i);
  }
}

// Returns true when the program ends, through an end exec or by running past the last control-flow
// instruction, and false when the step budget runs out. Exports made before that point have
// already gone to the sink.
bool ShaderInterpreter::Execute() {
  std::memset(vfetch_full_last_, 0, sizeof(vfetch_full_last_));
  vfetch_address_dwords_ = 0;
  previous_scalar_ = 0.0f;
  call_stack_depth_ = 0;
  std::memset(call_return_addresses_, 0, sizeof(call_return_addresses_));
  // The iterators are cleared along with the depth because a repeating loop start reads the entry
  // just above the top of the stack, which would otherwise come from the previous run.
  loop_stack_depth_ = 0;
  std::memset(loop_constants_, 0, sizeof(loop_constants_));
  std::memset(loop_iterators_, 0, sizeof(loop_iterators_));
  address_register_ = 0;
  predicate_ = false;

  uint32_t steps = 0;
  uint32_t pc = 0;
  while (pc < cf_count_) {
    // Ends programs that loop without end. A step is a control-flow instruction or an instruction
    // slot of an exec that runs. The test is made between control-flow instructions, so the total
    // can pass the budget by the length of an exec.
    if (++steps > kStepBudget) [[unlikely]] {
      last_step_count_ = steps;
      return false;
    }
    CfInstruction pair[2];
    UnpackCfSlot(ucode_ + (pc >> 1) * 3, &pair[0], &pair[1]);
    const CfInstruction cf = pair[pc & 1];
    // pc moves on before the dispatch, so falling through needs no code, a call can save pc as its
    // return address and a jump just overwrites it.
    ++pc;
    const CfOpcode opcode = cf.opcode();
    switch (opcode) {
      case CfOpcode::kExec:
      case CfOpcode::kExecEnd:
      case CfOpcode::kCondExec:
      case CfOpcode::kCondExecEnd:
      case CfOpcode::kCondExecPred:
      case CfOpcode::kCondExecPredEnd:
      case CfOpcode::kCondExecPredClean:
      case CfOpcode::kCondExecPredCleanEnd: {
        // The PredClean forms test a bool constant here, like the plain conditional forms; the
        // other two Pred forms test the predicate. A failed condition leaves the switch, so an end
        // form that does not run does not end the program either.
        if (opcode == CfOpcode::kCondExec || opcode == CfOpcode::kCondExecEnd ||
            opcode == CfOpcode::kCondExecPredClean || opcode == CfOpcode::kCondExecPredCleanEnd) {
          if (GetBoolConstant(cf.bool_constant_index()) != cf.condition()) {
            break;
          }
        } else if (opcode == CfOpcode::kCondExecPred || opcode == CfOpcode::kCondExecPredEnd) {
          if (predicate_ != cf.condition()) {
            break;
          }
        }
        const uint32_t address = cf.exec_address();
        const uint32_t count = cf.exec_count();
        const uint32_t sequence = cf.exec_sequence();
        steps += count;
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t* words = Slot(address + i);
          if ((sequence >> (2 * i)) & 1) {
            // Fetch: predicated by w1 bit 31 with the condition in w2 bit 31.
            if ((words[1] >> 31) && (words[2] >> 31) != uint32_t{predicate_}) {
              continue;
            }
            if (GetFetchOpcode(words) == FetchOpcode::kVertexFetch) {
              ExecuteVertexFetch(words);
            } else {
              const TextureFetchInstruction fetch{{words[0], words[1], words[2]}};
              // Textures are not sampled: the four fetched components are zero. The destination
              // swizzle still applies, so a component that selects the constant 1 gets 1.
              static constexpr float kZeros[4] = {};
              StoreFetchResult(fetch.dest() + (fetch.dest_relative() ? GetLoopAddress() : 0),
                               fetch.dest_swizzle(), kZeros);
            }
          } else {
            const AluInstruction alu{{words[0], words[1], words[2]}};
            // The predicate is read afresh for each instruction, so one that sets it affects the
            // instructions after it in the same exec.
            if (alu.is_predicated() && alu.predicate_condition() != predicate_) {
              continue;
            }
            ExecuteAluInstruction(words);
          }
        }
        if (IsExecEnd(opcode)) {
          last_step_count_ = steps;
          return true;
        }
        break;
      }
      case CfOpcode::kLoopStart: {
        // The stack holds four loops. A fifth is skipped as if its count were zero, which keeps
        // the array accesses below in range.
        if (loop_stack_depth_ == 4) {
          pc = cf.loop_address();
          break;
        }
        const uint32_t constant =
            register_file_.Get(reg::SHADER_CONSTANT_LOOP_00 + cf.loop_constant_index());
        // A popped loop leaves its iterator behind in this entry, and a repeating loop carries on
        // from it instead of starting at 0.
        const uint32_t iterator = cf.loop_repeat() ? loop_iterators_[loop_stack_depth_] : 0;
        if (iterator < (constant & 0xFF)) {
          loop_constants_[loop_stack_depth_] = constant;
          loop_iterators_[loop_stack_depth_] = iterator;
          ++loop_stack_depth_;
        } else {
          pc = cf.loop_address();
        }
        break;
      }
      case CfOpcode::kLoopEnd: {
        if (!loop_stack_depth_) {
          break;
        }
        const uint32_t top = loop_stack_depth_ - 1;
        // The iterator is advanced before the test. With a count of 3 the body runs for 0, 1 and
        // 2, and the third loop end reaches 3 and pops the loop. A predicated break pops it
        // earlier, with the iterator already advanced.
        const uint32_t iterator = ++loop_iterators_[top];
        if (iterator >= (loop_constants_[top] & 0xFF) ||
            (cf.loop_predicated_break() && predicate_ == cf.condition())) {
          --loop_stack_depth_;
        } else {
          pc = cf.loop_address();
        }
        break;
      }
      case CfOpcode::kCondCall:
      case CfOpcode::kCondJmp: {
        // With four return addresses stored, a further call is passed over and execution goes on
        // after it.
        if (opcode == CfOpcode::kCondCall && call_stack_depth_ == 4) {
          break;
        }
        bool taken;
        if (cf.target_unconditional()) {
          taken = true;
        } else if (cf.target_predicated()) {
          taken = predicate_ == cf.condition();
        } else {
          taken = GetBoolConstant(cf.bool_constant_index()) == cf.condition();
        }
        if (!taken) {
          break;
        }
        if (opcode == CfOpcode::kCondCall) {
          call_return_addresses_[call_stack_depth_++] = pc;
        }
        pc = cf.target_address();
        break;
      }
      case CfOpcode::kReturn:
        // A return with an empty stack does nothing, and execution continues with the next
        // instruction.
        if (call_stack_depth_) {
          pc = call_return_addresses_[--call_stack_depth_];
        }
        break;
      case CfOpcode::kAlloc:
        if (export_sink_) {
          export_sink_->AllocExport(cf.alloc_kind(), cf.alloc_size());
        }
        break;
      default:
        break;
    }
  }
  last_step_count_ = steps;
  return true;
}

// Produces one operand with its modifiers in a fixed order: swizzle, absolute value, denormal
// flush, negation. In a register operand the low six bits are the register, bit 6 adds the loop
// address and bit 7 asks for the absolute value. A constant uses the whole byte as its index and
// takes no absolute value here.
void ShaderInterpreter::ReadAluOperand(const AluInstruction& op, uint32_t i, float out[4]) const {
  const uint32_t byte = op.src_reg_byte(i);
  float raw[4];
  bool absolute = false;
  if (op.src_is_temp(i)) {
    // A negative loop address wraps as unsigned, and the mask below brings it back into the 64
    // registers: register 2 with an address of -3 reads register 63.
    const uint32_t r = (byte & 0x3F) + static_cast<uint32_t>((byte & 0x40) ? GetLoopAddress() : 0);
    std::memcpy(raw, temp_registers_[r & 63], sizeof(raw));
    absolute = (byte & 0x80) != 0;
  } else {
    int32_t index = static_cast<int32_t>(byte);
    if (IsConstantIndexed(op, i)) {
      index += op.const_index_by_a0() ? address_register_ : GetLoopAddress();
    }
    GetFloatConstant(index, raw);
  }
  const uint32_t swizzle = op.src_swizzle(i);
  const bool negate = op.src_negate(i);
  for (uint32_t j = 0; j < 4; ++j) {
    // Selectors are relative to their own position, so a swizzle of 0 means xyzw unchanged. In
    // position 3 the selector 1 gives (1 + 3) & 3 = 0, the x component.
    float v = raw[(((swizzle >> (2 * j)) & 3) + j) & 3];
    if (absolute) {
      v = std::fabs(v);
    }
    v = FlushDenormal(v);
    out[j] = negate ? -v : v;
  }
}

void ShaderInterpreter::ExecuteAluInstruction(const uint32_t words[3]) {
  const AluInstruction op{{words[0], words[1], words[2]}};
  const VectorOpcode vector_opcode = op.vector_opcode();
  const ScalarOpcode scalar_opcode = op.scalar_opcode();
  const uint32_t vector_mask_field = op.vector_write_mask();
  const uint32_t scalar_mask = op.scalar_write_mask();
  const bool is_export = op.is_export();
  // In an export, a component set in both masks belongs to neither result and is later written as
  // the constant 1, so it is taken out of the vector mask here.
  const uint32_t vector_mask = is_export ? vector_mask_field & ~scalar_mask : vector_mask_field;

  // Operands are all read before anything is computed, so an a0 written by this instruction is
  // not seen by its own operands.
  const AluOpcodeInfo& vector_info = GetVectorOpcodeInfo(vector_opcode);
  // An instruction may write no component and still matter through the predicate or a0, so an
  // opcode whose fourth table value is set is computed even with an empty mask.
  const bool compute_vector = vector_mask != 0 || vector_info.values[3] != 0;
  float src[3][4] = {};
  if (compute_vector) {
    for (uint32_t i = 0; i < 3; ++i) {
      if (vector_info.values[i]) {
        ReadAluOperand(op, i + 1, src[i]);
      }
    }
  }
  float s0 = 0.0f, s1 = 0.0f;
  const uint32_t scalar_operands = GetScalarOpcodeOperandCount(scalar_opcode);
  if (scalar_operands == 1) {
    float operand[4];
    ReadAluOperand(op, 3, operand);
    // The scalar operand's components are those in swizzle positions 3 and 0.
    s0 = operand[3];
    s1 = operand[0];
  } else if (scalar_operands == 2) {
    // The constant-and-register forms share the operand-3 fields between a constant and a
    // register; neither takes an absolute value, both take the operand-3 negation.
    const uint32_t swizzle = op.src_swizzle(3);
    float constant[4];
    int32_t index = static_cast<int32_t>(op.src_reg_byte(3));
    // The test looks at operands 1 and 2 alone. The temp flag of operand 3 does not mark a
    // register here; it is bit 1 of the register number below.
    if (IsConstantIndexed(op, 3)) {
      index += op.const_index_by_a0() ? address_register_ : GetLoopAddress();
    }
    GetFloatConstant(index, constant);
    // The register number is put together from swizzle bits 2-5, the temp flag and the lowest
    // opcode bit. Swizzle 0x14 with the flag set and opcode 43 gives 0x14 | 2 | 1 = 23. It cannot
    // exceed 63, so it needs no mask.
    const uint32_t r = (swizzle & 0x3C) | (op.src_is_temp(3) ? 2u : 0u) |
                       (static_cast<uint32_t>(scalar_opcode) & 1);
    const bool negate = op.src_negate(3);
    s0 = FlushDenormal(constant[((swizzle >> 6) + 3) & 3]);
    s1 = FlushDenormal(temp_registers_[r][swizzle & 3]);
    if (negate) {
      s0 = -s0;
      s1 = -s1;
    }
  }

  float vector[4] = {};
  if (compute_vector) {
    const float* a = src[0];
    const float* b = src[1];
    const float* c = src[2];
    auto all = [&vector](float v) { vector[0] = vector[1] = vector[2] = vector[3] = v; };
    switch (vector_opcode) {
      case VectorOpcode::kAdd:
        for (int i = 0; i < 4; ++i)
          vector[i] = a[i] + b[i];
        break;
      case VectorOpcode::kMul:
        for (int i = 0; i < 4; ++i)
          vector[i] = Mul(a[i], b[i]);
        break;
      case VectorOpcode::kMax:
      case VectorOpcode::kMaxA:
        // A comparison with NaN is false, so NaN in either operand yields b. The same holds for
        // kMin, where equal operands yield b as well.
        for (int i = 0; i < 4; ++i)
          vector[i] = a[i] >= b[i] ? a[i] : b[i];
        if (vector_opcode == VectorOpcode::kMaxA) {
          // a0 comes from the w component of the first operand, whatever the write mask is. The
          // operands were read above, so the new value is first seen by the next instruction.
          address_register_ = AddressFromFloat(a[3], true);
        }
        break;
      case VectorOpcode::kMin:
        for (int i = 0; i < 4; ++i)
          vector[i] = a[i] < b[i] ? a[i] : b[i];
        break;
      case VectorOpcode::kSeq:
        for (int i = 0; i < 4; ++i)
          vector[i] = Bool(a[i] == b[i]);
        break;
      case VectorOpcode::kSgt:
        for (int i = 0; i < 4; ++i)
          vector[i] = Bool(a[i] > b[i]);
        break;
      case VectorOpcode::kSge:
        for (int i = 0; i < 4; ++i)
          vector[i] = Bool(a[i] >= b[i]);
        break;
      case VectorOpcode::kSne:
        for (int i = 0; i < 4; ++i)
          vector[i] = Bool(a[i] != b[i]);
        break;
      case VectorOpcode::kFrc:
        // The floor rounds down for negative values too, so -0.25 gives 0.75.
        for (int i = 0; i < 4; ++i)
          vector[i] = a[i] - std::floor(a[i]);
        break;
      case VectorOpcode::kTrunc:
        for (int i = 0; i < 4; ++i)
          vector[i] = std::trunc(a[i]);
        break;
      case VectorOpcode::kFloor:
        for (int i = 0; i < 4; ++i)
          vector[i] = std::floor(a[i]);
        break;
      case VectorOpcode::kMad:
        for (int i = 0; i < 4; ++i)
          vector[i] = Mul(a[i], b[i]) + c[i];
        break;
      case VectorOpcode::kCndEq:
        // NaN fails the test in all three conditional opcodes and selects c.
        for (int i = 0; i < 4; ++i)
          vector[i] = a[i] == 0.0f ? b[i] : c[i];
        break;
      case VectorOpcode::kCndGe:
        for (int i = 0; i < 4; ++i)
          vector[i] = a[i] >= 0.0f ? b[i] : c[i];
        break;
      case VectorOpcode::kCndGt:
        for (int i = 0; i < 4; ++i)
          vector[i] = a[i] > 0.0f ? b[i] : c[i];
        break;
      case VectorOpcode::kDp4:
        // A product can underflow to -0. Starting the sum from +0 makes the result +0 even if all
        // the products do.
        all(0.0f + Mul(a[0], b[0]) + Mul(a[1], b[1]) + Mul(a[2], b[2]) + Mul(a[3], b[3]));
        break;
      case VectorOpcode::kDp3:
        all(0.0f + Mul(a[0], b[0]) + Mul(a[1], b[1]) + Mul(a[2], b[2]));
        break;
      case VectorOpcode::kDp2Add:
        all(0.0f + Mul(a[0], b[0]) + Mul(a[1], b[1]) + c[0]);
        break;
      case VectorOpcode::kCube: {
        // The direction's z, x and y are the operand's components x, z and w.
        const float z = a[0], x = a[2], y = a[3];
        const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
        // Picks the face of the largest axis, with ties going to z first, then y. The result is
        // the two face coordinates, twice the signed major axis and the face number: z = -2, x =
        // 1, y = 0.5 gives (-0.5, -1, -4, 5).
        if (az >= ax && az >= ay) {
          vector[0] = -y;
          vector[1] = z < 0.0f ? -x : x;
          vector[2] = 2.0f * z;
          vector[3] = z < 0.0f ? 5.0f : 4.0f;
        } else if (ay >= ax) {
          vector[0] = y < 0.0f ? -z : z;
          vector[1] = x;
          vector[2] = 2.0f * y;
          vector[3] = y < 0.0f ? 3.0f : 2.0f;
        } else {
          vector[0] = -y;
          vector[1] = x < 0.0f ? z : -z;
          vector[2] = 2.0f * x;
          vector[3] = x < 0.0f ? 1.0f : 0.0f;
        }
        break;
      }
      case VectorOpcode::kMax4:
        // fmax ignores a NaN if the other argument is a number, unlike the comparison used for
        // kMax.
        all(std::fmax(std::fmax(a[0], a[1]), std::fmax(a[2], a[3])));
        break;
      case VectorOpcode::kSetpEqPush:
      case VectorOpcode::kSetpNePush:
      case VectorOpcode::kSetpGtPush:
      case VectorOpcode::kSetpGePush: {
        auto test = [vector_opcode](float v) {
          switch (vector_opcode) {
            case VectorOpcode::kSetpEqPush:
              return v == 0.0f;
            case VectorOpcode::kSetpNePush:
              return v != 0.0f;
            case VectorOpcode::kSetpGtPush:
              return v > 0.0f;
            default:
              return v >= 0.0f;
          }
        };
        // The predicate comes from the w components and the result from the x components. The
        // first operand is a nesting counter: 0 with a passing test stays 0, while a failing test
        // or a counter above 0 adds one, so 2 becomes 3.
        predicate_ = a[3] == 0.0f && test(b[3]);
        all((a[0] == 0.0f && test(b[0])) ? 0.0f : a[0] + 1.0f);
        break;
      }
      case VectorOpcode::kKillEq:
      case VectorOpcode::kKillGt:
      case VectorOpcode::kKillGe:
      case VectorOpcode::kKillNe: {
        bool any = false;
        for (int i = 0; i < 4; ++i) {
          switch (vector_opcode) {
            case VectorOpcode::kKillEq:
              any |= a[i] == b[i];
              break;
            case VectorOpcode::kKillGt:
              any |= a[i] > b[i];
              break;
            case VectorOpcode::kKillGe:
              any |= a[i] >= b[i];
              break;
            default:
              any |= a[i] != b[i];
              break;
          }
        }
        // One passing component is enough to give 1 in all four.
        all(Bool(any));
        break;
      }
      case VectorOpcode::kDst:
        vector[0] = 1.0f;
        vector[1] = Mul(a[1], b[1]);
        vector[2] = a[2];
        vector[3] = b[3];
        break;
      default:  // 30 and 31
        break;
    }
    if (op.vector_saturate()) {
      for (float& v : vector)
        v = Saturate(v);
    }
  }

  // ps is the scalar result of an earlier instruction; previous_scalar_ is not replaced until this
  // one has been computed.
  const float a = s0, ps = previous_scalar_;
  float scalar = ps;
  bool produces = true;
  switch (static_cast<uint32_t>(scalar_opcode)) {
    case 0:
    case 44:
    case 45:
      scalar = s0 + s1;
      break;
    case 1:
      scalar = a + ps;
      break;
    case 2:
    case 42:
    case 43:
      scalar = Mul(s0, s1);
      break;
    case 3:
      scalar = Mul(a, ps);
      break;
    case 4:
      // -FLT_MAX works as a marker that is passed on: if the previous scalar holds it or is not
      // finite, or s1 is not finite and positive, the result is -FLT_MAX instead of a product.
      scalar = (ps != -FLT_MAX && std::isfinite(ps) && std::isfinite(s1) && s1 > 0.0f) ? Mul(s0, ps)
                                                                                       : -FLT_MAX;
      break;
    case 5:
      scalar = s0 >= s1 ? s0 : s1;
      break;
    case 6:
      scalar = s0 < s1 ? s0 : s1;
      break;
    case 7:
      scalar = Bool(a == 0.0f);
      break;
    case 8:
      scalar = Bool(a > 0.0f);
      break;
    case 9:
      scalar = Bool(a >= 0.0f);
      break;
    case 10:
      scalar = Bool(a != 0.0f);
      break;
    case 11:
      scalar = a - std::floor(a);
      break;
    case 12:
      scalar = std::trunc(a);
      break;
    case 13:
      scalar = std::floor(a);
      break;
    case 14:
      scalar = std::exp2(a);
      break;
    case 15:
      scalar = std::log2(a);
      // The logarithm of zero is minus infinity. This form replaces it with the lowest finite
      // float, while the next case keeps it.
      if (scalar == -INFINITY)
        scalar = -FLT_MAX;
      break;
    case 16:
      scalar = std::log2(a);
      break;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22: {
      const uint32_t form = static_cast<uint32_t>(scalar_opcode);
      // Opcodes 17-19 are the reciprocal and 20-22 the reciprocal square root, each in three forms
      // that differ in how they treat infinity. The operand's denormals are already flushed, so
      // infinity arises from a zero: -0 gives -FLT_MAX in the first form, -0 in the second and
      // minus infinity in the third.
      scalar = form <= 19 ? 1.0f / a : 1.0f / std::sqrt(a);
      if (std::isinf(scalar)) {
        const bool negative = scalar < 0.0f;
        if (form == 17 || form == 20) {
          scalar = negative ? -FLT_MAX : FLT_MAX;
        } else if (form == 18 || form == 21) {
          scalar = negative ? -0.0f : 0.0f;
        }
      }
      break;
    }
    case 23:
    case 24:
      // Both opcodes load a0 from the first scalar operand, and just kMaxAs rounds to nearest:
      // 1.75 gives 2 there and 1 in the other.
      address_register_ = AddressFromFloat(s0, scalar_opcode == ScalarOpcode::kMaxAs);
      scalar = s0 >= s1 ? s0 : s1;
      break;
    case 25:
    case 46:
    case 47:
      scalar = s0 - s1;
      break;
    case 26:
      scalar = a - ps;
      break;
    case 27:
      // In this group the result is the inverse of the predicate: a passing test gives 0 and a
      // failing one gives 1, in line with the nesting counters, where 0 means active.
      predicate_ = a == 0.0f;
      scalar = Bool(!predicate_);
      break;
    case 28:
      predicate_ = a != 0.0f;
      scalar = Bool(!predicate_);
      break;
    case 29:
      predicate_ = a > 0.0f;
      scalar = Bool(!predicate_);
      break;
    case 30:
      predicate_ = a >= 0.0f;
      scalar = Bool(!predicate_);
      break;
    case 31:
      predicate_ = a == 1.0f;
      // Flips the innermost level of a counter: 1 becomes 0 and sets the predicate, 0 becomes 1
      // and clears it. Any other value is kept, with the predicate cleared.
      scalar = a == 1.0f ? 0.0f : (a == 0.0f ? 1.0f : a);
      break;
    case 32: {
      // A NaN sets no predicate and passes through, as in the translation.
      const float t = a - 1.0f;
      // Leaves one nesting level: a counter of 1 becomes 0 and sets the predicate, while 3 becomes
      // 2 and leaves it clear. Values below 1 are held at 0.
      predicate_ = t <= 0.0f;
      scalar = predicate_ ? 0.0f : t;
      break;
    }
    case 33:
      predicate_ = false;
      // The result is the largest float, so a counter loaded with it does not come back to 0
      // through pops.
      scalar = FLT_MAX;
      break;
    case 34:
      // Sets the predicate again from a saved counter, which is active at 0 and otherwise passes
      // through.
      predicate_ = a == 0.0f;
      scalar = a == 0.0f ? 0.0f : a;
      break;
    case 35:
      scalar = Bool(a == 0.0f);
      break;
    case 36:
      scalar = Bool(a > 0.0f);
      break;
    case 37:
      scalar = Bool(a >= 0.0f);
      break;
    case 38:
      scalar = Bool(a != 0.0f);
      break;
    case 39:
      scalar = Bool(a == 1.0f);
      break;
    case 40:
      scalar = std::sqrt(a);
      break;
    case 48:
      scalar = std::sin(a);
      break;
    case 49:
      scalar = std::cos(a);
      break;
    default:  // 41 and 50-63 keep the previous value
      // The scalar still holds the previous value from its initialization, so a write mask on such
      // an opcode stores that value again.
      produces = false;
      break;
  }
  // The value is kept before saturation, so a following instruction that uses the previous scalar
  // sees the full range.
  if (produces) {
    previous_scalar_ = scalar;
  }
  if (op.scalar_saturate()) {
    scalar = Saturate(scalar);
  }

  if (is_export) {
    // With a vector mask of 0111 and a scalar mask of 1100, x and y come from the vector result, z
    // is in both masks and becomes 1, and w gets the scalar.
    const uint32_t both = vector_mask_field & scalar_mask;
    const uint32_t scalar_only = scalar_mask & ~vector_mask_field;
    float values[4];
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t bit = 1u << i;
      values[i] = (vector_mask & bit)   ? vector[i]
                  : (scalar_only & bit) ? scalar
                  : (both & bit)        ? 1.0f
                                        : 0.0f;
    }
    uint32_t mask = vector_mask | scalar_only | both;
    // Components in neither mask are left out of the export unless this flag is set; then they are
    // exported as the 0 they already hold in values.
    if (op.export_constant_0()) {
      mask |= ~(vector_mask_field | scalar_mask) & 0xF;
    }
    if (export_sink_) {
      export_sink_->Export(op.vector_dest(), values, mask);
    }
    return;
  }
  // Taken after the computation, which does not touch the loop stack, so destinations use the same
  // loop address as the operands did.
  const int32_t loop_address = GetLoopAddress();
  if (vector_mask) {
    float* dest =
        temp_registers_[(op.vector_dest() +
                         static_cast<uint32_t>(op.vector_dest_relative() ? loop_address : 0)) &
                        63];
    for (uint32_t i = 0; i < 4; ++i) {
      if (vector_mask & (1u << i))
        dest[i] = vector[i];
    }
  }
  // The scalar is stored after the vector, so it wins where both write the same component of the
  // same register.
  if (scalar_mask) {
    float* dest =
        temp_registers_[(op.scalar_dest() +
                         static_cast<uint32_t>(op.scalar_dest_relative() ? loop_address : 0)) &
                        63];
    for (uint32_t i = 0; i < 4; ++i) {
      if (scalar_mask & (1u << i))
        dest[i] = scalar;
    }
  }
}

// Reads one dword of a vertex buffer, with the address, base and size all counted in dwords.
// Anything outside the buffer or physical memory gives 0, and the byte swap follows the fetch
// constant's endian field.
uint32_t ShaderInterpreter::ReadVertexDword(uint32_t address, uint32_t buffer_address,
                                            uint32_t buffer_size, uint32_t endian) const {
  // Comparing the difference avoids base + size, which could wrap around.
  if (address < buffer_address || address - buffer_address >= buffer_size) {
    return 0;
  }
  // Dword addresses reach 16 GiB; only the 512 MiB of physical memory are read.
  const uint64_t byte_address = uint64_t{address} * 4;
  if (!xenos::InPhysicalView(0, byte_address + 4)) {
    return 0;
  }
  // The trace is told about the dwords that are really read; accesses answered with 0 above leave
  // no record.
  if (trace_writer_) {
    trace_writer_->WriteMemoryRead(static_cast<uint32_t>(byte_address), 4);
  }
  uint32_t value;
  std::memcpy(&value, physical_membase_ + byte_address, sizeof(value));
  return SwapGuestDword(value, endian);
}

// A full fetch computes the element address from its index register and stores it with its own
// words. A mini fetch skips that and reads from the stored address with its own offset, format and
// destination, taking the buffer from the full fetch's constant. The order of fetches therefore
// matters, also across execs.
void ShaderInterpreter::ExecuteVertexFetch(const uint32_t words[3]) {
  const VertexFetchInstruction fetch{{words[0], words[1], words[2]}};
  if (!fetch.is_mini_fetch()) {
    std::memcpy(vfetch_full_last_, words, sizeof(vfetch_full_last_));
  }
  const VertexFetchInstruction full{
      {vfetch_full_last_[0], vfetch_full_last_[1], vfetch_full_last_[2]}};
  const uint32_t constant_register = reg::SHADER_CONSTANT_FETCH_00_0 + 2 * full.fetch_constant();
  const uint32_t constant_0 = register_file_.Get(constant_register);
  const uint32_t constant_1 = register_file_.Get(constant_register + 1);
  if (!fetch.is_mini_fetch()) {
    const uint32_t src =
        (fetch.src() + static_cast<uint32_t>(fetch.src_relative() ? GetLoopAddress() : 0)) & 63;
    float index_value = temp_registers_[src][fetch.src_component()];
    // The index is floored in either case, so adding one half first turns that into rounding to
    // nearest: 2.75 gives 3 with the flag and 2 without it.
    if (fetch.round_index()) {
      index_value += 0.5f;
    }
    const int32_t index = SaturatedIndex(std::floor(index_value));
    // With a base of 0x100, a stride of 6 and index 3 the element starts at dword 0x112. A
    // negative index wraps in unsigned arithmetic, and an address that lands outside the buffer
    // reads as 0.
    vfetch_address_dwords_ = (constant_0 >> 2) + fetch.stride() * static_cast<uint32_t>(index);
  }
  const uint32_t buffer_address = constant_0 >> 2;
  const uint32_t buffer_size = (constant_1 >> 2) & 0xFFFFFF;
  const uint32_t endian = constant_1 & 3;

  const uint32_t swizzle = fetch.dest_swizzle();
  // Selectors 0-3 name fetched components, and the higher ones are constants or keep the register.
  // Collecting the ones in use lets the code below skip dwords that no component needs.
  uint32_t used = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t select = (swizzle >> (3 * i)) & 7;
    if (select < 4)
      used |= 1u << select;
  }
  const uint32_t format = fetch.data_format();
  // A dword is read, and traced, when a component in use lies in it. For 16161616, x and y need
  // dword 0 while z and w need dword 1. An unlisted format needs none and leaves the values at
  // zero.
  uint32_t needed = 0;  // bit k: dword k
  switch (format) {
    case kFormat8888:
    case kFormat2101010:
      needed = used ? 1 : 0;
      break;
    case kFormat101111:
    case kFormat111110:
      needed = (used & 7) ? 1 : 0;
      break;
    case kFormat1616:
    case kFormat1616Float:
      needed = (used & 3) ? 1 : 0;
      break;
    case kFormat16161616:
    case kFormat16161616Float:
      needed = ((used & 3) ? 1 : 0) | ((used & 0xC) ? 2 : 0);
      break;
    case kFormat32:
    case kFormat32Float:
      needed = used & 1;
      break;
    case kFormat3232:
    case kFormat3232Float:
      needed = used & 3;
      break;
    case kFormat323232Float:
      needed = used & 7;
      break;
    case kFormat32323232:
    case kFormat32323232Float:
      needed = used;
      break;
    default:
      break;
  }
  uint32_t dwords[4] = {};
  const uint32_t address = vfetch_address_dwords_ + static_cast<uint32_t>(fetch.offset());
  for (uint32_t k = 0; k < 4; ++k) {
    if (needed & (1u << k)) {
      dwords[k] = ReadVertexDword(address + k, buffer_address, buffer_size, endian);
    }
  }

  float value[4] = {};
  const bool is_signed = fetch.is_signed();
  const bool is_integer = fetch.is_integer();
  const uint32_t signed_mode = fetch.signed_mode();
  auto field = [&](uint32_t component, uint32_t dword, uint32_t offset, uint32_t width) {
    // A component that no selector names stays 0, and its field is not converted.
    if (used & (1u << component)) {
      value[component] = UnpackField(dword, offset, width, is_signed, is_integer, signed_mode);
    }
  };
  switch (format) {
    case kFormat8888:
      field(0, dwords[0], 0, 8);
      field(1, dwords[0], 8, 8);
      field(2, dwords[0], 16, 8);
      field(3, dwords[0], 24, 8);
      break;
    case kFormat2101010:
      field(0, dwords[0], 0, 10);
      field(1, dwords[0], 10, 10);
      field(2, dwords[0], 20, 10);
      field(3, dwords[0], 30, 2);
      break;
    case kFormat101111:
      field(0, dwords[0], 0, 11);
      field(1, dwords[0], 11, 11);
      field(2, dwords[0], 22, 10);
      break;
    case kFormat111110:
      field(0, dwords[0], 0, 10);
      field(1, dwords[0], 10, 11);
      field(2, dwords[0], 21, 11);
      break;
    case kFormat1616:
      field(0, dwords[0], 0, 16);
      field(1, dwords[0], 16, 16);
      break;
    case kFormat16161616:
      field(0, dwords[0], 0, 16);
      field(1, dwords[0], 16, 16);
      field(2, dwords[1], 0, 16);
      field(3, dwords[1], 16, 16);
      break;
    case kFormat32:
    case kFormat3232:
    case kFormat32323232:
      for (uint32_t k = 0; k < 4; ++k) {
        if (needed & (1u << k)) {
          value[k] = Unpack32(dwords[k], is_signed, is_integer, signed_mode);
        }
      }
      break;
    case kFormat32Float:
    case kFormat3232Float:
    case kFormat323232Float:
    case kFormat32323232Float:
      for (uint32_t k = 0; k < 4; ++k) {
        if (needed & (1u << k)) {
          value[k] = std::bit_cast<float>(dwords[k]);
        }
      }
      break;
    case kFormat1616Float:
    case kFormat16161616Float:
      for (uint32_t k = 0; k < 4; ++k) {
        // Two halves share a dword, the even component in the low 16 bits: component 3 is the
        // upper half of dword 1. The two-component format never asks for dword 1, so z and w stay
        // 0 there.
        if ((used & (1u << k)) && (needed & (1u << (k >> 1)))) {
          value[k] = HalfToFloat(dwords[k >> 1] >> (16 * (k & 1)));
        }
      }
      break;
    default:
      break;
  }
  // Scales by a power of two: an adjustment of -1 halves the values. This comes before the
  // swizzle, so the constants 0 and 1 are not scaled.
  if (const int32_t exp_adjust = fetch.exp_adjust()) {
    for (float& v : value)
      v = std::ldexp(v, exp_adjust);
  }
  StoreFetchResult(fetch.dest() + (fetch.dest_relative() ? GetLoopAddress() : 0), swizzle, value);
}

// Writes a fetch result through three selector bits per component. The mask wraps a destination
// moved by the loop address back into the 64 registers, also if the address was negative.
void ShaderInterpreter::StoreFetchResult(uint32_t dest, uint32_t swizzle, const float value[4]) {
  float* r = temp_registers_[dest & 63];
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t select = (swizzle >> (3 * i)) & 7;
    if (select < 4) {
      r[i] = value[select];
    } else if (select == 5) {
      r[i] = 1.0f;
    } else if (select != 7) {
      r[i] = 0.0f;
    }
  }
}

}  // namespace qov::graphics
