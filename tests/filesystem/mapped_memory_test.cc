/*
 * Maps windows of a temporary file through MappedMemory::Open and compares them with the known
 * content or with the file as read back. Reads, writes that reach the file, growth and refused
 * maps are covered; a failed Open shows as a null pointer.
 */
#include "filesystem/mapped_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace qov::memory {
namespace {

namespace fs = std::filesystem;

// Each test gets a freshly written file, so changes made by one test don't reach the next. The
// process id in the name keeps test processes running at the same time apart.
class MappedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("qov_mapped_" + std::to_string(::getpid()) + ".bin");
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before a test maps it.
    std::ofstream(path_, std::ios::binary) << content_;
  }
  void TearDown() override { fs::remove(path_); }

  std::string HostContent() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path path_;
  // Longer than a page, so that an offset inside the second page is not page-aligned.
  std::string content_ = std::string(5000, 'a') + "0123456789";
};

TEST_F(MappedMemoryTest, ReadOnlyWholeFileAndWindow) {
  auto whole = MappedMemory::Open(path_, MappedMemory::Mode::kRead);
  ASSERT_NE(whole, nullptr);
  ASSERT_EQ(whole->size(), content_.size());
  EXPECT_EQ(std::memcmp(whole->data(), content_.data(), content_.size()), 0);

  // Offset 5003 is the fourth digit after the 5000 letters, so four bytes from there read "3456".
  auto window = MappedMemory::Open(path_, MappedMemory::Mode::kRead, 5003, 4);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(window->data()), 4), "3456");

  // Length 0 means up to the end of the file: 5010 - 5005 = 5 bytes.
  auto to_end = MappedMemory::Open(path_, MappedMemory::Mode::kRead, 5005, 0);
  ASSERT_NE(to_end, nullptr);
  EXPECT_EQ(to_end->size(), 5u);
}

TEST_F(MappedMemoryTest, ReadWriteChangesTheFile) {
  {
    auto view = MappedMemory::Open(path_, MappedMemory::Mode::kReadWrite, 5000, 0);
    ASSERT_NE(view, nullptr);
    std::memcpy(view->data(), "ABCDE", 5);
    EXPECT_TRUE(view->Flush());
  }
  EXPECT_EQ(HostContent().substr(5000), "ABCDE56789");

  // A read-write window past the end grows the file first.
  {
    // The file holds 5010 bytes, so this window extends it to 5016. Without a Flush, the bytes
    // must still be readable from the file once the view is gone.
    auto view = MappedMemory::Open(path_, MappedMemory::Mode::kReadWrite, 5010, 6);
    ASSERT_NE(view, nullptr);
    std::memcpy(view->data(), "tail!!", 6);
  }
  EXPECT_EQ(HostContent().substr(5000), "ABCDE56789tail!!");
}

TEST_F(MappedMemoryTest, FailedMapsReturnNull) {
  EXPECT_EQ(MappedMemory::Open(path_.string() + ".missing", MappedMemory::Mode::kRead), nullptr);
  EXPECT_EQ(MappedMemory::Open(path_, MappedMemory::Mode::kRead, content_.size() + 1, 0), nullptr);
  // 5000 + 100 exceeds the 5010 bytes, and a read-only map doesn't grow the file.
  EXPECT_EQ(MappedMemory::Open(path_, MappedMemory::Mode::kRead, 5000, 100), nullptr);
  EXPECT_EQ(MappedMemory::Open(fs::temp_directory_path(), MappedMemory::Mode::kRead), nullptr);
  std::ofstream(path_, std::ios::binary | std::ios::trunc);  // empty file: nothing to map
  EXPECT_EQ(MappedMemory::Open(path_, MappedMemory::Mode::kRead), nullptr);
}

}  // namespace
}  // namespace qov::memory
