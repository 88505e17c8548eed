// Runs the microcode fuzz target's entry function over every seed of its corpus, without
// libFuzzer, so the normal and sanitizer test runs check the seeds. With --write-seeds it writes
// them: every program of the synthetic corpus, and hostile forms (an exec naming slots past the
// end, a program cut short, words of all ones, a lone CF slot that jumps and loops outside the
// program).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "seed_files.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace {

namespace fs = std::filesystem;
using namespace qov::tools::ucode_asm;

std::vector<uint8_t> Seed(uint32_t type, const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(1 + words.size() * 4);
  bytes[0] = static_cast<uint8_t>(type);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t word = __builtin_bswap32(words[i]);
    std::memcpy(&bytes[1 + 4 * i], &word, 4);
  }
  return bytes;
}

int WriteSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  for (const auto& program : qov::graphics::test::UcodeCorpus()) {
    qov::fuzz::WriteSeedFile(corpus / program.name,
                             Seed(static_cast<uint32_t>(program.type), program.words));
  }
  {
    Assembler a;
    ExecBlock& exec = a.Exec(true);
    exec.address_override = 4095;
    exec.count_override = 7;
    exec.Raw(0, 0, 0, true).Raw(0, 0, 0, false);
    a.Jump(8191u);
    a.LoopStart(31, 5000u);
    qov::fuzz::WriteSeedFile(corpus / "past_the_end", Seed(1, a.Words()));
  }
  {
    std::vector<uint32_t> words = qov::graphics::test::CorpusProgramNamed("texture_fetches").words;
    words.resize(words.size() - 7);
    qov::fuzz::WriteSeedFile(corpus / "cut_short", Seed(1, words));
  }
  qov::fuzz::WriteSeedFile(corpus / "all_ones", Seed(0, std::vector<uint32_t>(30, 0xFFFFFFFF)));
  qov::fuzz::WriteSeedFile(corpus / "one_word", Seed(0, {0x12345678}));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "ucode_fuzzer_seeds", WriteSeeds);
}
