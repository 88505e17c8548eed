// Fuzz target for the CPU shader interpreter and the draw extent estimator's vertex path, whose
// microcode, constants, fetch constants, draw registers and vertex and index data all come from
// the guest. Every run must end within the step budgets and read nothing outside guest memory.
//
// The input: a flags byte (bit 0 the shader type, 0 vertex or 1 pixel; bit 1 runs the estimator's
// vertex path after the interpreter), a 16-bit little-endian count of microcode words and the
// words big-endian, a byte counting register writes and the writes (16-bit index taken modulo
// the register count, 32-bit value, both little-endian), then the rest as guest memory contents:
// a 32-bit little-endian physical address (its low 29 bits) and the bytes stored there, cut at
// the end of physical memory. Before the writes the vertex constant window spans all constants
// and fetch constant 0 names the stored bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/string_buffer.h"
#include "fuzz_guest_memory.h"
#include "graphics/pipeline/shader/draw_extent_estimator.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/pipeline/shader/shader_interpreter.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/xenos.h"

namespace {

using namespace qov::graphics;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

class CheckingSink : public ShaderInterpreter::ExportSink {
 public:
  void AllocExport(ucode::AllocKind kind, uint32_t size) override {
    Check(static_cast<uint32_t>(kind) < 4 && size < 8);
  }
  void Export(uint32_t number, const float* values, uint32_t mask) override {
    Check(number < 64 && mask < 16);
    volatile float sum = values[0] + values[1] + values[2] + values[3];
    (void)sum;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  qov::memory::Memory& memory = *qov::fuzz::GuestMemory();
  const uint8_t flags = data[0];
  const size_t word_count =
      std::min<size_t>((size_t{data[1]} | (size_t{data[2]} << 8)), (size - 3) / 4);
  size_t at = 3;
  // An exact-size copy, so that AddressSanitizer sees a read of even one word past the words.
  auto words = std::make_unique<uint32_t[]>(word_count ? word_count : 1);
  std::memcpy(words.get(), data + at, word_count * 4);
  at += word_count * 4;
  Shader shader(static_cast<Shader::Type>(flags & 1), 0x5EED, words.get(), word_count, true);
  words.reset();
  qov::StringBuffer buffer;
  shader.AnalyzeUcode(buffer);

  auto regs = std::make_unique<RegisterFile>();
  regs->Set(reg::SQ_VS_CONST, 0x1FF000);
  regs->Set(reg::SQ_PS_CONST, 0x1FF000);
  uint32_t writes = at < size ? data[at++] : 0;
  for (; writes && at + 6 <= size; --writes, at += 6) {
    const uint32_t index =
        (uint32_t{data[at]} | (uint32_t{data[at + 1]} << 8)) % RegisterFile::kRegisterCount;
    uint32_t value;
    std::memcpy(&value, data + at + 2, 4);
    regs->Set(index, value);
  }
  uint32_t physical = 0;
  size_t stored = 0;
  if (at + 4 <= size) {
    std::memcpy(&physical, data + at, 4);
    physical &= xenos::kPhysicalMemorySize - 1;
    at += 4;
    stored = std::min<size_t>(size - at, xenos::kPhysicalMemorySize - physical);
    std::memcpy(memory.physical_membase() + physical, data + at, stored);
    if (!(regs->Get(reg::SHADER_CONSTANT_FETCH_00_0) |
          regs->Get(reg::SHADER_CONSTANT_FETCH_00_0 + 1))) {
      regs->Set(reg::SHADER_CONSTANT_FETCH_00_0, physical | 3);
      regs->Set(reg::SHADER_CONSTANT_FETCH_00_0 + 1, uint32_t(stored / 4) << 2 | 2);
    }
  }

  CheckingSink sink;
  ShaderInterpreter interpreter(*regs, memory, nullptr);
  interpreter.SetShader(shader.type(), shader.ucode_data().data(), shader.ucode_data().size(),
                        shader.cf_slot_count());
  interpreter.SetExportSink(&sink);
  interpreter.Execute();
  Check(interpreter.last_step_count() <= ShaderInterpreter::kStepBudget + 8);

  if (flags & 2) {
    DrawExtentEstimator estimator(*regs, memory, nullptr);
    const uint32_t y = estimator.EstimateVertexMaxY(shader);
    Check(y <= 0x10000);
  }
  // The next input starts from clean memory.
  std::memset(memory.physical_membase() + physical, 0, stored);
  return 0;
}
