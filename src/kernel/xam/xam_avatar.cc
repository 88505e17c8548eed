// The avatar exports (the console's player avatars: their assets, manifests, animations and
// metadata). The runtime has no avatars: initialisation answers a fixed value, shutdown does
// nothing, and the rest are stubs.

#include "kernel/export_unit.h"

namespace qov::kernel::xam {

// The guest's arguments are not read; the value is what titles get back on the console when no
// avatar system is present.
uint32_t XamAvatarInitialize_entry() {
  return 0xFFFFFFFF;
}
QOV_EXPORT(XamAvatarInitialize);

void XamAvatarShutdown_entry() {}
QOV_EXPORT(XamAvatarShutdown);

QOV_STUB(XamAvatarBeginEnumAssets);
QOV_STUB(XamAvatarEndEnumAssets);
QOV_STUB(XamAvatarEnumAssets);
QOV_STUB(XamAvatarGenerateMipMaps);
QOV_STUB(XamAvatarGetAssetBinary);
QOV_STUB(XamAvatarGetAssetIcon);
QOV_STUB(XamAvatarGetAssets);
QOV_STUB(XamAvatarGetAssetsResultSize);
QOV_STUB(XamAvatarGetInstalledAssetPackageDescription);
QOV_STUB(XamAvatarGetInstrumentation);
QOV_STUB(XamAvatarGetManifestLocalUser);
QOV_STUB(XamAvatarGetManifestsByXuid);
QOV_STUB(XamAvatarGetMetadataRandom);
QOV_STUB(XamAvatarGetMetadataSignedOutProfile);
QOV_STUB(XamAvatarGetMetadataSignedOutProfileCount);
QOV_STUB(XamAvatarLoadAnimation);
QOV_STUB(XamAvatarManifestGetBodyType);
QOV_STUB(XamAvatarReinstallAwardedAsset);
QOV_STUB(XamAvatarSetCustomAsset);
QOV_STUB(XamAvatarSetManifest);
QOV_STUB(XamAvatarSetMocks);
QOV_STUB(XamAvatarWearNow);

QOV_EXPORT_UNIT(xam_avatar, "xam.xex", QOV_IMPORT(XamAvatarInitialize),
                QOV_IMPORT(XamAvatarShutdown), QOV_IMPORT(XamAvatarBeginEnumAssets),
                QOV_IMPORT(XamAvatarEndEnumAssets), QOV_IMPORT(XamAvatarEnumAssets),
                QOV_IMPORT(XamAvatarGenerateMipMaps), QOV_IMPORT(XamAvatarGetAssetBinary),
                QOV_IMPORT(XamAvatarGetAssetIcon), QOV_IMPORT(XamAvatarGetAssets),
                QOV_IMPORT(XamAvatarGetAssetsResultSize),
                QOV_IMPORT(XamAvatarGetInstalledAssetPackageDescription),
                QOV_IMPORT(XamAvatarGetInstrumentation), QOV_IMPORT(XamAvatarGetManifestLocalUser),
                QOV_IMPORT(XamAvatarGetManifestsByXuid), QOV_IMPORT(XamAvatarGetMetadataRandom),
                QOV_IMPORT(XamAvatarGetMetadataSignedOutProfile),
                QOV_IMPORT(XamAvatarGetMetadataSignedOutProfileCount),
                QOV_IMPORT(XamAvatarLoadAnimation), QOV_IMPORT(XamAvatarManifestGetBodyType),
                QOV_IMPORT(XamAvatarReinstallAwardedAsset), QOV_IMPORT(XamAvatarSetCustomAsset),
                QOV_IMPORT(XamAvatarSetManifest), QOV_IMPORT(XamAvatarSetMocks),
                QOV_IMPORT(XamAvatarWearNow));

}  // namespace qov::kernel::xam
