#pragma once

// The user exports (xam_user.cc): sign-in state and identity of the one local user, the profile
// settings reads and writes, and the achievement enumerator over the title's data block.

#include <cstdint>
#include <string>
#include <vector>

#include "system/xenumerator.h"
#include "system/xtypes.h"

namespace qov::kernel::xam {

// The body both profile-setting reads share. `user_index` is the user asked for, the XUID list
// matters only by being given (with a non-zero count); `setting_ids`, `buffer` and `overlapped`
// are guest addresses, `buffer_size` the guest address of the in/out size word.
X_RESULT XamUserReadProfileSettingsEx(uint32_t user_index, uint32_t xuid_count, uint32_t xuid_list,
                                      uint32_t setting_count, uint32_t setting_ids,
                                      uint32_t buffer_size, uint32_t buffer, uint32_t overlapped);

// One achievement as the enumerator hands it out.
struct AchievementRow {
  uint32_t id = 0;
  std::u16string label;
  std::u16string description;
  std::u16string unachieved;
  uint32_t image_id = 0;
  uint32_t gamerscore = 0;
  uint64_t unlock_time = 0;  // nothing is ever earned
  uint32_t flags = 0;
};

// The title's achievements, built once at creation. A batch writes up to items-per-enumerate
// 36-byte records at the buffer's start and, for the texts the detail flags ask for (bit 0 labels,
// bit 1 descriptions, bit 2 unachieved texts), big-endian UTF-16 strings in the area after room
// for a whole batch of records, within a budget of 464 bytes per record written.
class XStaticAchievementEnumerator final : public system::XEnumerator {
 public:
  static constexpr uint32_t kRecordSize = 36;
  static constexpr uint32_t kDetailedItemSize = 500;
  static constexpr uint32_t kTextBudgetPerRecord = 464;
  static constexpr X_RESULT kNoMoreFiles = 18;

  XStaticAchievementEnumerator(system::KernelState* kernel_state, uint32_t items_per_enumerate,
                               uint32_t flags);

  void AppendRow(AchievementRow row) { rows_.push_back(std::move(row)); }
  size_t row_count() const { return rows_.size(); }

 protected:
  X_RESULT WriteItemsLocked(uint8_t* buffer, uint32_t* out_count) override;

 private:
  uint32_t detail_flags_;
  std::vector<AchievementRow> rows_;
  size_t next_row_ = 0;
};

}  // namespace qov::kernel::xam
