#include "ui/clipboard.h"

#include <SDL2/SDL.h>

#include "core/logging.h"
#include "core/string_util.h"

namespace qov::ui {

bool ReadClipboardText(std::u16string& text) {
  text.clear();
  if (SDL_HasClipboardText() != SDL_TRUE) {
    return false;
  }
  char* data = SDL_GetClipboardText();
  if (data == nullptr) {
    return false;
  }
  bool found = data[0] != '\0';
  text = string::Utf8ToUtf16Replacing(data);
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
