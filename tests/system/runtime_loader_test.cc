// The loader through the runtime: the title's executable read through the file system, its title
// update applied, the module made the executable module, and files read into guest memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "common/log_capture.h"
#include "core/exception_handler.h"
#include "filesystem/file.h"
#include "filesystem/virtual_file_system.h"
#include "log_levels.h"
#include "system/base_heap.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/physical_heap.h"
#include "system/runtime.h"
#include "system/user_module.h"
#include "system/xfile.h"
#include "system/xthread.h"
#include "system/xtypes.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::system {
namespace {

// A function table without a single function: its one entry has address 0 and a null pointer.
const GuestFunctionMapping kNoFunctions[] = {{0, nullptr}};

// Gives each test its own game folder and a runtime over it. A test puts its files in place, calls
// StartRuntime, then loads the image or opens a file. Tests that go through several cases call
// StopRuntime at the end of each, so every case gets a fresh runtime and kernel state.
class LoaderRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate folders.
    game_dir_ = std::filesystem::temp_directory_path() /
                ("qov_loader_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(game_dir_);
#ifdef QOV_SAMPLE_GAME_DIR
    // Only builds with the sample folder have these two files; the other tests write their own
    // image with WriteGameImage.
    for (const char* name : {"default.xex", "default.xexp"}) {
      std::filesystem::copy_file(std::filesystem::path(QOV_SAMPLE_GAME_DIR) / name,
                                 game_dir_ / name);
    }
#endif
    // Sixteen bytes whose value tells their offset: '4' is at 4 and 'a' at 10. The read tests
    // count on this.
    std::ofstream(game_dir_ / "data.bin", std::ios::binary) << "0123456789abcdef";
  }
  void TearDown() override {
    // The runtime is null when the test already called StopRuntime or never started one, and then
    // there is no title to end.
    if (runtime_ && runtime_->kernel_state()) runtime_->kernel_state()->TerminateTitle();
    runtime_.reset();
    // Comes after the runtime is gone, since its game and user folders both lie in here.
    std::filesystem::remove_all(game_dir_);
  }
  void StartRuntime() {
    runtime_ = std::make_unique<Runtime>(game_dir_, game_dir_ / "user", "");
    RuntimeSetup setup;
    setup.tool_mode = true;
    // The first range, 0x82250000 to 0x8225FFFF, lies inside the second, 0x82000000 to 0x83A5FFFF.
    // The sample's entry point 0x82250200 falls in the first.
    ASSERT_EQ(runtime_->Setup(0x82250000, 0x10000, 0x82000000, 0x01A60000, kNoFunctions,
                              std::move(setup)),
              0u);
  }

  // Ends the title before the runtime is destroyed, in the same order as TearDown, and leaves the
  // pointer null so that TearDown skips it. References to modules and threads should be dropped
  // before the call.
  void StopRuntime() {
    runtime_->kernel_state()->TerminateTitle();
    runtime_.reset();
  }
  // A runtime over a writer image with these thread headers as game:\default.xex.
  void StartWithThreadHeaders(std::optional<uint32_t> stack, std::optional<TlsInfo> tls);

  std::filesystem::path game_dir_;
  std::unique_ptr<Runtime> runtime_;
};

#ifdef QOV_SAMPLE_GAME_DIR
// Loads the sample with its update and checks the values the loader took from it, then prepares
// the launch without letting the main thread run.
TEST_F(LoaderRuntimeTest, SampleFolderBecomesTheExecutableModule) {
  StartRuntime();
  ASSERT_EQ(runtime_->LoadXexImage("game:\\default.xex"), 0u);
  KernelState* kernel = runtime_->kernel_state();
  EXPECT_EQ(kernel->title_id(), 0x6E1F0C37u);
  object_ref<UserModule> module = kernel->GetExecutableModule();
  ASSERT_TRUE(module);
  EXPECT_EQ(module->entry_point(), 0x82250200u);
  EXPECT_EQ(module->stack_size(), 0x40000u);
  EXPECT_EQ(module->xex_module()->image().version, 0x00000102u);  // the title update applied
  const uint8_t* image = runtime_->memory()->GuestToHost(0x82000000);
  EXPECT_EQ(image[0], 'M');
  // The text is read up to its first zero byte; finding it in guest memory shows that the update
  // changed the image itself and not just the version.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image + 0x100)), "title update");

  object_ref<XThread> main_thread;
  // Hands the thread back through its argument. A suspend count of 1 means it has not started, so
  // no guest code runs during the checks.
  runtime_->PrepareModuleLaunch(main_thread);
  ASSERT_TRUE(main_thread);
  EXPECT_TRUE(main_thread->main_thread());
  EXPECT_EQ(main_thread->start_address(), 0x82250200u);
  EXPECT_EQ(main_thread->suspend_count(), 1);
}

TEST_F(LoaderRuntimeTest, CorruptImageFailsToLoad) {
  {
    // Opened for reading and writing so that the file is not truncated: only the first four bytes
    // change and the rest stays as it was.
    std::fstream f(game_dir_ / "default.xex", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("JUNK", 4);
  }
  StartRuntime();
  EXPECT_EQ(runtime_->LoadXexImage("game:\\default.xex"), 0xC000007Bu);
  EXPECT_FALSE(runtime_->kernel_state()->GetExecutableModule());
  object_ref<XThread> main_thread;
  // With no executable module there is nothing to launch, and the reference stays empty.
  runtime_->PrepareModuleLaunch(main_thread);
  EXPECT_FALSE(main_thread);
}
#endif

// A writer image of `options` as game:\default.xex, with no title update beside it.
void WriteGameImage(const std::filesystem::path& game_dir, const tools::XexWriteOptions& options) {
  // 64 KiB of image; the cases below place it at 0x82000000 to 0x8200FFFF.
  std::vector<uint8_t> image(0x10000, 0);
  image[0] = 'M';
  image[1] = 'Z';
  const std::vector<uint8_t> file = tools::WriteXex(image, options);
  // Sample builds copy an update into the folder, which would otherwise be picked up with this
  // image. Removing a file that is not there is no error.
  std::filesystem::remove(game_dir / "default.xexp");
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // runtime opens it.
  std::ofstream(game_dir / "default.xex", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// The options common to the writer images. Stack size and TLS are left unset for
// StartWithThreadHeaders to fill in.
tools::XexWriteOptions ThreadHeaderOptions() {
  tools::XexWriteOptions o;
  o.entry_point = 0x82000100;
  o.title_id = 0x12345678;
  return o;
}

// Writes the image before starting the runtime. An empty optional is passed on as it is, so a case
// can set one header without the other.
void LoaderRuntimeTest::StartWithThreadHeaders(std::optional<uint32_t> stack,
                                               std::optional<TlsInfo> tls) {
  tools::XexWriteOptions o = ThreadHeaderOptions();
  o.default_stack_size = stack;
  o.tls = tls;
  WriteGameImage(game_dir_, o);
  StartRuntime();
}

// The headers that size guest threads: values the kernel cannot give a thread are refused at
// load, so no thread ever runs on a wrapped stack size or a TLS block smaller than its slots.
TEST_F(LoaderRuntimeTest, ThreadHeadersAThreadCannotBeGivenAreRefused) {
  // Each case breaks one header; `reason` is text the log must contain, so a refusal on other
  // grounds does not pass.
  struct Case {
    const char* name;
    std::optional<uint32_t> stack;
    std::optional<TlsInfo> tls;
    const char* reason;
  };
  // Several values sit just past a limit. Rounding 0xFFFFF001 up to 4 KiB gives 0x100000000, which
  // is 0 in 32 bits. 1,025 slots is one more than the next test loads. Raw data at 0x8200FFF0 with
  // 0x20 bytes ends at 0x82010010, 16 bytes past the image, and data at 0x81FFFFF0 starts 16 bytes
  // before it.
  const Case cases[] = {
      {"stack size 0xFFFFFFFF", 0xFFFFFFFF, std::nullopt, "default stack size"},
      {"stack size 0xFFFFF001", 0xFFFFF001, std::nullopt, "default stack size"},
      {"stack size of the whole range", 0x0F000000, std::nullopt, "default stack size"},
      {"0x3FFFFFFF TLS slots", std::nullopt, TlsInfo{0x3FFFFFFF, 0x82000000, 8, 8}, "TLS slot"},
      {"1,025 TLS slots", std::nullopt, TlsInfo{1025, 0, 0, 0}, "TLS slot"},
      {"raw TLS data past the image", std::nullopt, TlsInfo{8, 0x8200FFF0, 0x20, 0x20},
       "outside the image"},
      {"raw TLS data below the image", std::nullopt, TlsInfo{8, 0x81FFFFF0, 0x20, 0x20},
       "outside the image"},
      {"2 MiB TLS data", std::nullopt, TlsInfo{8, 0x82000000, 0x200000, 0x10}, "TLS block"},
      {"TLS data size 0xFFFFFFFF", std::nullopt, TlsInfo{1024, 0x82000000, 0xFFFFFFFF, 0x10},
       "TLS block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWithThreadHeaders(c.stack, c.tls);
    // Created after the runtime has started, so it holds this case's load messages and none from
    // startup or an earlier case.
    test::LogCapture log;
    EXPECT_EQ(runtime_->LoadXexImage("game:\\default.xex"), 0xC000007Bu);
    // A refused image must not stay behind as the executable module, or the launch below would
    // find it.
    EXPECT_FALSE(runtime_->kernel_state()->GetExecutableModule());
    EXPECT_TRUE(log.Has("Unable to load the executable image game:\\default.xex: "));
    EXPECT_TRUE(log.Has(c.reason));
    object_ref<XThread> main_thread;
    runtime_->PrepareModuleLaunch(main_thread);
    EXPECT_FALSE(main_thread);
    // The next case writes a new default.xex and needs a runtime that has not loaded anything.
    StopRuntime();
  }
}

// The counterpart of the refusals: the largest slot count and stack size tried here load, and a
// stack size of 0 is replaced by 0x100000.
TEST_F(LoaderRuntimeTest, ThreadHeadersAtTheirBoundsLoad) {
  struct Case {
    const char* name;
    std::optional<uint32_t> stack;
    std::optional<TlsInfo> tls;
    uint32_t stack_size;  // what the module reports
    uint32_t slots;       // the main thread's TLS slot count
  };
  const Case cases[] = {
      {"1,024 slots and a 1 MiB stack", 0x100000, TlsInfo{1024, 0x82000000, 0x100, 0x100}, 0x100000,
       1024},
      {"stack size 0 gives 1 MiB", 0, TlsInfo{4, 0, 0, 0}, 0x100000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWithThreadHeaders(c.stack, c.tls);
    ASSERT_EQ(runtime_->LoadXexImage("game:\\default.xex"), 0u);
    object_ref<UserModule> module = runtime_->kernel_state()->GetExecutableModule();
    ASSERT_TRUE(module);
    EXPECT_EQ(module->stack_size(), c.stack_size);
    object_ref<XThread> main_thread;
    runtime_->PrepareModuleLaunch(main_thread);
    ASSERT_TRUE(main_thread);
    // Slots count from 0, so with 1,024 of them index 1,023 is accepted and index 1,024 refused.
    EXPECT_TRUE(main_thread->SetTlsValue(c.slots - 1, 0xDEADBEEF));
    EXPECT_FALSE(main_thread->SetTlsValue(c.slots, 0xDEADBEEF));
    // Both references are dropped first, so that the test holds no kernel object when the runtime
    // is destroyed.
    main_thread.reset();
    module.reset();
    StopRuntime();
  }
}

// Only a missing title update means none; one that is there but cannot be used fails the load,
// since running the base instead would drop the update without a word.
TEST_F(LoaderRuntimeTest, TitleUpdatePresentButUnusableFailsTheLoad) {
  // The base image is written once and is valid; only the update beside it changes from case to
  // case.
  WriteGameImage(game_dir_, ThreadHeaderOptions());
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing and get the path as their
    // argument.
    void (*make)(const std::filesystem::path& patch);
    X_STATUS status;
    const char* reason;
  };
  // Only "missing" loads, with status 0. An empty file can be opened and fails as a bad image,
  // while the folder and the unreadable file fail when read and keep a status of their own.
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}, 0, "No title update at game:\\default.xexp"},
      {"empty", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary); },
       0xC000007B, "title update: the patch file is empty"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       0xC00000BA, "title update game:\\default.xexp cannot be read"},
      {"unreadable",
       [](const std::filesystem::path& p) {
         // Given some content before its permissions go, so that this case cannot be mistaken for
         // the empty one.
         std::ofstream(p, std::ios::binary) << "patch";
         std::filesystem::permissions(p, std::filesystem::perms::none);
       },
       0xC0000022, "title update game:\\default.xexp cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path patch = game_dir_ / "default.xexp";
    // Clears whatever the case before left, be it a file or a folder; a path that does not exist
    // is no error.
    std::filesystem::remove_all(patch);
    c.make(patch);
    // Asks the system whether the file can be read, since permission bits do not bind every user.
    // Skipping comes before StartRuntime, so there is no runtime to stop.
    if (std::string_view(c.name) == "unreadable" && ::access(patch.c_str(), R_OK) == 0) {
      continue;  // root reads every file
    }
    StartRuntime();
    test::LogCapture log;
    EXPECT_EQ(runtime_->LoadXexImage("game:\\default.xex"), c.status);
    // The module exists exactly when the load succeeded: a failed update does not leave the base
    // image in its place.
    EXPECT_EQ(static_cast<bool>(runtime_->kernel_state()->GetExecutableModule()), c.status == 0);
    EXPECT_TRUE(log.Has(c.reason));
    // None of the cases has a usable patch, so the loader must not get as far as applying one.
    EXPECT_FALSE(log.Has("Applying title update"));
    StopRuntime();
  }
}

// Any non-zero status will do here; what matters is that no module is left set.
TEST_F(LoaderRuntimeTest, MissingImageFailsToLoad) {
  StartRuntime();
  EXPECT_NE(runtime_->LoadXexImage("game:\\missing.xex"), 0u);
  EXPECT_FALSE(runtime_->kernel_state()->GetExecutableModule());
}

// Follows the file position through a series of reads of the 16-byte data.bin, then tries buffers
// and operations that must be refused.
TEST_F(LoaderRuntimeTest, FileReadsIntoGuestMemory) {
  StartRuntime();
  KernelState* kernel = runtime_->kernel_state();
  std::unique_ptr<filesystem::File> file;
  filesystem::FileAction action{};
  ASSERT_EQ(runtime_->file_system()->OpenFile(nullptr, "game:\\data.bin",
                                              filesystem::FileDisposition::kOpen, 1, false, true,
                                              &file, &action),
            0u);
  // Takes over the opened file; `file` is empty from here on.
  object_ref<XFile> xfile(new XFile(kernel, std::move(file), true));
  uint32_t buffer = 0;
  ASSERT_TRUE(runtime_->memory()->v00000000()->Alloc(
      0x1000, 0x1000, memory::kGuestAllocReserve | memory::kGuestAllocCommit,
      memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &buffer));
  // A host view of the same bytes, so each read's outcome is visible here without copying.
  const char* host = reinterpret_cast<const char*>(runtime_->memory()->GuestToHost(buffer));

  uint32_t read = 0;
  // Reads at the file's own position and moves it on: 0 to 4 here, 4 to 8 in the next read.
  EXPECT_EQ(xfile->Read(buffer, 4, XFile::kUseCurrentPosition, &read, 0), 0u);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(host, 4), "0123");
  EXPECT_EQ(xfile->position(), 4u);
  EXPECT_EQ(xfile->Read(buffer, 4, XFile::kUseCurrentPosition, &read, 0), 0u);
  EXPECT_EQ(std::string(host, 4), "4567");
  // An explicit offset overrides the position. From 10 only 16 - 10 = 6 bytes are left, so a
  // request for 100 succeeds with 6 and leaves the position at 16.
  EXPECT_EQ(xfile->Read(buffer, 100, 10, &read, 0), 0u);
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(std::string(host, 6), "abcdef");
  EXPECT_EQ(xfile->position(), 16u);
  // The position is at the end now. A read that gets no byte at all fails with a status, unlike
  // the short read above.
  EXPECT_EQ(xfile->Read(buffer, 4, XFile::kUseCurrentPosition, &read, 0), 0xC0000011u);
  // Buffers outside guest memory.
  EXPECT_EQ(xfile->Read(0, 4, 0, &read, 0), 0xC0000005u);
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a check of the end address alone would accept
  // it.
  EXPECT_EQ(xfile->Read(0xFFFFFFF0, 0x20, 0, &read, 0), 0xC0000005u);
  // This range does not wrap, but starts 16 bytes below 0xE0000000 and ends 16 bytes above it.
  EXPECT_EQ(xfile->Read(0xDFFFFFF0, 0x20, 0, &read, 0), 0xC0000005u);
  // A read-only open refuses writes and length changes.
  EXPECT_EQ(xfile->Write(buffer, 4, 0, &read, 0), 0xC0000022u);
  EXPECT_EQ(xfile->SetLength(0), 0xC0000022u);
}

// A transfer whose guest buffer is not wholly committed with the access it needs is refused
// before the host is asked: the host would otherwise write into pages the guest never allocated,
// or stop part-way on a protected one and report the end of the file.
TEST_F(LoaderRuntimeTest, FileTransfersNeedCommittedPagesWithTheirAccess) {
  StartRuntime();
  memory::Memory* memory = runtime_->memory();
  memory::BaseHeap* heap = memory->v00000000();
  constexpr uint32_t kRw = memory::kGuestProtectRead | memory::kGuestProtectWrite;
  constexpr uint32_t kCommit = memory::kGuestAllocReserve | memory::kGuestAllocCommit;
  // The addresses are 64 KiB apart and each allocation is one 4 KiB page, so the page after each
  // one stays free. Nothing is allocated at kFree.
  constexpr uint32_t kFree = 0x20000000, kReserved = 0x20010000, kDecommitted = 0x20020000,
                     kReadOnly = 0x20030000, kEdge = 0x20040000, kNoAccess = 0x20050000;
  // Reserved without being committed: the address range is taken but has no usable memory.
  ASSERT_TRUE(heap->AllocFixed(kReserved, 0x1000, 0x1000, memory::kGuestAllocReserve, kRw));
  ASSERT_TRUE(heap->AllocFixed(kDecommitted, 0x1000, 0x1000, kCommit, kRw));
  // Committed first and then taken back, to tell this state from a page that was only reserved.
  ASSERT_TRUE(heap->Decommit(kDecommitted, 0x1000));
  ASSERT_TRUE(heap->AllocFixed(kReadOnly, 0x1000, 0x1000, kCommit, kRw));
  // Filled while the page can still be written; the Protect below takes that right away.
  std::memset(memory->GuestToHost(kReadOnly), 0x5A, 0x1000);
  ASSERT_TRUE(heap->Protect(kReadOnly, 0x1000, memory::kGuestProtectRead));
  ASSERT_TRUE(heap->AllocFixed(kEdge, 0x1000, 0x1000, kCommit, kRw));  // kEdge + 0x1000 is free
  std::memset(memory->GuestToHost(kEdge), 0x5A, 0x1000);
  ASSERT_TRUE(heap->AllocFixed(kNoAccess, 0x1000, 0x1000, kCommit, kRw));
  // No access bits at all: the page stays committed, but cannot even be read as the source of a
  // write.
  ASSERT_TRUE(heap->Protect(kNoAccess, 0x1000, 0));

  std::unique_ptr<filesystem::File> file;
  filesystem::FileAction action{};
  ASSERT_EQ(runtime_->file_system()->OpenFile(nullptr, "game:\\data.bin",
                                              filesystem::FileDisposition::kOpen, 1, false, true,
                                              &file, &action),
            0u);
  object_ref<XFile> xfile(new XFile(runtime_->kernel_state(), std::move(file), true));
  struct Case {
    const char* name;
    bool read;
    uint32_t buffer;
    uint32_t length;
  };
  // The edge case starts 8 bytes before the end of its page, so of its 16 bytes 8 are committed
  // and 8 lie in the free page behind it. The whole transfer must be refused, not just its second
  // half.
  const Case cases[] = {
      {"read into a free page", true, kFree, 16},
      {"read into a reserved page", true, kReserved, 16},
      {"read into a decommitted page", true, kDecommitted, 16},
      {"read into a read-only page", true, kReadOnly, 16},
      {"read from a committed page into a free one", true, kEdge + 0xFF8, 16},
      {"write from a no-access page", false, kNoAccess, 16},
      {"write from a free page", false, kFree, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A position other than 0, so that both an advance and a reset would show.
    xfile->set_position(3);
    // Starts at all ones, so the 0 expected below must have been written by the refused call.
    uint32_t done = 0xFFFFFFFF;
    const X_STATUS status = c.read ? xfile->Read(c.buffer, c.length, 0, &done, 0)
                                   : xfile->Write(c.buffer, c.length, 0, &done, 0);
    // The file was opened as in the test before, where a write from a good buffer gives
    // 0xC0000022. Getting 0xC0000005 for the write cases too shows that the buffer is checked
    // first.
    EXPECT_EQ(status, 0xC0000005u);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(xfile->position(), 3u);
  }
  // The readable pages kept their bytes.
  for (uint32_t at : {kReadOnly, kEdge + 0xFF8}) {
    const uint8_t* host = memory->GuestToHost(at);
    // Eight bytes from kEdge + 0xFF8 reach exactly to the end of the page, so the count stays out
    // of the free one. 0x5A occurs nowhere in data.bin, so any byte read into these places would
    // lower it.
    EXPECT_EQ(std::count(host, host + 8, 0x5A), 8) << std::hex << at;
  }
}

// A read into a watched physical page succeeds and reports the write to the watch's client.
TEST_F(LoaderRuntimeTest, FileReadIntoWatchedPhysicalMemoryNotifiesTheWatch) {
  StartRuntime();
  memory::Memory* memory = runtime_->memory();
  constexpr uint32_t kPhysical = 0x01200000;  // above the 16 MiB the 0xC0000000 window holds
  memory::PhysicalHeap* window = memory->vA0000000();
  // Turns the physical address into its guest address in this window. The read uses the guest
  // address, while the watch and its callback work with physical ones.
  const uint32_t guest = window->FromPhysicalAddress(kPhysical);
  ASSERT_TRUE(window->AllocFixed(guest, 0x10000, 0,
                                 memory::kGuestAllocReserve | memory::kGuestAllocCommit,
                                 memory::kGuestProtectRead | memory::kGuestProtectWrite));
  // The callback's context. It lives on the stack, so the callback is unregistered before the test
  // returns.
  struct Seen {
    uint32_t calls = 0;
    uint32_t start = 0;
  } seen;
  auto* entry = memory->RegisterPhysicalWriteCallback(
      [](void* context, uint32_t start, uint32_t length, bool) -> memory::PhysicalRange {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        s->start = start;
        return {start, length};
      },
      &seen);
  // Armed after the allocation, over the whole 64 KiB, so the page the read goes to is inside it.
  memory->WatchPhysicalRange(kPhysical, 0x10000, true, false);

  std::unique_ptr<filesystem::File> file;
  filesystem::FileAction action{};
  ASSERT_EQ(runtime_->file_system()->OpenFile(nullptr, "game:\\data.bin",
                                              filesystem::FileDisposition::kOpen, 1, false, true,
                                              &file, &action),
            0u);
  object_ref<XFile> xfile(new XFile(runtime_->kernel_state(), std::move(file), true));
  uint32_t read = 0;
  EXPECT_EQ(xfile->Read(guest + 0x1000, 16, 0, &read, 0), 0u);
  EXPECT_EQ(read, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory->GuestToHost(guest + 0x1000)), 16),
            "0123456789abcdef");
  // At least one call, since the number of notifications for one read is not fixed here.
  EXPECT_GE(seen.calls, 1u);
  // Bounded from above only: a report may begin before the first byte written, for instance at the
  // start of a larger block.
  EXPECT_LE(seen.start, kPhysical + 0x1000);
  memory->UnregisterPhysicalWriteCallback(entry);
}

// While another thread keeps re-arming the buffer's pages, every read returns the file's bytes:
// a re-arm between the watches' notification and the system call used to fail the read.
TEST_F(LoaderRuntimeTest, FileReadsUnderRearmingReturnTheFileEveryTime) {
  // Four pages of 4 KiB, so one read crosses several watched pages.
  constexpr uint32_t kBytes = 0x4000;
  std::string contents(kBytes, '\0');
  // 23 does not divide the page size: 4096 % 23 is 2, so the second page starts with 'c' where the
  // first starts with 'a'. Pages that were swapped or repeated would not compare equal.
  for (uint32_t i = 0; i < kBytes; ++i)
    contents[i] = static_cast<char>('a' + i % 23);
  std::ofstream(game_dir_ / "pages.bin", std::ios::binary) << contents;
  StartRuntime();
  memory::Memory* memory = runtime_->memory();
  uint32_t guest = 0;
  ASSERT_TRUE(memory->vA0000000()->Alloc(0x10000, 0x10000, memory::kGuestAllocReserveCommit,
                                         memory::kGuestProtectRead | memory::kGuestProtectWrite,
                                         false, &guest));
  // WatchPhysicalRange takes a physical address, whereas the read takes the guest one.
  const uint32_t physical = memory->ToPhysicalAddress(guest);
  std::unique_ptr<filesystem::File> file;
  filesystem::FileAction action{};
  ASSERT_EQ(runtime_->file_system()->OpenFile(nullptr, "game:\\pages.bin",
                                              filesystem::FileDisposition::kOpen, 1, false, true,
                                              &file, &action),
            0u);
  object_ref<XFile> xfile(new XFile(runtime_->kernel_state(), std::move(file), true));

  // Only ends the loop and guards no other data, so relaxed loads are enough.
  std::atomic<bool> stop{false};
  std::thread rearm([&] {
    // Called before the first watch, on a plain std::thread that the runtime did not create.
    ExceptionHandler::PrepareThread();
    while (!stop.load(std::memory_order_relaxed)) {
      memory->WatchPhysicalRange(physical, kBytes, true, false);
    }
  });
  char* host = reinterpret_cast<char*>(memory->GuestToHost(guest));
  int failed = 0, wrong = 0;
  // Many rounds, because the two threads meet in the critical spot only by chance. Ten bad reads
  // end the loop early, and the thread is still joined.
  for (int i = 0; i < 20000 && failed + wrong < 10; ++i) {
    // Cleared first (a guest store, which fires the watches), so a read that lands nothing
    // cannot pass on the bytes of the one before.
    std::memset(host, 0, kBytes);
    uint32_t read = 0;
    // The assignment takes the whole condition, so a read adds at most 1, whether its status or
    // its byte count is off.
    failed += xfile->Read(guest, kBytes, 0, &read, 0) != 0 || read != kBytes;
    // Compared even when the read failed, so one bad read can count in both totals.
    wrong += std::string_view(host, kBytes) != contents;
  }
  // The thread uses locals of this test and the runtime's memory, so it is stopped and joined
  // before either goes away. Destroying a std::thread that is still joinable would end the
  // process.
  stop = true;
  rearm.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qov::system
