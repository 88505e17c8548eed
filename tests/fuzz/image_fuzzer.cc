// Fuzz target for the executable-image decoders: the first byte picks the path, the rest is the
// input. Every path must fail cleanly on any input: no crash, no read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "system/executable_image.h"
#include "system/lzx_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  std::span<const uint8_t> input(data + 1, size - 1);
  std::string error;
  qov::system::ImageKeys keys;
  keys.xex2 = {qov::system::AesKey{}};
  keys.xex1 = {qov::system::AesKey{}};
  switch (mode) {
    case 0: {
      qov::system::ExecutableImage image;
      qov::system::DecodeXex(input, keys, &image, &error);
      break;
    }
    case 1: {
      qov::system::ExecutableImage image;
      qov::system::DecodeElf(input, &image, &error);
      break;
    }
    case 2: {
      std::vector<uint8_t> target(0x10000, 0x5A);
      qov::system::ApplyDeltaRecords(input, target, 17, &error);
      break;
    }
    case 3: {
      std::vector<uint8_t> out(0x9000);
      qov::system::LzxDecompress(input.data(), input.size(), out.data(), out.size(), 15, nullptr, 0,
                                 false, &error);
      break;
    }
  }
  return 0;
}
