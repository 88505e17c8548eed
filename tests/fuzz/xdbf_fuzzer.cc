// Fuzz target for the title data-block parser: any input must parse (or be refused) and answer
// its achievements, strings and language without a crash and without a read outside the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "system/xdbf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qov::kernel::util::XdbfFile;
  const XdbfFile file = XdbfFile::Parse(std::span<const uint8_t>(data, size));
  size_t total = 0;
  for (const XdbfFile::Achievement& achievement : file.GetAchievements()) {
    total += file.GetString(file.GetBestLanguage(1), achievement.label_id).size();
    total += file.GetString(3, achievement.description_id).size();
  }
  total += file.GetString(1, XdbfFile::kTitleNameStringId).size();
  return total == static_cast<size_t>(-1) ? 1 : 0;
}
