/*
 * Serialises a title data block in memory, with numbers stored big-endian. WriteXdbf first turns
 * the options into pending entries holding finished records, then lays out header, entry table,
 * free table and data area. Entry offsets count from the start of the data area, so the entry
 * table can be written while the data is still being gathered. SampleTitleXdbfOptions fills the
 * options for the sample title, which its caller passes on to WriteXdbf.
 */
#include "tools/xdbf_writer/xdbf_writer.h"

#include <string_view>

namespace qov::tools {

namespace {

using kernel::util::XdbfFile;

void Be16(std::vector<uint8_t>& v, uint16_t value) {
  v.push_back(static_cast<uint8_t>(value >> 8));
  v.push_back(static_cast<uint8_t>(value));
}
void Be32(std::vector<uint8_t>& v, uint32_t value) {
  Be16(v, static_cast<uint16_t>(value >> 16));
  Be16(v, static_cast<uint16_t>(value));
}
void Be64(std::vector<uint8_t>& v, uint64_t value) {
  Be32(v, static_cast<uint32_t>(value >> 32));
  Be32(v, static_cast<uint32_t>(value));
}

// A record: its 12-byte header (magic, version 1, total size) and body.
std::vector<uint8_t> Record(uint32_t magic, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> v;
  Be32(v, magic);
  Be32(v, 1);
  Be32(v, static_cast<uint32_t>(XdbfFile::kRecordHeaderSize + body.size()));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// A finished record waiting for its place; its offset is known only once WriteXdbf lays out the
// data area.
struct PendingEntry {
  uint16_t section;
  uint64_t id;
  std::vector<uint8_t> data;
};

}  // namespace

std::vector<uint8_t> WriteXdbf(const XdbfWriteOptions& o) {
  std::vector<PendingEntry> entries;
  if (o.write_achievement_table) {
    std::vector<uint8_t> body;
    Be16(body, static_cast<uint16_t>(o.achievements.size()));
    for (const auto& a : o.achievements) {
      const size_t start = body.size();
      Be16(body, a.id);
      Be16(body, a.label_id);
      Be16(body, a.description_id);
      Be16(body, a.unachieved_id);
      Be32(body, a.image_id);
      Be16(body, a.gamerscore);
      Be16(body, 0);
      Be32(body, a.flags);
      // The fields above take 20 bytes and the rest of the slot is zero-filled, measured from
      // start because body already holds the count and earlier achievements.
      body.resize(start + XdbfFile::kAchievementSize, 0);
    }
    entries.push_back({XdbfFile::kSectionMetadata, XdbfFile::kAchievementTableId,
                       Record(static_cast<uint32_t>(XdbfFile::kAchievementTableId), body)});
  }
  // Tests presence, not value, so a language of 0 would still be written.
  if (o.default_language) {
    std::vector<uint8_t> body;
    Be32(body, *o.default_language);
    entries.push_back({XdbfFile::kSectionMetadata, XdbfFile::kDefaultLanguageId,
                       Record(static_cast<uint32_t>(XdbfFile::kDefaultLanguageId), body)});
  }
  for (const auto& [language, strings] : o.string_tables) {
    std::vector<uint8_t> body;
    Be16(body, static_cast<uint16_t>(strings.size()));
    for (const auto& [id, text] : strings) {
      Be16(body, id);
      // The length counts UTF-8 bytes, not characters, and no terminator follows the text.
      Be16(body, static_cast<uint16_t>(text.size()));
      body.insert(body.end(), text.begin(), text.end());
    }
    entries.push_back(
        {XdbfFile::kSectionStringTable, language, Record(XdbfFile::kStringTableMagic, body)});
  }

  // Capacities include the spare slots, the used counts do not: the sample's 4 entries with 2
  // spare give capacity 6 and count 4.
  const uint32_t entry_capacity = static_cast<uint32_t>(entries.size()) + o.spare_entries;
  const uint32_t free_capacity = 1 + o.spare_free_entries;
  std::vector<uint8_t> out;
  Be32(out, XdbfFile::kMagic);
  Be32(out, 0x10000);
  Be32(out, entry_capacity);
  Be32(out, static_cast<uint32_t>(entries.size()));
  Be32(out, free_capacity);
  Be32(out, 1);
  std::vector<uint8_t> data;
  for (const PendingEntry& entry : entries) {
    Be16(out, entry.section);
    Be64(out, entry.id);
    // data does not hold this entry yet, so its size is the entry's offset, 0 for the first.
    Be32(out, static_cast<uint32_t>(data.size()));
    Be32(out, static_cast<uint32_t>(entry.data.size()));
    data.insert(data.end(), entry.data.begin(), entry.data.end());
  }
  // Zero-fills the spare slots. The 24 header bytes and 18 bytes per entry written above must
  // agree with kHeaderSize and kEntrySize, or the tables that follow shift.
  out.resize(XdbfFile::kHeaderSize + entry_capacity * XdbfFile::kEntrySize, 0);
  // The one free entry: the (empty) space after the data.
  Be32(out, static_cast<uint32_t>(data.size()));
  Be32(out, 0);
  out.resize(out.size() + o.spare_free_entries * XdbfFile::kFreeEntrySize, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

XdbfWriteOptions SampleTitleXdbfOptions() {
  XdbfWriteOptions o;
  o.default_language = 1;
  // References into a std::map survive later insertions, so english stays valid when the German
  // table is added.
  auto& english = o.string_tables[1];
  auto& german = o.string_tables[3];
  english.push_back({XdbfFile::kTitleNameStringId, "Sample Title"});
  german.push_back({XdbfFile::kTitleNameStringId, "Beispieltitel"});
  for (uint16_t n = 1; n <= 7; ++n) {
    kernel::util::XdbfFile::Achievement a;
    a.id = n;
    // String ids step by 10 per achievement and use three of them, so they never collide: n = 3
    // gives 31, 32 and 33.
    a.label_id = static_cast<uint16_t>(10 * n + 1);
    a.description_id = static_cast<uint16_t>(10 * n + 2);
    a.unachieved_id = static_cast<uint16_t>(10 * n + 3);
    a.image_id = 100u + n;
    a.gamerscore = static_cast<uint16_t>(10 * n);
    a.flags = n == 7 ? 0x8 : 0x1;
    o.achievements.push_back(a);
    const std::string number = std::to_string(n);
    english.push_back({a.label_id, "Achievement " + number});
    english.push_back({a.description_id, "Description " + number});
    english.push_back({a.unachieved_id, "Locked " + number});
    german.push_back({a.label_id, "Erfolg " + number});
    german.push_back({a.description_id, "Beschreibung " + number});
    german.push_back({a.unachieved_id, "Gesperrt " + number});
  }
  return o;
}

}  // namespace qov::tools
