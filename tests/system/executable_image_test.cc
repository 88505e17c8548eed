#include "system/executable_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "log_levels.h"
#include "system/lzx_decoder.h"
#include "system/xtypes.h"
#include "tools/xex_writer/lzx_encoder.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::system {
namespace {

namespace xex = system::xex;
using tools::LzxBlockMode;
using tools::XexPatchOptions;
using tools::XexWriteOptions;

const AesKey kRetail = *ParseAesKey("20B185A59D28FDC340583FBB0896BF91");
const AesKey kDevkit{};
const AesKey kXex1 = *ParseAesKey("A26C10F71FD935E98B99922CE9321572");

ImageKeys TestKeys() {
  ImageKeys keys;
  keys.xex2 = {kRetail, kDevkit};
  keys.xex1 = {kXex1};
  return keys;
}

// An image with an image header mark, a run of varied bytes, zero stretches and a tail.
std::vector<uint8_t> MakeImage(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> image(size, 0);
  image[0] = 'M';
  image[1] = 'Z';
  for (size_t i = 64; i < size / 3; ++i) image[i] = static_cast<uint8_t>(rng() % 11);
  for (size_t i = size / 2; i < size / 2 + 5000 && i < size; ++i) image[i] = static_cast<uint8_t>(rng());
  image[size - 1] = 0x5A;
  return image;
}

XexWriteOptions BaseOptions() {
  XexWriteOptions o;
  o.title_id = 0x6E1F0C37;
  o.version = 0x00000002;
  o.base_version = 0x00000001;
  o.entry_point = 0x82250000;
  o.default_stack_size = 0x40000;
  o.tls = TlsInfo{8, 0x82001000, 0x40, 0x20};
  o.alternate_title_ids = {0x11112222, 0x33334444};
  ImportLibrary kernel;
  kernel.name = "xboxkrnl.exe";
  kernel.version = 0x20000000;
  kernel.records = {{0x82001000, 0, 0x1B}, {0x82001010, 1, 0x20}};
  ImportLibrary xam;
  xam.name = "xam.xex";
  xam.records = {{0x82001020, 1, 0x190}};
  o.imports = {kernel, xam};
  return o;
}

TEST(LzxDecoder, DecodesAHandBuiltUncompressedBlock) {
  // No call translation (1 bit), block type 3 (3 bits), length 5 (24 bits), 4 bits of padding,
  // the three repeated-offset registers, the bytes and one pad byte for the odd length.
  const uint8_t stream[] = {0x00, 0x30, 0x50, 0x00, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                            'h',  'e',  'l',  'l',  'o', 0};
  uint8_t out[5] = {};
  std::string error;
  ASSERT_TRUE(LzxDecompress(stream, sizeof(stream), out, sizeof(out), 15, nullptr, 0, false, &error))
      << error;
  EXPECT_EQ(std::memcmp(out, "hello", 5), 0);
}

TEST(LzxDecoder, EncoderStreamsRoundTripThroughTheLibrary) {
  std::mt19937 rng(7);
  for (size_t size : {size_t{1}, size_t{31}, size_t{32768}, size_t{32769}, size_t{150001}}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = "repeat after me "[(i * 5 + rng() % 2) % 16];
    for (LzxBlockMode mode : {LzxBlockMode::kUncompressed, LzxBlockMode::kVerbatim}) {
      tools::LzxEncodeOptions o;
      o.window_bits = 16;
      o.mode = mode;
      auto stream = tools::LzxEncode(data, {}, o);
      std::vector<uint8_t> out(size);
      std::string error;
      ASSERT_TRUE(LzxDecompress(stream.data(), stream.size(), out.data(), size, 16, nullptr, 0,
                                false, &error))
          << size << " " << error;
      EXPECT_EQ(out, data) << size;
    }
  }
}

TEST(LzxDecoder, DeltaStreamsNeedTheirReference) {
  std::mt19937 rng(9);
  std::vector<uint8_t> reference(60000);
  for (auto& b : reference) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> data = reference;
  for (int i = 0; i < 40; ++i) data[rng() % data.size()] ^= 0x21;
  tools::LzxEncodeOptions o;
  o.window_bits = 17;
  o.delta = true;
  auto stream = tools::LzxEncode(data, reference, o);
  // Random data compresses only through matches into the reference.
  EXPECT_LT(stream.size(), data.size() / 10);
  std::vector<uint8_t> out(data.size());
  std::string error;
  ASSERT_TRUE(LzxDecompress(stream.data(), stream.size(), out.data(), out.size(), 17,
                            reference.data(), reference.size(), true, &error))
      << error;
  EXPECT_EQ(out, data);
  auto wrong = reference;
  wrong[100] ^= 1;
  LzxDecompress(stream.data(), stream.size(), out.data(), out.size(), 17, wrong.data(),
                wrong.size(), true, &error);
  EXPECT_NE(out, data);
  EXPECT_FALSE(LzxDecompress(stream.data(), stream.size() / 2, out.data(), out.size(), 17,
                             reference.data(), reference.size(), true, &error));
  EXPECT_FALSE(LzxDecompress(stream.data(), stream.size(), out.data(), out.size(), 14,
                             reference.data(), reference.size(), true, &error));
}

struct Variant {
  const char* name;
  uint32_t magic;
  xex::Compression compression;
  LzxBlockMode lzx_mode;
  bool encrypt;
  AesKey key;
};
// Test names and failure messages show the case by its name.
void PrintTo(const Variant& c, std::ostream* os) { *os << c.name; }

class ImageVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(ImageVariants, LoadAndPatchToTheWrittenBytes) {
  const Variant& v = GetParam();
  const auto image = MakeImage(200000, 1);
  XexWriteOptions o = BaseOptions();
  o.magic = v.magic;
  o.compression = v.compression;
  o.lzx_mode = v.lzx_mode;
  o.encrypt = v.encrypt;
  o.console_key = v.key;
  const auto file = tools::WriteXex(image, o);

  ExecutableImage decoded;
  std::string error;
  ASSERT_TRUE(DecodeXex(file, TestKeys(), &decoded, &error)) << error;
  // The image as written, with the writer's import record words.
  auto expected = image;
  for (const auto& lib : o.imports) {
    for (const auto& rec : lib.records) {
      const uint32_t word = (uint32_t{rec.type} << 24) | rec.ordinal;
      for (int b = 0; b < 4; ++b) expected[rec.address - 0x82000000 + b] = static_cast<uint8_t>(word >> (24 - 8 * b));
    }
  }
  EXPECT_EQ(decoded.image, expected);
  EXPECT_EQ(decoded.image_base, 0x82000000u);
  EXPECT_EQ(decoded.image_size, image.size());
  EXPECT_EQ(decoded.entry_point, 0x82250000u);
  EXPECT_EQ(decoded.default_stack_size, 0x40000u);
  EXPECT_EQ(decoded.title_id, 0x6E1F0C37u);
  EXPECT_EQ(decoded.version, 2u);
  EXPECT_EQ(decoded.base_version, 1u);
  ASSERT_TRUE(decoded.tls.has_value());
  EXPECT_EQ(decoded.tls->slot_count, 8u);
  EXPECT_EQ(decoded.tls->raw_data_address, 0x82001000u);
  EXPECT_EQ(decoded.alternate_title_ids, (std::vector<uint32_t>{0x11112222, 0x33334444}));
  ASSERT_EQ(decoded.imports.size(), 2u);
  EXPECT_EQ(decoded.imports[0].name, "xboxkrnl.exe");
  EXPECT_EQ(decoded.imports[0].version, 0x20000000u);
  ASSERT_EQ(decoded.imports[0].records.size(), 2u);
  EXPECT_EQ(decoded.imports[0].records[0].address, 0x82001000u);
  EXPECT_EQ(decoded.imports[0].records[0].type, 0);
  EXPECT_EQ(decoded.imports[0].records[0].ordinal, 0x1B);
  EXPECT_EQ(decoded.imports[0].records[1].type, 1);
  EXPECT_EQ(decoded.imports[1].name, "xam.xex");
  EXPECT_EQ(decoded.imports[1].records[0].ordinal, 0x190);

  // A title update: changed bytes, a zeroed stretch, a moved chunk and a longer image.
  auto updated = expected;
  updated.resize(image.size() + 40000, 0);
  for (int i = 0; i < 25; ++i) updated[1000 + i * 3001] ^= 0x5A;
  std::fill(updated.begin() + 70000, updated.begin() + 90000, 0);
  std::copy(image.begin() + 98304, image.begin() + 98304 + 32768, updated.begin() + 131072);
  updated[220000] = 0x77;
  XexWriteOptions new_headers = o;
  new_headers.version = 0x00000102;
  XexPatchOptions po;
  po.target_version = 0x00000102;
  po.encrypt = v.encrypt;
  po.console_key = v.key;
  const auto patch = tools::WriteXexPatch(decoded, updated, new_headers, po);
  ExecutableImage patched;
  ASSERT_TRUE(ApplyXexPatch(decoded, patch, TestKeys(), &patched, &error)) << error;
  EXPECT_EQ(patched.image, updated);
  EXPECT_EQ(patched.version, 0x00000102u);
  EXPECT_EQ(patched.title_id, 0x6E1F0C37u);
  EXPECT_EQ(patched.entry_point, 0x82250000u);
  ASSERT_EQ(patched.imports.size(), 2u);
  EXPECT_EQ(patched.imports[1].records[0].ordinal, 0x190);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, ImageVariants,
    ::testing::Values(
        Variant{"plain", xex::kMagicXex2, xex::Compression::kNone, LzxBlockMode::kVerbatim, false, {}},
        Variant{"basic", xex::kMagicXex2, xex::Compression::kBasic, LzxBlockMode::kVerbatim, false, {}},
        Variant{"lzx_verbatim", xex::kMagicXex2, xex::Compression::kLzx, LzxBlockMode::kVerbatim, false, {}},
        Variant{"lzx_uncompressed", xex::kMagicXex2, xex::Compression::kLzx, LzxBlockMode::kUncompressed, false, {}},
        Variant{"retail_lzx", xex::kMagicXex2, xex::Compression::kLzx, LzxBlockMode::kVerbatim, true, kRetail},
        Variant{"devkit_basic", xex::kMagicXex2, xex::Compression::kBasic, LzxBlockMode::kVerbatim, true, kDevkit},
        Variant{"retail_plain", xex::kMagicXex2, xex::Compression::kNone, LzxBlockMode::kVerbatim, true, kRetail},
        Variant{"xex1_basic", xex::kMagicXex1, xex::Compression::kBasic, LzxBlockMode::kVerbatim, true, kXex1}),
    [](const auto& info) { return std::string(info.param.name); });

void PutBe32(std::vector<uint8_t>& v, size_t at, uint32_t value) { StoreBE32(v.data() + at, value); }
uint32_t GetBe32(const std::vector<uint8_t>& v, size_t at) { return LoadBE32(v.data() + at); }

TEST(ImageDecoding, MalformedFilesFailCleanly) {
  const auto image = MakeImage(100000, 2);
  XexWriteOptions o = BaseOptions();
  o.compression = xex::Compression::kLzx;
  const auto lzx = tools::WriteXex(image, o);
  o.compression = xex::Compression::kBasic;
  const auto basic = tools::WriteXex(image, o);
  o.compression = xex::Compression::kNone;
  const auto plain = tools::WriteXex(image, o);
  o.compression = xex::Compression::kLzx;
  o.encrypt = true;
  o.console_key = kRetail;
  const auto encrypted = tools::WriteXex(image, o);
  const uint32_t header_size = GetBe32(lzx, 8);

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    ImageKeys keys;
    const char* reason;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, std::vector<uint8_t> f, const char* reason,
                  ImageKeys keys = TestKeys()) { cases.push_back({name, std::move(f), keys, reason}); };
  with("empty", {}, "too short");
  with("bad magic", [&] { auto f = lzx; f[0] = 'Y'; return f; }(), "bad magic");
  with("header size past the file", [&] { auto f = lzx; PutBe32(f, 8, 0x7FFFFFFF); return f; }(),
       "header size");
  with("too many optional headers", [&] { auto f = lzx; PutBe32(f, 20, 100000); return f; }(),
       "does not fit");
  with("optional header block outside", [&] { auto f = lzx; PutBe32(f, 28, 0xFFFFFF00); return f; }(),
       "outside the header area");
  with("security info outside", [&] { auto f = lzx; PutBe32(f, 16, header_size - 8); return f; }(),
       "security info");
  with("truncated header area", std::vector<uint8_t>(lzx.begin(), lzx.begin() + header_size - 1),
       "header size");
  with("truncated plain data", std::vector<uint8_t>(plain.begin(), plain.end() - 1), "shorter");
  with("truncated basic data", std::vector<uint8_t>(basic.begin(), basic.end() - 10), "basic block");
  with("truncated LZX data", std::vector<uint8_t>(lzx.begin(), lzx.end() - 10), "LZX block");
  with("corrupt LZX block", [&] { auto f = lzx; f[header_size + 100] ^= 0xFF; return f; }(), "SHA-1");
  with("no key decrypts", encrypted, "no configured key", ImageKeys{{kDevkit}, {}});
  with(
      "image-base header moves the image past 4 GiB",
      [&] {
        auto f = plain;
        for (uint32_t i = 0; i < GetBe32(f, xex::kOffHeaderCount); ++i) {
          const size_t at = xex::kFileHeaderSize + i * 8;
          if (GetBe32(f, at) == xex::kKeyImageBaseAddress)
            PutBe32(f, at + 4, 0xFFFF0000);
        }
        return f;
      }(),
      "runs past 4 GiB");
  with("import record outside the image", [&] {
    XexWriteOptions bad = BaseOptions();
    auto f = tools::WriteXex(image, bad);
    // The first library's first record address, moved past the image.
    auto img = ExecutableImage{};
    std::string e;
    ParseXexHeaders(f, &img, &e);
    auto block = img.FindBlock(xex::kKeyImportLibraries);
    const size_t at = static_cast<size_t>(block.data() - img.headers.data()) + 12 +
                      GetBe32(f, static_cast<size_t>(block.data() - img.headers.data()) + 4) + 40;
    PutBe32(f, at, 0x90000000);
    return f;
  }(), "outside the image");

  for (const Case& c : cases) {
    ExecutableImage out;
    std::string error;
    EXPECT_FALSE(DecodeXex(c.file, c.keys, &out, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(out.image.empty()) << c.name;
  }
}

// Resources: placed by the writer (at an address, or after the image) and listed; one that
// reaches past the image fails the load with a reason.
TEST(ImageDecoding, ResourcesLieInsideTheImage) {
  const auto image = MakeImage(0x8000, 4);
  XexWriteOptions o = BaseOptions();
  o.resources.push_back({"FIXED", std::vector<uint8_t>(16, 0xAB), o.image_base + 0x3000});
  o.resources.push_back({"6E1F0C37", std::vector<uint8_t>(0x1800, 0xCD)});
  auto file = tools::WriteXex(image, o);
  ExecutableImage decoded;
  std::string error;
  ASSERT_TRUE(DecodeXex(file, TestKeys(), &decoded, &error)) << error;
  ASSERT_EQ(decoded.resources.size(), 2u);
  EXPECT_EQ(decoded.resources[0].name, "FIXED");
  EXPECT_EQ(decoded.resources[0].address, o.image_base + 0x3000);
  EXPECT_EQ(decoded.resources[1].name, "6E1F0C37");
  EXPECT_EQ(decoded.resources[1].address, o.image_base + 0x8000);
  EXPECT_EQ(decoded.resources[1].size, 0x1800u);
  EXPECT_EQ(decoded.image.size(), 0xA000u);
  EXPECT_EQ(decoded.image[0x3000], 0xAB);
  EXPECT_EQ(decoded.image[0x8000 + 0x17FF], 0xCD);

  // The second record's size, grown by one byte past the image's end.
  const size_t block =
      static_cast<size_t>(decoded.FindBlock(xex::kKeyResourceInfo).data() - decoded.headers.data());
  PutBe32(file, block + 4 + 16 + 12, 0x2001);
  ExecutableImage out;
  EXPECT_FALSE(DecodeXex(file, TestKeys(), &out, &error));
  EXPECT_NE(error.find("resource \"6E1F0C37\" at 82008000 (00002001 bytes) lies outside the image"),
            std::string::npos)
      << error;
}

TEST(ImageDecoding, MalformedPatchesFailCleanly) {
  const auto image = MakeImage(100000, 3);
  XexWriteOptions o = BaseOptions();
  o.compression = xex::Compression::kBasic;
  const auto file = tools::WriteXex(image, o);
  ExecutableImage base;
  std::string error;
  ASSERT_TRUE(DecodeXex(file, TestKeys(), &base, &error)) << error;
  auto updated = image;
  for (size_t i = 5000; i < 6000; ++i) updated[i] ^= 0x33;
  XexPatchOptions po;
  po.target_version = 0x102;
  const auto patch = tools::WriteXexPatch(base, updated, o, po);
  const uint32_t patch_header_size = GetBe32(patch, 8);

  // Where the patch's descriptor and format info lie in the file.
  ExecutableImage parsed;
  ASSERT_TRUE(ParseXexHeaders(patch, &parsed, &error)) << error;
  const size_t desc = static_cast<size_t>(parsed.FindBlock(xex::kKeyDeltaPatchDescriptor).data() -
                                          parsed.headers.data());
  const size_t format =
      static_cast<size_t>(parsed.FindBlock(xex::kKeyFileFormatInfo).data() - parsed.headers.data());
  auto patched = [&](size_t at, uint32_t value) {
    auto p = patch;
    PutBe32(p, at, value);
    return p;
  };

  auto other = base;
  other.image[10] ^= 1;
  struct Case {
    const char* name;
    const ExecutableImage* base;
    std::vector<uint8_t> patch;
    const char* reason;
  };
  const Case cases[] = {
      {"patch for another image", &other, patch, "another image"},
      {"image instead of a patch", &base, file, "not a delta patch"},
      {"truncated records", &base,
       std::vector<uint8_t>(patch.begin(), patch.begin() + patch_header_size + 20), "delta record"},
      {"record writes past the image", &base,
       [&] {
         auto p = patch;
         PutBe32(p, patch_header_size + 4, 0xFFFFFF00);
         return p;
       }(),
       "past the target"},
      {"corrupt LZX-delta data", &base,
       [&] {
         auto p = patch;
         for (int i = 14; i < 40; ++i)
           p[patch_header_size + i] ^= 0xA5;
         return p;
       }(),
       "delta record 0: corrupt stream"},
      {"descriptor too small", &base, patched(desc + xex::kDeltaSize, 8),
       "descriptor is missing or too small"},
      {"window size not a power of two", &base, patched(format + 8, 0x30000), "delta window size"},
      {"window size too small", &base, patched(format + 8, 0x10000), "delta window size"},
      {"header source range past the base headers", &base,
       patched(desc + xex::kDeltaHeadersSourceSize, 0xFFFFFFF0), "delta header ranges"},
      {"header target range past the target size", &base,
       patched(desc + xex::kDeltaHeadersTargetOffset, 0x10), "delta header ranges"},
      {"target header size below a file header", &base,
       patched(desc + xex::kDeltaTargetHeaderSize, 8), "delta header ranges"},
      {"target header size beyond what the patch writes", &base,
       patched(desc + xex::kDeltaTargetHeaderSize, 0x3000000), "larger than what the patch writes"},
      {"image source range past the base image", &base,
       patched(desc + xex::kDeltaImageSourceOffset, 0x10), "delta image ranges"},
      {"image target range past the new image", &base,
       patched(desc + xex::kDeltaImageTargetOffset, 0xFFFFFFF0), "delta image ranges"},
  };
  for (const Case& c : cases) {
    ExecutableImage out;
    EXPECT_FALSE(ApplyXexPatch(*c.base, c.patch, TestKeys(), &out, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(out.image.empty()) << c.name;
  }
}

TEST(ImageDecoding, KeysAreParsedFromHexText) {
  EXPECT_EQ(ParseAesKey("20 B1 85 A5 9D 28 FD C3 40 58 3F BB 08 96 BF 91"), kRetail);
  EXPECT_FALSE(ParseAesKey("20B185A59D28FDC340583FBB0896BF9"));
  EXPECT_FALSE(ParseAesKey("20B185A59D28FDC340583FBB0896BF911"));
  EXPECT_FALSE(ParseAesKey("20B185A59D28FDC340583FBB0896BFXY"));
}

// A real big-endian PowerPC ELF, assembled and linked by binutils.
// The loader's keys come from the settings; a setting that is not 32 hex digits is skipped with
// a warning naming it, and the others are still tried in their order.
TEST(ImageDecoding, KeysComeFromTheSettingsAndBadTextIsSkipped) {
  const ImageKeys defaults = ImageKeysFromSettings();
  ASSERT_EQ(defaults.xex2.size(), 2u);
  EXPECT_EQ(defaults.xex2[0], kRetail);
  EXPECT_EQ(defaults.xex2[1], kDevkit);
  ASSERT_EQ(defaults.xex1.size(), 1u);
  EXPECT_EQ(defaults.xex1[0], kXex1);

  ASSERT_TRUE(cvar::SetFlagByName("xex_retail_key", "not a key"));
  test::LogCapture log;
  const ImageKeys keys = ImageKeysFromSettings();
  ASSERT_TRUE(cvar::SetFlagByName("xex_retail_key", "20B185A59D28FDC340583FBB0896BF91"));
  ASSERT_EQ(keys.xex2.size(), 1u);
  EXPECT_EQ(keys.xex2[0], kDevkit);
  EXPECT_TRUE(log.Has("Setting xex_retail_key is not 32 hexadecimal digits"));
}

TEST(ImageDecoding, LoadsTheSegmentsOfAPowerPcElf) {
  const auto dir = std::filesystem::temp_directory_path() / ("qov_elf_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream s(dir / "t.s");
    s << ".section .text\n.globl _start\n_start:\n  li 3, 42\n  blr\n"
         ".section .data\n.long 0x11223344\n.long 0x55667788\n"
         ".section .bss\n.space 64\n";
  }
  const std::string cmd = "cd " + dir.string() +
                          " && powerpc-linux-gnu-as -o t.o t.s && powerpc-linux-gnu-ld -Ttext=0x82010000"
                          " -Tdata=0x82020000 -e _start -o t.elf t.o";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "binutils-powerpc-linux-gnu is required";
  std::ifstream in(dir / "t.elf", std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove_all(dir);

  ExecutableImage img;
  std::string error;
  ASSERT_TRUE(DecodeElf(file, &img, &error)) << error;
  EXPECT_EQ(img.kind, ExecutableImage::Kind::kElf);
  EXPECT_EQ(img.entry_point, 0x82010000u);
  // The first segment starts at the ELF header, one alignment unit below the code.
  EXPECT_EQ(img.image_base, 0x82000000u);
  EXPECT_EQ(img.default_stack_size, 1024u * 1024u);
  ASSERT_EQ(img.image.size(), 0x20008u + 64u);
  EXPECT_EQ(GetBe32(img.image, 0x10000), 0x3860002Au);  // li r3, 42
  EXPECT_EQ(GetBe32(img.image, 0x10004), 0x4E800020u);  // blr
  EXPECT_EQ(GetBe32(img.image, 0x20000), 0x11223344u);
  EXPECT_EQ(GetBe32(img.image, 0x20004), 0x55667788u);
  EXPECT_EQ(GetBe32(img.image, 0x20008), 0u);  // .bss

  auto truncated = std::vector<uint8_t>(file.begin(), file.begin() + 60);
  EXPECT_FALSE(DecodeElf(truncated, &img, &error));
  auto little = file;
  little[5] = 1;
  EXPECT_FALSE(DecodeElf(little, &img, &error));
  EXPECT_NE(error.find("big-endian"), std::string::npos);
}

}  // namespace
}  // namespace qov::system

#ifdef QOV_SAMPLE_GAME_DIR
namespace qov::system {
namespace {

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// The sample title's game folder, as the build writes it, loads and patches to the update the
// program supports.
TEST(SampleGameFolder, ImageAndTitleUpdateDecode) {
  const std::filesystem::path dir = QOV_SAMPLE_GAME_DIR;
  ExecutableImage base, patched;
  std::string error;
  ASSERT_TRUE(DecodeXex(ReadAll(dir / "default.xex"), TestKeys(), &base, &error)) << error;
  EXPECT_EQ(base.title_id, 0x6E1F0C37u);
  EXPECT_EQ(base.image_base, 0x82000000u);
  EXPECT_EQ(base.image_size, 0x01A60000u);
  ASSERT_TRUE(ApplyXexPatch(base, ReadAll(dir / "default.xexp"), TestKeys(), &patched, &error))
      << error;
  EXPECT_EQ(patched.version, 0x00000102u);
  EXPECT_EQ(patched.title_id, 0x6E1F0C37u);
  EXPECT_EQ(patched.entry_point, 0x82250200u);
  EXPECT_EQ(patched.image.size(), 0x01A60000u);
}

}  // namespace
}  // namespace qov::system
#endif

#include "system/image_placement.h"
#include "system/memory.h"

namespace qov::system {
namespace {

// Every writer variant, decoded and placed, puts the same bytes in guest memory.
TEST(ImagePlacement, EveryVariantPlacesTheSameGuestBytes) {
  memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  const auto image = MakeImage(0x30000, 4);
  std::vector<uint8_t> reference;
  for (xex::Compression c : {xex::Compression::kNone, xex::Compression::kBasic,
                             xex::Compression::kLzx}) {
    for (bool encrypt : {false, true}) {
      XexWriteOptions o = BaseOptions();
      o.compression = c;
      o.encrypt = encrypt;
      o.console_key = kRetail;
      ExecutableImage decoded;
      std::string error;
      ASSERT_TRUE(DecodeXex(tools::WriteXex(image, o), TestKeys(), &decoded, &error)) << error;
      ASSERT_TRUE(PlaceImageInGuestMemory(memory, decoded, &error)) << error;
      const uint8_t* guest = memory.GuestToHost(0x82000000);
      std::vector<uint8_t> placed(guest, guest + image.size());
      if (reference.empty()) reference = placed;
      EXPECT_EQ(placed, reference);
      EXPECT_EQ(placed, decoded.image);
      // A second placement over the same range is refused while the first stands.
      EXPECT_FALSE(PlaceImageInGuestMemory(memory, decoded, &error));
      RemoveImageFromGuestMemory(memory, decoded.image_base);
    }
  }
  ExecutableImage outside;
  outside.image_base = 0x7FF00000;
  outside.image_size = 0x200000;
  outside.image.assign(outside.image_size, 0);
  std::string error;
  EXPECT_FALSE(PlaceImageInGuestMemory(memory, outside, &error));
  EXPECT_NE(error.find("no heap"), std::string::npos) << error;
}

}  // namespace
}  // namespace qov::system

#include "system/xex_module.h"

namespace qov::system {
namespace {

uint32_t GuestWord(memory::Memory& memory, uint32_t address) {
  return LoadBE32(memory.GuestToHost(address));
}

TEST(XexModule, LoadsPatchesAndResolvesVariableImports) {
  memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  const auto image = MakeImage(0x30000, 5);
  XexWriteOptions o = BaseOptions();
  o.compression = xex::Compression::kLzx;
  const auto file = tools::WriteXex(image, o);
  ExecutableImage decoded;
  std::string error;
  ASSERT_TRUE(DecodeXex(file, TestKeys(), &decoded, &error)) << error;
  auto updated = decoded.image;
  updated[0x100] = 0xAB;
  XexWriteOptions new_headers = o;
  new_headers.version = 0x102;
  XexPatchOptions po;
  po.target_version = 0x102;
  const auto patch = tools::WriteXexPatch(decoded, updated, new_headers, po);

  runtime::XexModule module(&memory);
  ASSERT_EQ(module.Load(file, patch, TestKeys(), &error), 0u) << error;
  EXPECT_EQ(module.title_id(), 0x6E1F0C37u);
  EXPECT_EQ(module.image().version, 0x102u);
  EXPECT_EQ(*memory.GuestToHost(0x82000100), 0xAB);
  // The ordinal 0x1B variable resolves; no other does.
  module.SetupLibraryImports([](const std::string& library, uint16_t ordinal) {
    runtime::VariableImportAnswer answer{library == "xboxkrnl.exe" && ordinal == 0x1B
                                             ? "KeTimeStampBundle" : "unknown", std::nullopt};
    if (answer.name == "KeTimeStampBundle") answer.address = 0x80001000;
    return answer;
  });
  EXPECT_EQ(GuestWord(memory, 0x82001000), 0x80001000u);
  // Function thunk records stay as the image has them.
  EXPECT_EQ(GuestWord(memory, 0x82001010), 0x01000020u);
  // A second load is refused; unloading frees the range for another.
  EXPECT_NE(module.Load(file, {}, TestKeys(), &error), 0u);
  module.Unload();
  runtime::XexModule second(&memory);
  ASSERT_EQ(second.Load(file, {}, TestKeys(), &error), 0u) << error;
  second.SetupLibraryImports(nullptr);
  EXPECT_EQ(GuestWord(memory, 0x82001000), runtime::XexModule::UnimplementedVariablePlaceholder(0x1B));
  EXPECT_EQ(GuestWord(memory, 0x82001000), 0xD01BBEEFu);

  runtime::XexModule corrupt(&memory);
  auto bad = file;
  bad[0] = 0;
  EXPECT_EQ(corrupt.Load(bad, {}, TestKeys(), &error), 0xC000007Bu);
  EXPECT_FALSE(corrupt.loaded());
}

// Refusing an image or a patch whose size guest memory cannot take allocates nothing of that
// size: the range is checked before decoding. Measured in a child, whose peak resident size
// starts fresh.
TEST(XexModule, OversizedImagesAreRefusedBeforeAnythingOfTheirSizeIsAllocated) {
  const auto image = MakeImage(0x30000, 6);
  XexWriteOptions o = BaseOptions();
  o.compression = xex::Compression::kBasic;
  const auto file = tools::WriteXex(image, o);
  ExecutableImage decoded;
  std::string error;
  ASSERT_TRUE(DecodeXex(file, TestKeys(), &decoded, &error)) << error;
  XexPatchOptions po;
  po.target_version = 0x102;
  const auto patch = tools::WriteXexPatch(decoded, decoded.image, o, po);

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::optional<std::vector<uint8_t>> patch;
    uint32_t status;
  };
  auto with_image_size = [](std::vector<uint8_t> f, uint32_t size) {
    PutBe32(f, GetBe32(f, xex::kOffSecurityInfo) + xex::kSecImageSize, size);
    return f;
  };
  const Case cases[] = {
      // 82000000-A1FFEFFF leaves the heap that holds the image base.
      {"image of 0x1FFFF000 bytes", with_image_size(file, 0x1FFFF000), std::nullopt, 0xC0000017},
      {"patch building 512 MiB", file, with_image_size(patch, 0x20000000), 0xC000007B},
  };
  // Each load runs in a fresh process of its own (a re-executed child: the test process already
  // runs threads, which a plain fork would not carry over).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto load = [&c]() -> int {
      memory::Memory memory;
      if (!memory.Initialize())
        return 2;
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      runtime::XexModule module(&memory);
      std::string why;
      const uint32_t status = c.patch ? module.Load(c.file, *c.patch, TestKeys(), &why)
                                      : module.Load(c.file, {}, TestKeys(), &why);
      getrusage(RUSAGE_SELF, &after);
      if (status != c.status)
        return 3;
      return after.ru_maxrss - before.ru_maxrss < 64 * 1024 ? 0 : 4;  // KiB
    };
    EXPECT_EXIT(_exit(load()), ::testing::ExitedWithCode(0), "")
        << "2: no memory, 3: wrong status, 4: grew 64 MiB or more";
  }
}

}  // namespace
}  // namespace qov::system
