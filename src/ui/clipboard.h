#pragma once

#include <string>
#include <string_view>

namespace qov::ui {

// The system clipboard's text, UI thread only. Read: false (and an empty text) when the clipboard
// holds no text or cannot be read. Write: false when the text could not be placed there.
bool ReadClipboardText(std::u16string& text);
bool WriteClipboardText(std::string_view utf8_text);

}  // namespace qov::ui
