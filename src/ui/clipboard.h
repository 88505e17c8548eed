#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qov::ui {

// The system clipboard's text, UI thread only. Read: false (and an empty text) when the clipboard
// holds no text or cannot be read; at most `max_units` UTF-16 units, converted from only as much
// of the clipboard as they need (a paste of megabytes into a short field converts a few bytes).
// Write: false when the text could not be placed there.
bool ReadClipboardText(std::u16string& text, size_t max_units = SIZE_MAX);
bool WriteClipboardText(std::string_view utf8_text);

}  // namespace qov::ui
