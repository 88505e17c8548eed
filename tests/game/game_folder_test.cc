/*
 * Builds sound and damaged game folders on disk and checks the result number ValidateGameFolder
 * gives for each. Image and Patch make file bytes with the XEX writer, the cases then edit
 * big-endian header fields in place, and WriteSet stores the pair as default.xex and default.xexp
 * in a fresh temporary folder. The edits rely on one layout: header size at byte 8, entry count at
 * 20, then from 24 on 8-byte entries of key and value. Later tests bound how much of a huge header
 * is read and call XexHeaderFile directly for patch versions and for reads at the end of the file.
 */
#include "game/game_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "tools/xex_writer/xex_writer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

uint32_t GetBe32(const Bytes& bytes, size_t at) {
  // Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a high
  // byte of 0x80 or more would not fit there after << 24. The index is not checked, so at + 3 must
  // lie inside the bytes.
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}
void PutBe32(Bytes& bytes, size_t at, uint32_t value) {
  // The shifts run 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78.
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The table index of the first optional header with `key`.
size_t HeaderEntry(const Bytes& file, uint32_t key) {
  const uint32_t count = GetBe32(file, 20);
  for (uint32_t i = 0; i < count; ++i) {
    // The result is a byte offset into the file: the third entry gives 24 + 8 * 2 = 40, and its
    // value field is at 44.
    if (GetBe32(file, 24 + 8 * i) == key)
      return 24 + 8 * i;
  }
  ADD_FAILURE() << "no optional header " << std::hex << key;
  // ADD_FAILURE does not stop the caller, so something must be returned; 0 cannot be a real entry,
  // since the table starts at 24.
  return 0;
}

// The defaults describe the image that the supported set needs, so a case names only the field it
// changes. Both versions are 2 by default; cases that must tell them apart set them to different
// values.
struct ImageFields {
  uint32_t title_id = kSupportedTitleId;
  uint32_t version = 0x00000002;
  uint32_t base_version = 0x00000002;
  bool execution_info_twice = false;
};

Bytes Image(const ImageFields& fields = {}) {
  qov::tools::XexWriteOptions options;
  options.title_id = fields.title_id;
  options.version = fields.version;
  options.base_version = fields.base_version;
  if (fields.execution_info_twice) {
    options.extra_headers.push_back({XexHeaderFile::kKeyExecutionInfo, Bytes(24, 0)});
  }
  const Bytes code(0x200, 0x60);
  return qov::tools::WriteXex(code, options);
}

// A patch file: a writer-made image whose optional headers carry a patch descriptor of
// `descriptor_size` bytes (its size field says the same unless `size_field` is given).
Bytes Patch(uint32_t source, uint32_t target = kSupportedTitleUpdateVersion,
            uint32_t descriptor_size = 76, std::optional<uint32_t> size_field = {}) {
  // The descriptor starts with its size, the target version and the source version, 4 bytes each,
  // so descriptor_size must be at least 12 for the writes below.
  Bytes descriptor(descriptor_size, 0);
  // Giving size_field separately lets the stated size disagree with the bytes present, such as 75
  // stated over a block of 76.
  PutBe32(descriptor, 0, size_field.value_or(descriptor_size));
  PutBe32(descriptor, 4, target);
  PutBe32(descriptor, 8, source);
  qov::tools::XexWriteOptions options;
  options.title_id = kSupportedTitleId;
  options.version = target;
  options.extra_headers.push_back({XexHeaderFile::kKeyDeltaPatchDescriptor, descriptor});
  return qov::tools::WriteXex(Bytes(0x100, 0), options);
}

// Moves the block of `key` to start `room` bytes before the end of the header area, copying its
// first `copy` bytes there.
void MoveBlockToHeaderEnd(Bytes& file, uint32_t key, uint32_t room, size_t copy) {
  const size_t entry = HeaderEntry(file, key);
  const uint32_t header_size = GetBe32(file, 8);
  const uint32_t from = GetBe32(file, entry + 4);
  const uint32_t to = header_size - room;
  // The block goes through a copy of its own because its old and new places in the header area may
  // overlap.
  Bytes block(file.begin() + from, file.begin() + from + copy);
  // The write is cut to the room left: with room 23 and copy 24 only 23 bytes are written, so
  // nothing past the header area is touched.
  std::copy(block.begin(), block.begin() + std::min<size_t>(copy, room), file.begin() + to);
  // The old block stays where it was; only the table entry changes, so the new offset alone
  // decides what a reader sees.
  PutBe32(file, entry + 4, to);
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  // A failed ASSERT returns from this helper only, and the caller runs on with the failure
  // recorded.
  ASSERT_TRUE(qov::test::WriteWholeFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

struct FolderCase {
  const char* name;
  int32_t expected;
  std::function<void(const fs::path& folder)> make;
};

void WriteSet(const fs::path& folder, const Bytes& image, const Bytes& patch) {
  WriteBytes(folder / "default.xex", image);
  WriteBytes(folder / "default.xexp", patch);
}

// The cases also fix the order of the checks. A missing image gives 1 even beside a good patch,
// and a missing patch gives 4 even when the image has the wrong title, so both files are looked
// for before the title is judged.
const FolderCase kCases[] = {
    {"supported set", 0, [](const fs::path& f) { WriteSet(f, Image(), Patch(2)); }},
    {"empty folder", 1, [](const fs::path&) {}},
    {"directory as image", 1,
     [](const fs::path& f) {
       fs::create_directory(f / "default.xex");
       WriteBytes(f / "default.xexp", Patch(2));
     }},
    {"dangling link as image", 1,
     [](const fs::path& f) {
       fs::create_symlink(f / "gone.xex", f / "default.xex");
       WriteBytes(f / "default.xexp", Patch(2));
     }},
    {"FIFO as image", 1,
     [](const fs::path& f) {
       // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
       // a validator that simply opened the path would hang.
       ASSERT_EQ(mkfifo((f / "default.xex").c_str(), 0600), 0);
       WriteBytes(f / "default.xexp", Patch(2));
     }},
    {"link to the image", 0,
     [](const fs::path& f) {
       WriteSet(f, Image(), Patch(2));
       fs::rename(f / "default.xex", f / "real.xex");
       fs::create_symlink(f / "real.xex", f / "default.xex");
     }},
    {"image without patch, wrong title", 4,
     [](const fs::path& f) { WriteBytes(f / "default.xex", Image({.title_id = 0x12345678})); }},
    {"FIFO as patch", 4,
     [](const fs::path& f) {
       WriteBytes(f / "default.xex", Image());
       ASSERT_EQ(mkfifo((f / "default.xexp").c_str(), 0600), 0);
     }},
    {"bad magic", 2,
     [](const fs::path& f) {
       Bytes image = Image();
       // Only the fourth byte of the magic is changed, so a comparison of the first three would
       // miss it.
       image[3] = '1';
       WriteSet(f, image, Patch(2));
     }},
    {"image shorter than the file header", 2,
     [](const fs::path& f) {
       Bytes image = Image();
       // The entry count takes bytes 20 to 23, so a file of 23 bytes lacks the last byte of the
       // fixed header.
       image.resize(23);
       WriteSet(f, image, Patch(2));
     }},
    {"header size beyond the file", 2,
     [](const fs::path& f) {
       Bytes image = Image();
       image.resize(GetBe32(image, 8) - 1);
       WriteSet(f, image, Patch(2));
     }},
    {"header size 24 with count 1", 2,
     [](const fs::path& f) {
       // The file has 32 bytes, enough to hold the one entry at 24, but the stated header size
       // ends before it. The refusal must come from the header size, not from the file's length.
       Bytes image(32, 0);
       PutBe32(image, 0, XexHeaderFile::kMagic);
       PutBe32(image, 8, 24);
       PutBe32(image, 20, 1);
       WriteSet(f, image, Patch(2));
     }},
    {"no optional headers", 2,
     [](const fs::path& f) {
       Bytes image = Image();
       PutBe32(image, 20, 0);
       WriteSet(f, image, Patch(2));
     }},
    {"execution-info key twice", 2,
     [](const fs::path& f) { WriteSet(f, Image({.execution_info_twice = true}), Patch(2)); }},
    {"execution info beyond the header area", 2,
     [](const fs::path& f) {
       Bytes image = Image();
       const size_t entry = HeaderEntry(image, XexHeaderFile::kKeyExecutionInfo);
       PutBe32(image, entry + 4, GetBe32(image, 8) + 1);
       WriteSet(f, image, Patch(2));
     }},
    {"execution info 23 bytes before the header end", 2,
     [](const fs::path& f) {
       Bytes image = Image();
       // The block needs 24 bytes, so starting 23 before the end puts its last byte one past the
       // header area. The next case starts one byte earlier and just fits.
       MoveBlockToHeaderEnd(image, XexHeaderFile::kKeyExecutionInfo, 23, 24);
       WriteSet(f, image, Patch(2));
     }},
    {"execution info 24 bytes before the header end", 0,
     [](const fs::path& f) {
       Bytes image = Image();
       MoveBlockToHeaderEnd(image, XexHeaderFile::kKeyExecutionInfo, 24, 24);
       WriteSet(f, image, Patch(2));
     }},
    {"title ID read little-endian", 3,
     [](const fs::path& f) {
       WriteSet(f, Image({.title_id = __builtin_bswap32(kSupportedTitleId)}), Patch(2));
     }},
    {"patch without descriptor", 5, [](const fs::path& f) { WriteSet(f, Image(), Image()); }},
    {"truncated patch", 5,
     [](const fs::path& f) {
       Bytes patch = Patch(2);
       // What is left is the fixed header of 24 bytes and room for two table entries.
       patch.resize(40);
       WriteSet(f, Image(), patch);
     }},
    {"descriptor of 75 bytes", 5,
     [](const fs::path& f) { WriteSet(f, Image(), Patch(2, 0x102, 76, 75)); }},
    {"descriptor larger than the header area", 5,
     [](const fs::path& f) { WriteSet(f, Image(), Patch(2, 0x102, 76, 0x100000)); }},
    {"descriptor with 75 bytes left in the header area", 5,
     [](const fs::path& f) {
       Bytes patch = Patch(2);
       // Only the 12 bytes of size and versions are moved. The size field still says 76, one more
       // than the 75 bytes left.
       MoveBlockToHeaderEnd(patch, XexHeaderFile::kKeyDeltaPatchDescriptor, 75, 12);
       WriteSet(f, Image(), patch);
     }},
    {"descriptor of 76 with 76 bytes left in the header area", 0,
     [](const fs::path& f) {
       Bytes patch = Patch(2);
       MoveBlockToHeaderEnd(patch, XexHeaderFile::kKeyDeltaPatchDescriptor, 76, 12);
       WriteSet(f, Image(), patch);
     }},
    {"descriptor twice", 5,
     [](const fs::path& f) {
       Bytes patch = Patch(2);
       const size_t entry = HeaderEntry(patch, XexHeaderFile::kKeyDeltaPatchDescriptor);
       // The first table entry (another key) now names the descriptor too.
       PutBe32(patch, 24, XexHeaderFile::kKeyDeltaPatchDescriptor);
       // Both entries lead to the same good block, so the repeated key alone is the reason for the
       // refusal.
       PutBe32(patch, 28, GetBe32(patch, entry + 4));
       WriteSet(f, Image(), patch);
     }},
    {"foreign title update", 6,
     [](const fs::path& f) { WriteSet(f, Image(), Patch(2, 0x00000202)); }},
    {"patch for another image", 7, [](const fs::path& f) { WriteSet(f, Image(), Patch(5)); }},
    {"source equal to the base version only", 0,
     [](const fs::path& f) {
       // With different versions in the image, this case and the next show that a patch source
       // matching either one is accepted.
       WriteSet(f, Image({.version = 0x00000012, .base_version = 0x00000002}), Patch(2));
     }},
    {"source equal to the version only", 0,
     [](const fs::path& f) {
       WriteSet(f, Image({.version = 0x00000012, .base_version = 0x00000002}), Patch(0x12));
     }},
};

TEST(GameFolderTest, ResultOfEveryFolderVariant) {
  for (const FolderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    qov::test::TempFolder folder("qov-game-folder");
    // A fatal failure inside make ends only that function, so the validation still runs and the
    // trace names the case.
    c.make(folder.path());
    EXPECT_EQ(ValidateGameFolder(folder.path()), c.expected);
  }
}

// Writes an image whose optional-header table lists `count` entries in a header area of
// `header_size` bytes: the execution-info entry first, every other entry zero. The file is sparse
// (its size set, only the fields written), so a header area of hundreds of MiB takes a few KiB of
// disk.
void WriteImageWithTable(const fs::path& path, uint32_t header_size, uint32_t count) {
  Bytes head(32, 0);
  PutBe32(head, 0, XexHeaderFile::kMagic);
  PutBe32(head, 8, header_size);
  PutBe32(head, 20, count);
  // The info block fills the last 24 bytes of the header area. Only 16 of them are written; the
  // other 8 read as zero because ftruncate extends the file with zeros.
  const uint32_t block = header_size - 24;
  PutBe32(head, 24, XexHeaderFile::kKeyExecutionInfo);
  PutBe32(head, 28, block);
  Bytes info(16, 0);
  PutBe32(info, 4, 2);  // version
  PutBe32(info, 8, 2);  // base version
  PutBe32(info, 12, kSupportedTitleId);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // The outcome is kept in a variable so that the descriptor is closed before ASSERT_TRUE can
  // return.
  const bool written = ftruncate(fd, header_size) == 0 &&
                       pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size()) &&
                       pwrite(fd, info.data(), info.size(), block) == ssize_t(info.size());
  close(fd);
  ASSERT_TRUE(written) << path;
}

// This process's read counters from the kernel: bytes returned by read calls, and the calls.
struct ReadCounters {
  uint64_t bytes = 0;
  uint64_t calls = 0;
};
std::optional<ReadCounters> ReadsSoFar() {
  std::ifstream io("/proc/self/io");
  ReadCounters counters;
  bool bytes = false, calls = false;
  std::string name;
  uint64_t value = 0;
  // Each line of the file is a name with its colon and a number, so reading in pairs walks it line
  // by line.
  while (io >> name >> value) {
    if (name == "rchar:") {
      counters.bytes = value;
      bytes = true;
    } else if (name == "syscr:") {
      counters.calls = value;
      calls = true;
    }
  }
  if (!bytes || !calls)
    return std::nullopt;
  return counters;
}

// The count is read from the file: a table longer than any real image's is refused with the
// header's result instead of being walked entry by entry, even when the entries beyond the first
// are harmless. The refusal reads next to nothing of the file: the old walk read 8 bytes per entry
// in two calls, 256 MiB in 67 million calls (over a minute) for the sparse file of 256 MiB whose
// header area is the whole file, and the check runs before any window or log line. The bound on
// what is read (kernel counters of this process) holds the accepted table of the largest count
// too.
TEST(GameFolderTest, AnOptionalHeaderCountBeyondTheBoundIsRefused) {
  struct Case {
    uint32_t header_size;
    uint32_t count;
    int32_t expected;
  };
  constexpr uint32_t kMax = XexHeaderFile::kMaxOptionalHeaders;
  constexpr uint32_t k256MiB = 0x10000000;
  // The header sizes leave exactly 24 bytes after the table for the info block. For 0x100000,
  // (1048576 - 24) / 8 - 3 is 131066 entries, ending at 24 + 8 * 131066 = 1048552, where the block
  // starts.
  for (const Case& c : {Case{24 + 8 * kMax + 24, kMax, kGameFolderValid},
                        Case{24 + 8 * (kMax + 1) + 24, kMax + 1, kImageHeaderUnreadable},
                        Case{0x100000, (0x100000 - 24) / 8 - 3, kImageHeaderUnreadable},
                        Case{k256MiB, (k256MiB - 24) / 8 - 3, kImageHeaderUnreadable}}) {
    SCOPED_TRACE(c.count);
    qov::test::TempFolder folder("qov-game-folder");
    WriteImageWithTable(folder / "default.xex", c.header_size, c.count);
    WriteBytes(folder / "default.xexp", Patch(2));
    const std::optional<ReadCounters> before = ReadsSoFar();
    ASSERT_TRUE(before) << "/proc/self/io has no read counters";
    EXPECT_EQ(ValidateGameFolder(folder.path()), c.expected);
    const std::optional<ReadCounters> after = ReadsSoFar();
    ASSERT_TRUE(after);
    // The counters cover the whole process, and reading them adds to them too, so the limits leave
    // room for more than the validator's own reads.
    EXPECT_LT(after->bytes - before->bytes, 64u * 1024);
    EXPECT_LT(after->calls - before->calls, 64u);
  }
}

TEST(GameFolderTest, SampleGameFolderIsTheSupportedSet) {
  EXPECT_EQ(ValidateGameFolder(QOV_SAMPLE_GAME_FOLDER), kGameFolderValid);
}

// The writer needs the decoded base image to make a real patch, so the image is decoded first. The
// versions are then read back directly, before the whole folder is validated.
TEST(GameFolderTest, RealPatchOfTheWriterReadsBothVersions) {
  qov::test::TempFolder folder("qov-game-folder");
  const Bytes image = Image();
  qov::system::ImageKeys keys;
  keys.xex2 = {qov::system::AesKey{}};
  qov::system::ExecutableImage base;
  std::string error;
  ASSERT_TRUE(qov::system::DecodeXex(image, keys, &base, &error)) << error;
  qov::tools::XexWriteOptions headers;
  headers.title_id = kSupportedTitleId;
  headers.version = kSupportedTitleUpdateVersion;
  qov::tools::XexPatchOptions options;
  options.target_version = kSupportedTitleUpdateVersion;
  WriteSet(folder.path(), image,
           qov::tools::WriteXexPatch(base, Bytes(0x200, 0x61), headers, options));

  XexHeaderFile patch;
  ASSERT_TRUE(patch.Open(folder / "default.xexp"));
  uint32_t source = 0;
  uint32_t target = 0;
  ASSERT_TRUE(patch.ReadDeltaPatchVersions(&source, &target));
  // No source version is set in the patch options; the expected 2 is the version that Image gives
  // the base.
  EXPECT_EQ(source, 0x00000002u);
  EXPECT_EQ(target, kSupportedTitleUpdateVersion);
  EXPECT_EQ(ValidateGameFolder(folder.path()), kGameFolderValid);
}

TEST(GameFolderTest, ReadsStayInsideTheFile) {
  qov::test::TempFolder folder("qov-game-folder");
  WriteBytes(folder / "default.xex", Image());
  XexHeaderFile file;
  ASSERT_TRUE(file.Open(folder / "default.xex"));
  const uint64_t size = static_cast<uint64_t>(file.file_size());
  uint32_t value = 0;
  EXPECT_TRUE(file.ReadBigEndianU32(size - 4, &value));
  // At size - 3 the fourth byte is missing. The largest offsets catch wrapped sums: ~0 + 4 becomes
  // 3 in 64 bits, as 0xFFFFFFFF + 4 does in 32, and either would look like a place inside the
  // file.
  for (uint64_t offset : {size - 3, size, size + 1, uint64_t{0xFFFFFFFF}, ~uint64_t{0}}) {
    EXPECT_FALSE(file.ReadBigEndianU32(offset, &value)) << offset;
  }
}

}  // namespace
}  // namespace tolvane
