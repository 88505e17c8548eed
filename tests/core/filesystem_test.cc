#include "core/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/logging.h"

namespace qov::filesystem {
namespace {

namespace fs = std::filesystem;

class HostFilesTest : public ::testing::Test {
 protected:
  fs::path WriteFile(const std::string& name, std::string_view bytes) {
    return folder_.Write(name, bytes);
  }

  static uint64_t SizeOf(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }

  test::TempFolder folder_{"qov-hostfiles"};
  const fs::path& root_ = folder_.path();
};

TEST_F(HostFilesTest, FolderOpensWithAnyModeButTransfersNothing) {
  fs::create_directory(root_ / "dir");
  for (auto [read, write] : {std::pair{true, false}, {false, true}, {true, true}, {false, false}}) {
    auto handle = FileHandle::OpenExisting(root_ / "dir", read, write);
    ASSERT_NE(handle, nullptr) << read << write;
    EXPECT_EQ(handle->path(), root_ / "dir");
    char buffer[16];
    size_t done = 123;
    EXPECT_FALSE(handle->Read(0, buffer, sizeof(buffer), &done)) << read << write;
    EXPECT_EQ(done, 0u);
    done = 123;
    EXPECT_FALSE(handle->Write(0, "x", 1, &done)) << read << write;
    EXPECT_EQ(done, 0u);
  }
}

// The mode decides the transfers; with neither, the handle is a reference that allows none.
TEST_F(HostFilesTest, ModeDecidesTheTransfers) {
  for (auto [read, write] : {std::pair{true, false}, {false, true}, {true, true}, {false, false}}) {
    fs::path path = WriteFile("data.bin", "0123456789");
    auto handle = FileHandle::OpenExisting(path, read, write);
    ASSERT_NE(handle, nullptr) << read << write;
    char buffer[4];
    size_t done = 0;
    EXPECT_EQ(handle->Read(2, buffer, 4, &done), read) << read << write;
    if (read) {
      EXPECT_EQ(std::string(buffer, done), "2345");
    }
    EXPECT_EQ(handle->Write(0, "ab", 2, &done), write) << read << write;
    EXPECT_EQ(done, write ? 2u : 0u);
  }
  EXPECT_EQ(FileHandle::OpenExisting(root_ / "missing", true, false), nullptr);
  EXPECT_FALSE(fs::exists(root_ / "missing"));  // opening never creates
}

TEST_F(HostFilesTest, PositionedTransfersAndLength) {
  fs::path path = WriteFile("data.bin", "0123456789");
  auto handle = FileHandle::OpenExisting(path, true, true);
  ASSERT_NE(handle, nullptr);
  char buffer[8];
  size_t done = 0;

  // A read across the end returns the bytes before it.
  ASSERT_TRUE(handle->Read(7, buffer, 8, &done));
  EXPECT_EQ(std::string(buffer, done), "789");
  // A read that starts at or beyond the end fails; an empty read does not.
  done = 99;
  EXPECT_FALSE(handle->Read(10, buffer, 8, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(handle->Read(1000, buffer, 8, &done));
  EXPECT_TRUE(handle->Read(10, buffer, 0, &done));
  EXPECT_EQ(done, 0u);

  // A write past the end grows the file with a zero-filled gap.
  ASSERT_TRUE(handle->Write(12, "AB", 2, &done));
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(SizeOf(path), 14u);
  ASSERT_TRUE(handle->Read(9, buffer, 8, &done));
  EXPECT_EQ(std::string(buffer, done), std::string("9\0\0AB", 5));

  ASSERT_TRUE(handle->SetLength(4));
  EXPECT_EQ(SizeOf(path), 4u);
  ASSERT_TRUE(handle->SetLength(6));
  EXPECT_EQ(SizeOf(path), 6u);
  ASSERT_TRUE(handle->Read(0, buffer, 8, &done));
  EXPECT_EQ(std::string(buffer, done), std::string("0123\0\0", 6));
  EXPECT_TRUE(handle->Flush());

  auto read_only = FileHandle::OpenExisting(path, true, false);
  ASSERT_NE(read_only, nullptr);
  EXPECT_FALSE(read_only->SetLength(2));
  EXPECT_EQ(SizeOf(path), 6u);
}

// The kernel refuses to copy into a page the process may not write: the read fails with the
// warning, and nothing crashes.
TEST_F(HostFilesTest, ReadIntoReadOnlyMemoryFailsWithWarning) {
  test::LogCapture log;
  fs::path path = WriteFile("data.bin", std::string(8192, 'z'));
  auto handle = FileHandle::OpenExisting(path, true, false);
  ASSERT_NE(handle, nullptr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  size_t done = 77;
  EXPECT_FALSE(handle->Read(0, mapping, 0x100, &done));
  EXPECT_EQ(done, 0u);
  munmap(mapping, page);

  std::vector<test::LogRecord> lines = log.Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("Win32FileHandle::Read(..., "), std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find(", 0x100, ...) returned ERROR_NOACCESS. Read-only memory?"),
            std::string::npos)
      << lines[0].message;

  // Other failures stay silent.
  log.Clear();
  char buffer[4];
  EXPECT_FALSE(handle->Read(1 << 20, buffer, 4, &done));
  EXPECT_TRUE(log.Empty());
}

// Unix time 1,000,000,000 s in 100-ns units since 1601-01-01.
constexpr uint64_t kBillionSecondsAsFileTime = 116444736000000000ull + 10000000000000000ull;

void SetTimes(const fs::path& path, time_t access, time_t write) {
  struct timespec times[2] = {{access, 0}, {write, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(HostFilesTest, ListingAgreesWithStat) {
  fs::path file = WriteFile("ten.bin", "0123456789");
  fs::create_directory(root_ / "sub");
  WriteFile("sub/inner.txt", "x");  // not listed: the listing is one level
  SetTimes(file, 1000000000 + 5, 1000000000);

  std::vector<FileInfo> entries = ListFiles(root_);
  ASSERT_EQ(entries.size(), 2u);
  // The host's order: the order in which the folder is enumerated.
  std::vector<fs::path> host_order;
  for (const auto& entry : fs::directory_iterator(root_)) {
    host_order.push_back(entry.path().filename());
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const FileInfo& info = entries[i];
    EXPECT_EQ(info.name, host_order[i]);
    EXPECT_EQ(info.path, root_);
    struct stat st;
    ASSERT_EQ(::stat((root_ / info.name).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(info.type, FileInfo::Type::kDirectory);
      EXPECT_EQ(info.total_size, 0u);
    } else {
      EXPECT_EQ(info.type, FileInfo::Type::kFile);
      EXPECT_EQ(info.total_size, static_cast<uint64_t>(st.st_size));
      EXPECT_EQ(info.total_size, 10u);
      EXPECT_EQ(info.write_timestamp, kBillionSecondsAsFileTime);
      EXPECT_EQ(info.access_timestamp, kBillionSecondsAsFileTime + 5 * 10000000ull);
      EXPECT_NE(info.create_timestamp, 0u);
    }
  }

  EXPECT_TRUE(ListFiles(root_ / "missing").empty());
  EXPECT_TRUE(ListFiles(file).empty());  // not a folder
  fs::create_directory(root_ / "empty");
  EXPECT_TRUE(ListFiles(root_ / "empty").empty());
}

TEST_F(HostFilesTest, GetInfoSplitsNameAndFolder) {
  fs::path file = WriteFile("x.bin", "abc");
  SetTimes(file, 1000000000, 1000000000);
  FileInfo info;
  ASSERT_TRUE(GetInfo(file, &info));
  EXPECT_EQ(info.path, root_);
  EXPECT_EQ(info.name, "x.bin");
  EXPECT_EQ(info.type, FileInfo::Type::kFile);
  EXPECT_EQ(info.total_size, 3u);
  EXPECT_EQ(info.write_timestamp, kBillionSecondsAsFileTime);

  fs::create_directory(root_ / "dir");
  ASSERT_TRUE(GetInfo(root_ / "dir/", &info));
  EXPECT_EQ(info.type, FileInfo::Type::kDirectory);
  EXPECT_EQ(info.total_size, 0u);
  EXPECT_EQ(info.name, "");

  // A missing path fails and leaves an empty entry, whatever the entry held before.
  info.name = "stale";
  info.total_size = 42;
  info.type = FileInfo::Type::kDirectory;
  EXPECT_FALSE(GetInfo(root_ / "missing.bin", &info));
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.path, "");
  EXPECT_EQ(info.total_size, 0u);
  EXPECT_EQ(info.type, FileInfo::Type::kFile);
  EXPECT_EQ(info.write_timestamp, 0u);
}

TEST_F(HostFilesTest, TruncateStreamKeepsOrClampsThePosition) {
  struct Case {
    int64_t position;
    uint64_t length;
    int64_t expected_position;
  };
  const Case cases[] = {
      {100, 40, 40},  // below the position: the position moves to the new end
      {10, 60, 10},   // above it: the position stays
      {40, 40, 40},
      {20, 200, 20},  // extending
  };
  for (const Case& c : cases) {
    fs::path path = root_ / "stream.bin";
    FILE* file = OpenFile(path, "w+b");
    ASSERT_NE(file, nullptr);
    std::string bytes(100, 'q');
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_TRUE(Seek(file, c.position, SEEK_SET));
    ASSERT_TRUE(TruncateStream(file, c.length));
    EXPECT_EQ(Tell(file), c.expected_position) << c.position << " -> " << c.length;
    std::fclose(file);
    EXPECT_EQ(SizeOf(path), c.length);
  }
}

TEST_F(HostFilesTest, BufferedFilesAndEmptyFiles) {
  fs::path path = WriteFile("old.txt", "previous contents");
  ASSERT_TRUE(CreateEmptyFile(path));
  EXPECT_EQ(SizeOf(path), 0u);
  ASSERT_TRUE(CreateEmptyFile(root_ / "new.txt"));
  EXPECT_TRUE(fs::exists(root_ / "new.txt"));
  EXPECT_FALSE(CreateEmptyFile(root_ / "no-such-dir" / "f.txt"));

  EXPECT_EQ(OpenFile(root_ / "missing.txt", "rb"), nullptr);
  FILE* file = OpenFile(path, "a+b");
  ASSERT_NE(file, nullptr);
  std::fputs("hello", file);
  EXPECT_TRUE(Seek(file, -2, SEEK_END));
  EXPECT_EQ(Tell(file), 3);
  EXPECT_FALSE(Seek(file, -100, SEEK_SET));
  std::fclose(file);
}

// Every stream is closed on exec: a program the process starts never inherits it.
TEST_F(HostFilesTest, StreamsAreClosedOnExec) {
  for (const char* mode : {"rb", "wb", "a+b", "r+be"}) {
    FILE* file = OpenFile(WriteFile("cloexec.bin", "x"), mode);
    ASSERT_NE(file, nullptr) << mode;
    EXPECT_NE(::fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, 0) << mode;
    std::fclose(file);
  }
}

// Seconds since 1970 to 100-ns units since 1601: exact inside the 64-bit signed range, clamped
// outside it (a file system may hold any 64-bit second count).
TEST(FileTimes, ExactOrClampedToTheSignedRange) {
  struct Case {
    int64_t seconds;
    uint32_t nanoseconds;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, 0, 116444736000000000ull},
      {0, 999999999, 116444736009999999ull},
      {-11644473600, 0, 0},
      {-11644473600, 100, 1},
      {-11644473601, 0, 0},
      {1000000000, 0, kBillionSecondsAsFileTime},
      {910692730085, 0, 9223372036850000000ull},  // the last whole second in range
      {99999999999999, 0, INT64_MAX},
      {INT64_MAX, 999999999, INT64_MAX},
      {INT64_MIN, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToFileTime(c.seconds, c.nanoseconds), c.expected) << c.seconds;
  }
}

// A write time far in the future, as tmpfs stores it (disk file systems clamp it themselves),
// reads back clamped.
TEST(FileTimes, FarFutureWriteTimeReadsBackClamped) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec))
    GTEST_SKIP() << "no /dev/shm";
  char pattern[] = "/dev/shm/qov-future-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const fs::path file = pattern;
  struct timespec times[2] = {{0, UTIME_OMIT}, {99999999999999, 0}};
  struct stat st {};
  const bool stored = utimensat(AT_FDCWD, file.c_str(), times, 0) == 0 &&
                      ::stat(file.c_str(), &st) == 0 && st.st_mtim.tv_sec == 99999999999999;
  if (!stored) {
    fs::remove(file, ec);
    GTEST_SKIP() << "the file system does not keep the time";
  }
  FileInfo info;
  ASSERT_TRUE(GetInfo(file, &info));
  EXPECT_EQ(info.write_timestamp, static_cast<uint64_t>(INT64_MAX));
  fs::remove(file, ec);
}

// The whole-file replacement: the content, the target's mode and its link survive as they should,
// and nothing planted beside the target is written through.
TEST_F(HostFilesTest, ReplaceFileContentsKeepsModeAndLinksAndFollowsNothingPlanted) {
  const fs::path target = WriteFile("settings.toml", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // The name the earlier writer used for its temporary file, prepared as a link to a victim.
  const fs::path victim = WriteFile("victim.txt", "keep me");
  fs::create_symlink(victim, target.string() + "." + std::to_string(::getpid()) + ".tmp");
  ASSERT_TRUE(ReplaceFileContents(target, "new"));
  EXPECT_EQ(test::ReadWholeFile(target), "new");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_EQ(test::ReadWholeFile(victim), "keep me");

  // A link stays a link; the file it leads to gets the content.
  const fs::path real = WriteFile("real.toml", "old");
  const fs::path link = root_ / "link.toml";
  fs::create_symlink("real.toml", link);
  ASSERT_TRUE(ReplaceFileContents(link, "through the link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::ReadWholeFile(real), "through the link");

  // A new file gets the process's default mode; nothing temporary is left anywhere.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(ReplaceFileContents(root_ / "fresh.toml", "fresh"));
  ::umask(mask);
  EXPECT_EQ(fs::status(root_ / "fresh.toml").permissions(), fs::perms(0644));
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }

  ReplaceFileError error;
  EXPECT_FALSE(ReplaceFileContents(root_ / "no-such-folder" / "x.toml", "x", &error));
  EXPECT_STREQ(error.step, "create");
  EXPECT_EQ(error.error_number, ENOENT);
}

// A writer killed part-way leaves its temporary file behind, the target whole. The next
// replacement in that folder removes such files, and only those: one that a live writer holds
// (its lock taken) stays, as does a file whose name only looks alike.
TEST_F(HostFilesTest, ReplacementsRemoveWhatKilledWritersLeft) {
  const fs::path target = WriteFile("63E83FFF", "old");
  const std::string big(1 << 20, 'n');
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;)
        ReplaceFileContents(target, big);
    }
    ::usleep(1000 + 2000 * round);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = test::ReadWholeFile(target);
    EXPECT_TRUE(now == "old" || now == big) << "a torn target of " << now.size() << " bytes";
  }
  // What a killed writer leaves, made by hand so that there is one whatever the kills hit; a
  // live writer's file; and look-alikes that are not this helper's.
  const fs::path dead = WriteFile(".63E83FFF.0123456789abcdef.tmp", "dead");
  const fs::path live = WriteFile(".63E83FFF.fedcba9876543210.tmp", "live");
  const int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);
  const fs::path odd[] = {WriteFile(".63E83FFF.0123456789ABCDEF.tmp", "upper"),
                          WriteFile(".63E83FFF.tmp", "short"),
                          WriteFile("x.0123456789abcdef.tmp", "x")};

  ASSERT_TRUE(ReplaceFileContents(root_ / "other", "beside"));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  for (const fs::path& path : odd)
    EXPECT_TRUE(fs::exists(path)) << path;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") && entry.path() != live &&
        std::find(std::begin(odd), std::end(odd), entry.path()) == std::end(odd)) {
      left.push_back(name);
    }
  }
  EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, the first " << left[0];
  ::close(live_fd);
  const std::string now = test::ReadWholeFile(target);
  EXPECT_TRUE(now == "old" || now == big);
}

TEST_F(HostFilesTest, Utf8PathsRoundTripToTheHost) {
  const std::string name = "Sp\xC3\xA4ter \xE6\x97\xA5\xE6\x9C\xAC.sav";  // "Später 日本.sav"
  fs::path path = root_ / PathFromUtf8(name);
  ASSERT_TRUE(CreateEmptyFile(path));
  std::vector<FileInfo> entries = ListFiles(root_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(PathToUtf8(entries[0].name), name);
  EXPECT_EQ(PathToUtf8(PathFromUtf8("a/b\\c")), "a/b\\c");
}

TEST(HostFolders, ExecutableFolderHoldsThisProgram) {
  fs::path folder = GetExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_TRUE(fs::exists(folder / "core_tests")) << folder;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(HostFilesTest, DocumentsFolderFollowsTheUserDirs) {
  ScopedEnv env;
  const std::string home = (root_ / "home").string();
  env.Set("HOME", home.c_str());
  env.Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(GetDocumentsFolder(), root_ / "home" / "Documents");  // no user-dirs.dirs

  fs::create_directories(root_ / "home" / ".config");
  std::ofstream(root_ / "home" / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
      << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(GetDocumentsFolder(), root_ / "home" / "Dokumente");

  // $XDG_CONFIG_HOME takes the place of ~/.config; an absolute value is used as written.
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  const std::string config = (root_ / "config").string();
  env.Set("XDG_CONFIG_HOME", config.c_str());
  EXPECT_EQ(GetDocumentsFolder(), fs::path("/srv/docs"));

  // A file without the key falls back to the home folder's Documents.
  std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
  EXPECT_EQ(GetDocumentsFolder(), root_ / "home" / "Documents");
}

}  // namespace
}  // namespace qov::filesystem
