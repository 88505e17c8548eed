#include "game/single_instance.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "common/environment_guard.h"
#include "common/temp_folder.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// FNV-1a over the text's bytes from the guard's start value, written apart from the guard's own.
std::string ReferenceKey(std::string_view text) {
  uint64_t hash = 0x14650FB0739D0383ull;
  for (unsigned char c : text) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016" PRIx64, hash);
  return digits;
}

TEST(SingleInstanceTest, KeyOfAFixedPathIsFnv1aOfItsLowerCasedText) {
  // Nothing of it exists, so the path is its own canonical form.
  EXPECT_EQ(SingleInstanceKey("/qov-no-such-root/Games/Tolvane Data"),
            ReferenceKey("/qov-no-such-root/games/tolvane data"));
  EXPECT_EQ(SingleInstanceKey("/"), ReferenceKey("/"));
  // Only ASCII letters are folded; other bytes stay as they are.
  EXPECT_EQ(SingleInstanceKey("/qov-no-such-root/\xC3\x84Z"),
            ReferenceKey("/qov-no-such-root/\xC3\x84z"));
  EXPECT_EQ(SingleInstanceMutexName("0123456789abcdef"), "Local\\TOLVANEZaradu-0123456789abcdef");
}

TEST(SingleInstanceTest, SpellingsOfOneFolderShareAKey) {
  qov::test::TempFolder temp("qov-single-instance");
  const fs::path data = temp / "Data";
  fs::create_directories(data);
  fs::create_directories(temp / "other");
  fs::create_directory_symlink(data, temp / "link");
  const std::string key = SingleInstanceKey(data);
  std::string canonical = fs::canonical(data).string();
  for (char& c : canonical)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(key, ReferenceKey(canonical));
  for (const fs::path& spelling : {temp / "Data" / ".", temp / "other" / ".." / "Data",
                                   temp / "link", temp / "DATA", temp / "Data/"}) {
    EXPECT_EQ(SingleInstanceKey(spelling), key) << spelling;
  }
  EXPECT_NE(SingleInstanceKey(temp / "other"), key);
  // A folder that does not exist yet keeps a stable key, also through "." and "..".
  EXPECT_EQ(SingleInstanceKey(temp / "new" / "." / "x" / ".." / "y"),
            SingleInstanceKey(temp / "new" / "y"));
}

TEST(SingleInstanceTest, OneHolderPerFolder) {
  qov::test::TempFolder temp("qov-single-instance");
  qov::test::EnvironmentGuard env;
  env.Set("XDG_RUNTIME_DIR", (temp / "runtime").string());
  fs::create_directories(temp / "runtime");
  fs::create_directories(temp / "a");
  fs::create_directories(temp / "b");

  EXPECT_TRUE(AcquireSingleInstance(""));
  EXPECT_TRUE(AcquireSingleInstance(""));
  ASSERT_TRUE(AcquireSingleInstance(temp / "a"));
  EXPECT_TRUE(
      fs::is_regular_file(temp / "runtime" / ("TOLVANEZaradu-" + SingleInstanceKey(temp / "a"))));
  EXPECT_EQ(SingleInstanceLockPath(temp / "a").parent_path(), temp / "runtime");
  // The same folder again, spelled otherwise: held.
  EXPECT_FALSE(AcquireSingleInstance(temp / "b" / ".." / "a"));
  EXPECT_TRUE(AcquireSingleInstance(temp / "b"));
}

TEST(SingleInstanceTest, GuardFolderFallsBackToTheTemporaryFolder) {
  qov::test::EnvironmentGuard env;
  env.Unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(SingleInstanceLockPath("/qov-no-such-root/x").parent_path(), fs::temp_directory_path());
  env.Set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(SingleInstanceLockPath("/qov-no-such-root/x").parent_path(), fs::temp_directory_path());
}

}  // namespace
}  // namespace tolvane
