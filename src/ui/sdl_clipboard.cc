#include "ui/clipboard.h"

#include <SDL2/SDL.h>

#include <cstring>
#include <string_view>

#include "core/logging.h"
#include "core/string_util.h"

namespace qov::ui {

bool ReadClipboardText(std::u16string& text, size_t max_units) {
  text.clear();
  if (SDL_HasClipboardText() != SDL_TRUE) {
    return false;
  }
  char* data = SDL_GetClipboardText();
  if (data == nullptr) {
    return false;
  }
  bool found = data[0] != '\0';
  // A character of up to 4 bytes gives at least one unit per 3 bytes, so 4 bytes a unit, cut back
  // to the start of a character, always hold the first `max_units` units.
  const size_t limit = max_units < SIZE_MAX / 4 ? max_units * 4 : SIZE_MAX;
  size_t length = strnlen(data, limit);
  if (length == limit && data[length] != '\0') {
    while (length > 0 && (static_cast<unsigned char>(data[length]) & 0xC0) == 0x80)
      --length;
  }
  text = string::Utf8ToUtf16Replacing(std::string_view(data, length));
  if (text.size() > max_units)
    text.resize(max_units);
  SDL_free(data);
  return found;
}

bool WriteClipboardText(std::string_view utf8_text) {
  std::string valid = string::ReplaceInvalidUtf8(utf8_text);
  if (SDL_SetClipboardText(valid.c_str()) != 0) {
    QOV_LOG_WARN(kLogCore, "SDL_SetClipboardText failed: {}", SDL_GetError());
    return false;
  }
  return true;
}

}  // namespace qov::ui
