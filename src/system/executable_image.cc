#include "system/executable_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "system/lzx_decoder.h"
#include "system/xtypes.h"

namespace qov::system {
namespace {

// Largest header area and image this loader accepts; the guest's image range is far smaller.
constexpr uint64_t kMaxHeaderSize = 64ull << 20;
constexpr uint64_t kMaxImageSize = 512ull << 20;

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Bounds-checked big-endian reads from a byte range.
struct Reader {
  std::span<const uint8_t> data;
  bool Has(uint64_t offset, uint64_t size) const {
    return offset <= data.size() && size <= data.size() - offset;
  }
  bool U32(uint64_t offset, uint32_t* value) const {
    if (!Has(offset, 4)) return false;
    *value = LoadBE32(data.data() + offset);
    return true;
  }
  bool U16(uint64_t offset, uint16_t* value) const {
    if (!Has(offset, 2)) return false;
    *value = LoadBE16(data.data() + offset);
    return true;
  }
};

std::string Hex32(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%08X", v);
  return buf;
}

// The data block of a non-inline optional header, when it lies inside the header area.
std::optional<std::span<const uint8_t>> BlockOf(std::span<const uint8_t> headers,
                                                const XexOptionalHeader& h) {
  Reader r{headers};
  if (xex::HeaderValueIsInline(h.key)) return std::nullopt;
  uint32_t size = xex::HeaderBlockWords(h.key) * 4;
  if (xex::HeaderHasSizedBlock(h.key) && !r.U32(h.value, &size)) return std::nullopt;
  if (!r.Has(h.value, size)) return std::nullopt;
  return headers.subspan(h.value, size);
}

bool StartsLikeImage(std::span<const uint8_t> image) {
  return image.size() >= 2 && image[0] == 'M' && image[1] == 'Z';
}

std::optional<uint32_t> WindowBits(uint32_t window_size, uint32_t min_bits, uint32_t max_bits) {
  for (uint32_t bits = min_bits; bits <= max_bits; ++bits) {
    if (window_size == (1u << bits)) return bits;
  }
  return std::nullopt;
}

bool DecompressBasic(std::span<const uint8_t> format_info, std::span<const uint8_t> data,
                     uint32_t image_size, std::vector<uint8_t>* image, std::string* error) {
  Reader info{format_info};
  const size_t blocks = (format_info.size() - xex::kFormatInfoHeaderSize) / 8;
  auto block_sizes = [&](size_t i, uint32_t* data_size, uint32_t* zero_size) {
    info.U32(xex::kFormatInfoHeaderSize + i * 8, data_size);
    info.U32(xex::kFormatInfoHeaderSize + i * 8 + 4, zero_size);
  };
  // Every block is checked against the data and the image size before the image is allocated.
  uint64_t in = 0, out = 0;
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t data_size = 0, zero_size = 0;
    block_sizes(i, &data_size, &zero_size);
    if (data_size > data.size() - in) {
      return Fail(error, "basic block " + std::to_string(i) + " runs past the image data");
    }
    if (uint64_t{data_size} + zero_size > image_size - out) {
      return Fail(error, "basic block " + std::to_string(i) + " runs past the image size");
    }
    in += data_size;
    out += uint64_t{data_size} + zero_size;
  }
  image->assign(image_size, 0);
  in = 0;
  out = 0;
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t data_size = 0, zero_size = 0;
    block_sizes(i, &data_size, &zero_size);
    std::memcpy(image->data() + out, data.data() + in, data_size);
    in += data_size;
    out += uint64_t{data_size} + zero_size;
  }
  return true;
}

bool DecompressLzx(std::span<const uint8_t> format_info, std::span<const uint8_t> data,
                   uint32_t image_size, std::vector<uint8_t>* image, std::string* error) {
  Reader info{format_info};
  uint32_t window_size = 0, block_size = 0;
  if (!info.U32(8, &window_size) || !info.U32(12, &block_size) || !info.Has(16, 20)) {
    return Fail(error, "LZX format info is truncated");
  }
  auto bits = WindowBits(window_size, 15, 21);
  if (!bits) return Fail(error, "LZX window size " + Hex32(window_size) + " is not supported");
  std::array<uint8_t, 20> expected;
  std::memcpy(expected.data(), format_info.data() + 16, 20);

  std::vector<uint8_t> stream;
  uint64_t cursor = 0;
  for (size_t index = 0; block_size != 0; ++index) {
    if (block_size < 24 || block_size > data.size() - cursor) {
      return Fail(error, "LZX block " + std::to_string(index) + " runs past the image data");
    }
    std::span<const uint8_t> block = data.subspan(cursor, block_size);
    if (Sha1(block) != expected) {
      return Fail(error, "LZX block " + std::to_string(index) + " fails its SHA-1 check");
    }
    Reader r{block};
    uint32_t next_size = 0;
    r.U32(0, &next_size);
    std::memcpy(expected.data(), block.data() + 4, 20);
    uint64_t at = 24;
    for (;;) {
      uint16_t chunk = 0;
      if (!r.U16(at, &chunk)) {
        return Fail(error, "LZX block " + std::to_string(index) + " has no end chunk");
      }
      at += 2;
      if (chunk == 0) break;
      if (!r.Has(at, chunk)) {
        return Fail(error, "LZX chunk runs past block " + std::to_string(index));
      }
      stream.insert(stream.end(), block.begin() + at, block.begin() + at + chunk);
      at += chunk;
    }
    cursor += block_size;
    block_size = next_size;
  }
  image->assign(image_size, 0);
  std::string lzx_error;
  if (!LzxDecompress(stream.data(), stream.size(), image->data(), image_size, *bits, nullptr, 0,
                     false, &lzx_error)) {
    return Fail(error, "LZX decompression failed: " + lzx_error);
  }
  return true;
}

// Decrypts (when needed) and decompresses the image data of a parsed container.
bool DecodeImageData(const ExecutableImage& hdr, std::span<const uint8_t> data,
                     std::span<const uint8_t> format_info, const AesKey* session_key,
                     std::vector<uint8_t>* image, std::string* error) {
  std::vector<uint8_t> plain;
  if (session_key) {
    plain.resize(data.size());
    if (!AesCbcCrypt(*session_key, false, data, plain.data())) {
      return Fail(error, "image decryption failed");
    }
    data = plain;
  }
  switch (hdr.compression) {
    case xex::Compression::kNone:
      if (data.size() < hdr.image_size) {
        return Fail(error, "image data (" + std::to_string(data.size()) +
                               " bytes) is shorter than the image size " + Hex32(hdr.image_size));
      }
      image->assign(data.begin(), data.begin() + hdr.image_size);
      return true;
    case xex::Compression::kBasic:
      return DecompressBasic(format_info, data, hdr.image_size, image, error);
    case xex::Compression::kLzx:
      return DecompressLzx(format_info, data, hdr.image_size, image, error);
    case xex::Compression::kDelta:
      return Fail(error, "the file is a delta patch, not an image");
  }
  return Fail(error, "unknown compression type");
}

const std::vector<AesKey>& KeysFor(const ExecutableImage& hdr, const ImageKeys& keys) {
  return hdr.kind == ExecutableImage::Kind::kXex1 ? keys.xex1 : keys.xex2;
}

// Runs `attempt` with each candidate session key (or once without a key for a plain image) and
// keeps the first that succeeds.
template <typename Attempt>
bool WithEachSessionKey(const ExecutableImage& hdr, const ImageKeys& keys, Attempt attempt,
                        std::string* error) {
  if (hdr.encryption == xex::Encryption::kNone) return attempt(nullptr, error);
  if (hdr.encryption != xex::Encryption::kAes) return Fail(error, "unknown encryption type");
  std::string last_error = "no decryption key is configured";
  for (const AesKey& console_key : KeysFor(hdr, keys)) {
    AesKey session{};
    if (!AesEcbCryptBlock(console_key, false, hdr.file_key.data(), session.data())) continue;
    if (attempt(&session, &last_error)) return true;
  }
  return Fail(error, "no configured key decrypts the image (" + last_error + ")");
}

// Reads the import libraries block. The records' type and ordinal come later, from the image.
bool ParseImportLibraries(std::span<const uint8_t> block, std::vector<ImportLibrary>* out,
                          std::string* error) {
  Reader r{block};
  uint32_t names_size = 0, name_count = 0;
  if (!r.U32(xex::kImportNamesSize, &names_size) || !r.U32(xex::kImportNameCount, &name_count) ||
      !r.Has(xex::kImportNames, names_size)) {
    return Fail(error, "import library names lie outside their block");
  }
  std::vector<std::string> names;
  for (uint64_t at = xex::kImportNames, end = at + names_size; at < end && names.size() < name_count;) {
    const uint8_t* p = block.data() + at;
    size_t len = strnlen(reinterpret_cast<const char*>(p), end - at);
    names.emplace_back(reinterpret_cast<const char*>(p), len);
    at += len + 1;
    while (at < end && block[at] == 0) ++at;
  }
  uint64_t at = xex::kImportNames + uint64_t{names_size};
  while (at + xex::kImportLibraryHeaderSize <= block.size()) {
    uint32_t size = 0;
    uint16_t name_index = 0, count = 0;
    ImportLibrary lib;
    r.U32(at, &size);
    r.U32(at + 24, &lib.id);
    r.U32(at + 28, &lib.version);
    r.U32(at + 32, &lib.min_version);
    r.U16(at + 36, &name_index);
    r.U16(at + 38, &count);
    if (size < xex::kImportLibraryHeaderSize + 4ull * count || !r.Has(at, size)) {
      return Fail(error, "import library record runs past its block");
    }
    if (name_index >= names.size()) return Fail(error, "import library names no library");
    lib.name = names[name_index];
    for (uint16_t i = 0; i < count; ++i) {
      ImportRecord rec;
      r.U32(at + xex::kImportLibraryHeaderSize + 4ull * i, &rec.address);
      lib.records.push_back(rec);
    }
    out->push_back(std::move(lib));
    at += size;
  }
  return true;
}

// Reads each import record's word from the decoded image.
bool ResolveImportRecords(ExecutableImage* img, std::string* error) {
  for (auto& lib : img->imports) {
    for (auto& rec : lib.records) {
      uint64_t offset = uint64_t{rec.address} - img->image_base;
      if (rec.address < img->image_base || offset + 4 > img->image.size()) {
        return Fail(error, "import record at " + Hex32(rec.address) + " lies outside the image");
      }
      uint32_t word = LoadBE32(img->image.data() + offset);
      rec.type = static_cast<uint8_t>(word >> 24);
      rec.ordinal = static_cast<uint16_t>(word & 0xFFFF);
    }
  }
  return true;
}

// The header values that size every guest thread the title starts, checked against what the
// kernel can give a thread:
// - Stacks come from the range 0x70000000-0x7EFFFFFF in 64 KiB pages, with a guard page below and
//   above; a default stack size (rounded up to whole pages) that leaves no room for both is
//   refused. Sizes near 4 GiB would otherwise wrap to an empty stack in 32 bits.
// - A thread's TLS block is its slots (4 bytes each) followed by the data area. The slot count is
//   at most 1,024, the count a title without the header gets (the process's slot bitmap covers
//   only 256 of them); the whole block, computed in 64 bits, is at most 1 MiB.
// - The raw TLS data the data area starts as a copy of lies inside the image.
constexpr uint64_t kStackRangeSize = 0x7F000000ull - 0x70000000ull;
constexpr uint64_t kStackPageSize = 0x10000;
constexpr uint32_t kMaxTlsSlotCount = 1024;
constexpr uint64_t kMaxTlsBlockSize = 1ull << 20;

bool CheckThreadHeaders(const ExecutableImage& img, std::string* error) {
  const uint64_t stack_pages =
      (uint64_t{img.default_stack_size} + kStackPageSize - 1) / kStackPageSize;
  if ((stack_pages + 2) * kStackPageSize > kStackRangeSize) {
    return Fail(error, "default stack size " + Hex32(img.default_stack_size) +
                           " does not fit the stack range with its guard pages");
  }
  if (!img.tls)
    return true;
  const TlsInfo& tls = *img.tls;
  if (tls.slot_count > kMaxTlsSlotCount) {
    return Fail(error, "TLS slot count " + std::to_string(tls.slot_count) + " is above " +
                           std::to_string(kMaxTlsSlotCount));
  }
  if (uint64_t{tls.slot_count} * 4 + tls.data_size > kMaxTlsBlockSize) {
    return Fail(error, "TLS block of " + std::to_string(tls.slot_count) + " slots and " +
                           Hex32(tls.data_size) + " data bytes is larger than 1 MiB");
  }
  const uint64_t image_end = uint64_t{img.image_base} + img.image_size;
  if (tls.raw_data_size != 0 && (tls.raw_data_address < img.image_base ||
                                 uint64_t{tls.raw_data_address} + tls.raw_data_size > image_end)) {
    return Fail(error, "raw TLS data at " + Hex32(tls.raw_data_address) + " (" +
                           Hex32(tls.raw_data_size) + " bytes) lies outside the image");
  }
  return true;
}

// The resource-info block: its size word, then records of {8-byte name, zero-padded; guest
// address; size}. Every resource lies inside the image: a title's data block is read from guest
// memory at its address, so a range outside the image would read whatever lies there.
bool ParseResources(const ExecutableImage& img, std::span<const uint8_t> block,
                    std::vector<ImageResource>* out, std::string* error) {
  const uint64_t image_end = uint64_t{img.image_base} + img.image_size;
  for (size_t at = 4; at + xex::kResourceRecordSize <= block.size();
       at += xex::kResourceRecordSize) {
    const uint8_t* record = block.data() + at;
    ImageResource resource;
    for (size_t i = 0; i < xex::kResourceNameSize && record[i] != 0; ++i)
      resource.name.push_back(static_cast<char>(record[i]));
    resource.address = LoadBE32(record + xex::kResourceNameSize);
    resource.size = LoadBE32(record + xex::kResourceNameSize + 4);
    if (resource.address < img.image_base ||
        uint64_t{resource.address} + resource.size > image_end) {
      return Fail(error, "resource \"" + resource.name + "\" at " + Hex32(resource.address) + " (" +
                             Hex32(resource.size) + " bytes) lies outside the image");
    }
    out->push_back(std::move(resource));
  }
  return true;
}

}  // namespace

std::optional<AesKey> ParseAesKey(std::string_view hex) {
  AesKey key{};
  size_t digits = 0;
  for (char c : hex) {
    if (c == ' ' || c == '\t') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (digits >= 32) return std::nullopt;
    key[digits / 2] = static_cast<uint8_t>(key[digits / 2] | (v << ((digits & 1) ? 0 : 4)));
    ++digits;
  }
  if (digits != 32) return std::nullopt;
  return key;
}

std::optional<uint32_t> ExecutableImage::FindValue(uint32_t key) const {
  for (const auto& h : optional_headers) {
    if (h.key == key) return h.value;
  }
  return std::nullopt;
}

std::span<const uint8_t> ExecutableImage::FindBlock(uint32_t key) const {
  for (const auto& h : optional_headers) {
    if (h.key == key) return BlockOf(headers, h).value_or(std::span<const uint8_t>());
  }
  return {};
}

bool ParseXexHeaders(std::span<const uint8_t> file, ExecutableImage* out, std::string* error) {
  Reader f{file};
  uint32_t magic = 0, header_size = 0, count = 0, security = 0;
  if (!f.U32(xex::kOffMagic, &magic) || file.size() < xex::kFileHeaderSize) {
    return Fail(error, "file is too short for an image header");
  }
  if (magic != xex::kMagicXex2 && magic != xex::kMagicXex1) {
    return Fail(error, "bad magic " + Hex32(magic));
  }
  f.U32(xex::kOffHeaderSize, &header_size);
  f.U32(xex::kOffSecurityInfo, &security);
  f.U32(xex::kOffHeaderCount, &count);
  if (header_size < xex::kFileHeaderSize || header_size > file.size() ||
      header_size > kMaxHeaderSize) {
    return Fail(error, "header size " + Hex32(header_size) + " lies outside the file");
  }
  if ((uint64_t{header_size} - xex::kFileHeaderSize) / 8 < count) {
    return Fail(error, "optional-header table (" + std::to_string(count) +
                           " entries) does not fit the header area");
  }
  ExecutableImage img;
  img.kind = magic == xex::kMagicXex2 ? ExecutableImage::Kind::kXex2 : ExecutableImage::Kind::kXex1;
  img.headers.assign(file.begin(), file.begin() + header_size);
  Reader h{img.headers};
  h.U32(xex::kOffModuleFlags, &img.module_flags);
  for (uint32_t i = 0; i < count; ++i) {
    XexOptionalHeader oh{};
    h.U32(xex::kFileHeaderSize + i * 8, &oh.key);
    h.U32(xex::kFileHeaderSize + i * 8 + 4, &oh.value);
    if (!xex::HeaderValueIsInline(oh.key) && !BlockOf(img.headers, oh)) {
      return Fail(error, "optional header " + Hex32(oh.key) + " lies outside the header area");
    }
    img.optional_headers.push_back(oh);
  }
  // Security info.
  if (!h.Has(security, xex::kSecMinimumSize)) {
    return Fail(error, "security info at " + Hex32(security) + " lies outside the header area");
  }
  img.security_offset = security;
  h.U32(security + xex::kSecImageSize, &img.image_size);
  h.U32(security + xex::kSecImageFlags, &img.image_flags);
  h.U32(security + xex::kSecLoadAddress, &img.image_base);
  const uint32_t key_offset = img.kind == ExecutableImage::Kind::kXex2 ? xex::kSecFileKeyXex2
                                                                       : xex::kSecFileKeyXex1;
  std::memcpy(img.file_key.data(), img.headers.data() + security + key_offset, 16);
  if (img.image_size == 0 || img.image_size > kMaxImageSize) {
    return Fail(error, "image size " + Hex32(img.image_size) + " is not supported");
  }
  // File format.
  auto format = img.FindBlock(xex::kKeyFileFormatInfo);
  if (format.size() < xex::kFormatInfoHeaderSize) {
    return Fail(error, "file format info is missing");
  }
  img.encryption = static_cast<xex::Encryption>(LoadBE16(format.data() + 4));
  img.compression = static_cast<xex::Compression>(LoadBE16(format.data() + 6));
  if (static_cast<uint16_t>(img.compression) > 3) {
    return Fail(error, "unknown compression type " + std::to_string(LoadBE16(format.data() + 6)));
  }
  if (static_cast<uint16_t>(img.encryption) > 1) {
    return Fail(error, "unknown encryption type " + std::to_string(LoadBE16(format.data() + 4)));
  }
  // Fields the kernel reads.
  if (auto v = img.FindValue(xex::kKeyImageBaseAddress)) img.image_base = *v;
  if (auto v = img.FindValue(xex::kKeyEntryPoint)) img.entry_point = *v;
  if (auto v = img.FindValue(xex::kKeyDefaultStackSize)) img.default_stack_size = *v;
  if (auto exec = img.FindBlock(xex::kKeyExecutionInfo); exec.size() >= xex::kExecInfoSize) {
    img.version = LoadBE32(exec.data() + xex::kExecVersion);
    img.base_version = LoadBE32(exec.data() + xex::kExecBaseVersion);
    img.title_id = LoadBE32(exec.data() + xex::kExecTitleId);
  }
  if (auto tls = img.FindBlock(xex::kKeyTlsInfo); tls.size() >= xex::kTlsInfoSize) {
    img.tls = TlsInfo{LoadBE32(tls.data()), LoadBE32(tls.data() + 4), LoadBE32(tls.data() + 8),
                      LoadBE32(tls.data() + 12)};
  }
  // The image-base header may move the image, so the range is checked only now.
  if (uint64_t{img.image_base} + img.image_size > 0x100000000ull) {
    return Fail(error, "image at " + Hex32(img.image_base) + " runs past 4 GiB");
  }
  if (!CheckThreadHeaders(img, error))
    return false;
  if (auto alt = img.FindBlock(xex::kKeyAlternateTitleIds); alt.size() >= 4) {
    for (size_t at = 4; at + 4 <= alt.size(); at += 4) {
      img.alternate_title_ids.push_back(LoadBE32(alt.data() + at));
    }
  }
  if (auto imports = img.FindBlock(xex::kKeyImportLibraries); !imports.empty()) {
    if (!ParseImportLibraries(imports, &img.imports, error)) return false;
  }
  if (auto resources = img.FindBlock(xex::kKeyResourceInfo); !resources.empty()) {
    if (!ParseResources(img, resources, &img.resources, error))
      return false;
  }
  *out = std::move(img);
  return true;
}

bool DecodeXex(std::span<const uint8_t> file, const ImageKeys& keys, ExecutableImage* out,
               std::string* error, const ImageRangeCheck& range_check) {
  ExecutableImage img;
  if (!ParseXexHeaders(file, &img, error)) return false;
  if (img.compression == xex::Compression::kDelta) {
    return Fail(error, "the file is a delta patch, not an image");
  }
  if (range_check && !range_check(img.image_base, img.image_size, error))
    return false;
  auto data = file.subspan(img.headers.size());
  auto format = img.FindBlock(xex::kKeyFileFormatInfo);
  std::vector<uint8_t> image;
  auto attempt = [&](const AesKey* session, std::string* why) {
    if (!DecodeImageData(img, data, format, session, &image, why)) return false;
    // A wrong key still "decodes" an uncompressed or basic image; the image's own header tells.
    if (session && !StartsLikeImage(image)) return Fail(why, "decrypted image has no image header");
    return true;
  };
  if (!WithEachSessionKey(img, keys, attempt, error)) return false;
  img.image = std::move(image);
  if (!ResolveImportRecords(&img, error)) return false;
  *out = std::move(img);
  return true;
}

bool ApplyDeltaRecords(std::span<const uint8_t> records, std::span<uint8_t> target,
                       uint32_t window_bits, std::string* error) {
  Reader r{records};
  uint64_t at = 0;
  std::vector<uint8_t> reference, decoded;
  for (size_t index = 0;; ++index) {
    if (at == records.size()) return true;
    uint32_t old_addr = 0, new_addr = 0;
    uint16_t ulen = 0, clen = 0;
    if (!r.U32(at, &old_addr) || !r.U32(at + 4, &new_addr) || !r.U16(at + 8, &ulen) ||
        !r.U16(at + 10, &clen)) {
      return Fail(error, "delta record " + std::to_string(index) + " is truncated");
    }
    at += xex::kDeltaRecordHeaderSize;
    if (ulen == 0 && clen == 0) return true;
    if (ulen == 0) {
      return Fail(error, "delta record " + std::to_string(index) + " has data but no length");
    }
    if (new_addr > target.size() || ulen > target.size() - new_addr) {
      return Fail(error, "delta record " + std::to_string(index) + " writes past the target");
    }
    uint8_t* dst = target.data() + new_addr;
    if (clen == 0) {
      std::memset(dst, 0, ulen);
      continue;
    }
    if (clen == 1) {
      if (old_addr > target.size() || ulen > target.size() - old_addr) {
        return Fail(error, "delta record " + std::to_string(index) + " reads past the target");
      }
      std::memmove(dst, target.data() + old_addr, ulen);
      continue;
    }
    if (!r.Has(at, clen)) {
      return Fail(error, "delta record " + std::to_string(index) + " data runs past the patch");
    }
    if (old_addr > target.size()) {
      return Fail(error, "delta record " + std::to_string(index) + " reads past the target");
    }
    const size_t ref_len = std::min<size_t>(ulen, target.size() - old_addr);
    reference.assign(target.begin() + old_addr, target.begin() + old_addr + ref_len);
    decoded.assign(ulen, 0);
    std::string lzx_error;
    if (!LzxDecompress(records.data() + at, clen, decoded.data(), ulen, window_bits,
                       reference.data(), reference.size(), true, &lzx_error)) {
      return Fail(error, "delta record " + std::to_string(index) + ": " + lzx_error);
    }
    std::memcpy(dst, decoded.data(), ulen);
    at += clen;
  }
}

namespace {

// The end of the furthest range that a list of delta records writes, read from the records'
// headers alone (nothing is decoded). A truncated list counts up to its last whole record.
uint64_t DeltaRecordsExtent(std::span<const uint8_t> records) {
  Reader r{records};
  uint64_t extent = 0;
  for (uint64_t at = 0;;) {
    uint32_t new_addr = 0;
    uint16_t ulen = 0, clen = 0;
    if (!r.U32(at + 4, &new_addr) || !r.U16(at + 8, &ulen) || !r.U16(at + 10, &clen))
      break;
    if (ulen == 0)
      break;
    extent = std::max(extent, uint64_t{new_addr} + ulen);
    at += xex::kDeltaRecordHeaderSize + (clen > 1 ? clen : 0);
  }
  return extent;
}

}  // namespace

bool ApplyXexPatch(const ExecutableImage& base, std::span<const uint8_t> patch_file,
                   const ImageKeys& keys, ExecutableImage* out, std::string* error,
                   const ImageRangeCheck& range_check) {
  ExecutableImage patch;
  if (!ParseXexHeaders(patch_file, &patch, error)) return false;
  if (patch.compression != xex::Compression::kDelta) {
    return Fail(error, "the patch file is not a delta patch");
  }
  auto desc = patch.FindBlock(xex::kKeyDeltaPatchDescriptor);
  if (desc.size() < xex::kDeltaDescriptorMinimumSize) {
    return Fail(error, "delta-patch descriptor is missing or too small");
  }
  auto format = patch.FindBlock(xex::kKeyFileFormatInfo);
  uint32_t window_size = 0;
  if (!Reader{format}.U32(8, &window_size)) return Fail(error, "delta format info is truncated");
  auto bits = WindowBits(window_size, 17, 25);
  if (!bits) return Fail(error, "delta window size " + Hex32(window_size) + " is not supported");

  Reader d{desc};
  if (base.kind == ExecutableImage::Kind::kElf || base.headers.empty()) {
    return Fail(error, "a delta patch applies only to a container image");
  }
  auto digest = Sha1(base.image);
  if (std::memcmp(desc.data() + xex::kDeltaSourceDigest, digest.data(), 20) != 0 ||
      std::memcmp(desc.data() + xex::kDeltaSourceFileKey, base.file_key.data(), 16) != 0) {
    return Fail(error, "the patch was made for another image");
  }
  uint32_t target_headers = 0, hs_off = 0, hs_size = 0, ht_off = 0;
  uint32_t is_off = 0, is_size = 0, it_off = 0;
  d.U32(xex::kDeltaTargetHeaderSize, &target_headers);
  d.U32(xex::kDeltaHeadersSourceOffset, &hs_off);
  d.U32(xex::kDeltaHeadersSourceSize, &hs_size);
  d.U32(xex::kDeltaHeadersTargetOffset, &ht_off);
  d.U32(xex::kDeltaImageSourceOffset, &is_off);
  d.U32(xex::kDeltaImageSourceSize, &is_size);
  d.U32(xex::kDeltaImageTargetOffset, &it_off);
  auto range_ok = [](uint64_t off, uint64_t size, uint64_t limit) {
    return off <= limit && size <= limit - off;
  };
  if (target_headers < xex::kFileHeaderSize || target_headers > kMaxHeaderSize ||
      !range_ok(hs_off, hs_size, base.headers.size()) || !range_ok(ht_off, hs_size, target_headers)) {
    return Fail(error, "delta header ranges lie outside the headers");
  }
  if (!range_ok(is_off, is_size, base.image.size()) ||
      !range_ok(it_off, is_size, patch.image_size)) {
    return Fail(error, "delta image ranges lie outside the images");
  }
  // New headers: every byte of them is carried over from the base or written by a header record
  // (the records' extent is read from their own headers), so a header size beyond both is
  // refused before anything of that size is allocated.
  std::span<const uint8_t> header_records = desc.subspan(xex::kDeltaHeaderRecords);
  const uint64_t written = std::max(uint64_t{ht_off} + hs_size, DeltaRecordsExtent(header_records));
  if (target_headers > written) {
    return Fail(error, "delta header size " + Hex32(target_headers) +
                           " is larger than what the patch writes (" +
                           Hex32(static_cast<uint32_t>(written)) + ")");
  }
  std::vector<uint8_t> headers(target_headers, 0);
  std::memcpy(headers.data() + ht_off, base.headers.data() + hs_off, hs_size);
  if (!ApplyDeltaRecords(header_records, headers, *bits, error)) {
    return false;
  }
  // The patched headers describe the new image: they are checked before it is built.
  ExecutableImage result;
  if (!ParseXexHeaders(headers, &result, error)) {
    return Fail(error, "patched headers are invalid: " + (error ? *error : std::string()));
  }
  if (result.image_size != patch.image_size) {
    return Fail(error, "patched headers give image size " + Hex32(result.image_size) +
                           ", the patch builds " + Hex32(patch.image_size));
  }
  if (range_check && !range_check(result.image_base, result.image_size, error))
    return false;

  // New image.
  auto data = patch_file.subspan(patch.headers.size());
  std::vector<uint8_t> image;
  auto attempt = [&](const AesKey* session, std::string* why) {
    std::vector<uint8_t> plain(data.begin(), data.end());
    if (session && !AesCbcCrypt(*session, false, data, plain.data())) {
      return Fail(why, "patch decryption failed");
    }
    image.assign(patch.image_size, 0);
    std::memcpy(image.data() + it_off, base.image.data() + is_off, is_size);
    return ApplyDeltaRecords(plain, image, *bits, why);
  };
  if (!WithEachSessionKey(patch, keys, attempt, error))
    return false;
  result.image = std::move(image);
  result.encryption = xex::Encryption::kNone;
  result.compression = xex::Compression::kNone;
  if (!ResolveImportRecords(&result, error)) return false;
  *out = std::move(result);
  return true;
}

bool DecodeElf(std::span<const uint8_t> file, ExecutableImage* out, std::string* error,
               const ImageRangeCheck& range_check) {
  Reader f{file};
  if (file.size() < 52 || std::memcmp(file.data(), "\x7F" "ELF", 4) != 0) {
    return Fail(error, "not an ELF file");
  }
  if (file[4] != 1 || file[5] != 2) return Fail(error, "not a big-endian 32-bit ELF");
  uint16_t machine = 0, phentsize = 0, phnum = 0;
  uint32_t entry = 0, phoff = 0;
  f.U16(18, &machine);
  f.U32(24, &entry);
  f.U32(28, &phoff);
  f.U16(42, &phentsize);
  f.U16(44, &phnum);
  if (machine != 20) return Fail(error, "ELF machine " + std::to_string(machine) + " is not PowerPC");
  if (phentsize < 32 || !f.Has(phoff, uint64_t{phentsize} * phnum)) {
    return Fail(error, "ELF program headers lie outside the file");
  }
  struct Segment {
    uint32_t offset, vaddr, filesz, memsz;
  };
  std::vector<Segment> segments;
  uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    uint64_t ph = phoff + uint64_t{i} * phentsize;
    uint32_t type = 0;
    Segment s{};
    f.U32(ph, &type);
    if (type != 1) continue;  // PT_LOAD
    f.U32(ph + 4, &s.offset);
    f.U32(ph + 8, &s.vaddr);
    f.U32(ph + 16, &s.filesz);
    f.U32(ph + 20, &s.memsz);
    if (s.filesz > s.memsz || !f.Has(s.offset, s.filesz)) {
      return Fail(error, "ELF segment " + std::to_string(i) + " lies outside the file");
    }
    if (uint64_t{s.vaddr} + s.memsz > 0x100000000ull) {
      return Fail(error, "ELF segment " + std::to_string(i) + " runs past 4 GiB");
    }
    if (!s.memsz) continue;
    low = std::min<uint64_t>(low, s.vaddr);
    high = std::max<uint64_t>(high, uint64_t{s.vaddr} + s.memsz);
    segments.push_back(s);
  }
  if (segments.empty()) return Fail(error, "ELF has no loadable segment");
  if (high - low > kMaxImageSize) return Fail(error, "ELF image is too large");
  ExecutableImage img;
  img.kind = ExecutableImage::Kind::kElf;
  img.image_base = static_cast<uint32_t>(low);
  img.image_size = static_cast<uint32_t>(high - low);
  img.entry_point = entry;
  img.default_stack_size = 1024 * 1024;
  if (range_check && !range_check(img.image_base, img.image_size, error))
    return false;
  img.image.assign(img.image_size, 0);
  for (const Segment& s : segments) {
    std::memcpy(img.image.data() + (s.vaddr - low), file.data() + s.offset, s.filesz);
  }
  *out = std::move(img);
  return true;
}

bool AesEcbCryptBlock(const AesKey& key, bool encrypt, const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int len = 0, fin = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, 16) == 1 &&
            EVP_CipherFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && len + fin == 16;
}

bool AesCbcCrypt(const AesKey& key, bool encrypt, std::span<const uint8_t> in, uint8_t* out) {
  // Whole blocks only; a trailing partial block stays as it is.
  const size_t whole = in.size() & ~size_t{15};
  if (in.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  if (whole != in.size()) std::memmove(out + whole, in.data() + whole, in.size() - whole);
  if (!whole) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  const uint8_t iv[16] = {};
  int len = 0, fin = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(whole)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && static_cast<size_t>(len + fin) == whole;
}

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return digest;
}

}  // namespace qov::system
