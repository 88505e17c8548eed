// Fuzz target for the executable-image decoders: the first byte picks the path, the rest is the
// input. Every path must fail cleanly on any input: no crash, no read or write out of bounds.
//
// Modes: 0 an image file, 1 an ELF, 2 delta records on a fixed target, 3 an LZX stream, 4 a title
// update applied to a fixed decoded base (tests/fuzz/patch_base.xex, decoded once at start).
//
// The LZX decoder comes from Debian's libmspack.a, which is not built with the sanitizers: a fault
// inside it shows only as a crash, never as a sanitizer report. Our own code around it (block and
// chunk framing, delta records, the window and output bounds we pass in) is instrumented.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "system/executable_image.h"
#include "system/lzx_decoder.h"

#ifndef QOV_FUZZ_DIR
#define QOV_FUZZ_DIR "tests/fuzz"
#endif

namespace {

qov::system::ImageKeys FuzzKeys() {
  qov::system::ImageKeys keys;
  keys.xex2 = {qov::system::AesKey{}};
  keys.xex1 = {qov::system::AesKey{}};
  return keys;
}

// The decoded base of patch mode; empty until initialised (then mode 4 does nothing).
qov::system::ExecutableImage& PatchBase() {
  static qov::system::ExecutableImage base;
  return base;
}

}  // namespace

// The base image's path: $QOV_FUZZ_PATCH_BASE, else patch_base.xex in the fuzz folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* path = std::getenv("QOV_FUZZ_PATCH_BASE");
  const std::string base_path = path ? path : QOV_FUZZ_DIR "/patch_base.xex";
  std::ifstream in(base_path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  std::string error;
  if (!qov::system::DecodeXex(file, FuzzKeys(), &PatchBase(), &error)) {
    std::fprintf(stderr, "patch mode has no base: %s: %s\n", base_path.c_str(), error.c_str());
  }
  return 0;
}

// Patch mode's step, also used by the seed check: applies `patch` to the fixed base.
bool QovFuzzApplyPatch(std::span<const uint8_t> patch, std::string* error) {
  if (PatchBase().image.empty()) {
    *error = "no base";
    return false;
  }
  qov::system::ExecutableImage patched;
  return qov::system::ApplyXexPatch(PatchBase(), patch, FuzzKeys(), &patched, error);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const uint8_t mode = data[0] % 5;
  std::span<const uint8_t> input(data + 1, size - 1);
  std::string error;
  const qov::system::ImageKeys keys = FuzzKeys();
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
    case 4:
      QovFuzzApplyPatch(input, &error);
      break;
  }
  return 0;
}
