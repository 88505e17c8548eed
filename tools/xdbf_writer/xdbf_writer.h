#pragma once

// Writer of small title data blocks (the layout system/xdbf_file.h reads): an achievement table,
// a default language and string tables, for tests, the fuzz seeds and the sample title's image.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/xdbf_file.h"

namespace qov::tools {

struct XdbfWriteOptions {
  std::vector<kernel::util::XdbfFile::Achievement> achievements;
  bool write_achievement_table = true;
  std::optional<uint32_t> default_language;
  // Language -> (string id, UTF-8 bytes), written in this order.
  std::map<uint32_t, std::vector<std::pair<uint16_t, std::string>>> string_tables;
  // Room in the entry and free tables beyond what is used (a real block leaves some).
  uint32_t spare_entries = 2;
  uint32_t spare_free_entries = 1;
};

std::vector<uint8_t> WriteXdbf(const XdbfWriteOptions& options);

// The sample title's block: 7 achievements (ids 1-7, gamerscore 10 x id, image id 100 + id), each
// with a label, description and unachieved text (string ids 10 x id + 1, 2, 3) in English
// (language 1: "Achievement N", "Description N", "Locked N") and German (language 3: "Erfolg N",
// ...), the title name (string 0x8000) in both, and default language 1.
XdbfWriteOptions SampleTitleXdbfOptions();

}  // namespace qov::tools
