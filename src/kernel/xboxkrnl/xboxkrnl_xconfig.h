#pragma once

// The console configuration values a title reads through ExGetXConfigSetting. There is no store:
// a fixed set of values is answered, the language and the country from the user's settings
// (user_language, user_country: settings of the system library's user and locale units, read by
// name at each call, 1 and 103 while those units are not linked).

#include <cstdint>

#include "system/xtypes.h"

namespace qov::kernel::xboxkrnl {

inline constexpr uint16_t kXConfigCategorySecured = 2;
inline constexpr uint16_t kXConfigCategoryUser = 3;

// The value of (category, setting): copied to `buffer` when there is one and `buffer_size` holds
// it (bytes beyond the value's size stay as they were); without a buffer a size of 0 only asks
// for the size. On success `required_size` (when given, host order) receives the value's size.
// Answers 0; 0xC00000EF for an unsupported category, 0xC00000F0 for an unsupported setting (both
// logged at warning), 0xC0000023 when the buffer is too small, 0xC00000F1 for no buffer with a
// non-zero size. `buffer` is a host pointer the caller has checked.
X_STATUS qovExGetXConfigSetting(uint16_t category, uint16_t setting, void* buffer,
                                uint16_t buffer_size, uint16_t* required_size);

}  // namespace qov::kernel::xboxkrnl
