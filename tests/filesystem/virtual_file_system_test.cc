#include "filesystem/virtual_file_system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "core/logging.h"
#include "core/wildcard.h"
#include "filesystem/access.h"
#include "filesystem/host_path_device.h"
#include "filesystem/null_device.h"

namespace qov::filesystem {
namespace {

namespace fs = std::filesystem;

void WriteHostFile(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

std::string ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary tree:
//   <root>/game     the game folder (read-only devices "game:" and "d:")
//   <root>/update   the update folder
//   <root>/cache    the cache drive (writable)
//   <root>/save     a folder mounted as "save:" (writable)
//   <root>/secret.txt, outside every device
class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qov_vfs_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    WriteHostFile(game() / "a" / "b.txt", "hello");
    WriteHostFile(game() / "default.xex", "XEX2");
    WriteHostFile(game() / "Data.bin", "upper");
    WriteHostFile(game() / "data.bin", "lower");
    WriteHostFile(game() / "dir" / "sub" / "x.bin", "x");
    WriteHostFile(game() / "list" / "c.bin", "c");
    WriteHostFile(game() / "list" / "a.bin", "a");
    WriteHostFile(game() / "list" / "b.txt", "b");
    WriteHostFile(root_ / "update" / "patch.bin", "p");
    WriteHostFile(root_ / "secret.txt", "secret");
    WriteHostFile(save() / "existing.bin", "0123456789");
    fs::create_directories(save() / "folder");

    StartupMounts mounts;
    mounts.game_folder = game();
    mounts.update_folder = root_ / "update";
    mounts.cache_folder = root_ / "cache";
    ASSERT_TRUE(vfs_.MountStartupDevices(mounts));
    ASSERT_TRUE(vfs_.MountHostFolder("save", save(), false));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path game() const { return root_ / "game"; }
  fs::path save() const { return root_ / "save"; }

  X_STATUS Open(std::string_view path, FileDisposition disposition, uint32_t access,
                std::unique_ptr<File>* file, FileAction* action = nullptr,
                bool is_non_directory = true) {
    FileAction ignored;
    return vfs_.OpenFile(nullptr, path, disposition, access, false, is_non_directory, file,
                         action ? action : &ignored);
  }

  fs::path root_;
  VirtualFileSystem vfs_;
};

TEST_F(VfsTest, ResolutionTable) {
  struct Case {
    const char* guest_path;
    const char* host_name;  // expected entry's name, or null when nothing resolves
    const char* entry_path;
  };
  const Case cases[] = {
      {"game:\\a\\b.txt", "b.txt", "a\\b.txt"},
      {"GAME:\\A\\B.TXT", "b.txt", "a\\b.txt"},
      {"d:\\a\\b.txt", "b.txt", "a\\b.txt"},
      {"game:/a//b.txt", "b.txt", "a\\b.txt"},
      {"\\Device\\Cdrom0\\default.xex", "default.xex", "default.xex"},
      {"\\DEVICE\\CDROM0\\a", "a", "a"},
      {"game:\\..\\..\\a\\b.txt", "b.txt", "a\\b.txt"},  // ".." stops at the device root
      {"game:\\a\\..\\..\\..\\default.xex", "default.xex", "default.xex"},
      {"game:\\..\\secret.txt", nullptr, nullptr},  // never reaches the folder above
      {"game:\\..\\..\\x", nullptr, nullptr},
      {"game:\\Data.bin", "Data.bin", "Data.bin"},  // exact match first
      {"game:\\data.bin", "data.bin", "data.bin"},
      {"game:\\DATA.BIN", "Data.bin", "Data.bin"},  // then the first in sorted order
      {"update:\\patch.bin", "patch.bin", "patch.bin"},
      {"save:\\existing.bin", "existing.bin", "existing.bin"},
      {"game:\\missing.bin", nullptr, nullptr},
      {"nodevice:\\a", nullptr, nullptr},
      {"game:\\\xC3\x28", nullptr, nullptr},  // not UTF-8: nothing, no exception
      {"gamex:\\a", nullptr, nullptr},         // a link matches whole components only
  };
  for (const Case& c : cases) {
    std::shared_ptr<Entry> entry = vfs_.ResolvePath(c.guest_path);
    if (!c.host_name) {
      EXPECT_EQ(entry, nullptr) << c.guest_path;
      continue;
    }
    ASSERT_NE(entry, nullptr) << c.guest_path;
    EXPECT_EQ(entry->name(), c.host_name) << c.guest_path;
    EXPECT_EQ(entry->path(), c.entry_path) << c.guest_path;
  }

  std::shared_ptr<Entry> root = vfs_.ResolvePath("game:\\");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parent(), nullptr);
  EXPECT_TRUE(root->is_directory());
  EXPECT_EQ(vfs_.ResolvePath("game:\\a\\b.txt")->absolute_path(), "\\Device\\Cdrom0\\a\\b.txt");
}

TEST_F(VfsTest, LongestSymbolicLinkWins) {
  ASSERT_TRUE(vfs_.RegisterSymbolicLink("game:\\redirect", "\\Device\\Cdrom0\\dir"));
  std::shared_ptr<Entry> entry = vfs_.ResolvePath("GAME:\\Redirect\\sub\\x.bin");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path(), "dir\\sub\\x.bin");
  // The shorter link still serves everything else.
  EXPECT_NE(vfs_.ResolvePath("game:\\a\\b.txt"), nullptr);
  std::string target;
  EXPECT_TRUE(vfs_.FindSymbolicLink("game:\\REDIRECT", &target));
  EXPECT_EQ(target, "\\Device\\Cdrom0\\dir");
  EXPECT_TRUE(vfs_.UnregisterSymbolicLink("game:\\redirect"));
  EXPECT_EQ(vfs_.ResolvePath("game:\\redirect\\sub\\x.bin"), nullptr);
}

TEST_F(VfsTest, EntriesCarryAttributesSizesAndTimes) {
  std::shared_ptr<Entry> game_file = vfs_.ResolvePath("game:\\a\\b.txt");
  ASSERT_NE(game_file, nullptr);
  EXPECT_EQ(game_file->attributes(), kFileAttributeNormal | kFileAttributeReadOnly);
  EXPECT_EQ(game_file->size(), 5u);
  EXPECT_EQ(vfs_.ResolvePath("game:\\a")->attributes(),
            kFileAttributeDirectory | kFileAttributeReadOnly);
  std::shared_ptr<Entry> save_file = vfs_.ResolvePath("save:\\existing.bin");
  ASSERT_NE(save_file, nullptr);
  EXPECT_EQ(save_file->attributes(), kFileAttributeNormal);

  // 100-ns units since 1601: now, give or take a day.
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) *
                           10000000ull +
                       116444736000000000ull;
  const uint64_t day = 864000000000ull;
  for (uint64_t t : {game_file->create_timestamp(), game_file->access_timestamp(),
                     game_file->write_timestamp()}) {
    EXPECT_GT(t, now - day);
    EXPECT_LT(t, now + day);
  }
}

TEST_F(VfsTest, OpenDispositions) {
  struct Case {
    const char* path;
    FileDisposition disposition;
    X_STATUS status;
    FileAction action;
    uint64_t size_after;  // of save:\<path> after the open, when it succeeded
  };
  const Case cases[] = {
      {"save:\\missing.bin", FileDisposition::kOpen, X_STATUS_NO_SUCH_FILE, {}, 0},
      {"save:\\missing.bin", FileDisposition::kOverwrite, X_STATUS_NO_SUCH_FILE, {}, 0},
      {"save:\\existing.bin", FileDisposition::kCreate, X_STATUS_OBJECT_NAME_COLLISION, {}, 0},
      {"save:\\existing.bin", FileDisposition::kOpen, X_STATUS_SUCCESS, FileAction::kOpened, 10},
      {"save:\\existing.bin", FileDisposition::kOpenIf, X_STATUS_SUCCESS, FileAction::kOpened, 10},
      {"save:\\new0.bin", FileDisposition::kSupersede, X_STATUS_SUCCESS, FileAction::kCreated, 0},
      {"save:\\new2.bin", FileDisposition::kCreate, X_STATUS_SUCCESS, FileAction::kCreated, 0},
      {"save:\\new3.bin", FileDisposition::kOpenIf, X_STATUS_SUCCESS, FileAction::kCreated, 0},
      {"save:\\new5.bin", FileDisposition::kOverwriteIf, X_STATUS_SUCCESS, FileAction::kCreated, 0},
      {"save:\\nodir\\f.bin", FileDisposition::kCreate, X_STATUS_ACCESS_DENIED, {}, 0},
      {"save:\\folder", FileDisposition::kOpen, X_STATUS_FILE_IS_A_DIRECTORY, {}, 0},
      {"game:\\new.bin", FileDisposition::kCreate, X_STATUS_ACCESS_DENIED, {}, 0},  // read-only
  };
  for (const Case& c : cases) {
    std::unique_ptr<File> file;
    FileAction action = FileAction::kDoesNotExist;
    X_STATUS status = Open(c.path, c.disposition, kGenericRead | kGenericWrite, &file, &action);
    EXPECT_EQ(status, c.status) << c.path << " disposition " << static_cast<int>(c.disposition);
    if (status != X_STATUS_SUCCESS) {
      EXPECT_EQ(file, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(action, c.action) << c.path;
    EXPECT_EQ(file->entry()->size(), c.size_after) << c.path;
    EXPECT_TRUE(fs::exists(save() / fs::path(c.path + 6))) << c.path;
  }

  // Overwrite and supersede truncate an existing file.
  const std::pair<FileDisposition, FileAction> truncating[] = {
      {FileDisposition::kOverwrite, FileAction::kOverwritten},
      {FileDisposition::kOverwriteIf, FileAction::kOverwritten},
      {FileDisposition::kSupersede, FileAction::kSuperseded},
  };
  const uint8_t ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (const auto& [disposition, expected_action] : truncating) {
    std::unique_ptr<File> file;
    size_t count = 0;
    ASSERT_EQ(Open("save:\\full.bin", FileDisposition::kOpenIf, kFileWriteData, &file),
              X_STATUS_SUCCESS);
    ASSERT_EQ(file->WriteSync(ten, 0, &count), X_STATUS_SUCCESS);
    ASSERT_EQ(fs::file_size(save() / "full.bin"), 10u);
    FileAction action = FileAction::kDoesNotExist;
    ASSERT_EQ(Open("save:\\FULL.BIN", disposition, kFileWriteData, &file, &action),
              X_STATUS_SUCCESS);
    EXPECT_EQ(action, expected_action);
    EXPECT_EQ(file->entry()->size(), 0u);
    EXPECT_EQ(fs::file_size(save() / "full.bin"), 0u);
  }
}

TEST_F(VfsTest, DirectoryFlagsAndNewDirectories) {
  std::unique_ptr<File> file;
  FileAction action;
  // A directory opens when the caller does not insist on a file.
  EXPECT_EQ(vfs_.OpenFile(nullptr, "game:\\a", FileDisposition::kOpen, 0, true, false, &file,
                          &action),
            X_STATUS_SUCCESS);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->entry()->is_directory());
  // The directory flag makes a directory.
  EXPECT_EQ(vfs_.OpenFile(nullptr, "save:\\newdir", FileDisposition::kCreate, 0, true, false,
                          &file, &action),
            X_STATUS_SUCCESS);
  EXPECT_EQ(action, FileAction::kCreated);
  EXPECT_TRUE(fs::is_directory(save() / "newdir"));
}

// Every captured line, one per line.
std::string LogText(const test::LogCapture& log) {
  std::string text;
  for (const std::string& line : log.Lines()) text += line + "\n";
  return text;
}

TEST_F(VfsTest, WriteRequestOnReadOnlyDeviceWarnsAndOpensForReading) {
  test::LogCapture log;
  std::unique_ptr<File> file;
  ASSERT_EQ(Open("game:\\a\\b.txt", FileDisposition::kOpen, kGenericWrite | kGenericRead, &file),
            X_STATUS_SUCCESS);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file_access(), 0x80000001u);
  const std::vector<test::LogRecord> records = log.Records();
  auto warning = std::find_if(records.begin(), records.end(), [](const test::LogRecord& r) {
    return r.message == "Attempted to open read-only file/dir for write: game:\\a\\b.txt";
  });
  ASSERT_NE(warning, records.end()) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(warning->level, spdlog::level::warn);
  EXPECT_EQ(fs::path(warning->file).filename(), "virtual_file_system.cc");

  uint8_t buffer[16] = {};
  size_t count = 99;
  EXPECT_EQ(file->WriteSync(std::span<const uint8_t>(buffer, 4), 0, &count), X_STATUS_ACCESS_DENIED);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(file->ReadSync(buffer, 0, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "hello");
  EXPECT_EQ(file->ReadSync(buffer, 5, &count), X_STATUS_END_OF_FILE);
  EXPECT_EQ(ReadHostFile(game() / "a" / "b.txt"), "hello");
}

// Runs `body` in a child process that must end within `seconds`, so that a call that blocks
// fails the test instead of hanging it. The body answers an empty text on success, else what
// went wrong.
void ExpectInChildWithin(int seconds, const std::function<std::string()>& body) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    const std::string failure = body();
    ssize_t ignored = ::write(fds[1], failure.data(), failure.size());
    (void)ignored;
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(fds[0]);
      FAIL() << "the child did not finish within " << seconds << " s (a blocking open?)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string failure;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
    failure.append(buffer, n);
  ::close(fds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;
}

// A FIFO would block an open until a writer comes, a socket cannot be read as a file and a
// device node reads as anything: each is listed as what it is and refused at once, with a
// warning naming the host path and its kind, whether opened or mapped.
TEST_F(VfsTest, HostFilesThatAreNeitherFilesNorFoldersAreRefusedAtOnce) {
  const fs::path odd = save() / "odd";
  fs::create_directories(odd);
  ASSERT_EQ(::mkfifo((odd / "fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (odd / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  fs::create_symlink("/dev/zero", odd / "device");

  ExpectInChildWithin(10, [&]() -> std::string {
    struct Kind {
      const char* name;
      FileInfo::Type type;
      const char* kind;
    };
    const Kind kinds[] = {{"fifo", FileInfo::Type::kFifo, "FIFO"},
                          {"socket", FileInfo::Type::kSocket, "socket"},
                          {"device", FileInfo::Type::kCharacterDevice, "character device"}};
    std::string failures;
    for (const Kind& k : kinds) {
      const std::string where = std::string(k.name) + ": ";
      const fs::path host = odd / k.name;
      FileInfo info;
      if (!GetInfo(host, &info) || info.type != k.type)
        failures += where + "kind\n";
      for (uint32_t access : {kFileReadData, kFileWriteData, 0u}) {
        test::LogCapture log;
        std::unique_ptr<File> file;
        FileAction action{};
        const X_STATUS status =
            vfs_.OpenFile(nullptr, "save:\\odd\\" + std::string(k.name), FileDisposition::kOpen,
                          access, false, true, &file, &action);
        if (status != X_STATUS_ACCESS_DENIED || file)
          failures += where + "opened\n";
        const std::string warning = "Refused to open " + host.string() + ": a " + k.kind +
                                    " is not a regular file or folder";
        if (LogText(log).find(warning) == std::string::npos) {
          failures += where + "no warning: " + LogText(log) + "\n";
        }
      }
      for (auto mode :
           {memory::MappedMemory::Mode::kRead, memory::MappedMemory::Mode::kReadWrite}) {
        test::LogCapture log;
        if (memory::MappedMemory::Open(host, mode, 0, 16))
          failures += where + "mapped\n";
        if (LogText(log).find("not a regular file or folder") == std::string::npos) {
          failures += where + "no warning when mapping\n";
        }
        std::shared_ptr<Entry> entry = vfs_.ResolvePath("save:\\odd\\" + std::string(k.name));
        if (!entry) {
          failures += where + "not listed\n";
        } else if (entry->OpenMapped(mode, 0, 16)) {
          failures += where + "entry mapped\n";
        }
      }
    }
    return failures;
  });
  ::close(sock);
}

TEST_F(VfsTest, ReadsWritesAndSizesFollowTheFile) {
  std::unique_ptr<File> file;
  ASSERT_EQ(Open("save:\\grow.bin", FileDisposition::kCreate, kGenericAll, &file), X_STATUS_SUCCESS);
  Entry* entry = file->entry();
  const uint8_t data[] = {'a', 'b', 'c', 'd'};
  size_t count = 0;
  ASSERT_EQ(file->WriteSync(data, 0, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(entry->size(), 4u);
  ASSERT_EQ(file->WriteSync(data, 10, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(entry->size(), 14u);
  ASSERT_EQ(file->WriteSync(std::span<const uint8_t>(data, 2), 1, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(entry->size(), 14u);  // a write inside the file keeps the size
  ASSERT_EQ(file->SetLength(3), X_STATUS_SUCCESS);
  EXPECT_EQ(entry->size(), 3u);
  EXPECT_EQ(vfs_.ResolvePath("save:\\GROW.BIN")->size(), 3u);
  file.reset();
  EXPECT_EQ(ReadHostFile(save() / "grow.bin"), "aab");

  // Without read access a read is refused; without write access a length change too.
  ASSERT_EQ(Open("save:\\grow.bin", FileDisposition::kOpen, kFileWriteData, &file),
            X_STATUS_SUCCESS);
  uint8_t buffer[4];
  EXPECT_EQ(file->ReadSync(buffer, 0, &count), X_STATUS_ACCESS_DENIED);
  ASSERT_EQ(Open("save:\\grow.bin", FileDisposition::kOpen, kFileReadData, &file),
            X_STATUS_SUCCESS);
  EXPECT_EQ(file->SetLength(0), X_STATUS_ACCESS_DENIED);
  file.reset();  // closes the file
}

TEST_F(VfsTest, CreatePathMakesIntermediateDirectories) {
  std::shared_ptr<Entry> entry = vfs_.CreatePath("save:\\x\\y\\z.bin", kFileAttributeNormal);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->is_directory());
  EXPECT_TRUE(fs::is_directory(save() / "x" / "y"));
  EXPECT_TRUE(fs::is_regular_file(save() / "x" / "y" / "z.bin"));
  EXPECT_TRUE(vfs_.ResolvePath("save:\\x")->is_directory());
  EXPECT_EQ(vfs_.CreatePath("save:\\X\\Y\\Z.BIN", kFileAttributeNormal), nullptr);  // exists
  EXPECT_NE(vfs_.CreatePath("save:\\x\\w", kFileAttributeDirectory), nullptr);
  EXPECT_TRUE(fs::is_directory(save() / "x" / "w"));
  EXPECT_EQ(vfs_.CreatePath("game:\\newdir\\f", kFileAttributeNormal), nullptr);  // read-only
  EXPECT_FALSE(fs::exists(game() / "newdir"));
  EXPECT_EQ(vfs_.CreatePath("save:\\..\\..\\escape.bin", kFileAttributeNormal)->path(),
            "escape.bin");
  EXPECT_TRUE(fs::exists(save() / "escape.bin"));
  EXPECT_FALSE(fs::exists(root_ / "escape.bin"));
}

TEST_F(VfsTest, DeletePathTakesDirectoryContents) {
  ASSERT_NE(vfs_.CreatePath("save:\\tree\\sub\\leaf.bin", kFileAttributeNormal), nullptr);
  WriteHostFile(save() / "tree" / "other.bin", "o");
  EXPECT_TRUE(vfs_.DeletePath("save:\\TREE"));
  EXPECT_FALSE(fs::exists(save() / "tree"));
  EXPECT_EQ(vfs_.ResolvePath("save:\\tree"), nullptr);
  EXPECT_FALSE(vfs_.DeletePath("save:\\tree"));  // nothing resolves
  EXPECT_FALSE(vfs_.DeletePath("save:\\"));      // a device root has no parent
  EXPECT_FALSE(vfs_.DeletePath("game:\\a"));     // read-only
  EXPECT_TRUE(fs::exists(game() / "a" / "b.txt"));

  // An open file keeps its entry usable after the entry is deleted.
  std::unique_ptr<File> file;
  ASSERT_EQ(Open("save:\\existing.bin", FileDisposition::kOpen, kFileReadData, &file),
            X_STATUS_SUCCESS);
  EXPECT_TRUE(vfs_.DeletePath("save:\\existing.bin"));
  EXPECT_EQ(file->entry()->name(), "existing.bin");
  EXPECT_EQ(file->entry()->size(), 10u);
}

// A delete that names what it may remove checks and removes in one step.
TEST_F(VfsTest, DeletePathOfOneKind) {
  using Target = VirtualFileSystem::DeleteTarget;
  WriteHostFile(save() / "full" / "inner.bin", "i");
  fs::create_directories(save() / "empty");
  EXPECT_FALSE(vfs_.DeletePath("save:\\full", Target::kFile));
  EXPECT_FALSE(vfs_.DeletePath("save:\\full", Target::kEmptyDirectory));
  EXPECT_FALSE(vfs_.DeletePath("save:\\existing.bin", Target::kEmptyDirectory));
  EXPECT_TRUE(fs::exists(save() / "full" / "inner.bin"));
  EXPECT_TRUE(fs::exists(save() / "existing.bin"));
  EXPECT_TRUE(vfs_.DeletePath("save:\\empty", Target::kEmptyDirectory));
  EXPECT_TRUE(vfs_.DeletePath("save:\\existing.bin", Target::kFile));
  EXPECT_FALSE(fs::exists(save() / "empty"));
  EXPECT_FALSE(fs::exists(save() / "existing.bin"));
}

// Moves rename the host entry and keep the tree in step: the new path resolves at once to an entry
// read fresh from the host, the old one to nothing, and a moved folder lists its children anew.
TEST_F(VfsTest, MovePathRenamesAndKeepsTheTreeInStep) {
  std::shared_ptr<Entry> old_entry = vfs_.ResolvePath("save:\\existing.bin");
  ASSERT_NE(old_entry, nullptr);
  std::unique_ptr<File> open_file;
  ASSERT_EQ(Open("save:\\existing.bin", FileDisposition::kOpen, kFileReadData, &open_file),
            X_STATUS_SUCCESS);
  ASSERT_TRUE(vfs_.MovePath("save:\\existing.bin", "save:\\folder\\moved.bin"));
  EXPECT_EQ(ReadHostFile(save() / "folder" / "moved.bin"), "0123456789");
  EXPECT_FALSE(fs::exists(save() / "existing.bin"));
  EXPECT_EQ(vfs_.ResolvePath("save:\\existing.bin"), nullptr);
  std::shared_ptr<Entry> moved = vfs_.ResolvePath("save:\\folder\\moved.bin");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->size(), 10u);
  EXPECT_EQ(moved->path(), "folder\\moved.bin");
  // The open file keeps the old entry, detached like a deleted one, and still reads.
  EXPECT_TRUE(old_entry->is_deleted());
  EXPECT_EQ(open_file->entry(), old_entry.get());
  uint8_t bytes[4];
  size_t count = 0;
  EXPECT_EQ(open_file->ReadSync(bytes, 6, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);

  // A folder moves with its contents, which open under the new path.
  ASSERT_NE(vfs_.CreatePath("save:\\tree\\sub\\leaf.bin", kFileAttributeNormal), nullptr);
  ASSERT_TRUE(vfs_.MovePath("save:\\tree", "save:\\renamed"));
  EXPECT_EQ(vfs_.ResolvePath("save:\\tree\\sub\\leaf.bin"), nullptr);
  std::unique_ptr<File> leaf;
  ASSERT_EQ(Open("save:\\renamed\\SUB\\leaf.bin", FileDisposition::kOpen, kFileReadData, &leaf),
            X_STATUS_SUCCESS);
  EXPECT_EQ(leaf->entry()->path(), "renamed\\sub\\leaf.bin");
  // A change of letter case of the entry's own name is a move too.
  ASSERT_TRUE(vfs_.MovePath("save:\\renamed", "save:\\Renamed"));
  EXPECT_EQ(vfs_.ResolvePath("save:\\renamed")->name(), "Renamed");
}

TEST_F(VfsTest, MovePathRefusesAndChangesNothing) {
  WriteHostFile(save() / "other.bin", "other");
  WriteHostFile(save() / "tree" / "sub" / "leaf.bin", "leaf");
  ASSERT_TRUE(vfs_.MountHostFolder("second", root_ / "cache", false));
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"save:\\missing.bin", "save:\\new.bin"},            // no source
      {"save:\\existing.bin", "save:\\other.bin"},         // never replaces
      {"save:\\existing.bin", "save:\\OTHER.BIN"},         // ... whatever the case
      {"save:\\existing.bin", "save:\\existing.bin"},      // onto itself
      {"save:\\existing.bin", "save:\\nofolder\\x.bin"},   // no destination folder
      {"save:\\existing.bin", "save:\\other.bin\\x.bin"},  // a file as the folder
      {"save:\\existing.bin", "second:\\x.bin"},           // another device
      {"save:\\tree", "save:\\tree\\sub\\tree"},           // below itself
      {"save:\\tree", "save:\\tree\\inside"},              // into itself
      {"save:\\", "save:\\folder\\root"},                  // a device root
      {"save:\\existing.bin", "save:\\"},                  // onto a device root
      {"game:\\a\\b.txt", "game:\\a\\c.txt"},              // read-only
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(vfs_.MovePath(c.from, c.to)) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(ReadHostFile(save() / "existing.bin"), "0123456789");
  EXPECT_EQ(ReadHostFile(save() / "other.bin"), "other");
  EXPECT_EQ(ReadHostFile(save() / "tree" / "sub" / "leaf.bin"), "leaf");
  EXPECT_TRUE(fs::exists(game() / "a" / "b.txt"));
  EXPECT_FALSE(fs::exists(game() / "a" / "c.txt"));
  EXPECT_FALSE(fs::exists(root_ / "cache" / "x.bin"));
  EXPECT_NE(vfs_.ResolvePath("save:\\existing.bin"), nullptr);

  // A host file that appeared after the folder was listed is never replaced either: the host's
  // rename refuses it.
  ASSERT_NE(vfs_.ResolvePath("save:\\folder"), nullptr);
  ASSERT_EQ(vfs_.ResolvePath("save:\\folder\\late.bin"), nullptr);
  WriteHostFile(save() / "folder" / "late.bin", "late");
  EXPECT_FALSE(vfs_.MovePath("save:\\existing.bin", "save:\\folder\\late.bin"));
  EXPECT_EQ(ReadHostFile(save() / "folder" / "late.bin"), "late");
  EXPECT_EQ(ReadHostFile(save() / "existing.bin"), "0123456789");
}

TEST_F(VfsTest, DeletingASymbolicLinkKeepsItsTarget) {
  fs::create_directory_symlink(root_ / "update", save() / "linked");
  std::shared_ptr<Entry> linked = vfs_.ResolvePath("save:\\linked\\patch.bin");
  ASSERT_NE(linked, nullptr);  // links inside the folder are followed
  EXPECT_TRUE(vfs_.DeletePath("save:\\linked"));
  EXPECT_FALSE(fs::exists(save() / "linked"));
  EXPECT_TRUE(fs::exists(root_ / "update" / "patch.bin"));
}

TEST_F(VfsTest, GetNextChildMatchingWalksInStoredOrder) {
  std::shared_ptr<Entry> list = vfs_.ResolvePath("game:\\list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->child_count(), 3u);
  string::WildcardPattern pattern;
  pattern.SetPattern("*.BIN");
  uint64_t index = 0;
  std::shared_ptr<Entry> first = list->GetNextChildMatching(pattern, &index);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name(), "a.bin");
  EXPECT_EQ(index, 1u);
  std::shared_ptr<Entry> second = list->GetNextChildMatching(pattern, &index);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->name(), "c.bin");
  EXPECT_EQ(index, 3u);  // b.txt was examined and skipped
  EXPECT_EQ(list->GetNextChildMatching(pattern, &index), nullptr);
  EXPECT_EQ(index, 3u);

  pattern.SetPattern("?.txt");
  index = 0;
  std::shared_ptr<Entry> text = list->GetNextChildMatching(pattern, &index);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->name(), "b.txt");
  EXPECT_EQ(index, 2u);
  pattern.SetPattern("*");
  index = 0;
  int count = 0;
  while (list->GetNextChildMatching(pattern, &index)) {
    ++count;
  }
  EXPECT_EQ(count, 3);
}

TEST_F(VfsTest, VolumeAnswersAndNullDevices) {
  std::shared_ptr<Device> host = vfs_.ResolvePath("game:\\")->device();
  EXPECT_EQ(host->total_allocation_units(), 0x20000u);
  EXPECT_EQ(host->available_allocation_units(), 0x20000u);
  EXPECT_EQ(host->sectors_per_allocation_unit(), 1u);
  EXPECT_EQ(host->bytes_per_sector(), 512u);

  std::shared_ptr<Entry> null_root = vfs_.ResolvePath("\\Device\\Harddisk0\\Partition0");
  ASSERT_NE(null_root, nullptr);
  std::shared_ptr<Device> null_device = null_root->device();
  EXPECT_EQ(null_device->total_allocation_units(), 16u);
  EXPECT_EQ(null_device->available_allocation_units(), 16u);
  EXPECT_EQ(null_device->sectors_per_allocation_unit(), 128u);
  EXPECT_EQ(null_device->bytes_per_sector(), 512u);
  EXPECT_EQ(vfs_.ResolvePath("\\Device\\Harddisk0\\Partition0\\anything"), nullptr);

  std::unique_ptr<File> file;
  ASSERT_EQ(vfs_.OpenFile(nullptr, "\\Device\\Harddisk0\\Partition0", FileDisposition::kOpen,
                          kGenericAll, false, false, &file, nullptr),
            X_STATUS_SUCCESS);
  uint8_t buffer[8];
  size_t count = 99;
  EXPECT_EQ(file->ReadSync(buffer, 0, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->WriteSync(buffer, 0, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(count, sizeof(buffer));

  // The cache drive is a writable host folder.
  EXPECT_NE(vfs_.CreatePath("cache:\\tmp.bin", kFileAttributeNormal), nullptr);
  EXPECT_TRUE(fs::exists(root_ / "cache" / "tmp.bin"));
}

TEST_F(VfsTest, MountAndUnmountUnderARootName) {
  EXPECT_FALSE(vfs_.MountHostFolder("save", save(), false));  // taken
  EXPECT_FALSE(vfs_.MountHostFolder("game", save(), false));  // a link has that name
  EXPECT_FALSE(vfs_.MountHostFolder("nowhere", root_ / "missing", false));
  EXPECT_TRUE(vfs_.MountHostFolder("tmp", root_ / "update", true));
  EXPECT_NE(vfs_.ResolvePath("TMP:\\patch.bin"), nullptr);
  EXPECT_TRUE(vfs_.UnmountHostFolder("tmp"));
  EXPECT_EQ(vfs_.ResolvePath("tmp:\\patch.bin"), nullptr);
  EXPECT_FALSE(vfs_.UnmountHostFolder("tmp"));
}

TEST_F(VfsTest, OpenRelativeToARootEntryStaysBelowIt) {
  std::shared_ptr<Entry> dir = vfs_.ResolvePath("game:\\dir");
  ASSERT_NE(dir, nullptr);
  std::unique_ptr<File> file;
  FileAction action;
  EXPECT_EQ(vfs_.OpenFile(dir.get(), "sub\\x.bin", FileDisposition::kOpen, kFileReadData, false,
                          true, &file, &action),
            X_STATUS_SUCCESS);
  EXPECT_EQ(vfs_.OpenFile(dir.get(), "..\\default.xex", FileDisposition::kOpen, kFileReadData,
                          false, true, &file, &action),
            X_STATUS_NO_SUCH_FILE);
}

TEST(StartupMounts, MissingGameFolderFails) {
  VirtualFileSystem vfs;
  StartupMounts mounts;
  mounts.game_folder = fs::temp_directory_path() / "qov_vfs_no_such_game_folder";
  EXPECT_FALSE(vfs.MountStartupDevices(mounts));
  mounts.game_folder.clear();
  EXPECT_FALSE(vfs.MountStartupDevices(mounts));
}

}  // namespace
}  // namespace qov::filesystem

namespace qov::filesystem {
namespace {

// A file open below a folder that is deleted: its entry's parent answers null instead of the
// freed folder, and the deleted folder refuses what would need it alive.
TEST_F(VfsTest, DeletedParentOfAnOpenFileIsNeverDangling) {
  WriteHostFile(save() / "dir" / "f.bin", "data");
  std::unique_ptr<File> file;
  ASSERT_EQ(Open("save:\\dir\\f.bin", FileDisposition::kOpen, kFileReadData, &file),
            X_STATUS_SUCCESS);
  std::shared_ptr<Entry> dir = vfs_.ResolvePath("save:\\dir");
  ASSERT_NE(dir, nullptr);
  ASSERT_TRUE(vfs_.DeletePath("save:\\dir"));
  EXPECT_EQ(file->entry()->parent(), nullptr);
  EXPECT_TRUE(file->entry()->is_deleted());
  EXPECT_TRUE(dir->is_deleted());
  EXPECT_EQ(dir->parent(), nullptr);
  EXPECT_EQ(dir->CreateEntry("new.bin", kFileAttributeNormal), nullptr);
  EXPECT_EQ(dir->ResolvePath("f.bin"), nullptr);
  EXPECT_FALSE(vfs_.DeletePath("save:\\dir"));
  EXPECT_FALSE(fs::exists(save() / "dir" / "new.bin"));
  dir.reset();
  // The open file still reads what it had.
  uint8_t buffer[8];
  size_t count = 0;
  EXPECT_EQ(file->entry()->parent(), nullptr);  // the folder object is gone now
  EXPECT_EQ(file->ReadSync(buffer, 0, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "data");
}

// An entry held across the unmount of its device: its device and parent answer null once nothing
// else holds them, never freed memory; an open file keeps both.
TEST_F(VfsTest, EntryHeldAcrossAnUnmountAnswersNullNotFreedMemory) {
  WriteHostFile(save() / "dir" / "f.bin", "data");
  std::shared_ptr<Entry> held = vfs_.ResolvePath("save:\\dir\\f.bin");
  std::unique_ptr<File> file;
  ASSERT_EQ(Open("save:\\existing.bin", FileDisposition::kOpen, kFileReadData, &file),
            X_STATUS_SUCCESS);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(vfs_.UnmountHostFolder("save"));
  EXPECT_NE(file->entry()->device(), nullptr);  // the open file keeps its device
  EXPECT_NE(held->device(), nullptr);
  file.reset();
  EXPECT_EQ(held->device(), nullptr);
  EXPECT_EQ(held->parent(), nullptr);
  EXPECT_EQ(held->absolute_path(), "dir\\f.bin");
  EXPECT_EQ(held->CreateEntry("x", 0), nullptr);
}

// Every access mask on a writable and a read-only device, opened through the namespace and
// through the entry: the granted rights and what reads and writes answer agree.
TEST_F(VfsTest, GrantedRightsAndTransfersAgreeForEveryMask) {
  const uint32_t masks[] = {
      kGenericRead, kGenericWrite, kGenericAll, kFileReadData, kFileWriteData, kFileAppendData, 0};
  for (const char* path : {"save:\\existing.bin", "game:\\a\\b.txt"}) {
    for (uint32_t mask : masks) {
      for (bool through_entry : {false, true}) {
        SCOPED_TRACE(std::string(path) + " mask " + std::to_string(mask) +
                     (through_entry ? " entry" : " namespace"));
        std::unique_ptr<File> file;
        if (through_entry) {
          ASSERT_EQ(vfs_.ResolvePath(path)->Open(mask, &file), X_STATUS_SUCCESS);
        } else {
          ASSERT_EQ(Open(path, FileDisposition::kOpen, mask, &file), X_STATUS_SUCCESS);
        }
        const bool read_only = std::string_view(path).starts_with("game:");
        const uint32_t granted = file->file_access();
        const bool asks_read = (mask & (kGenericRead | kGenericAll | kFileReadData)) != 0;
        const bool asks_write = mask != 0 && !(mask == kGenericRead || mask == kFileReadData);
        // A write request through the namespace on a read-only device goes on as a read.
        EXPECT_EQ(AccessReads(granted), asks_read || (read_only && !through_entry && asks_write));
        EXPECT_EQ(AccessWrites(granted), asks_write && !read_only);
        uint8_t buffer[4] = {'w', 'x', 'y', 'z'};
        size_t count = 0;
        EXPECT_EQ(file->ReadSync(buffer, 0, &count),
                  AccessReads(granted) ? X_STATUS_SUCCESS : X_STATUS_ACCESS_DENIED);
        const X_STATUS wrote = file->WriteSync(std::span<const uint8_t>(buffer, 0), 0, &count);
        EXPECT_EQ(wrote, AccessWrites(granted) ? X_STATUS_SUCCESS : X_STATUS_ACCESS_DENIED);
      }
    }
  }
}

// Files the host gains or loses after a folder was listed: Refresh brings the listing up to date
// and keeps the entry objects of names still present; an open file whose name went stays usable;
// a write moves the write time.
TEST_F(VfsTest, RefreshFollowsTheHostAndWritesMoveTheWriteTime) {
  std::shared_ptr<Entry> root = vfs_.ResolvePath("save:\\");
  std::shared_ptr<Entry> kept = vfs_.ResolvePath("save:\\existing.bin");
  ASSERT_NE(kept, nullptr);
  WriteHostFile(save() / "gone.bin", "g");
  EXPECT_EQ(vfs_.ResolvePath("save:\\gone.bin"), nullptr);  // listed before it existed
  root->Refresh();
  std::unique_ptr<File> gone;
  ASSERT_EQ(Open("save:\\gone.bin", FileDisposition::kOpen, kFileReadData, &gone),
            X_STATUS_SUCCESS);
  WriteHostFile(save() / "added.bin", "new");
  fs::remove(save() / "gone.bin");
  root->Refresh();
  EXPECT_NE(vfs_.ResolvePath("save:\\added.bin"), nullptr);
  EXPECT_EQ(vfs_.ResolvePath("save:\\gone.bin"), nullptr);
  EXPECT_EQ(vfs_.ResolvePath("save:\\existing.bin"), kept);  // the same object
  EXPECT_TRUE(gone->entry()->is_deleted());
  uint8_t buffer[4];
  size_t count = 0;
  EXPECT_EQ(gone->ReadSync(buffer, 0, &count), X_STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);

  const uint64_t before = kept->write_timestamp();
  fs::last_write_time(save() / "existing.bin",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  root->Refresh();
  EXPECT_LT(kept->write_timestamp(), before);
  std::unique_ptr<File> file;
  ASSERT_EQ(Open("save:\\existing.bin", FileDisposition::kOpen, kFileWriteData, &file),
            X_STATUS_SUCCESS);
  const uint8_t data[] = {'z'};
  ASSERT_EQ(file->WriteSync(data, 0, &count), X_STATUS_SUCCESS);
  EXPECT_GE(kept->write_timestamp(), before);
}

// Mapping an entry: read-write is refused on a read-only device; a read-write window past the end
// grows the file, and the entry's size follows.
TEST_F(VfsTest, MappedEntriesFollowTheDeviceAndTheSize) {
  std::shared_ptr<Entry> game_file = vfs_.ResolvePath("game:\\a\\b.txt");
  ASSERT_NE(game_file, nullptr);
  EXPECT_EQ(game_file->OpenMapped(memory::MappedMemory::Mode::kReadWrite, 0, 0), nullptr);
  auto read = game_file->OpenMapped(memory::MappedMemory::Mode::kRead, 0, 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->size()), "hello");
  EXPECT_EQ(vfs_.ResolvePath("game:\\a")->OpenMapped(memory::MappedMemory::Mode::kRead, 0, 0),
            nullptr);

  std::shared_ptr<Entry> save_file = vfs_.ResolvePath("save:\\existing.bin");
  ASSERT_NE(save_file, nullptr);
  auto window = save_file->OpenMapped(memory::MappedMemory::Mode::kReadWrite, 0x1000, 0x100);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(save_file->size(), 0x1100u);
  EXPECT_EQ(fs::file_size(save() / "existing.bin"), 0x1100u);
}

// The update folder is optional: a missing one is reported and leaves "update:" unmounted; with no
// cache folder the cache drive is a null device.
TEST(StartupMounts, MissingUpdateFolderAndNoCacheFolder) {
  const fs::path root = fs::temp_directory_path() / ("qov_vfs_mounts_" + std::to_string(::getpid()));
  fs::create_directories(root / "game");
  VirtualFileSystem vfs;
  StartupMounts mounts;
  mounts.game_folder = root / "game";
  mounts.update_folder = root / "no-update";
  test::LogCapture log;
  ASSERT_TRUE(vfs.MountStartupDevices(mounts));
  EXPECT_NE(LogText(log).find("update: is not mounted"), std::string::npos) << LogText(log);
  EXPECT_EQ(vfs.ResolvePath("update:\\"), nullptr);
  std::shared_ptr<Entry> cache = vfs.ResolvePath(std::string(kCacheDevicePath));
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->device()->total_allocation_units(), 16u);  // the null device's answer
  EXPECT_EQ(vfs.ResolvePath("cache:\\"), nullptr);          // no link without a cache folder
  fs::remove_all(root);
}

}  // namespace
}  // namespace qov::filesystem
