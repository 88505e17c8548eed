#pragma once

// Decoding of the title's executable image: the container (see xex_format.h) with its optional
// headers, decryption, decompression and delta patch, or a big-endian PowerPC ELF. The result is
// the image's bytes as they go into guest memory at the image base, plus the header fields the
// kernel reads. Nothing here touches guest memory; the loader places the result.
//
// Every entry point checks every size and offset against the data it was given: a corrupt,
// truncated or hostile file fails with a reason and never yields a partial image.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "system/xex_format.h"

namespace qov::system {

using AesKey = std::array<uint8_t, 16>;

// The console keys that decrypt an image's file key, tried in this order for XEX2 images.
struct ImageKeys {
  std::vector<AesKey> xex2;
  std::vector<AesKey> xex1;
};

// The keys from the settings `xex_retail_key`, `xex_devkit_key` and `xex1_key`.
ImageKeys ImageKeysFromSettings();
// Parses 32 hexadecimal digits (blanks ignored).
std::optional<AesKey> ParseAesKey(std::string_view hex);

struct XexOptionalHeader {
  uint32_t key;
  uint32_t value;
};

struct TlsInfo {
  uint32_t slot_count = 0;
  uint32_t raw_data_address = 0;
  uint32_t data_size = 0;
  uint32_t raw_data_size = 0;
};

// One imported export: the guest address of its import record and what the record names.
struct ImportRecord {
  uint32_t address = 0;  // guest address of the record in the image
  uint8_t type = 0;      // 0 variable, 1 function thunk
  uint16_t ordinal = 0;
};

struct ImportLibrary {
  std::string name;  // "xboxkrnl.exe", "xam.xex", ...
  uint32_t id = 0;
  uint32_t version = 0;
  uint32_t min_version = 0;
  std::vector<ImportRecord> records;
};

// One resource of the image (resource-info header): a named range of the image's guest memory.
struct ImageResource {
  std::string name;  // up to 8 characters
  uint32_t address = 0;
  uint32_t size = 0;
};

struct ExecutableImage {
  enum class Kind { kXex2, kXex1, kElf };
  Kind kind = Kind::kXex2;

  // Container headers (XEX only): the header area as it stands after any patch.
  std::vector<uint8_t> headers;
  uint32_t module_flags = 0;
  std::vector<XexOptionalHeader> optional_headers;
  uint32_t security_offset = 0;
  xex::Encryption encryption = xex::Encryption::kNone;
  xex::Compression compression = xex::Compression::kNone;
  AesKey file_key{};

  // What the kernel reads.
  uint32_t image_base = 0;
  uint32_t image_size = 0;
  uint32_t image_flags = 0;
  uint32_t entry_point = 0;
  uint32_t default_stack_size = 0;
  uint32_t title_id = 0;
  uint32_t version = 0;
  uint32_t base_version = 0;
  std::optional<TlsInfo> tls;
  std::vector<uint32_t> alternate_title_ids;
  // The resources, each checked to lie inside the image.
  std::vector<ImageResource> resources;
  // Import libraries; the records' type and ordinal are read from the decoded image.
  std::vector<ImportLibrary> imports;

  // The decoded image: image_size bytes to place at image_base.
  std::vector<uint8_t> image;

  // An optional header's inline value.
  std::optional<uint32_t> FindValue(uint32_t key) const;
  // An optional header's data block inside `headers` (empty when absent or out of range).
  std::span<const uint8_t> FindBlock(uint32_t key) const;
};

// Asked with an image's range before any buffer of the image's size is allocated: true when
// guest memory can take `size` bytes at `base`, else false with the reason. An empty check
// accepts every range that the decoder's own limits allow.
using ImageRangeCheck = std::function<bool(uint32_t base, uint32_t size, std::string* error)>;

// Reads the container headers of an XEX file (no decryption or decompression). Refuses header
// values a guest thread cannot be given: see CheckThreadHeaders in the source for the bounds of
// the default stack size and the TLS header.
bool ParseXexHeaders(std::span<const uint8_t> file, ExecutableImage* out, std::string* error);

// Reads the headers and decodes the image data of an XEX file.
bool DecodeXex(std::span<const uint8_t> file, const ImageKeys& keys, ExecutableImage* out,
               std::string* error, const ImageRangeCheck& range_check = {});

// Applies a delta patch file to a decoded base image. The patched headers are built and checked
// (their size against what the patch writes, their image range with `range_check`) before the
// new image is.
bool ApplyXexPatch(const ExecutableImage& base, std::span<const uint8_t> patch_file,
                   const ImageKeys& keys, ExecutableImage* out, std::string* error,
                   const ImageRangeCheck& range_check = {});

// Loads the loadable segments of a big-endian 32-bit PowerPC ELF.
bool DecodeElf(std::span<const uint8_t> file, ExecutableImage* out, std::string* error,
               const ImageRangeCheck& range_check = {});

// Applies a list of delta records (see xex_format.h) to `target`.
bool ApplyDeltaRecords(std::span<const uint8_t> records, std::span<uint8_t> target,
                       uint32_t window_bits, std::string* error);

// Crypto helpers shared with the image writer.
bool AesEcbCryptBlock(const AesKey& key, bool encrypt, const uint8_t in[16], uint8_t out[16]);
bool AesCbcCrypt(const AesKey& key, bool encrypt, std::span<const uint8_t> in, uint8_t* out);
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data);

}  // namespace qov::system
