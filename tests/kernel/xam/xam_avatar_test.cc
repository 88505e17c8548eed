// The avatar unit: its two implemented exports, its stubs and its registration order.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "system/export_table.h"
#include "system/import_registry.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

// Drives the avatar unit through guest-style calls and checks what it answers and how it is
// registered. Two tests pass chosen register values to an implemented export and compare the full
// 64-bit result. The other two hand lists of names to the fixture's ExpectStubs and
// ExpectUnitRows. The class adds no state to the fixture, so these tests do not depend on each
// other.
class XamAvatarTest : public SystemModulesTest {};

TEST_F(XamAvatarTest, InitializeAnswersAllOnesWhateverTheArguments) {
  // The third fill has different high and low halves, so a result taken from either half of an
  // argument would show.
  for (uint64_t fill : {0ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000012345678ull}) {
    // The comparison covers all 64 bits: the answer has its upper half clear, so a sign-extended
    // 0xFFFFFFFFFFFFFFFF would fail.
    EXPECT_EQ(
        CallExport("__imp__XamAvatarInitialize", {fill, fill, fill, fill, fill, fill, fill, fill}),
        0x00000000FFFFFFFFull);
  }
}

TEST_F(XamAvatarTest, ShutdownLeavesR3) {
  EXPECT_EQ(CallExport("__imp__XamAvatarShutdown", {7}), 7u);
  // The low half is zero here, so an export that cut r3 to 32 bits would return 0 and fail, which
  // the value 7 above could not show.
  EXPECT_EQ(CallExport("__imp__XamAvatarShutdown", {0xFFFFFFFF00000000ull}), 0xFFFFFFFF00000000ull);
}

TEST_F(XamAvatarTest, Stubs) {
  // These names stand in the same order as the rows after the first two in the registration test
  // below, so a stub that becomes implemented affects both lists.
  ExpectStubs({"__imp__XamAvatarBeginEnumAssets",
               "__imp__XamAvatarEndEnumAssets",
               "__imp__XamAvatarEnumAssets",
               "__imp__XamAvatarGenerateMipMaps",
               "__imp__XamAvatarGetAssetBinary",
               "__imp__XamAvatarGetAssetIcon",
               "__imp__XamAvatarGetAssets",
               "__imp__XamAvatarGetAssetsResultSize",
               "__imp__XamAvatarGetInstalledAssetPackageDescription",
               "__imp__XamAvatarGetInstrumentation",
               "__imp__XamAvatarGetManifestLocalUser",
               "__imp__XamAvatarGetManifestsByXuid",
               "__imp__XamAvatarGetMetadataRandom",
               "__imp__XamAvatarGetMetadataSignedOutProfile",
               "__imp__XamAvatarGetMetadataSignedOutProfileCount",
               "__imp__XamAvatarLoadAnimation",
               "__imp__XamAvatarManifestGetBodyType",
               "__imp__XamAvatarReinstallAwardedAsset",
               "__imp__XamAvatarSetCustomAsset",
               "__imp__XamAvatarSetManifest",
               "__imp__XamAvatarSetMocks",
               "__imp__XamAvatarWearNow"},
              "src/kernel/xam/xam_avatar.cc");
}

TEST_F(XamAvatarTest, RegisteredInTheUnitsOrderUnderTheTablesNames) {
  // The order is the unit's own and not that of the ordinals: 1501 is followed by 1512, and 1506
  // comes after 1514. The names carry no __imp__ prefix, unlike those used to call the exports.
  const std::vector<std::pair<std::string_view, uint16_t>> expected = {
      {"XamAvatarInitialize", 1500},
      {"XamAvatarShutdown", 1501},
      {"XamAvatarBeginEnumAssets", 1512},
      {"XamAvatarEndEnumAssets", 1513},
      {"XamAvatarEnumAssets", 1514},
      {"XamAvatarGenerateMipMaps", 1506},
      {"XamAvatarGetAssetBinary", 1525},
      {"XamAvatarGetAssetIcon", 1523},
      {"XamAvatarGetAssets", 1505},
      {"XamAvatarGetAssetsResultSize", 1504},
      {"XamAvatarGetInstalledAssetPackageDescription", 1527},
      {"XamAvatarGetInstrumentation", 1522},
      {"XamAvatarGetManifestLocalUser", 1502},
      {"XamAvatarGetManifestsByXuid", 1503},
      {"XamAvatarGetMetadataRandom", 1515},
      {"XamAvatarGetMetadataSignedOutProfile", 1519},
      {"XamAvatarGetMetadataSignedOutProfileCount", 1518},
      {"XamAvatarLoadAnimation", 1511},
      {"XamAvatarManifestGetBodyType", 1521},
      {"XamAvatarReinstallAwardedAsset", 1526},
      {"XamAvatarSetCustomAsset", 1507},
      {"XamAvatarSetManifest", 1508},
      {"XamAvatarSetMocks", 1528},
      {"XamAvatarWearNow", 1524},
  };
  ExpectUnitRows("xam_avatar", "xam.xex", expected);
}

}  // namespace
}  // namespace qov::test
