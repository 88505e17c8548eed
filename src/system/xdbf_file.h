#pragma once

// The title's data block: the achievements, string tables and default language that a title's
// executable carries as a resource named by its title ID. It comes from outside (the game's
// image), so every offset, count and size is checked against the block before it is read.
//
// Layout (all fields big-endian):
//   header (24 bytes): "XDBF", version, entry-table capacity, entry count, free-table capacity,
//                      free count
//   entry table:       capacity x 18 bytes {u16 section, u64 id, u32 offset, u32 size}
//   free table:        capacity x 8 bytes {u32 offset, u32 size}
//   data:              the entries' bytes, each at its offset from the start of the data
// Sections: 1 metadata, 3 string tables. Metadata entries are named by four ASCII letters in the
// low bytes of the id: "XACH" the achievement table, "XSTC" the default language; a string table's
// id is its language. Every entry's data starts with a 12-byte record header {magic, version,
// size}:
//   "XACH": u16 count, then count x 36-byte achievements (below)
//   "XSTC": u32 default language
//   "XSTR": u16 count, then count x {u16 string id, u16 length, length bytes of UTF-8}
//
// The parser uses no other part of the system (the fuzz target builds it alone) and never throws.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qov::kernel::util {

class XdbfFile {
 public:
  static constexpr uint32_t kMagic = 0x58444246;               // "XDBF"
  static constexpr uint64_t kAchievementTableId = 0x58414348;  // "XACH"
  static constexpr uint64_t kDefaultLanguageId = 0x58535443;   // "XSTC"
  static constexpr uint32_t kStringTableMagic = 0x58535452;    // "XSTR"
  static constexpr uint16_t kSectionMetadata = 1;
  static constexpr uint16_t kSectionStringTable = 3;
  static constexpr uint32_t kHeaderSize = 24;
  static constexpr uint32_t kEntrySize = 18;
  static constexpr uint32_t kFreeEntrySize = 8;
  static constexpr uint32_t kRecordHeaderSize = 12;
  static constexpr uint32_t kAchievementSize = 36;
  // The string that names the title; a language whose table lacks it is not used for texts.
  static constexpr uint16_t kTitleNameStringId = 0x8000;
  static constexpr uint32_t kFallbackLanguage = 1;

  // One achievement entry as the table holds it (the fields the system reads).
  struct Achievement {
    uint16_t id = 0;
    uint16_t label_id = 0;
    uint16_t description_id = 0;
    uint16_t unachieved_id = 0;
    uint32_t image_id = 0;
    uint16_t gamerscore = 0;
    uint32_t flags = 0;
  };

  // An empty block: no achievements, no strings.
  XdbfFile() = default;

  // Reads a block. A block with a bad magic, a truncated header, or a table or entry that lies
  // (wholly or partly) past its end reads as empty; `error` (when given) then names the reason.
  static XdbfFile Parse(std::span<const uint8_t> data, std::string* error = nullptr);

  bool empty() const { return !valid_; }

  // The achievement table's entries in table order; empty without a (well-formed) table.
  std::vector<Achievement> GetAchievements() const;
  // The UTF-8 bytes of string `string_id` in the table of `language`; empty when either is absent.
  // The bytes are as the block holds them (not checked to be valid UTF-8).
  std::string GetString(uint32_t language, uint16_t string_id) const;
  // `language` when its table holds the title's name, else the block's default language, else 1.
  uint32_t GetBestLanguage(uint32_t language) const;

 private:
  struct Entry {
    uint16_t section;
    uint64_t id;
    uint32_t offset;  // from the start of the data
    uint32_t size;
  };

  // The data of the entry (section, id), empty when absent.
  std::span<const uint8_t> EntryData(uint16_t section, uint64_t id) const;
  // Whether the string exists (an empty text counts); its bytes go to `out`.
  bool FindString(uint32_t language, uint16_t string_id, std::string* out) const;

  std::vector<uint8_t> data_;  // the entries' data area
  std::vector<Entry> entries_;
  bool valid_ = false;
};

}  // namespace qov::kernel::util
