/*
 * Builds complete XEX files and delta patches in memory. Both paths first place resources and
 * import records in the image, then produce the data part, describe it in a format-info block, and
 * let BuildHeaders lay out the header area that precedes it. WriteXex stores the image plain,
 * zero-run compressed or LZX compressed. WriteXexPatch runs DeltaRecords twice: the header records
 * go into a descriptor in the header area, the image records become the data. Encryption comes
 * last and covers only the data, so sizes and hashes describe the bytes before encryption.
 */
#include "tools/xex_writer/xex_writer.h"

#include "system/xtypes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace qov::tools {
namespace xex = system::xex;
namespace {

// Overwrites four bytes in place; the caller makes sure that at + 4 lies within v.
void PutBe32(std::vector<uint8_t>& v, size_t at, uint32_t value) { StoreBE32(v.data() + at, value); }
void AppendBe32(std::vector<uint8_t>& v, uint32_t value) {
  v.resize(v.size() + 4);
  PutBe32(v, v.size() - 4, value);
}
void AppendBe16(std::vector<uint8_t>& v, uint16_t value) {
  v.push_back(static_cast<uint8_t>(value >> 8));
  v.push_back(static_cast<uint8_t>(value));
}
std::vector<uint8_t> Be32Block(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> v;
  for (uint32_t w : words) AppendBe32(v, w);
  return v;
}

// Turns 32768 into 15. Zero and sizes between powers of two throw; whether the window suits the
// encoder is checked in LzxEncode.
uint32_t WindowBitsOf(uint32_t size) {
  uint32_t bits = 0;
  while ((1u << bits) < size) ++bits;
  if ((1u << bits) != size) throw std::invalid_argument("window size is not a power of two");
  return bits;
}

// The header area: file header, optional-header table, blocks, security info.
std::vector<uint8_t> BuildHeaders(const XexWriteOptions& o, uint32_t image_size,
                                  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks,
                                  const system::AesKey& encrypted_file_key) {
  // The caller's blocks come first, so the file format info leads the table. An entry point of 0
  // leaves the header out.
  if (o.entry_point) blocks.push_back({xex::kKeyEntryPoint, Be32Block({o.entry_point})});
  blocks.push_back({xex::kKeyImageBaseAddress, Be32Block({o.image_base})});
  if (o.default_stack_size) {
    blocks.push_back({xex::kKeyDefaultStackSize, Be32Block({*o.default_stack_size})});
  }
  if (o.write_execution_info) {
    std::vector<uint8_t> exec(xex::kExecInfoSize, 0);
    PutBe32(exec, xex::kExecMediaId, o.media_id);
    PutBe32(exec, xex::kExecVersion, o.version);
    PutBe32(exec, xex::kExecBaseVersion, o.base_version);
    PutBe32(exec, xex::kExecTitleId, o.title_id);
    blocks.push_back({xex::kKeyExecutionInfo, exec});
  }
  if (o.tls) {
    blocks.push_back({xex::kKeyTlsInfo, Be32Block({o.tls->slot_count, o.tls->raw_data_address,
                                                  o.tls->data_size, o.tls->raw_data_size})});
  }
  if (!o.alternate_title_ids.empty()) {
    std::vector<uint8_t> alt;
    // The size word counts itself: two ids give 12.
    AppendBe32(alt, static_cast<uint32_t>(4 + 4 * o.alternate_title_ids.size()));
    for (uint32_t id : o.alternate_title_ids) AppendBe32(alt, id);
    blocks.push_back({xex::kKeyAlternateTitleIds, alt});
  }
  if (!o.imports.empty()) {
    // Library names form one zero-terminated string table, padded to four bytes so that the words
    // after it stay aligned.
    std::vector<uint8_t> names;
    for (const auto& lib : o.imports) {
      names.insert(names.end(), lib.name.begin(), lib.name.end());
      names.push_back(0);
    }
    while (names.size() % 4) names.push_back(0);
    std::vector<uint8_t> block;
    // Placeholder for the total size, filled in once the libraries are appended.
    AppendBe32(block, 0);
    AppendBe32(block, static_cast<uint32_t>(names.size()));
    AppendBe32(block, static_cast<uint32_t>(o.imports.size()));
    block.insert(block.end(), names.begin(), names.end());
    for (size_t i = 0; i < o.imports.size(); ++i) {
      const auto& lib = o.imports[i];
      const size_t start = block.size();
      // The 40 fixed bytes are this size, 20 zero bytes, three words and two halfwords; three
      // records give 52.
      AppendBe32(block, static_cast<uint32_t>(40 + 4 * lib.records.size()));
      block.resize(block.size() + 20, 0);
      AppendBe32(block, lib.id);
      AppendBe32(block, lib.version);
      AppendBe32(block, lib.min_version);
      // The library's name is given as its index in the string table, so names and libraries must
      // keep the same order.
      AppendBe16(block, static_cast<uint16_t>(i));
      AppendBe16(block, static_cast<uint16_t>(lib.records.size()));
      for (const auto& rec : lib.records) AppendBe32(block, rec.address);
      (void)start;
    }
    PutBe32(block, 0, static_cast<uint32_t>(block.size()));
    blocks.push_back({xex::kKeyImportLibraries, block});
  }
  if (!o.resources.empty()) {
    std::vector<uint8_t> block;
    AppendBe32(block, static_cast<uint32_t>(4 + xex::kResourceRecordSize * o.resources.size()));
    for (const auto& resource : o.resources) {
      // A fixed-width, zero-filled field. WithResources has already rejected names that would
      // overrun it.
      std::vector<uint8_t> name(xex::kResourceNameSize, 0);
      std::copy(resource.name.begin(), resource.name.end(), name.begin());
      block.insert(block.end(), name.begin(), name.end());
      AppendBe32(block, resource.address);
      AppendBe32(block, static_cast<uint32_t>(resource.bytes.size()));
    }
    blocks.push_back({xex::kKeyResourceInfo, block});
  }
  for (const auto& extra : o.extra_headers) blocks.push_back(extra);

  const size_t count = blocks.size();
  // The table is allocated in full before any block is appended, so block offsets are final when
  // they are written.
  std::vector<uint8_t> h(xex::kFileHeaderSize + 8 * count, 0);
  PutBe32(h, xex::kOffMagic, o.magic);
  PutBe32(h, xex::kOffModuleFlags, o.module_flags);
  PutBe32(h, xex::kOffHeaderCount, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const auto& [key, data] = blocks[i];
    PutBe32(h, xex::kFileHeaderSize + 8 * i, key);
    // Inline keys keep their value in the table entry itself. Up to four bytes are read
    // big-endian, so the data 12 34 gives 0x1234.
    if (xex::HeaderValueIsInline(key)) {
      uint32_t value = 0;
      for (size_t b = 0; b < 4 && b < data.size(); ++b) value = (value << 8) | data[b];
      PutBe32(h, xex::kFileHeaderSize + 8 * i + 4, value);
      continue;
    }
    while (h.size() % 8) h.push_back(0);
    // The padding is done first, so the stored offset is where the data really begins, counted
    // from the start of the file.
    PutBe32(h, xex::kFileHeaderSize + 8 * i + 4, static_cast<uint32_t>(h.size()));
    h.insert(h.end(), data.begin(), data.end());
  }
  while (h.size() % 16) h.push_back(0);
  const uint32_t security = static_cast<uint32_t>(h.size());
  h.resize(h.size() + xex::kSecMinimumSize, 0);
  PutBe32(h, security + xex::kSecHeaderSize, xex::kSecMinimumSize);
  PutBe32(h, security + xex::kSecImageSize, image_size);
  PutBe32(h, security + xex::kSecLoadAddress, o.image_base);
  // The two container magics keep the file key at different places in the security info.
  const uint32_t key_at =
      o.magic == xex::kMagicXex1 ? xex::kSecFileKeyXex1 : xex::kSecFileKeyXex2;
  std::memcpy(h.data() + security + key_at, encrypted_file_key.data(), 16);
  while (h.size() % 16) h.push_back(0);
  PutBe32(h, xex::kOffSecurityInfo, security);
  // The header size is a multiple of 16 and is also where the data begins, because the callers
  // append it directly.
  PutBe32(h, xex::kOffHeaderSize, static_cast<uint32_t>(h.size()));
  return h;
}

// Format info: its own total size, the encryption flag, the compression type, then whatever that
// compression needs to be decoded. For LZX this includes the first block's hash, so the data must
// be compressed before this is called.
std::vector<uint8_t> FormatInfo(const XexWriteOptions& o, xex::Compression compression,
                                std::span<const uint8_t> extra) {
  std::vector<uint8_t> info;
  AppendBe32(info, static_cast<uint32_t>(xex::kFormatInfoHeaderSize + extra.size()));
  AppendBe16(info, o.encrypt ? 1 : 0);
  AppendBe16(info, static_cast<uint16_t>(compression));
  info.insert(info.end(), extra.begin(), extra.end());
  return info;
}

// The session key encrypted under the console key, as stored in the security info. Without
// encryption the field stays zero-filled.
system::AesKey EncryptedFileKey(const system::AesKey& console, const system::AesKey& session,
                                bool encrypt) {
  system::AesKey out{};
  if (encrypt) system::AesEcbCryptBlock(console, true, session.data(), out.data());
  return out;
}

// Pads with zeros to the 16-byte AES block, so the data can grow by up to 15 bytes; sizes recorded
// earlier do not include them.
void EncryptData(std::vector<uint8_t>& data, const system::AesKey& session) {
  while (data.size() % 16) data.push_back(0);
  std::vector<uint8_t> out(data.size());
  if (!system::AesCbcCrypt(session, true, data, out.data())) {
    throw std::runtime_error("image encryption failed");
  }
  data = std::move(out);
}

// Basic compression: data runs separated by zero runs of at least 64 bytes.
void BasicBlocks(std::span<const uint8_t> image, std::vector<uint8_t>* data,
                 std::vector<uint8_t>* info_blocks) {
  size_t i = 0;
  // Each pass emits one pair of data size and zero size. 100 nonzero bytes, 70 zeros and 10
  // nonzero bytes give (100, 70) and (10, 0). An image that starts with a long zero run begins
  // with a pair whose data size is 0.
  while (i < image.size()) {
    size_t data_start = i;
    size_t zero_start = image.size();
    size_t j = i;
    while (j < image.size()) {
      if (image[j] == 0) {
        size_t k = j;
        while (k < image.size() && image[k] == 0) ++k;
        // A run shorter than 64 bytes stays in the data, since a new pair costs 8 bytes; at the
        // end of the image any run counts.
        if (k - j >= 64 || k == image.size()) {
          zero_start = j;
          break;
        }
        // Jumps over the short run so that it is not measured again for each of its bytes.
        j = k;
      } else {
        ++j;
      }
    }
    size_t zero_end = zero_start;
    while (zero_end < image.size() && image[zero_end] == 0) ++zero_end;
    data->insert(data->end(), image.begin() + data_start, image.begin() + zero_start);
    AppendBe32(*info_blocks, static_cast<uint32_t>(zero_start - data_start));
    AppendBe32(*info_blocks, static_cast<uint32_t>(zero_end - zero_start));
    i = zero_end;
  }
}

// LZX compression: the stream cut into chunks, the chunks grouped into SHA-1-chained blocks.
void LzxBlocks(std::span<const uint8_t> image, const XexWriteOptions& o,
               std::vector<uint8_t>* data, std::vector<uint8_t>* info_extra) {
  LzxEncodeOptions lo;
  lo.window_bits = WindowBitsOf(o.lzx_window_size);
  lo.mode = o.lzx_mode;
  // No reference and no delta framing: the stream stands alone, and its window must lie between
  // 2^15 and 2^21.
  std::vector<uint8_t> stream = LzxEncode(image, {}, lo);
  // Chunks cut the stream at fixed sizes, regardless of LZX frames: a 0x10000-byte stream gives
  // 0x7FF0, 0x7FF0 and 0x20.
  constexpr size_t kChunk = 0x7FF0;
  std::vector<std::vector<uint8_t>> bodies;
  for (size_t at = 0; at < stream.size();) {
    std::vector<uint8_t> body;
    // Treats 0 chunks per block as 1; otherwise `at` would never advance and the outer loop would
    // not end.
    for (uint32_t c = 0; c < std::max(1u, o.lzx_chunks_per_block) && at < stream.size(); ++c) {
      size_t n = std::min(kChunk, stream.size() - at);
      AppendBe16(body, static_cast<uint16_t>(n));
      body.insert(body.end(), stream.begin() + at, stream.begin() + at + n);
      at += n;
    }
    // A chunk size of 0 ends the block.
    AppendBe16(body, 0);
    bodies.push_back(std::move(body));
  }
  // Chain from the last block: each block names the size and SHA-1 of the one after it.
  std::vector<std::vector<uint8_t>> blocks(bodies.size());
  // The last block has no successor, so it carries size 0 and a zero-filled hash.
  uint32_t next_size = 0;
  std::array<uint8_t, 20> next_hash{};
  for (size_t i = bodies.size(); i-- > 0;) {
    std::vector<uint8_t> block;
    AppendBe32(block, next_size);
    block.insert(block.end(), next_hash.begin(), next_hash.end());
    block.insert(block.end(), bodies[i].begin(), bodies[i].end());
    next_size = static_cast<uint32_t>(block.size());
    // Hashes the whole block including its link to the next one, so a change in any block alters
    // the hashes of those before it. This is why the blocks are built from the back.
    next_hash = system::Sha1(block);
    blocks[i] = std::move(block);
  }
  for (auto& b : blocks) data->insert(data->end(), b.begin(), b.end());
  // After the loop next_size and next_hash describe the first block; the format info stores them
  // as the start of the chain.
  AppendBe32(*info_extra, o.lzx_window_size);
  AppendBe32(*info_extra, next_size);
  info_extra->insert(info_extra->end(), next_hash.begin(), next_hash.end());
}

// One patch record: source address, target address, uncompressed length, compressed length,
// payload. DeltaRecords uses compressed length 0 for a zero fill, 1 for a copy and larger values
// for LZX data.
void AppendRecord(std::vector<uint8_t>& out, uint32_t old_addr, uint32_t new_addr, uint16_t ulen,
                  uint16_t clen, std::span<const uint8_t> payload = {}) {
  AppendBe32(out, old_addr);
  AppendBe32(out, new_addr);
  AppendBe16(out, ulen);
  AppendBe16(out, clen);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Records that turn `old_data` (already carried into the target) into `new_data`, chunk by chunk:
// unchanged chunks are skipped, zero chunks filled, chunks found elsewhere in the old data copied,
// and the rest coded as LZX-delta against the old chunk at the same place.
std::vector<uint8_t> DeltaRecords(std::span<const uint8_t> old_data,
                                  std::span<const uint8_t> new_data, uint32_t window_bits) {
  constexpr size_t kChunk = 0x8000;
  // Full chunks of the old data keyed by their content. emplace keeps the first entry, so
  // duplicates resolve to the lowest offset.
  std::unordered_map<std::string, uint32_t> old_chunks;
  for (size_t at = 0; at + kChunk <= old_data.size(); at += kChunk) {
    old_chunks.emplace(std::string(reinterpret_cast<const char*>(old_data.data() + at), kChunk),
                       static_cast<uint32_t>(at));
  }
  std::vector<uint8_t> out;
  // Mirrors what the target holds while the records are applied in order: first the old bytes, cut
  // or zero-extended to the new size, then the chunks already handled.
  std::vector<uint8_t> target(new_data.size(), 0);
  std::memcpy(target.data(), old_data.data(), std::min(old_data.size(), target.size()));
  for (size_t at = 0; at < new_data.size(); at += kChunk) {
    const size_t n = std::min(kChunk, new_data.size() - at);
    auto chunk = new_data.subspan(at, n);
    auto current = std::span<const uint8_t>(target).subspan(at, n);
    // The target already holds these bytes, so no record is needed. This also covers zero chunks
    // past the end of the old data.
    if (std::equal(chunk.begin(), chunk.end(), current.begin())) continue;
    const uint32_t addr = static_cast<uint32_t>(at);
    if (std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0; })) {
      AppendRecord(out, addr, addr, static_cast<uint16_t>(n), 0);
    } else if (auto it = old_chunks.find(std::string(reinterpret_cast<const char*>(chunk.data()), n));
               n == kChunk && it != old_chunks.end() && it->second + n <= target.size() &&
               std::equal(chunk.begin(), chunk.end(), target.begin() + it->second)) {
      AppendRecord(out, it->second, addr, static_cast<uint16_t>(n), 1);
    } else {
      LzxEncodeOptions lo;
      lo.window_bits = window_bits;
      lo.delta = true;
      // The reference is the target's present content at the same place. It has the chunk's
      // length, at most 32768 bytes, so it fits the smallest window and the result is a single
      // frame.
      auto encoded = LzxEncode(chunk, current, lo);
      // Lengths 0 and 1 already mean fill and copy, so real LZX data needs at least 2 bytes.
      if (encoded.size() < 2 || encoded.size() > 0xFFFF) {
        throw std::runtime_error("delta record does not fit its 16-bit length");
      }
      AppendRecord(out, addr, addr, static_cast<uint16_t>(n),
                   static_cast<uint16_t>(encoded.size()), encoded);
    }
    // Keeps the mirror in step for the copy checks and references of later chunks.
    std::memcpy(target.data() + at, chunk.data(), n);
  }
  // An all-zero record ends the list; real records have a nonzero uncompressed length, so they
  // cannot be mistaken for it.
  AppendRecord(out, 0, 0, 0, 0);
  return out;
}

}  // namespace

// The image with each import record's word stored at its address.
std::vector<uint8_t> WithImportRecords(std::span<const uint8_t> image, const XexWriteOptions& o) {
  std::vector<uint8_t> out(image.begin(), image.end());
  for (const auto& lib : o.imports) {
    for (const auto& rec : lib.records) {
      // For an address below the image base the subtraction wraps; the first test below catches
      // that case, and 64 bits keep the sum in the second from overflowing near the top of the
      // address space.
      const uint64_t at = uint64_t{rec.address} - o.image_base;
      if (rec.address < o.image_base || at + 4 > out.size()) {
        throw std::invalid_argument("import record outside the image");
      }
      // The type fills the top byte: type 1 with ordinal 0x123 is stored as 0x01000123.
      PutBe32(out, at, (uint32_t{rec.type} << 24) | rec.ordinal);
    }
  }
  return out;
}

namespace {

// The image with the resources copied in (those without an address appended after it) and the
// options with every resource's address set.
std::pair<std::vector<uint8_t>, XexWriteOptions> WithResources(std::span<const uint8_t> image_in,
                                                               const XexWriteOptions& options) {
  // Works on copies, so the caller's image and options stay as they were.
  std::vector<uint8_t> image(image_in.begin(), image_in.end());
  XexWriteOptions o = options;
  for (auto& resource : o.resources) {
    if (resource.name.empty() || resource.name.size() > xex::kResourceNameSize)
      throw std::invalid_argument("a resource name has 1 to 8 characters");
    // Address 0 asks for a place after the image. Start and size are rounded up to 4 KiB: 0x1001
    // bytes after an image of 0x12345 bytes start at offset 0x13000 and take 0x2000.
    if (resource.address == 0) {
      const size_t at = (image.size() + 0xFFF) & ~size_t{0xFFF};
      image.resize(at + ((resource.bytes.size() + 0xFFF) & ~size_t{0xFFF}), 0);
      resource.address = o.image_base + static_cast<uint32_t>(at);
    }
    // Checked against the image as grown so far, so a fixed address may also lie in pages added
    // for an earlier resource.
    const uint64_t at = uint64_t{resource.address} - o.image_base;
    if (resource.address < o.image_base || at + resource.bytes.size() > image.size())
      throw std::invalid_argument("resource " + resource.name + " lies outside the image");
    std::copy(resource.bytes.begin(), resource.bytes.end(), image.begin() + at);
  }
  return {std::move(image), std::move(o)};
}

}  // namespace

// Returns the header area followed directly by the data. Throws std::invalid_argument for the
// delta type, for resources or import records outside the image, and for unusable LZX windows.
std::vector<uint8_t> WriteXex(std::span<const uint8_t> image_in, const XexWriteOptions& options) {
  // Resources come first because they can enlarge the image and receive addresses that the headers
  // need. Import records are stored afterwards and win where the two overlap.
  auto [placed, o] = WithResources(image_in, options);
  const std::vector<uint8_t> image = WithImportRecords(placed, o);
  std::vector<uint8_t> data, info_extra;
  switch (o.compression) {
    case xex::Compression::kNone:
      data.assign(image.begin(), image.end());
      break;
    case xex::Compression::kBasic:
      BasicBlocks(image, &data, &info_extra);
      break;
    case xex::Compression::kLzx:
      LzxBlocks(image, o, &data, &info_extra);
      break;
    case xex::Compression::kDelta:
      throw std::invalid_argument("use WriteXexPatch for delta patches");
  }
  auto format = FormatInfo(o, o.compression, info_extra);
  // The security info takes the size of the unpacked image, not that of the compressed data.
  auto headers = BuildHeaders(o, static_cast<uint32_t>(image.size()),
                              {{xex::kKeyFileFormatInfo, format}},
                              EncryptedFileKey(o.console_key, o.session_key, o.encrypt));
  // Encrypting after compression means that the block hashes cover the plain blocks, so a reader
  // decrypts first and then checks them.
  if (o.encrypt) EncryptData(data, o.session_key);
  headers.insert(headers.end(), data.begin(), data.end());
  return headers;
}

// Writes a patch that turns base into the new image and its headers. The result has its own header
// area, with the descriptor among its optional headers, followed by the image records.
std::vector<uint8_t> WriteXexPatch(const system::ExecutableImage& base,
                                   std::span<const uint8_t> new_image_in,
                                   const XexWriteOptions& new_headers_in,
                                   const XexPatchOptions& po) {
  const auto [new_image, new_headers] = WithResources(new_image_in, new_headers_in);
  const uint32_t bits = WindowBitsOf(po.window_size);
  // The patched headers: those of a plain image of the new bytes.
  XexWriteOptions plain = new_headers;
  plain.encrypt = false;
  // The header area that a patched module ends up with: no compression, no encryption and a
  // zero-filled key field. It is only the target of the comparison and is not written to the file
  // itself.
  std::vector<uint8_t> target_headers =
      BuildHeaders(plain, static_cast<uint32_t>(new_image.size()),
                   {{xex::kKeyFileFormatInfo, FormatInfo(plain, xex::Compression::kNone, {})}},
                   system::AesKey{});
  // Header records against the base headers carried over at offset 0.
  const uint32_t carried = static_cast<uint32_t>(std::min(base.headers.size(), target_headers.size()));
  // Only the part that fits both header areas counts as old data; anything beyond it starts out as
  // zeros in DeltaRecords.
  auto header_records =
      DeltaRecords(std::span<const uint8_t>(base.headers).first(carried), target_headers, bits);
  // Image records against the base image carried over at offset 0.
  const uint32_t image_carried = static_cast<uint32_t>(std::min(base.image.size(), new_image.size()));
  // Import records are stored in the new image before the comparison, so the patched image holds
  // them just as WriteXex would write them.
  auto image_records = DeltaRecords(std::span<const uint8_t>(base.image).first(image_carried),
                                    WithImportRecords(new_image, new_headers), bits);

  std::vector<uint8_t> desc(xex::kDeltaHeaderRecords, 0);
  desc.insert(desc.end(), header_records.begin(), header_records.end());
  // Taken before the padding below, so the size covers the fixed fields and the header records but
  // not the filler.
  PutBe32(desc, xex::kDeltaSize, static_cast<uint32_t>(desc.size()));
  PutBe32(desc, xex::kDeltaTargetVersion, po.target_version);
  PutBe32(desc, xex::kDeltaSourceVersion, base.version);
  // The digest covers the whole base image, not just the carried part, and so ties the patch to
  // exactly this base.
  auto digest = system::Sha1(base.image);
  std::memcpy(desc.data() + xex::kDeltaSourceDigest, digest.data(), 20);
  std::memcpy(desc.data() + xex::kDeltaSourceFileKey, base.file_key.data(), 16);
  PutBe32(desc, xex::kDeltaTargetHeaderSize, static_cast<uint32_t>(target_headers.size()));
  // The source and target offsets are 0 because both carry-overs start at the beginning, which is
  // the layout DeltaRecords assumed for its addresses.
  PutBe32(desc, xex::kDeltaHeadersSourceOffset, 0);
  PutBe32(desc, xex::kDeltaHeadersSourceSize, carried);
  PutBe32(desc, xex::kDeltaHeadersTargetOffset, 0);
  PutBe32(desc, xex::kDeltaImageSourceOffset, 0);
  PutBe32(desc, xex::kDeltaImageSourceSize, image_carried);
  PutBe32(desc, xex::kDeltaImageTargetOffset, 0);
  while (desc.size() % 4) desc.push_back(0);

  XexWriteOptions patch_headers = new_headers;
  patch_headers.version = po.target_version;
  // Encryption and keys of the patch file come from the patch options, independent of those given
  // for the new headers.
  patch_headers.encrypt = po.encrypt;
  // Must happen before BuildHeaders, which copies the descriptor into the header area.
  patch_headers.extra_headers.push_back({xex::kKeyDeltaPatchDescriptor, desc});
  std::vector<uint8_t> window;
  // For delta compression the format info carries just the window size, which must be the one the
  // records were encoded with.
  AppendBe32(window, po.window_size);
  auto format = FormatInfo(patch_headers, xex::Compression::kDelta, window);
  auto headers = BuildHeaders(patch_headers, static_cast<uint32_t>(new_image.size()),
                              {{xex::kKeyFileFormatInfo, format}},
                              EncryptedFileKey(po.console_key, po.session_key, po.encrypt));
  // The image records already hold compressed payloads, so they become the data part unchanged.
  std::vector<uint8_t> data = std::move(image_records);
  if (po.encrypt) EncryptData(data, po.session_key);
  headers.insert(headers.end(), data.begin(), data.end());
  return headers;
}

}  // namespace qov::tools
