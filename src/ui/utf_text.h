#pragma once

// UTF-8 and UTF-16 conversions for text that comes from outside (titles, clipboard, typed text,
// dropped paths): invalid sequences become U+FFFD instead of failing.

#include <string>
#include <string_view>

namespace qov::ui {

std::string ReplaceInvalidUtf8(std::string_view text);
std::u16string Utf8ToUtf16Replacing(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8Replacing(std::u16string_view text);

}  // namespace qov::ui
