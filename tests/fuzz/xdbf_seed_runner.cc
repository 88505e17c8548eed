// Runs the data-block fuzz target's entry function over every seed of its corpus, without
// libFuzzer, so the normal and sanitizer test runs check the seeds. With --write-seeds it writes
// the seeds: blocks made by the data-block writer (the sample title's, one without achievements,
// one with an empty string table, one cut short).
#include <cstdint>
#include <filesystem>
#include <vector>

#include "seed_files.h"
#include "tools/xdbf_writer/xdbf_writer.h"

namespace {

int WriteSeeds(const std::filesystem::path& corpus) {
  std::filesystem::create_directories(corpus);
  const auto sample = qov::tools::WriteXdbf(qov::tools::SampleTitleXdbfOptions());
  qov::fuzz::WriteSeedFile(corpus / "sample_title", sample);
  qov::tools::XdbfWriteOptions bare;
  bare.write_achievement_table = false;
  bare.default_language = 3;
  qov::fuzz::WriteSeedFile(corpus / "no_achievements", qov::tools::WriteXdbf(bare));
  qov::tools::XdbfWriteOptions empty_table = qov::tools::SampleTitleXdbfOptions();
  empty_table.string_tables[1].clear();
  qov::fuzz::WriteSeedFile(corpus / "empty_string_table", qov::tools::WriteXdbf(empty_table));
  qov::fuzz::WriteSeedFile(corpus / "cut_short",
                           std::vector<uint8_t>(sample.begin(), sample.end() - 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "xdbf_fuzzer_seeds", WriteSeeds);
}
