// The CPU shader interpreter beside the same work written as straight C++, measured in the same
// run: Execute per guest ALU instruction (a program of seven-instruction execs and the corpus's
// ALU programs) and per vertex fetch, and EstimateVertexMaxY over 65,535 vertices. Goal: an ALU
// instruction within 20x of the straight C++, and no allocation in the steady state (the
// "allocs_per_run" counters, counted by the global allocation functions of this program, read
// 0). Compare the figures of one run as ratios.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "graphics/pipeline/shader/draw_extent_estimator.h"
#include "graphics/pipeline/shader/shader_interpreter.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "marking_shared_memory.h"
#include "system/memory.h"
#include "tools/ucode_assembler/ucode_assembler.h"

// The replaced allocation functions pair malloc with free, which GCC cannot see through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using namespace qov::graphics;
using namespace qov::tools::ucode_asm;
using qov::graphics::bench::GuestMemory;

constexpr uint32_t kVertexBuffer = 0x100000;

// A register file with the constant window open and fetch constants 0 and 95 on a vertex buffer of
// 65,536 four-float vertices (positions y = 0..1).
RegisterFile& Registers() {
  static RegisterFile* regs = [] {
    auto* r = new RegisterFile();
    r->Set(reg::SQ_VS_CONST, 0x1FF000);
    for (uint32_t i = 0; i < 2048; ++i) {
      r->SetFloat(reg::SHADER_CONSTANT_000_X + i, 0.25f + 0.001f * i);
    }
    for (uint32_t constant : {0u, 95u}) {  // 95: the sample pass-through shader's
      r->Set(reg::SHADER_CONSTANT_FETCH_00_0 + 2 * constant, kVertexBuffer | 3);
      r->Set(reg::SHADER_CONSTANT_FETCH_00_0 + 2 * constant + 1, (0xFFFFFF << 2) | 2);
    }
    uint8_t* data = GuestMemory().physical_membase() + kVertexBuffer;
    for (uint32_t v = 0; v < 65536; ++v) {
      const float f[4] = {1.0f, v / 65536.0f, 0.5f, 1.0f};
      for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t be = __builtin_bswap32(std::bit_cast<uint32_t>(f[c]));
        std::memcpy(data + 16 * v + 4 * c, &be, 4);
      }
    }
    return r;
  }();
  return *regs;
}

constexpr uint32_t kExecs = 8;

// Eight execs of seven ALU instructions: mad, mul, add and dp4 on registers and constants with a
// scalar half, as vertex shaders transform positions.
std::vector<uint32_t> AluProgram() {
  Assembler a;
  for (uint32_t e = 0; e < kExecs; ++e) {
    ExecBlock& block = a.Exec(e == kExecs - 1);
    for (uint32_t i = 0; i < 7; ++i) {
      AluInstr instr;
      instr.vector_op = (i % 4 == 0)   ? 11
                        : (i % 4 == 1) ? 1
                        : (i % 4 == 2) ? 0
                                       : 15;  // mad mul add dp4
      instr.vector_dest = 1 + i;
      instr.vector_mask = 0xF;
      instr.src[0] = Reg(i);
      instr.src[1] = Const(i + 4 * e);
      instr.src[2] = Reg(i + 1);
      instr.scalar_op = 0;  // adds
      instr.scalar_dest = 8 + i;
      instr.scalar_mask = 1;
      block.Alu(instr);
    }
  }
  return a.Words();
}

// The same instructions as straight C++ over plain arrays.
inline float Mul(float a, float b) {
  return (a == 0.0f || b == 0.0f) ? 0.0f : a * b;
}
void StraightAlu(float (&r)[64][4], const float (&c)[512][4]) {
  for (uint32_t e = 0; e < kExecs; ++e) {
    for (uint32_t i = 0; i < 7; ++i) {
      const float* a = r[i];
      const float* b = c[i + 4 * e];
      const float* s = r[i + 1];
      float v[4];
      switch (i % 4) {
        case 0:
          for (int k = 0; k < 4; ++k)
            v[k] = Mul(a[k], b[k]) + s[k];
          break;
        case 1:
          for (int k = 0; k < 4; ++k)
            v[k] = Mul(a[k], b[k]);
          break;
        case 2:
          for (int k = 0; k < 4; ++k)
            v[k] = a[k] + b[k];
          break;
        default:
          v[0] = v[1] = v[2] = v[3] =
              0.0f + Mul(a[0], b[0]) + Mul(a[1], b[1]) + Mul(a[2], b[2]) + Mul(a[3], b[3]);
          break;
      }
      const float scalar = s[3] + s[0];
      std::memcpy(r[1 + i], v, sizeof(v));
      r[8 + i][0] = scalar;
    }
  }
}

std::vector<uint32_t> FetchProgram() {
  Assembler a;
  ExecBlock& block = a.Exec(true);
  for (uint32_t i = 0; i < 6; ++i) {
    VertexFetchInstr f;
    f.dest = 1 + i;
    f.format = i % 2 ? 6 : 38;  // 8_8_8_8 and 32_32_32_32_FLOAT
    f.stride = 4;
    f.mini = i != 0;
    f.offset = static_cast<int32_t>(i % 4);
    block.VertexFetch(f);
  }
  block.Alu(AluInstr());
  return a.Words();
}

void StraightFetch(float (&r)[64][4], const uint8_t* membase, uint32_t vertex) {
  const uint32_t base = kVertexBuffer / 4 + 4 * vertex;
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t address = base + (i % 4);
    if (i % 2) {
      uint32_t d;
      std::memcpy(&d, membase + 4 * address, 4);
      d = __builtin_bswap32(d);
      for (int k = 0; k < 4; ++k)
        r[1 + i][k] = static_cast<float>((d >> (8 * k)) & 0xFF) / 255.0f;
    } else {
      for (int k = 0; k < 4; ++k) {
        uint32_t d;
        std::memcpy(&d, membase + 4 * (address + k), 4);
        r[1 + i][k] = std::bit_cast<float>(__builtin_bswap32(d));
      }
    }
  }
}

struct Interpreter {
  explicit Interpreter(const std::vector<uint32_t>& words)
      : shader(test::AnalyzedShader(Shader::Type::kVertex, words)),
        interpreter(Registers(), GuestMemory(), nullptr) {
    interpreter.SetShader(shader->type(), shader->ucode_data().data(), shader->ucode_data().size(),
                          shader->cf_slot_count());
    for (auto& reg : interpreter.temp_registers()) {
      for (float& v : reg)
        v = 0.5f;
    }
  }
  std::unique_ptr<Shader> shader;
  ShaderInterpreter interpreter;
};

void Allocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_run"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_ExecuteAluProgram(benchmark::State& state) {
  Interpreter run(AluProgram());
  run.interpreter.Execute();
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    run.interpreter.Execute();
    benchmark::ClobberMemory();
  }
  Allocations(state, before);
  state.SetItemsProcessed(state.iterations() * kExecs * 7);  // items: ALU instructions
}
BENCHMARK(BM_ExecuteAluProgram);

void BM_StraightAluProgram(benchmark::State& state) {
  static float r[64][4];
  static float c[512][4];
  for (auto& v : r)
    for (float& x : v)
      x = 0.5f;
  for (uint32_t i = 0; i < 512; ++i)
    for (uint32_t k = 0; k < 4; ++k)
      c[i][k] = 0.25f + 0.001f * (4 * i + k);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&r);
    StraightAlu(r, c);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kExecs * 7);
}
BENCHMARK(BM_StraightAluProgram);

// The corpus's ALU programs: items are the interpreter's steps (CF and ALU instructions).
void BM_ExecuteCorpusProgram(benchmark::State& state, const char* name) {
  Interpreter run(test::CorpusProgramNamed(name).words);
  run.interpreter.Execute();
  const uint64_t before = allocations.load();
  uint64_t steps = 0;
  for (auto _ : state) {
    run.interpreter.Execute();
    steps += run.interpreter.last_step_count();
  }
  Allocations(state, before);
  state.SetItemsProcessed(static_cast<int64_t>(steps));
}
BENCHMARK_CAPTURE(BM_ExecuteCorpusProgram, alu_vector_ops, "alu_vector_ops");
BENCHMARK_CAPTURE(BM_ExecuteCorpusProgram, alu_scalar_ops, "alu_scalar_ops");
BENCHMARK_CAPTURE(BM_ExecuteCorpusProgram, vertex_fetch_formats, "vertex_fetch_formats");

void BM_ExecuteVertexFetches(benchmark::State& state) {
  Interpreter run(FetchProgram());
  uint32_t vertex = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    run.interpreter.temp_registers()[0][0] = static_cast<float>(vertex++ & 0xFFFF);
    run.interpreter.Execute();
    benchmark::ClobberMemory();
  }
  Allocations(state, before);
  state.SetItemsProcessed(state.iterations() * 6);  // items: vertex fetches
}
BENCHMARK(BM_ExecuteVertexFetches);

void BM_StraightVertexFetches(benchmark::State& state) {
  static float r[64][4];
  const uint8_t* membase = GuestMemory().physical_membase();
  Registers();
  uint32_t vertex = 0;
  for (auto _ : state) {
    StraightFetch(r, membase, vertex++ & 0xFFFF);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_StraightVertexFetches);

// An unclipped auto-indexed draw of 65,535 vertices of the sample's pass-through vertex shader
// (one vertex fetch, one position export).
void BM_EstimateVertexMaxY(benchmark::State& state) {
  RegisterFile& regs = Registers();
  regs.Set(reg::VGT_DRAW_INITIATOR, 4 | (2 << 6) | (0xFFFFu << 16));
  regs.Set(reg::VGT_MAX_VTX_INDX, 0xFFFFFF);
  regs.Set(reg::PA_CL_VTE_CNTL, 0b1100 | (1 << 8));  // positions already divided by w
  regs.SetFloat(reg::PA_CL_VPORT_YSCALE, 720.0f);
  auto shader = test::AnalyzedShader(test::CorpusProgramNamed("sample_passthrough_vs"));
  // Its fetch reads three floats at a stride of 3 dwords; the buffer holds four-float vertices, so
  // positions vary anyway.
  DrawExtentEstimator estimator(regs, GuestMemory(), nullptr);
  uint32_t y = estimator.EstimateVertexMaxY(*shader);
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    y = estimator.EstimateVertexMaxY(*shader);
    benchmark::DoNotOptimize(y);
  }
  Allocations(state, before);
  state.counters["max_y"] = y;
  state.SetItemsProcessed(state.iterations() * 0xFFFF);  // items: vertices
}
BENCHMARK(BM_EstimateVertexMaxY)->Unit(benchmark::kMillisecond);

}  // namespace
