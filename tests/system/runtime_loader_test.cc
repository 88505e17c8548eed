// The loader through the runtime: the title's executable read through the file system, its title
// update applied, the module made the executable module, and files read into guest memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "filesystem/file.h"
#include "filesystem/virtual_file_system.h"
#include "system/base_heap.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/physical_heap.h"
#include "system/runtime.h"
#include "system/user_module.h"
#include "system/xfile.h"
#include "system/xthread.h"

namespace qov::system {
namespace {

const GuestFunctionMapping kNoFunctions[] = {{0, nullptr}};

class LoaderRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_dir_ = std::filesystem::temp_directory_path() /
                ("qov_loader_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(game_dir_);
#ifdef QOV_SAMPLE_GAME_DIR
    for (const char* name : {"default.xex", "default.xexp"}) {
      std::filesystem::copy_file(std::filesystem::path(QOV_SAMPLE_GAME_DIR) / name,
                                 game_dir_ / name);
    }
#endif
    std::ofstream(game_dir_ / "data.bin", std::ios::binary) << "0123456789abcdef";
  }
  void TearDown() override {
    if (runtime_ && runtime_->kernel_state()) runtime_->kernel_state()->TerminateTitle();
    runtime_.reset();
    std::filesystem::remove_all(game_dir_);
  }
  void StartRuntime() {
    runtime_ = std::make_unique<Runtime>(game_dir_, game_dir_ / "user", "");
    RuntimeSetup setup;
    setup.tool_mode = true;
    ASSERT_EQ(runtime_->Setup(0x82250000, 0x10000, 0x82000000, 0x01A60000, kNoFunctions,
                              std::move(setup)),
              0u);
  }

  std::filesystem::path game_dir_;
  std::unique_ptr<Runtime> runtime_;
};

#ifdef QOV_SAMPLE_GAME_DIR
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
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image + 0x100)), "title update");

  object_ref<XThread> main_thread;
  runtime_->PrepareModuleLaunch(main_thread);
  ASSERT_TRUE(main_thread);
  EXPECT_TRUE(main_thread->main_thread());
  EXPECT_EQ(main_thread->suspend_count(), 1);
}

TEST_F(LoaderRuntimeTest, CorruptImageFailsToLoad) {
  {
    std::fstream f(game_dir_ / "default.xex", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("JUNK", 4);
  }
  StartRuntime();
  EXPECT_EQ(runtime_->LoadXexImage("game:\\default.xex"), 0xC000007Bu);
  EXPECT_FALSE(runtime_->kernel_state()->GetExecutableModule());
  object_ref<XThread> main_thread;
  runtime_->PrepareModuleLaunch(main_thread);
  EXPECT_FALSE(main_thread);
}
#endif

TEST_F(LoaderRuntimeTest, MissingImageFailsToLoad) {
  StartRuntime();
  EXPECT_NE(runtime_->LoadXexImage("game:\\missing.xex"), 0u);
  EXPECT_FALSE(runtime_->kernel_state()->GetExecutableModule());
}

TEST_F(LoaderRuntimeTest, FileReadsIntoGuestMemory) {
  StartRuntime();
  KernelState* kernel = runtime_->kernel_state();
  std::unique_ptr<filesystem::File> file;
  filesystem::FileAction action{};
  ASSERT_EQ(runtime_->file_system()->OpenFile(nullptr, "game:\\data.bin",
                                              filesystem::FileDisposition::kOpen, 1, false, true,
                                              &file, &action),
            0u);
  object_ref<XFile> xfile(new XFile(kernel, std::move(file), true));
  uint32_t buffer = 0;
  ASSERT_TRUE(runtime_->memory()->v00000000()->Alloc(
      0x1000, 0x1000, memory::kGuestAllocReserve | memory::kGuestAllocCommit,
      memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &buffer));
  const char* host = reinterpret_cast<const char*>(runtime_->memory()->GuestToHost(buffer));

  uint32_t read = 0;
  EXPECT_EQ(xfile->Read(buffer, 4, XFile::kUseCurrentPosition, &read, 0), 0u);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(host, 4), "0123");
  EXPECT_EQ(xfile->position(), 4u);
  EXPECT_EQ(xfile->Read(buffer, 4, XFile::kUseCurrentPosition, &read, 0), 0u);
  EXPECT_EQ(std::string(host, 4), "4567");
  EXPECT_EQ(xfile->Read(buffer, 100, 10, &read, 0), 0u);
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(std::string(host, 6), "abcdef");
  EXPECT_EQ(xfile->position(), 16u);
  EXPECT_EQ(xfile->Read(buffer, 4, XFile::kUseCurrentPosition, &read, 0), 0xC0000011u);
  // Buffers outside guest memory.
  EXPECT_EQ(xfile->Read(0, 4, 0, &read, 0), 0xC0000005u);
  EXPECT_EQ(xfile->Read(0xFFFFFFF0, 0x20, 0, &read, 0), 0xC0000005u);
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
  constexpr uint32_t kFree = 0x20000000, kReserved = 0x20010000, kDecommitted = 0x20020000,
                     kReadOnly = 0x20030000, kEdge = 0x20040000, kNoAccess = 0x20050000;
  ASSERT_TRUE(heap->AllocFixed(kReserved, 0x1000, 0x1000, memory::kGuestAllocReserve, kRw));
  ASSERT_TRUE(heap->AllocFixed(kDecommitted, 0x1000, 0x1000, kCommit, kRw));
  ASSERT_TRUE(heap->Decommit(kDecommitted, 0x1000));
  ASSERT_TRUE(heap->AllocFixed(kReadOnly, 0x1000, 0x1000, kCommit, kRw));
  std::memset(memory->GuestToHost(kReadOnly), 0x5A, 0x1000);
  ASSERT_TRUE(heap->Protect(kReadOnly, 0x1000, memory::kGuestProtectRead));
  ASSERT_TRUE(heap->AllocFixed(kEdge, 0x1000, 0x1000, kCommit, kRw));  // kEdge + 0x1000 is free
  std::memset(memory->GuestToHost(kEdge), 0x5A, 0x1000);
  ASSERT_TRUE(heap->AllocFixed(kNoAccess, 0x1000, 0x1000, kCommit, kRw));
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
    xfile->set_position(3);
    uint32_t done = 0xFFFFFFFF;
    const X_STATUS status = c.read ? xfile->Read(c.buffer, c.length, 0, &done, 0)
                                   : xfile->Write(c.buffer, c.length, 0, &done, 0);
    EXPECT_EQ(status, 0xC0000005u);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(xfile->position(), 3u);
  }
  // The readable pages kept their bytes.
  for (uint32_t at : {kReadOnly, kEdge + 0xFF8}) {
    const uint8_t* host = memory->GuestToHost(at);
    EXPECT_EQ(std::count(host, host + 8, 0x5A), 8) << std::hex << at;
  }
}

// A read into a watched physical page succeeds and reports the write to the watch's client.
TEST_F(LoaderRuntimeTest, FileReadIntoWatchedPhysicalMemoryNotifiesTheWatch) {
  StartRuntime();
  memory::Memory* memory = runtime_->memory();
  constexpr uint32_t kPhysical = 0x00200000;
  memory::PhysicalHeap* window = memory->vA0000000();
  const uint32_t guest = window->FromPhysicalAddress(kPhysical);
  ASSERT_TRUE(window->AllocFixed(guest, 0x10000, 0,
                                 memory::kGuestAllocReserve | memory::kGuestAllocCommit,
                                 memory::kGuestProtectRead | memory::kGuestProtectWrite));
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
  EXPECT_GE(seen.calls, 1u);
  EXPECT_LE(seen.start, kPhysical + 0x1000);
  memory->UnregisterPhysicalWriteCallback(entry);
}

}  // namespace
}  // namespace qov::system
