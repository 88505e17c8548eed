// Runs the CPU shader interpreter's fuzz target over every seed of its corpus, without libFuzzer.
// With --write-seeds it writes them: every program of the synthetic corpus on its own and through
// the estimator's vertex path with a vertex buffer and an index buffer, and hostile forms (a jump
// back forever, loops nested past the stack, a fetch buffer that runs past physical memory, an
// index buffer at its end, constant windows at their limits).
#include <cstring>
#include <filesystem>
#include <vector>

#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "seed_files.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace {

namespace fs = std::filesystem;
using namespace qov::tools::ucode_asm;
namespace reg = qov::graphics::reg;

struct SeedInput {
  uint8_t flags = 0;
  std::vector<uint32_t> words;
  std::vector<std::pair<uint16_t, uint32_t>> writes;
  uint32_t physical = 0x10000;
  std::vector<uint8_t> memory;
};

std::vector<uint8_t> Seed(const SeedInput& in) {
  std::vector<uint8_t> bytes = {in.flags, static_cast<uint8_t>(in.words.size()),
                                static_cast<uint8_t>(in.words.size() >> 8)};
  const std::vector<uint8_t> words = qov::fuzz::BigEndian(in.words);
  bytes.insert(bytes.end(), words.begin(), words.end());
  bytes.push_back(static_cast<uint8_t>(in.writes.size()));
  for (const auto& [index, value] : in.writes) {
    uint8_t w[6];
    std::memcpy(w, &index, 2);
    std::memcpy(w + 2, &value, 4);
    bytes.insert(bytes.end(), w, w + 6);
  }
  uint8_t p[4];
  std::memcpy(p, &in.physical, 4);
  bytes.insert(bytes.end(), p, p + 4);
  bytes.insert(bytes.end(), in.memory.begin(), in.memory.end());
  return bytes;
}

std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

// An unclipped auto-indexed (or, with `index_base`, 16-bit indexed) draw of `count` vertices.
std::vector<std::pair<uint16_t, uint32_t>> Draw(uint32_t count, uint32_t index_base = 0) {
  std::vector<std::pair<uint16_t, uint32_t>> writes = {
      {reg::VGT_DRAW_INITIATOR, 4 | (index_base ? 0 : 2 << 6) | (count << 16)},
      {reg::VGT_MAX_VTX_INDX, 0xFFFFFF},
      {reg::PA_CL_VTE_CNTL, 0b1100},
      {reg::PA_CL_VPORT_YSCALE, 0x42C80000},  // 100.0
      {reg::SHADER_CONSTANT_LOOP_00, 0x00FF0203},
  };
  if (index_base) {
    writes.push_back({reg::VGT_DMA_BASE, index_base});
    writes.push_back({reg::VGT_DMA_SIZE, count | (1u << 30)});
  }
  return writes;
}

void Write(const fs::path& corpus, const char* name, const SeedInput& in) {
  qov::fuzz::WriteSeedFile(corpus / name, Seed(in));
}

int WriteSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  for (const auto& program : qov::graphics::test::UcodeCorpus()) {
    SeedInput in;
    in.flags = static_cast<uint8_t>(program.type);
    in.words = program.words;
    in.memory = Ramp(256);
    Write(corpus, program.name.c_str(), in);
    if (program.type == qov::graphics::Shader::Type::kVertex) {
      in.flags |= 2;
      in.writes = Draw(16, in.physical);
      Write(corpus, (program.name + "_draw").c_str(), in);
    }
  }
  {
    Assembler a;  // a jump back forever, over a 1,000-vertex draw
    a.Exec().Alu(AluInstr());
    a.Jump(0u);
    SeedInput in{2, a.Words(), Draw(1000)};
    Write(corpus, "jump_back_forever", in);
  }
  {
    Assembler a;  // loops nested six deep around a vertex fetch
    Label body[6], skip[6];
    for (int i = 0; i < 6; ++i) {
      body[i] = a.NewLabel();
      skip[i] = a.NewLabel();
      a.LoopStart(0, skip[i], i % 2);
      a.Bind(body[i]);
    }
    VertexFetchInstr f;
    f.dest = 1;
    f.format = 38;
    f.stride = 4;
    f.src_relative = true;
    a.Exec().VertexFetch(f);
    for (int i = 5; i >= 0; --i) {
      a.LoopEnd(0, body[i]);
      a.Bind(skip[i]);
    }
    a.Exec(true).Alu(AluInstr());
    SeedInput in{2, a.Words(), Draw(8)};
    in.memory = Ramp(64);
    Write(corpus, "nested_loops_fetch", in);
  }
  {
    Assembler a;  // a fetch buffer that runs past the end of physical memory
    VertexFetchInstr f;
    f.dest = 1;
    f.format = 38;
    f.stride = 255;
    a.Exec(true).VertexFetch(f).Alu(AluInstr());
    SeedInput in{0,
                 a.Words(),
                 {{reg::SHADER_CONSTANT_FETCH_00_0, 0x1FFFFFF0 | 3},
                  {reg::SHADER_CONSTANT_FETCH_00_0 + 1, 0xFFFFFF << 2}}};
    in.physical = 0x1FFFFFF0;
    in.memory = Ramp(16);
    Write(corpus, "fetch_past_physical_memory", in);
  }
  {
    SeedInput in{2, qov::graphics::test::CorpusProgramNamed("exports_vertex").words,
                 Draw(0xFFFF, 0x1FFFFFFC)};
    in.writes.push_back({reg::VGT_DMA_BASE, 0xFFFFFFFD});
    in.physical = 0x1FFFFFFC;
    in.memory = {0, 5, 0, 6};
    Write(corpus, "indices_at_the_end", in);
  }
  {
    SeedInput in{0,
                 qov::graphics::test::CorpusProgramNamed("exec_alu").words,
                 {{reg::SQ_VS_CONST, 0x1FF | (0x1FF << 12)}, {reg::SQ_PS_CONST, 0xFFFFFFFF}}};
    Write(corpus, "constant_windows_at_limits", in);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "shader_interpreter_fuzzer_seeds", WriteSeeds);
}
