// Runs the fuzz target's entry function over every seed of its corpus, without libFuzzer, so the
// normal and sanitizer test runs check the seeds: each must run clean, and each patch-mode seed
// (mode byte 4) must apply to the fixed base. With --write-seeds it writes the base image and the
// generated seeds instead (the corpus's patch_base.xex, xexp_*, delta_* and lzx_* files).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "system/executable_image.h"
#include "tools/xex_writer/lzx_encoder.h"
#include "tools/xex_writer/xex_writer.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
bool QovFuzzApplyPatch(std::span<const uint8_t> patch, std::string* error);

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, uint8_t mode, std::span<const uint8_t> bytes,
               bool raw = false) {
  std::ofstream out(path, std::ios::binary);
  if (!raw)
    out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

int WriteSeeds(const fs::path& fuzz_dir) {
  using namespace qov;
  std::vector<uint8_t> image(0x8000, 0);
  image[0] = 'M';
  image[1] = 'Z';
  for (size_t i = 64; i < 0x3000; ++i)
    image[i] = static_cast<uint8_t>((i * 7) % 13);
  tools::XexWriteOptions o;
  o.entry_point = 0x82000100;
  o.compression = system::xex::Compression::kBasic;
  const std::vector<uint8_t> base_file = tools::WriteXex(image, o);
  WriteFile(fuzz_dir / "patch_base.xex", 0, base_file, true);
  system::ExecutableImage base;
  std::string error;
  system::ImageKeys keys;
  keys.xex2 = {system::AesKey{}};
  if (!system::DecodeXex(base_file, keys, &base, &error)) {
    std::fprintf(stderr, "base: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> updated = base.image;
  for (size_t i = 0x100; i < 0x900; ++i)
    updated[i] ^= 0x5C;
  updated.resize(0x9000, 0x11);  // the update grows the image
  tools::XexWriteOptions new_headers = o;
  new_headers.version = 0x102;
  tools::XexPatchOptions po;
  po.target_version = 0x102;
  const std::vector<uint8_t> plain = tools::WriteXexPatch(base, updated, new_headers, po);
  po.encrypt = true;
  const std::vector<uint8_t> encrypted = tools::WriteXexPatch(base, updated, new_headers, po);
  WriteFile(fuzz_dir / "corpus" / "xexp_plain", 4, plain);
  WriteFile(fuzz_dir / "corpus" / "xexp_encrypted", 4, encrypted);
  // Mode 2: the plain patch's image records (window 2^17, as the patch's).
  system::ExecutableImage parsed;
  system::ParseXexHeaders(plain, &parsed, &error);
  WriteFile(fuzz_dir / "corpus" / "delta_records", 2,
            std::span<const uint8_t>(plain).subspan(parsed.headers.size()));
  // Mode 3: an LZX stream of 0x9000 bytes with a 2^15 window.
  tools::LzxEncodeOptions lo;
  lo.window_bits = 15;
  WriteFile(fuzz_dir / "corpus" / "lzx_verbatim", 3, tools::LzxEncode(updated, {}, lo));
  lo.mode = tools::LzxBlockMode::kUncompressed;
  WriteFile(fuzz_dir / "corpus" / "lzx_uncompressed", 3, tools::LzxEncode(updated, {}, lo));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0)
    return WriteSeeds(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_fuzzer_seeds CORPUS | --write-seeds FUZZ_DIR\n");
    return 2;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  int seeds = 0, failures = 0, patch_seeds = 0;
  for (const auto& item : fs::directory_iterator(argv[1])) {
    std::ifstream in(item.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++seeds;
    if (!bytes.empty() && bytes[0] % 5 == 4) {
      ++patch_seeds;
      std::string error;
      if (!QovFuzzApplyPatch(std::span<const uint8_t>(bytes).subspan(1), &error)) {
        std::fprintf(stderr, "%s does not apply to the base: %s\n", item.path().c_str(),
                     error.c_str());
        ++failures;
      }
    }
  }
  if (patch_seeds == 0) {
    std::fprintf(stderr, "no patch-mode seed in %s\n", argv[1]);
    ++failures;
  }
  std::printf("%d seeds, %d patch seeds, %d failures\n", seeds, patch_seeds, failures);
  return failures == 0 ? 0 : 1;
}
