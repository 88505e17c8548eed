// The console keys of the image loader are settings, so that no key is built into the code path
// that decrypts: the retail default is the console's published key, the development key is zero.
#include "core/cvar.h"
#include "core/logging.h"
#include "system/executable_image.h"

QOV_DEFINE_STRING(xex_retail_key, "20B185A59D28FDC340583FBB0896BF91",
                  "Console key that decrypts the file key of retail images (32 hex digits)",
                  "Kernel/Loader");
QOV_DEFINE_STRING(xex_devkit_key, "00000000000000000000000000000000",
                  "Console key that decrypts the file key of development images (32 hex digits)",
                  "Kernel/Loader");
QOV_DEFINE_STRING(xex1_key, "A26C10F71FD935E98B99922CE9321572",
                  "Console key that decrypts the file key of XEX1 images (32 hex digits)",
                  "Kernel/Loader");

namespace qov::system {

namespace {
void AddKey(const char* name, const cvar::StringValue& text, std::vector<AesKey>* keys) {
  if (auto key = ParseAesKey(text.get())) {
    keys->push_back(*key);
  } else {
    QOV_LOG_WARN(kLogSys, "Setting {} is not 32 hexadecimal digits; that key is not tried", name);
  }
}
}  // namespace

ImageKeys ImageKeysFromSettings() {
  ImageKeys keys;
  AddKey("xex_retail_key", cvars::xex_retail_key, &keys.xex2);
  AddKey("xex_devkit_key", cvars::xex_devkit_key, &keys.xex2);
  AddKey("xex1_key", cvars::xex1_key, &keys.xex1);
  return keys;
}

}  // namespace qov::system
