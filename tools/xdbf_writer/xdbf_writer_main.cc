// xdbf_writer: writes the sample title's data block (achievements, default language, English and
// German string tables) to a file, for the sample's image fixture.
//
//   xdbf_writer --sample FILE
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/xdbf_writer/xdbf_writer.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--sample") {
    std::fprintf(stderr, "usage: xdbf_writer --sample FILE\n");
    return 2;
  }
  const std::vector<uint8_t> block = qov::tools::WriteXdbf(qov::tools::SampleTitleXdbfOptions());
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(block.data()),
            static_cast<std::streamsize>(block.size()));
  if (!out) {
    std::fprintf(stderr, "xdbf_writer: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
