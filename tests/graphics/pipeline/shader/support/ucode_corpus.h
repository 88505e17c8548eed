#pragma once

// The synthetic shader corpus: small programs written with the microcode assembler, each with a
// golden disassembly written by hand (corpus/<name>.ucode beside the tests). Later shader suites
// translate, validate and run the same programs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/shader.h"

namespace qov::graphics::test {

struct CorpusProgram {
  std::string name;
  Shader::Type type;
  std::vector<uint32_t> words;  // host order
};

// Every program, in a fixed order.
const std::vector<CorpusProgram>& UcodeCorpus();
const CorpusProgram& CorpusProgramNamed(const std::string& name);

// The folder of the golden texts.
std::filesystem::path UcodeCorpusFolder();
std::string ReadGoldenDisassembly(const std::string& name);

// A shader of a program's words (hash 0xC0 + position), analysed.
std::unique_ptr<Shader> AnalyzedShader(const CorpusProgram& program);
std::unique_ptr<Shader> AnalyzedShader(Shader::Type type, const std::vector<uint32_t>& words,
                                       uint64_t hash = 0xABC);

}  // namespace qov::graphics::test
