#pragma once

// The executable image container, as this runtime reads it (loader) and writes it (the test-image
// writer in tools/). This header is the one description of the layout; both sides use it.
//
// All multi-byte fields are big-endian. Offsets are bytes from the start of the file unless said.
//
// File header (24 bytes):
//   +0  magic               "XEX2" (0x58455832) or "XEX1" (0x58455831)
//   +4  module flags
//   +8  header size         bytes from the file start to the end of the header area; the image
//                           data (possibly encrypted and compressed) starts here
//   +12 reserved
//   +16 security info offset
//   +20 optional-header count
//   +24 optional headers    count x {key, value}
//
// Optional-header keys: the low byte tells where the data is. 0x00 and 0x01: the value itself is
// the data. 0xFF: the value is the file offset of a block whose first word is its size in bytes.
// Any other n: the value is the file offset of a block of n words.
//
// Security info (at its offset; XEX2 form, the XEX1 form in brackets where it differs):
//   +0x000 header size, +0x004 image size, +0x008 RSA signature (256 bytes),
//   +0x108 [image info size], +0x10C image flags, +0x110 load address (the image base),
//   +0x114 section digest (20), +0x128 import table count, +0x12C import table digest (20),
//   +0x140 media id (16)            [XEX1: +0x140 file key]
//   +0x150 file key (16)            the image key, AES-128-ECB encrypted with the console key
//   +0x160 export table, +0x164 header digest (20), +0x178 region, +0x17C allowed media types,
//   +0x180 page descriptor count.
//
// File format info (key 0x000003FF): +0 info size, +4 encryption type (16 bits: 0 none, 1 AES),
// +6 compression type (16 bits: 0 none, 1 basic, 2 LZX, 3 delta patch), then
//   basic:  (info size - 8) / 8 blocks of {data size, zero size}: the image is each block's data
//           followed by that many zero bytes;
//   LZX:    +8 window size (a power of two, 32 KiB to 2 MiB), +12 first block size, +16 first
//           block SHA-1 (20). Each block holds {next block size, next block SHA-1 (20)} and then
//           chunks of {16-bit size, LZX data} up to a chunk of size 0; the SHA-1 covers the whole
//           block. The chunks of all blocks form one LZX stream that decodes to the image.
//   delta:  +8 window size of the LZX-delta records (128 KiB to 32 MiB).
// Encryption is AES-128-CBC with a zero IV over the whole image data, with the image key.
//
// Resource info (key 0x000002FF): +0 size, then records of 16 bytes up to the block's end:
//   +0 name (8 bytes, zero-padded), +8 guest address, +12 size.
//
// Import libraries (key 0x000103FF): +0 size, +4 name table size, +8 name count, +12 names
// (NUL-terminated, the table padded to 4 bytes), then library records up to the block's end:
//   +0 record size, +4 digest (20), +24 id, +28 version, +32 minimum version, +36 16-bit name
//   index, +38 16-bit import count, +40 count x guest address of an import record.
// An import record in the image is a word: record type in bits 24-31 (0 variable, 1 function
// thunk) and the export's ordinal in bits 0-15.
//
// Delta patch (".xexp"): an image file with compression type 3 and a delta-patch descriptor
// (key 0x000005FF):
//   +0x00 size (at least 76), +0x04 target version, +0x08 source version,
//   +0x0C SHA-1 of the base image (20), +0x20 base image's encrypted file key (16),
//   +0x30 size of the target headers, +0x34 source offset, +0x38 source size, +0x3C target
//   offset of the header bytes carried over, +0x40 source offset, +0x44 source size, +0x48 target
//   offset of the image bytes carried over, +0x4C the delta records of the headers.
// Patching builds the new headers (target size, zero-filled) from the carried-over range of the
// base headers and then applies the header records to them; it builds the new image (the patch's
// image size, zero-filled) from the carried-over range of the base image and applies the records
// of the patch's image data. A delta record is {old address, new address, 16-bit uncompressed
// length, 16-bit compressed length, data}: compressed length 0 fills the new range with zeros, 1
// copies from the old range, any other value is that many bytes of LZX-delta data whose reference
// is the old range (as it was before the record). Both lengths 0 end the records.
//
// Versions are big-endian words: major version in bits 0-3, minor in bits 4-7, build in bits 8-23
// and fix level in bits 24-31; title update 2.0.1.0 is the value 0x00000102.

#include <cstdint>

namespace qov::system::xex {

inline constexpr uint32_t kMagicXex2 = 0x58455832;
inline constexpr uint32_t kMagicXex1 = 0x58455831;
inline constexpr uint32_t kFileHeaderSize = 24;

// File header fields.
inline constexpr uint32_t kOffMagic = 0;
inline constexpr uint32_t kOffModuleFlags = 4;
inline constexpr uint32_t kOffHeaderSize = 8;
inline constexpr uint32_t kOffSecurityInfo = 16;
inline constexpr uint32_t kOffHeaderCount = 20;

// Optional-header keys.
enum HeaderKey : uint32_t {
  kKeyResourceInfo = 0x000002FF,
  kKeyFileFormatInfo = 0x000003FF,
  kKeyDeltaPatchDescriptor = 0x000005FF,
  kKeyBoundingPath = 0x000080FF,
  kKeyOriginalBaseAddress = 0x00010001,
  kKeyEntryPoint = 0x00010100,
  kKeyImageBaseAddress = 0x00010201,
  kKeyImportLibraries = 0x000103FF,
  kKeyChecksumTimestamp = 0x00018002,
  kKeyOriginalPeName = 0x000183FF,
  kKeyStaticLibraries = 0x000200FF,
  kKeyTlsInfo = 0x00020104,
  kKeyDefaultStackSize = 0x00020200,
  kKeyDefaultFilesystemCacheSize = 0x00020301,
  kKeyDefaultHeapSize = 0x00020401,
  kKeySystemFlags = 0x00030000,
  kKeyExecutionInfo = 0x00040006,
  kKeyTitleWorkspaceSize = 0x00040201,
  kKeyGameRatings = 0x00040310,
  kKeyLanKey = 0x00040404,
  kKeyXbox360Logo = 0x000405FF,
  kKeyMultidiscMediaIds = 0x000406FF,
  kKeyAlternateTitleIds = 0x000407FF,
  kKeyAdditionalTitleMemory = 0x00040801,
  kKeyExportsByName = 0x00E10402,
};

// Security info fields.
inline constexpr uint32_t kSecHeaderSize = 0x000;
inline constexpr uint32_t kSecImageSize = 0x004;
inline constexpr uint32_t kSecImageFlags = 0x10C;
inline constexpr uint32_t kSecLoadAddress = 0x110;
inline constexpr uint32_t kSecFileKeyXex2 = 0x150;
inline constexpr uint32_t kSecFileKeyXex1 = 0x140;
inline constexpr uint32_t kSecMinimumSize = 0x184;

// File format info.
enum class Encryption : uint16_t { kNone = 0, kAes = 1 };
enum class Compression : uint16_t { kNone = 0, kBasic = 1, kLzx = 2, kDelta = 3 };
inline constexpr uint32_t kFormatInfoHeaderSize = 8;

// Execution info (24 bytes).
inline constexpr uint32_t kExecMediaId = 0;
inline constexpr uint32_t kExecVersion = 4;
inline constexpr uint32_t kExecBaseVersion = 8;
inline constexpr uint32_t kExecTitleId = 12;
inline constexpr uint32_t kExecInfoSize = 24;

// TLS info (16 bytes): slot count, raw data address, data size, raw data size.
inline constexpr uint32_t kTlsInfoSize = 16;

// Resource info.
inline constexpr uint32_t kResourceRecordSize = 16;
inline constexpr uint32_t kResourceNameSize = 8;

// Import libraries.
inline constexpr uint32_t kImportNamesSize = 4;
inline constexpr uint32_t kImportNameCount = 8;
inline constexpr uint32_t kImportNames = 12;
inline constexpr uint32_t kImportLibraryHeaderSize = 40;

// Delta-patch descriptor.
inline constexpr uint32_t kDeltaSize = 0x00;
inline constexpr uint32_t kDeltaTargetVersion = 0x04;
inline constexpr uint32_t kDeltaSourceVersion = 0x08;
inline constexpr uint32_t kDeltaSourceDigest = 0x0C;
inline constexpr uint32_t kDeltaSourceFileKey = 0x20;
inline constexpr uint32_t kDeltaTargetHeaderSize = 0x30;
inline constexpr uint32_t kDeltaHeadersSourceOffset = 0x34;
inline constexpr uint32_t kDeltaHeadersSourceSize = 0x38;
inline constexpr uint32_t kDeltaHeadersTargetOffset = 0x3C;
inline constexpr uint32_t kDeltaImageSourceOffset = 0x40;
inline constexpr uint32_t kDeltaImageSourceSize = 0x44;
inline constexpr uint32_t kDeltaImageTargetOffset = 0x48;
inline constexpr uint32_t kDeltaHeaderRecords = 0x4C;
inline constexpr uint32_t kDeltaDescriptorMinimumSize = 76;
inline constexpr uint32_t kDeltaRecordHeaderSize = 12;

// Where an optional header's data lies, from the low byte of its key.
inline constexpr bool HeaderValueIsInline(uint32_t key) { return (key & 0xFF) <= 1; }
inline constexpr bool HeaderHasSizedBlock(uint32_t key) { return (key & 0xFF) == 0xFF; }
inline constexpr uint32_t HeaderBlockWords(uint32_t key) { return key & 0xFF; }

}  // namespace qov::system::xex
