/*
 * Converts between UTF-8 and UTF-16, repairing malformed input before the unchecked utf8cpp calls,
 * which assume valid text.
 */
#include "ui/utf_text.h"

#include <utf8cpp/utf8.h>

#include <iterator>

namespace qov::ui {

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out), 0xFFFD);
  return out;
}

std::u16string Utf8ToUtf16Replacing(std::string_view text) {
  std::string valid = ReplaceInvalidUtf8(text);
  std::u16string out;
  // Enough room: no character takes more UTF-16 units than it takes UTF-8 bytes.
  out.reserve(valid.size());
  utf8::unchecked::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

std::string Utf16ToUtf8Replacing(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // increment skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    utf8::unchecked::append(c, std::back_inserter(out));
  }
  return out;
}

}  // namespace qov::ui
