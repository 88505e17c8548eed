#pragma once

// Writer of synthetic executable images and delta patches for tests and for the sample title's
// game folder. It writes the container described in system/xex_format.h: chosen optional
// headers, unencrypted or AES-encrypted, uncompressed, basic or LZX-compressed image data, and
// delta patches whose LZX-delta records copy from the base image.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "system/executable_image.h"
#include "tools/xex_writer/lzx_encoder.h"

namespace qov::tools {

// A resource: named bytes placed in the image and listed in its resource-info header.
struct XexResource {
  std::string name;  // at most 8 characters
  std::vector<uint8_t> bytes;
  // Guest address inside the image; 0 places it after the image (which grows to hold it), at
  // the next 4 KiB boundary.
  uint32_t address = 0;
};

struct XexWriteOptions {
  uint32_t magic = system::xex::kMagicXex2;
  uint32_t module_flags = 0;
  uint32_t image_base = 0x82000000;
  uint32_t entry_point = 0;
  std::optional<uint32_t> default_stack_size;
  uint32_t title_id = 0;
  uint32_t media_id = 0;
  uint32_t version = 0;
  uint32_t base_version = 0;
  // Whether the execution-info record (title, media, versions) is written; an image without one
  // has no title ID.
  bool write_execution_info = true;
  std::optional<system::TlsInfo> tls;
  std::vector<uint32_t> alternate_title_ids;
  // Import libraries; the writer also stores each record's word (type, ordinal) in the image.
  std::vector<system::ImportLibrary> imports;
  std::vector<XexResource> resources;
  // Further optional headers: key and the block's bytes (inline keys take a 4-byte value).
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> extra_headers;

  system::xex::Compression compression = system::xex::Compression::kNone;
  LzxBlockMode lzx_mode = LzxBlockMode::kVerbatim;
  uint32_t lzx_window_size = 0x8000;
  // Chunks per LZX block, so that images of a few hundred KiB already span several blocks.
  uint32_t lzx_chunks_per_block = 2;

  bool encrypt = false;
  system::AesKey console_key{};
  system::AesKey session_key = {0x51, 0x6f, 0x76, 0x20, 0x74, 0x65, 0x73, 0x74,
                                0x20, 0x69, 0x6d, 0x61, 0x67, 0x65, 0x00, 0x01};
};

std::vector<uint8_t> WriteXex(std::span<const uint8_t> image, const XexWriteOptions& options);

struct XexPatchOptions {
  uint32_t target_version = 0;
  uint32_t window_size = 0x20000;
  bool encrypt = false;
  system::AesKey console_key{};
  system::AesKey session_key = {0x50, 0x61, 0x74, 0x63, 0x68, 0x20, 0x6b, 0x65,
                                0x79, 0x20, 0x66, 0x6f, 0x72, 0x20, 0x75, 0x70};
};

// A patch that turns `base` (as decoded from its file) into an image of `new_image`'s bytes with
// the headers of `new_headers` (the new image's version, title and so on).
std::vector<uint8_t> WriteXexPatch(const system::ExecutableImage& base,
                                   std::span<const uint8_t> new_image,
                                   const XexWriteOptions& new_headers,
                                   const XexPatchOptions& options);

}  // namespace qov::tools
