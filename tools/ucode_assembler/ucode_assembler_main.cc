// ucode_assembler: writes the sample title's four shaders (their big-endian words behind a small
// table, see SampleShaderBlock) to a file, for the sample's image fixture.
//
//   ucode_assembler --sample FILE
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/ucode_assembler/ucode_assembler.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--sample") {
    std::fprintf(stderr, "usage: ucode_assembler --sample FILE\n");
    return 2;
  }
  const std::vector<uint8_t> block = qov::tools::ucode_asm::SampleShaderBlock();
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(block.data()),
            static_cast<std::streamsize>(block.size()));
  if (!out) {
    std::fprintf(stderr, "ucode_assembler: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
