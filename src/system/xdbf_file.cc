/*
 * Parse validates the header, both tables and every entry's range once, then copies the data area,
 * so the object stays usable after the caller's block is gone. A lookup goes from EntryData, which
 * picks the entry, through RecordBody, which checks the magic and strips the record header, to the
 * big-endian readers. The contents of a record are checked at lookup, so a malformed achievement
 * table does not make the block itself invalid. A failed parse leaves no entries, and every lookup
 * then finds nothing.
 */
#include "system/xdbf_file.h"

namespace qov::kernel::util {

namespace {

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted by
  // 24 would not fit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) {
  return (uint64_t{Be32(p)} << 32) | Be32(p + 4);
}

// The body of a record (after its 12-byte header) when the record starts with `magic`; empty
// otherwise.
std::span<const uint8_t> RecordBody(std::span<const uint8_t> record, uint32_t magic) {
  // The size test comes first because Be32 reads four bytes, and an absent entry arrives here as
  // an empty span.
  if (record.size() < XdbfFile::kRecordHeaderSize || Be32(record.data()) != magic)
    return {};
  return record.subspan(XdbfFile::kRecordHeaderSize);
}

}  // namespace

XdbfFile XdbfFile::Parse(std::span<const uint8_t> data, std::string* error) {
  auto fail = [error](std::string reason) {
    if (error)
      *error = std::move(reason);
    // A fresh object is returned, so entries already read before the failure are dropped.
    return XdbfFile();
  };
  XdbfFile file;
  const uint64_t size = data.size();
  if (size < kHeaderSize)
    return fail("the block is shorter than its header");
  const uint8_t* p = data.data();
  if (Be32(p) != kMagic)
    return fail("bad magic");
  const uint64_t entry_capacity = Be32(p + 8);
  const uint64_t entry_count = Be32(p + 12);
  const uint64_t free_capacity = Be32(p + 16);
  const uint64_t free_count = Be32(p + 20);
  // Count within capacity, together with the size check below, keeps the entry loop and the
  // reserve inside what the block can really hold.
  if (entry_count > entry_capacity || free_count > free_capacity)
    return fail("a table holds more entries than it has room for");
  // All in 64 bits: capacities near 4 G would wrap a 32-bit sum to a small data offset.
  const uint64_t data_start =
      kHeaderSize + entry_capacity * kEntrySize + free_capacity * kFreeEntrySize;
  if (data_start > size)
    return fail("the entry and free tables run past the end of the block");
  // Capacities, not counts, place the data: with 4 entry slots and 2 free slots it starts at 24 +
  // 72 + 16 = 112 even if one entry is in use.
  const uint64_t data_size = size - data_start;
  file.entries_.reserve(entry_count);
  for (uint64_t i = 0; i < entry_count; ++i) {
    const uint8_t* e = p + kHeaderSize + i * kEntrySize;
    Entry entry{Be16(e), Be64(e + 2), Be32(e + 10), Be32(e + 14)};
    // Summed in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 and pass. EntryData
    // relies on this check when it calls subspan, which does none of its own.
    if (uint64_t{entry.offset} + entry.size > data_size)
      return fail("entry " + std::to_string(i) + " runs past the end of the block");
    file.entries_.push_back(entry);
  }
  file.data_.assign(p + data_start, p + size);
  file.valid_ = true;
  return file;
}

std::span<const uint8_t> XdbfFile::EntryData(uint16_t section, uint64_t id) const {
  for (const Entry& entry : entries_) {
    // The first match in table order wins when a section and id occur twice.
    if (entry.section == section && entry.id == id)
      return std::span<const uint8_t>(data_).subspan(entry.offset, entry.size);
  }
  return {};
}

std::vector<XdbfFile::Achievement> XdbfFile::GetAchievements() const {
  std::vector<Achievement> out;
  const auto body = RecordBody(EntryData(kSectionMetadata, kAchievementTableId), 0x58414348);
  if (body.size() < 2)
    return out;
  const uint64_t count = Be16(body.data());
  // A count of 3 needs 108 bytes after the count field. A table that is too short gives no
  // achievements at all rather than the ones that fit.
  if (count * kAchievementSize > body.size() - 2)
    return out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* a = body.data() + 2 + i * kAchievementSize;
    Achievement achievement;
    achievement.id = Be16(a);
    achievement.label_id = Be16(a + 2);
    achievement.description_id = Be16(a + 4);
    achievement.unachieved_id = Be16(a + 6);
    achievement.image_id = Be32(a + 8);
    achievement.gamerscore = Be16(a + 12);
    achievement.flags = Be32(a + 16);
    out.push_back(achievement);
  }
  return out;
}

std::string XdbfFile::GetString(uint32_t language, uint16_t string_id) const {
  std::string text;
  FindString(language, string_id, &text);
  return text;
}

bool XdbfFile::FindString(uint32_t language, uint16_t string_id, std::string* out) const {
  const auto body = RecordBody(EntryData(kSectionStringTable, language), kStringTableMagic);
  if (body.size() < 2)
    return false;
  const uint32_t count = Be16(body.data());
  uint64_t at = 2;
  for (uint32_t i = 0; i < count; ++i) {
    // Both checks run before the bytes they cover are read. A string of 5 bytes in the first slot
    // has its id at 2, its length at 4 and its text at 6 to 10, so the next slot starts at 11.
    // Strings ahead of a truncated slot can still be found.
    if (at + 4 > body.size())
      return false;
    const uint16_t id = Be16(body.data() + at);
    const uint16_t length = Be16(body.data() + at + 2);
    at += 4;
    if (at + length > body.size())
      return false;
    if (id == string_id) {
      out->assign(reinterpret_cast<const char*>(body.data() + at), length);
      return true;
    }
    at += length;
  }
  return false;
}

uint32_t XdbfFile::GetBestLanguage(uint32_t language) const {
  std::string name;
  // Only the presence of the name matters here; its text is discarded.
  if (FindString(language, kTitleNameStringId, &name))
    return language;
  const auto body = RecordBody(EntryData(kSectionMetadata, kDefaultLanguageId), 0x58535443);
  if (body.size() >= 4)
    return Be32(body.data());
  return kFallbackLanguage;
}

}  // namespace qov::kernel::util
