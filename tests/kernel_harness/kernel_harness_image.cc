// The harness's title images: executables written by the image writer and loaded as the title's
// executable module.

#include <fstream>
#include <vector>

#include "kernel_harness.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::test {

X_STATUS KernelHarness::LoadTitleImage(const tools::XexWriteOptions& options) {
  std::vector<uint8_t> image(0x10000, 0);
  image[0] = 'M';
  image[1] = 'Z';
  const std::vector<uint8_t> file = tools::WriteXex(image, options);
  {
    std::ofstream out(game_folder() / "default.xex", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    if (!out) {
      ADD_FAILURE() << "cannot write " << (game_folder() / "default.xex");
      return X_STATUS_UNSUCCESSFUL;
    }
  }
  return runtime()->LoadXexImage("game:\\default.xex");
}

}  // namespace qov::test
