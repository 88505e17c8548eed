#pragma once

// What the CPU interpreter's and the draw extent estimator's tests share: a guest address space,
// a register file with the vertex constant window open, a sink that records what a run exports,
// and helpers that assemble small programs.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "graphics/pipeline/shader/shader_interpreter.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_format.h"
#include "system/memory.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::test {

struct RecordedExport {
  uint32_t number;
  float values[4];
  uint32_t mask;
};

class RecordingExportSink : public ShaderInterpreter::ExportSink {
 public:
  void AllocExport(ucode::AllocKind kind, uint32_t size) override {
    allocs.push_back({static_cast<uint32_t>(kind), size});
  }
  void Export(uint32_t number, const float* values, uint32_t mask) override {
    RecordedExport e{number, {values[0], values[1], values[2], values[3]}, mask};
    exports.push_back(e);
  }
  std::vector<std::pair<uint32_t, uint32_t>> allocs;
  std::vector<RecordedExport> exports;
};

// Guest memory and a register file whose vertex constant window spans all 512 constants, and
// the interpreter over both: for fixtures that derive from another one (the GPU comparisons),
// which call SetUpInterpreter from their SetUp.
class GuestInterpreter {
 protected:
  void SetUpInterpreter() {
    memory_ = std::make_unique<memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    regs_ = std::make_unique<RegisterFile>();
    regs_->Set(reg::SQ_VS_CONST, 0x1FF000);
    interpreter_ = std::make_unique<ShaderInterpreter>(*regs_, *memory_, nullptr);
  }

  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<RegisterFile> regs_;
  std::unique_ptr<ShaderInterpreter> interpreter_;
};

// Guest memory and a register file whose vertex constant window spans all 512 constants.
class GuestGpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    regs_ = std::make_unique<RegisterFile>();
    regs_->Set(reg::SQ_VS_CONST, 0x1FF000);
  }

  void SetConstant(uint32_t index, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f) {
    const float v[4] = {x, y, z, w};
    for (uint32_t i = 0; i < 4; ++i) {
      regs_->SetFloat(reg::SHADER_CONSTANT_000_X + 4 * index + i, v[i]);
    }
  }
  // Constants c0 to c<count - 1> with x = their number, so an export names the constant read.
  void NumberConstants(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      SetConstant(i, static_cast<float>(i));
  }
  // Vertex fetch constant `index`: a buffer of `size_dwords` at byte address `address`.
  void SetFetchConstant(uint32_t index, uint32_t address, uint32_t size_dwords, uint32_t endian) {
    regs_->Set(reg::SHADER_CONSTANT_FETCH_00_0 + 2 * index, (address & ~3u) | 3);
    regs_->Set(reg::SHADER_CONSTANT_FETCH_00_0 + 2 * index + 1, (size_dwords << 2) | endian);
  }
  // Big-endian words into guest physical memory.
  void StoreBigEndian(uint32_t physical, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
      const uint32_t v = __builtin_bswap32(words[i]);
      std::memcpy(memory_->physical_membase() + physical + 4 * i, &v, 4);
    }
  }

  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<RegisterFile> regs_;
};

// An export (vector half `max src, src`) of `source` into export `number` with `mask`.
inline tools::ucode_asm::AluInstr ExportOf(uint32_t number, tools::ucode_asm::AluSource source,
                                           uint32_t mask = 0xF) {
  tools::ucode_asm::AluInstr instr;
  instr.is_export = true;
  instr.vector_dest = number;
  instr.vector_mask = mask;
  instr.src[0] = source;
  instr.src[1] = source;
  return instr;
}

inline std::vector<uint32_t> Words(const tools::ucode_asm::Assembler& a) {
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

// The records of a trace file that holds only memory reads, as (base, length) pairs.
inline std::vector<std::pair<uint32_t, uint32_t>> MemoryReads(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<uint32_t, uint32_t>> reads;
  size_t at = sizeof(TraceHeader);
  while (at + sizeof(MemoryCommand) <= bytes.size()) {
    MemoryCommand command;
    std::memcpy(&command, bytes.data() + at, sizeof(command));
    EXPECT_EQ(command.type, TraceCommandType::MemoryRead);
    reads.emplace_back(command.base_ptr, command.decoded_length);
    at += sizeof(command) + command.encoded_length;
  }
  return reads;
}

}  // namespace qov::graphics::test
