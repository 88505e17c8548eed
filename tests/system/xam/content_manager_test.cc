// The content-package store on its own: host layout, mounts, headers, thumbnails and the guard on
// the file names that become host folders.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "filesystem/virtual_file_system.h"
#include "kernel_harness.h"
#include "system/xam/content_manager.h"
#include "system/xam/user_profile.h"

namespace qov::system::xam {
namespace {

namespace fs = std::filesystem;
using test::KernelHarness;

// The path expectations spell this user's folder as B13EBABEBABEBABE, so a changed default breaks
// them.
constexpr uint64_t kUser = UserProfile::kDefaultXuid;

// Builds a package record. The defaults, xuid 0 and title 0xFFFFFFFF, are placeholders that the
// store resolves to the calling user and the running title.
XCONTENT_AGGREGATE_DATA Record(std::string_view file_name, uint32_t content_type = 1,
                               uint64_t xuid = 0, uint32_t title_id = 0xFFFFFFFF) {
  XCONTENT_AGGREGATE_DATA record;
  // Zeroing first leaves the rest of file_name as terminators after a short name. A name that
  // fills the field has none, and a longer one is cut to fit.
  std::memset(&record, 0, sizeof(record));
  record.data.device_id = 1;
  record.data.content_type = content_type;
  std::memcpy(record.data.file_name, file_name.data(),
              std::min(file_name.size(), sizeof(record.data.file_name)));
  record.xuid = xuid;
  record.title_id = title_id;
  return record;
}

class ContentManagerTest : public KernelHarness {
 protected:
  ContentManager* store() { return kernel_state()->content_manager(); }
};

// A package path is the owner in 16 hex digits, then title and content type in 8 each, then the
// file name.
TEST_F(ContentManagerTest, PackagesLiveUnderOwnerTitleAndTypeFolders) {
  ASSERT_NE(store(), nullptr);
  EXPECT_EQ(store()->content_root(), (runtime()->user_data_root() / "content").lexically_normal());
  EXPECT_EQ(kernel_state()->user_profile()->xuid(), 0xB13EBABEBABEBABEull);

  // Without an executable the running title reads 0; type 2 has no owner; an explicit owner and
  // title are kept.
  const fs::path root = store()->content_root();
  EXPECT_EQ(store()->ResolvePackagePath(kUser, Record("slot")),
            root / "B13EBABEBABEBABE" / "00000000" / "00000001" / "slot");
  EXPECT_EQ(store()->ResolvePackagePath(kUser, Record("slot", 2)),
            root / "0000000000000000" / "00000000" / "00000002" / "slot");
  EXPECT_EQ(store()->ResolvePackagePath(kUser, Record("slot", 1, 0x1234, 0x41560817)),
            root / "0000000000001234" / "41560817" / "00000001" / "slot");
  // An all-ones xuid resolves to the calling user, just as 0 does.
  EXPECT_EQ(store()->ResolvePackagePath(kUser, Record("slot", 1, ~0ull)),
            root / "B13EBABEBABEBABE" / "00000000" / "00000001" / "slot");
}

TEST_F(ContentManagerTest, CreateMountsWritesHeaderListsAndDeletes) {
  const auto record = Record("save_slot");
  EXPECT_FALSE(store()->ContentExists(kUser, record));
  // Creating also mounts: the save root resolves below without an OpenContent call.
  ASSERT_EQ(store()->CreateContent("save", kUser, record), 0u);
  EXPECT_TRUE(store()->ContentExists(kUser, record));
  EXPECT_EQ(store()->CreateContent("other", kUser, record), 183u) << "the folder exists";
  EXPECT_EQ(store()->CreateContent("save", kUser, Record("second")), 183u) << "root taken";
  // The refusal over the taken root must not leave a folder behind.
  EXPECT_FALSE(store()->ContentExists(kUser, Record("second")));
  ASSERT_EQ(store()->WriteContentHeader(kUser, record), 0u);

  // The guest sees the package folder under its root, and not the header.
  ASSERT_TRUE(runtime()->file_system()->ResolvePath("save:\\"));
  { std::ofstream(store()->ResolvePackagePath(kUser, record) / "data.bin") << "abc"; }
  std::vector<XCONTENT_AGGREGATE_DATA> listed;
  store()->ListContent(&listed, 1, kUser, 1, 0xFFFFFFFF);
  // Exactly one entry: neither the refused second package nor data.bin inside the first may show
  // up.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(ContentFileName(listed[0].data), "save_slot");
  EXPECT_EQ(uint32_t(listed[0].title_id), 0u) << "the running title, resolved when written";

  EXPECT_EQ(store()->DeleteContent(kUser, record), 5u) << "still mounted";
  // A root in use is refused even when it already maps this very package.
  EXPECT_EQ(store()->OpenContent("save", kUser, record), 183u);
  EXPECT_EQ(store()->CloseContent("SAVE"), 0u) << "root names ignore case";
  EXPECT_EQ(store()->CloseContent("save"), 2u);
  EXPECT_FALSE(runtime()->file_system()->ResolvePath("save:\\"));
  // Closing only unmounts, so the package can be opened again. It is then closed once more because
  // a mounted package cannot be deleted.
  EXPECT_EQ(store()->OpenContent("save", kUser, record), 0u);
  EXPECT_EQ(store()->CloseContent("save"), 0u);
  EXPECT_EQ(store()->DeleteContent(kUser, record), 0u);
  EXPECT_FALSE(fs::exists(store()->ResolvePackagePath(kUser, record)));
  EXPECT_EQ(store()->DeleteContent(kUser, record), 2u);
  // Emptied so that the entry from the earlier listing cannot be mistaken for a new result.
  listed.clear();
  store()->ListContent(&listed, 1, kUser, 1, 0xFFFFFFFF);
  EXPECT_TRUE(listed.empty());
}

TEST_F(ContentManagerTest, ThumbnailsAreWholeFilesInThePackage) {
  const auto record = Record("thumbs");
  // Filled beforehand to show that a failed read clears the caller's buffer.
  std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(store()->GetContentThumbnail(kUser, record, &bytes), 2u);
  EXPECT_TRUE(bytes.empty());
  // Setting one for a missing package makes its folder; an empty one is an empty file.
  const uint8_t png[] = {0x89, 'P', 'N', 'G'};
  EXPECT_EQ(store()->SetContentThumbnail(kUser, record, png), 0u);
  EXPECT_TRUE(store()->ContentExists(kUser, record));
  EXPECT_EQ(store()->GetContentThumbnail(kUser, record, &bytes), 0u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(std::begin(png), std::end(png)));
  EXPECT_EQ(store()->SetContentThumbnail(kUser, record, {}), 0u);
  EXPECT_EQ(store()->GetContentThumbnail(kUser, record, &bytes), 0u);
  // The buffer held four bytes from the previous read, so being empty proves the file was
  // replaced.
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(fs::file_size(store()->ResolvePackagePath(kUser, record) / "__thumbnail.png"), 0u);

  // Written while mounted: the guest's listing of the package shows it at once.
  ASSERT_EQ(store()->OpenContent("pic", kUser, record), 0u);
  // The file is empty when the package is mounted and grows to 4 bytes here, so a size remembered
  // from mounting would read 0 below.
  ASSERT_EQ(store()->SetContentThumbnail(kUser, record, png), 0u);
  auto entry = runtime()->file_system()->ResolvePath("pic:\\__thumbnail.png");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size(), sizeof(png));
  EXPECT_EQ(store()->CloseContent("pic"), 0u);
}

// Runs each store operation with names that could escape the package folder or that a host may
// treat specially. Creating reports 87, the other operations report 2, and the resolved path is
// empty.
TEST_F(ContentManagerTest, RefusedNamesTouchNothingOutsideTheContentRoot) {
  const fs::path root = store()->content_root();
  // An empty name or a single dot would resolve to this folder itself, so a delete that let it
  // through would take keep.txt and every package of this type with it.
  const fs::path type_folder = root / "B13EBABEBABEBABE" / "00000000" / "00000001";
  fs::create_directories(type_folder);
  // Sentinels where a climbing or absolute name would land.
  const fs::path sentinel = root.parent_path() / "sentinel";
  fs::create_directories(sentinel);
  std::ofstream(sentinel / "keep.txt") << "keep";
  std::ofstream(type_folder / "keep.txt") << "keep";

  for (const std::string name : {"..", ".", "a/b", "a\\b", "c:", "", "../../../../sentinel", "/tmp",
                                 "CON", "nul.txt", "com1", "bad\x01name", "tab\tname"}) {
    // PrintToString escapes the control characters in some names, keeping the failure trace
    // readable.
    SCOPED_TRACE(testing::PrintToString(name));
    const auto record = Record(name);
    EXPECT_FALSE(ContentManager::IsValidPackageName(name));
    EXPECT_EQ(store()->CreateContent("bad", kUser, record), 87u);
    EXPECT_EQ(store()->OpenContent("bad", kUser, record), 2u);
    EXPECT_FALSE(store()->ContentExists(kUser, record));
    EXPECT_EQ(store()->DeleteContent(kUser, record), 2u);
    EXPECT_EQ(store()->WriteContentHeader(kUser, record), 2u);
    // This call creates the folder of a missing package when the name is valid, so here it must
    // refuse before making anything.
    EXPECT_EQ(store()->SetContentThumbnail(kUser, record, {}), 2u);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(store()->GetContentThumbnail(kUser, record, &bytes), 2u);
    EXPECT_TRUE(store()->ResolvePackagePath(kUser, record).empty());
  }
  EXPECT_TRUE(fs::exists(sentinel / "keep.txt"));
  EXPECT_TRUE(fs::exists(type_folder / "keep.txt"));
  // None of the refused create and open calls may leave the root mounted.
  EXPECT_FALSE(runtime()->file_system()->ResolvePath("bad:\\"));
  // Near misses of the refused names: an inner dot or space is fine, and "console", "com10" and
  // "lpt" only resemble reserved device names, so a plain prefix match would be too strict.
  for (const std::string_view good : {"save", "Save Game 01", "a.b", "console", "com10", "lpt"})
    EXPECT_TRUE(ContentManager::IsValidPackageName(good)) << good;
}

}  // namespace
}  // namespace qov::system::xam
