// The Win32 file functions over the virtual file system, called as translated code calls them: a
// writable device ("save:") and a read-only one ("ro:") over temporary host folders, and a device
// of the tests' own ("mem:") for names and failures no host folder can give.

#include "kernel/crt/file.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "common/temp_folder.h"
#include "filesystem/virtual_file_system.h"
#include "memory_device.h"
#include "system/base_heap.h"
#include "system/function_dispatcher.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/thread_state.h"
#include "system/xfile.h"
#include "system/xiocompletion.h"
#include "system_modules_fixture.h"
#include "unwritable_user_data.h"

namespace qov::test {
namespace {

using kernel::crt::X_WIN32_FIND_DATAA;

// The failure answer of the calls that return a handle, a size, a position or attributes, and also
// the -1 of CompareFileTime. Calls that return a BOOL fail with 0 instead.
constexpr uint32_t kInvalid = 0xFFFFFFFF;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kReadWrite = kGenericRead | kGenericWrite;

// Holds two host folders mounted as devices and one block of guest memory that is handed out in
// pieces. The helpers put texts and output words into that block and pass their guest addresses to
// the exports, so a test can look at both the guest's memory and the host's files after a call.
class CrtFileTest : public SystemModulesTest {
 protected:
  // The base class is set up first because the mounts and the allocation go through runtime() and
  // memory(). The last argument of MountHostFolder is the read-only flag.
  void SetUp() override {
    SystemModulesTest::SetUp();
    ASSERT_TRUE(runtime()->file_system()->MountHostFolder("save", save_.path(), false));
    ASSERT_TRUE(runtime()->file_system()->MountHostFolder("ro", read_only_.path(), true));
    scratch_ = memory()->SystemHeapAlloc(kScratchSize);
    ASSERT_NE(scratch_, 0u);
    next_ = scratch_;
  }
  void TearDown() override {
    // Given back before the base class is torn down, since the release still goes through
    // memory().
    memory()->SystemHeapFree(scratch_);
    SystemModulesTest::TearDown();
  }

  // Calls __imp__<name>.
  uint32_t Call(std::string_view name, std::initializer_list<uint64_t> args) {
    // Exports are found by their prefixed name, so tests pass the plain Win32 name. The result is
    // cut to its low 32 bits, the width of the handles, BOOLs and sizes compared here.
    return static_cast<uint32_t>(CallExport("__imp__" + std::string(name), args));
  }
  // Guest scratch memory: `size` bytes filled with 0xCD, or a terminated text.
  uint32_t Scratch(uint32_t size) {
    const uint32_t address = next_;
    // Rounds the size up to a multiple of 16: 36 bytes advance by (36 + 15) & ~15 = 48. Nothing is
    // handed back during a test, so all of a test's pieces together must fit into kScratchSize.
    next_ += (size + 15) & ~15u;
    EXPECT_LE(next_, scratch_ + kScratchSize);
    // The 0xCD fill lets a test tell bytes that a call left alone from bytes that it set to zero.
    std::memset(Host(address), 0xCD, size);
    return address;
  }
  uint32_t Text(std::string_view text) {
    const uint32_t address = Scratch(static_cast<uint32_t>(text.size()) + 1);
    std::memcpy(Host(address), text.data(), text.size());
    // The piece is full of 0xCD, so the terminator has to be written; the size asked for above
    // includes it.
    Host(address)[text.size()] = 0;
    return address;
  }
  // Calls a replacement trampoline (unregistered) as translated code would, r3.. = `args`.
  uint32_t CallReplacement(PPCFunc* function, std::initializer_list<uint64_t> args) {
    PPCContext& ctx = *test_thread_state()->context();
    // The first argument goes to r3, the second to r4 and so on. The result comes back in r3 as
    // well and replaces the first argument there.
    unsigned r = 3;
    for (uint64_t value : args)
      ctx.gpr(r++).u64 = value;
    ctx.lr.u64 = kCallerLr;
    function(ctx, memory()->virtual_membase());
    return ctx.r3.u32;
  }
  uint32_t Open(std::string_view path, uint32_t access, uint32_t disposition) {
    // The fixed arguments are share mode 0, no security attributes, the normal attribute 0x80 and
    // no template file.
    return Call("CreateFileA", {Text(path), access, 0, 0, disposition, 0x80, 0});
  }
  // Joins two big-endian words with the high one at the lower address, as file sizes are stored.
  // File times and seek results have the low word first and are put together differently.
  uint64_t Words64(uint32_t address) {
    return (uint64_t{LoadBE32(address)} << 32) | LoadBE32(address + 4);
  }
  // Taken before and after a group of calls, it shows whether one of them left a handle open.
  size_t HandleCount() { return kernel_state()->object_table()->handle_count(); }
  // Reaches the object behind a handle for what the tests do not get through an export, such as
  // binding a completion port, or for reading the position without a seek.
  system::object_ref<system::XFile> FileObject(uint32_t handle) {
    return kernel_state()->object_table()->LookupObject<system::XFile>(handle);
  }

  static constexpr uint32_t kScratchSize = 0x20000;
  TempFolder save_{"qov-crt-save"};
  TempFolder read_only_{"qov-crt-ro"};
  uint32_t scratch_ = 0;
  // Start of the unused part of the block; scratch_ keeps the block's own address for the release.
  uint32_t next_ = 0;
};

// Follows one file from creation to close, with each step relying on the position or size that the
// step before it left.
TEST_F(CrtFileTest, CreateWriteSeekReadRoundTrip) {
  const size_t handles = HandleCount();
  const uint32_t file = Open("save:\\round.bin", kReadWrite, kernel::crt::kCreateAlways);
  ASSERT_NE(file, kInvalid);
  EXPECT_EQ(HandleCount(), handles + 1);
  // 1 is Win32's type for a disk file.
  EXPECT_EQ(CallReplacement(kernel::crt::qovcrt_GetFileType, {file}), 1u);
  const uint32_t data = Text("0123456789abcdef");
  const uint32_t count = Scratch(4);
  EXPECT_EQ(Call("WriteFile", {file, data, 16, count, 0}), 1u);
  EXPECT_EQ(LoadBE32(count), 16u);
  EXPECT_EQ(Call("SetFilePointer", {file, 4, 0, kernel::crt::kFileBegin}), 4u);
  const uint32_t buffer = Scratch(16);
  EXPECT_EQ(Call("ReadFile", {file, buffer, 16, count, 0}), 1u);
  // The file has 16 bytes and the read starts at 4, so 12 of the 16 bytes asked for arrive. A
  // short read still answers TRUE; the next one starts at the end and fails.
  EXPECT_EQ(LoadBE32(count), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(buffer)), 12), "456789abcdef");
  // At the end a read fails with no bytes.
  EXPECT_EQ(Call("ReadFile", {file, buffer, 16, count, 0}), 0u);
  EXPECT_EQ(LoadBE32(count), 0u);
  const uint32_t high = Scratch(4);
  EXPECT_EQ(Call("GetFileSize", {file, high}), 16u);
  EXPECT_EQ(LoadBE32(high), 0u);
  // SetEndOfFile cuts at the current position, so the seek to 10 has to come first. The size then
  // falls from 16 to 10.
  EXPECT_EQ(Call("SetFilePointer", {file, 10, 0, kernel::crt::kFileBegin}), 10u);
  EXPECT_EQ(Call("SetEndOfFile", {file}), 1u);
  EXPECT_EQ(Call("GetFileSize", {file, 0}), 10u);
  EXPECT_EQ(Call("FlushFileBuffers", {file}), 1u);
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
  EXPECT_EQ(HandleCount(), handles);
  // Looks at the host's file rather than through the exports: the first ten characters are left
  // after the cut.
  EXPECT_EQ(save_.Read("round.bin"), "0123456789");
  // The handle is gone with the object.
  EXPECT_EQ(Call("GetFileSize", {file, 0}), kInvalid);
  EXPECT_EQ(Call("ReadFile", {file, buffer, 1, count, 0}), 0u);
  EXPECT_EQ(Call("CloseHandle", {file}), 0u);
}

// Each Win32 disposition on an existing and on a missing file, with the file system's status in
// the failure line.
TEST_F(CrtFileTest, CreationDispositions) {
  // Lowers the kernel log's threshold while the test runs, so that the lines of both successful
  // and failed opens can be looked for.
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  struct Case {
    uint32_t disposition;
    bool exists;
    uint32_t failure;      // 0: the open succeeds
    const char* contents;  // the host file afterwards, null: none
  };
  // Dispositions 1 to 5 are Win32's create new, create always, open existing, open always and
  // truncate existing. 0 and 6 lie outside that range and are expected to act as open existing: an
  // old file opens unchanged and a missing one is refused. An existing file with empty contents
  // afterwards was truncated by the open.
  const Case cases[] = {
      {1, false, 0, ""},
      {1, true, 0xC0000035, "old"},
      {2, false, 0, ""},
      {2, true, 0, ""},
      {3, false, 0xC000000F, nullptr},
      {3, true, 0, "old"},
      {4, false, 0, ""},
      {4, true, 0, "old"},
      {5, false, 0xC000000F, nullptr},
      {5, true, 0, ""},
      {0, true, 0, "old"},
      {6, true, 0, "old"},
      {0, false, 0xC000000F, nullptr},
      {6, false, 0xC000000F, nullptr},
  };
  // The host files exist before the folder is first listed.
  std::filesystem::create_directories(save_ / "folder");
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].exists)
      save_.Write("disp" + std::to_string(i) + ".bin", "old");
  }
  // Counts the same way as the loop that wrote the files, so case 1 opens the disp1.bin made for
  // it and no case sees a file that another one changed.
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "disp" + std::to_string(index++) + ".bin";
    SCOPED_TRACE(name + " disposition " + std::to_string(c.disposition));
    log().Clear();
    const uint32_t handle = Open("save:\\" + name, kReadWrite, c.disposition);
    if (c.failure) {
      EXPECT_EQ(handle, kInvalid);
      EXPECT_TRUE(log().Has(fmt::format("qovcrt_CreateFileA: FAILED path='save:\\{}' status={:#x}",
                                        name, c.failure)));
    } else {
      ASSERT_NE(handle, kInvalid);
      EXPECT_TRUE(
          log().Has(fmt::format("qovcrt_CreateFileA: 'save:\\{}' -> handle={:#x}", name, handle)));
      EXPECT_EQ(Call("CloseHandle", {handle}), 1u);
    }
    if (c.contents)
      EXPECT_EQ(save_.Read(name), c.contents);
    else
      EXPECT_FALSE(std::filesystem::exists(save_ / name));
  }
  // A directory is no file.
  log().Clear();
  // The name is found, so the status is 0xC00000BA for a directory and not the 0xC000000F of a
  // missing file.
  EXPECT_EQ(Open("save:\\folder", kGenericRead, kernel::crt::kOpenExisting), kInvalid);
  EXPECT_TRUE(log().Has("qovcrt_CreateFileA: FAILED path='save:\\folder' status=0xc00000ba"));
}

// A write that the device stops part-way (full, or a file-size limit) answers FALSE and reports
// the bytes that reached the file; the position and the size move past them, and the next write
// goes on from there.
TEST_F(CrtFileTest, AWriteCutShortReportsWhatWasWritten) {
  // A file-size limit holds for a whole process, so the checks run in one of their own. The child
  // gathers its failed checks as text and returns them for the parent to judge.
  testing::ExpectInFreshProcess([&]() -> std::string {
    testing::ChildChecks checks;
    const uint32_t file = Open("save:\\full.bin", kReadWrite, kernel::crt::kCreateAlways);
    checks.Check(file != kInvalid, "the file is made");
    // The source has to be larger than kFileSizeLimit, or the write would not be cut short.
    const uint32_t data = Scratch(16384);
    const uint32_t count = Scratch(4);
    constexpr uint32_t kLimit = UnwritableScope::kFileSizeLimit;
    {
      // The limit ends with this block, which is why the 16-byte write further down can succeed.
      UnwritableScope full(UnwritableUserData::kFullDevice, {}, {});
      checks.Check(Call("WriteFile", {file, data, 16384, count, 0}) == 0, "the write fails");
      checks.Check(LoadBE32(count) == kLimit, "it reports the bytes written");
    }
    // A move by 0 from the current position changes nothing and returns where the file stands.
    checks.Check(Call("SetFilePointer", {file, 0, 0, kernel::crt::kFileCurrent}) == kLimit,
                 "the position is past them");
    checks.Check(Call("GetFileSize", {file, 0}) == kLimit, "the size holds them");
    checks.Check(save_.Read("full.bin").size() == kLimit, "the host file holds them");
    // A host size of exactly kLimit + 16 shows that the second write neither overlapped the first
    // one nor left a gap behind it.
    checks.Check(Call("WriteFile", {file, data, 16, count, 0}) == 1 && LoadBE32(count) == 16 &&
                     save_.Read("full.bin").size() == kLimit + 16,
                 "the next write goes on after them");
    Call("CloseHandle", {file});
    return checks.failures();
  });
}

// Creating a file on the read-only device fails outright, while opening an existing one for
// writing gives a handle that reads but does not write.
TEST_F(CrtFileTest, ReadOnlyDeviceRefusesCreationAndWrites) {
  read_only_.Write("kept.bin", "kept");
  EXPECT_EQ(Open("ro:\\new.bin", kReadWrite, kernel::crt::kCreateNew), kInvalid);
  EXPECT_FALSE(std::filesystem::exists(read_only_ / "new.bin"));
  log().Clear();
  // The request for write access is not refused; it is only logged, and the later WriteFile and
  // SetEndOfFile calls on the handle fail.
  const uint32_t file = Open("ro:\\kept.bin", kReadWrite, kernel::crt::kOpenExisting);
  ASSERT_NE(file, kInvalid);
  EXPECT_TRUE(log().Has("Attempted to open read-only file/dir for write: ro:\\kept.bin"));
  const uint32_t buffer = Text("xxxx");
  const uint32_t count = Scratch(4);
  EXPECT_EQ(Call("WriteFile", {file, buffer, 4, count, 0}), 0u);
  EXPECT_EQ(LoadBE32(count), 0u);
  // The refused write left the position at 0, so the read begins with the first byte. It reuses
  // the buffer that held the text for the write, so finding the file's contents there proves that
  // the bytes arrived.
  EXPECT_EQ(Call("ReadFile", {file, buffer, 4, count, 0}), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(buffer)), 4), "kept");
  EXPECT_EQ(Call("SetEndOfFile", {file}), 0u);
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
  EXPECT_EQ(read_only_.Read("kept.bin"), "kept");
}

// Makes a file just over 4 GiB long so that positions and sizes need both of their words, then
// checks how each call splits, signs and refuses them.
TEST_F(CrtFileTest, PositionsPastFourGiBAndRefusedMoves) {
  const uint32_t file = Open("save:\\sparse.bin", kReadWrite, kernel::crt::kCreateAlways);
  ASSERT_NE(file, kInvalid);
  // 4 GiB + 2 through the 64-bit calls: the position's words come low first, the size's high first.
  const uint32_t position = Scratch(8);
  // The distance travels as a high and a low word: 1 and 2 stand for 0x100000002.
  EXPECT_EQ(Call("SetFilePointerEx", {file, 1, 2, position, kernel::crt::kFileBegin}), 1u);
  EXPECT_EQ(LoadBE32(position), 2u);
  EXPECT_EQ(LoadBE32(position + 4), 1u);
  // Extends the file to the position just set, without writing any data.
  EXPECT_EQ(Call("SetEndOfFile", {file}), 1u);
  const uint32_t size = Scratch(8);
  EXPECT_EQ(Call("GetFileSizeEx", {file, size}), 1u);
  EXPECT_EQ(LoadBE32(size), 1u);
  EXPECT_EQ(LoadBE32(size + 4), 2u);
  EXPECT_EQ(std::filesystem::file_size(save_ / "sparse.bin"), 0x100000002ull);
  const uint32_t high = Scratch(4);
  // The size's low word is the result and the high word goes through the pointer.
  EXPECT_EQ(Call("GetFileSize", {file, high}), 2u);
  EXPECT_EQ(LoadBE32(high), 1u);

  // The 32-bit call: without a high word the distance is signed, with one it is the low half.
  ASSERT_EQ(Call("SetFilePointer", {file, 100, 0, kernel::crt::kFileBegin}), 100u);
  // 0xFFFFFFF0 is taken as -16 here: 100 - 16 = 84.
  EXPECT_EQ(Call("SetFilePointer", {file, 0xFFFFFFF0, 0, kernel::crt::kFileCurrent}), 84u);
  // Passing a high word of 0 makes the same low word a positive distance of nearly 4 GiB, and the
  // pointer then receives the high half of the new position.
  StoreBE32(high, 0);
  EXPECT_EQ(Call("SetFilePointer", {file, 0xFFFFFFF0, high, kernel::crt::kFileCurrent}), 0x44u);
  EXPECT_EQ(LoadBE32(high), 1u);  // 84 + 0xFFFFFFF0 = 0x1'00000044
  // Two bytes before the end is 0x100000002 - 2 = 0x100000000, whose low word is 0. The result of
  // 0 is therefore a success, and the whole position is read from the object.
  EXPECT_EQ(Call("SetFilePointer", {file, 0xFFFFFFFE, 0, kernel::crt::kFileEnd}), 0u);
  EXPECT_EQ(FileObject(file)->position(), 0x100000000ull);
  // An unknown method and a target before the start leave the position alone.
  ASSERT_EQ(Call("SetFilePointer", {file, 84, 0, kernel::crt::kFileBegin}), 84u);
  // Only the methods 0, 1 and 2 exist.
  EXPECT_EQ(Call("SetFilePointer", {file, 8, 0, 3}), kInvalid);
  // 84 - 100 lies before the start of the file.
  EXPECT_EQ(Call("SetFilePointer", {file, static_cast<uint32_t>(-100), 0, 1}), kInvalid);
  // A high word of all ones with a low word of 0 is a distance of -4 GiB, which is refused from
  // the start of the file.
  StoreBE32(high, 0xFFFFFFFF);
  EXPECT_EQ(Call("SetFilePointer", {file, 0, high, kernel::crt::kFileBegin}), kInvalid);
  // A marker in the output word: the three refused 64-bit moves that follow must not write a
  // position.
  StoreBE32(position, 0xABABABAB);
  EXPECT_EQ(Call("SetFilePointerEx", {file, 0xFFFFFFFF, 0xFFFFFFFF, position, 0}), 0u);
  // The high word 0x80000000 makes the most negative 64-bit distance, so even from the end of this
  // file the target lies before the start.
  EXPECT_EQ(Call("SetFilePointerEx", {file, 0x80000000, 0, position, kernel::crt::kFileEnd}), 0u);
  EXPECT_EQ(Call("SetFilePointerEx", {file, 0, 0, position, 3}), 0u);
  EXPECT_EQ(LoadBE32(position), 0xABABABABu);
  EXPECT_EQ(FileObject(file)->position(), 84u);
  // Handles that name no file.
  auto event = MakeEvent(true);
  // The event's handle is a live one, but its object is no file, so the calls have to check the
  // object's type and not only whether the handle is known.
  for (uint32_t handle : {0u, kInvalid, event->handle()}) {
    EXPECT_EQ(Call("SetFilePointer", {handle, 0, 0, 0}), kInvalid);
    EXPECT_EQ(Call("SetFilePointerEx", {handle, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(Call("GetFileSize", {handle, 0}), kInvalid);
    EXPECT_EQ(Call("GetFileSizeEx", {handle, 0}), 0u);
    EXPECT_EQ(Call("SetEndOfFile", {handle}), 0u);
  }
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
}

// A record's event is set after the transfer, so a guest thread waiting on it wakes; a completion
// port bound to the file gets one entry per transfer.
TEST_F(CrtFileTest, OverlappedTransfersAndCompletionPorts) {
  save_.Write("overlapped.bin", "0123456789abcdefghij");
  const uint32_t file = Open("save:\\overlapped.bin", kReadWrite, kernel::crt::kOpenExisting);
  ASSERT_NE(file, kInvalid);
  // The key 0x1234 given with the binding comes back in each entry of the port, which is how the
  // entries are tied to this file.
  system::object_ref<system::XIOCompletion> port(new system::XIOCompletion(kernel_state()));
  FileObject(file)->BindCompletionPort(port, 0x1234);

  auto event = MakeEvent(true, false);
  // Starts at a value other than 0, the result of a satisfied wait, so a 0 later on can only come
  // from the guest thread's wait.
  std::atomic<uint32_t> woke{0xFFFFFFFF};
  auto waiter = StartOnGuestThread([&](PPCContext&) {
    // A negative timeout is relative and counts units of 100 ns, so 100,000,000 of them make 10
    // seconds.
    const int64_t timeout = -10LL * 1000 * 10000;  // 10 s
    woke = event->Wait(0, 0, false, &timeout);
  });
  ASSERT_TRUE(waiter);
  // The 20 bytes hold the status at 0, the bytes transferred at 4, the offset's low word at 8 and
  // high word at 12, and the event's handle at 16.
  const uint32_t record = Scratch(20);
  StoreBE32(record + 8, 12);  // offset low
  StoreBE32(record + 12, 0);  // offset high
  StoreBE32(record + 16, event->handle());
  const uint32_t count = Scratch(4);
  // A marker again: when a call gets a record, the byte count goes into the record and this word
  // stays as it is.
  StoreBE32(count, 0xAAAAAAAA);
  const uint32_t buffer = Scratch(16);
  // Offset 12 of the twenty characters is the letter c, so four bytes give cdef.
  EXPECT_EQ(Call("ReadFile", {file, buffer, 4, count, record}), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(buffer)), 4), "cdef");
  EXPECT_EQ(LoadBE32(record), 0u);
  EXPECT_EQ(LoadBE32(record + 4), 4u);
  EXPECT_EQ(LoadBE32(count), 0xAAAAAAAAu);
  // The thread has to have ended before its result is read; the transfer alone does not mean that
  // it has already run on.
  ASSERT_TRUE(WaitForExit(waiter.get()));
  EXPECT_EQ(woke.load(), 0u);

  // A write at the record's offset; then a read at the end, which fails.
  event->Reset();
  StoreBE32(record + 8, 2);
  EXPECT_EQ(Call("WriteFile", {file, Text("XY"), 2, count, record}), 1u);
  EXPECT_EQ(LoadBE32(record + 4), 2u);
  const int64_t no_wait = 0;
  // A timeout of 0 does not wait, so success means that the event was set by the time WriteFile
  // returned.
  EXPECT_EQ(event->Wait(0, 0, false, &no_wait), 0u);
  // Offset 100 lies past the 20 bytes of the file. The count pointer may be 0 because the record
  // takes the count.
  StoreBE32(record + 8, 100);
  EXPECT_EQ(Call("ReadFile", {file, buffer, 4, 0, record}), 0u);
  EXPECT_EQ(save_.Read("overlapped.bin"), "01XY456789abcdefghij");

  // The port's entries in order: key, APC context 0, status and bytes of each transfer.
  struct Expected {
    X_STATUS status;
    uint32_t bytes;
  };
  // The failed read is posted too, with the end-of-file status 0xC0000011 and 0 bytes, so a guest
  // that waits on the port hears of each of its transfers.
  for (const Expected& e : {Expected{0, 4}, Expected{0, 2}, Expected{0xC0000011, 0}}) {
    system::XIOCompletion::Notification n;
    ASSERT_TRUE(port->WaitForNotification(0, &n));
    EXPECT_EQ(n.key, 0x1234u);
    EXPECT_EQ(n.apc_context, 0u);
    EXPECT_EQ(n.status, e.status);
    EXPECT_EQ(n.bytes_transferred, e.bytes);
  }
  system::XIOCompletion::Notification none;
  // No fourth entry: three transfers gave exactly three.
  EXPECT_FALSE(port->WaitForNotification(0, &none));
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
}

// An overlapped record's offset is the guest's whole 64-bit value, all ones included: the
// transfer happens there (and fails, past every host file), never at the current position.
TEST_F(CrtFileTest, AnOverlappedOffsetOfAllOnesIsNoCurrentPosition) {
  save_.Write("ones.bin", "0123456789");
  const uint32_t file = Open("save:\\ones.bin", kReadWrite, kernel::crt::kOpenExisting);
  ASSERT_NE(file, kInvalid);
  const uint32_t record = Scratch(20);
  StoreBE32(record + 8, 0xFFFFFFFF);
  StoreBE32(record + 12, 0xFFFFFFFF);
  // No event in this record, so the transfers have nothing to signal.
  StoreBE32(record + 16, 0);
  const uint32_t buffer = Scratch(16);
  EXPECT_EQ(Call("ReadFile", {file, buffer, 4, 0, record}), 0u);
  EXPECT_EQ(LoadBE32(record + 4), 0u);
  // Still the fill byte, so no data from the start of the file slipped into the buffer.
  EXPECT_EQ(Load8(buffer), 0xCD);
  EXPECT_EQ(Call("WriteFile", {file, Text("XY"), 2, 0, record}), 0u);
  EXPECT_EQ(save_.Read("ones.bin"), "0123456789");
  // Neither failed transfer moved the file's own position.
  EXPECT_EQ(FileObject(file)->position(), 0u);
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
}

// The guest may place every record and output word at any address: at odd ones the exports read
// and write them byte-wise (what the sanitizer build's alignment check holds them to).
TEST_F(CrtFileTest, RecordsAndOutputsAtOddAddresses) {
  save_.Write("odd.bin", "0123456789");
  const uint32_t file = Open("save:\\odd.bin", kReadWrite, kernel::crt::kOpenExisting);
  ASSERT_NE(file, kInvalid);
  // Together the three values cover each way in which a four-byte word can miss its alignment.
  for (uint32_t skew : {1u, 2u, 3u}) {
    SCOPED_TRACE(skew);
    // The piece holds the output word at its start and the record 8 bytes on. The largest record
    // is the 320-byte one of the search: 3 + 8 + 320 = 331 bytes, so 400 are enough even at the
    // largest skew.
    const uint32_t area = Scratch(400) + skew;
    const uint32_t word = area;
    const uint32_t record = area + 8;
    // Size outputs.
    EXPECT_EQ(Call("GetFileSize", {file, word}), 10u);
    EXPECT_EQ(LoadBE32(word), 0u);
    EXPECT_EQ(Call("GetFileSizeEx", {file, word}), 1u);
    EXPECT_EQ(Words64(word), 10u);
    // Seeks: the high word in and out, the 64-bit result.
    StoreBE32(word, 0);
    EXPECT_EQ(Call("SetFilePointer", {file, 2, word, kernel::crt::kFileBegin}), 2u);
    EXPECT_EQ(LoadBE32(word), 0u);
    // The distance's high word comes before its low word in the arguments, while the resulting
    // position is stored low word first; the 4 is therefore found at the first address.
    EXPECT_EQ(Call("SetFilePointerEx", {file, 0, 4, word, kernel::crt::kFileBegin}), 1u);
    EXPECT_EQ(LoadBE32(word), 4u);
    // Transfers: the count word and the overlapped record.
    const uint32_t buffer = Scratch(16);
    EXPECT_EQ(Call("ReadFile", {file, buffer, 2, word, 0}), 1u);
    EXPECT_EQ(LoadBE32(word), 2u);
    StoreBE32(record + 8, 6);
    StoreBE32(record + 12, 0);
    StoreBE32(record + 16, 0);
    EXPECT_EQ(Call("ReadFile", {file, buffer, 2, 0, record}), 1u);
    EXPECT_EQ(LoadBE32(record + 4), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(buffer)), 2), "67");
    // Writes the two bytes just read back to the offset they came from. The file's contents stay
    // the same, so the next skew finds them as this one did.
    EXPECT_EQ(Call("WriteFile", {file, buffer, 2, 0, record}), 1u);
    EXPECT_EQ(LoadBE32(record + 4), 2u);
    // Search and attribute records, file times.
    const uint32_t find = Call("FindFirstFileA", {Text("save:\\*.bin"), record});
    ASSERT_NE(find, kInvalid);
    // The size's low word is at offset 32 in both the search record and the attribute record,
    // after the attributes, three 8-byte times and the size's high word.
    EXPECT_EQ(LoadBE32(record + 32), 10u);
    EXPECT_EQ(Call("FindNextFileA", {find, record}), 0u);
    EXPECT_EQ(CallReplacement(kernel::crt::qovcrt_FindClose, {find}), 1u);
    EXPECT_EQ(Call("GetFileAttributesExA", {Text("save:\\odd.bin"), 0, record}), 1u);
    EXPECT_EQ(LoadBE32(record + 32), 10u);
    // Builds the time 1, low word first. It is earlier than the file's creation time at record +
    // 4, so the comparison gives -1.
    StoreBE32(word, 1);
    StoreBE32(word + 4, 0);
    EXPECT_EQ(Call("CompareFileTime", {word, record + 4}), 0xFFFFFFFFu);
    // The three 8-byte outputs lie next to each other: the word at area, then the record's first
    // 16 bytes.
    EXPECT_EQ(Call("GetDiskFreeSpaceExA", {Text("save:\\"), word, record, record + 8}), 1u);
    EXPECT_EQ(LoadBE32(record), 0x4000000u);
  }
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
}

// Invalid handles, and record and count pointers that are not writable guest memory: nothing is
// written, nothing is transferred.
TEST_F(CrtFileTest, TransfersRefuseBadHandlesAndPointers) {
  save_.Write("data.bin", "0123");
  const uint32_t file = Open("save:\\data.bin", kReadWrite, kernel::crt::kOpenExisting);
  ASSERT_NE(file, kInvalid);
  const uint32_t buffer = Scratch(16);
  const uint32_t count = Scratch(4);
  StoreBE32(count, 0xAAAAAAAA);
  log().Clear();
  EXPECT_EQ(Call("ReadFile", {0x12345678, buffer, 4, count, 0}), 0u);
  // The count is set to 0 even though the handle is refused, so a guest that looks only at the
  // count sees nothing transferred.
  EXPECT_EQ(LoadBE32(count), 0u);
  EXPECT_TRUE(log().Has("qovcrt_ReadFile: invalid handle 0x12345678"));
  StoreBE32(count, 0xAAAAAAAA);
  log().Clear();
  EXPECT_EQ(Call("WriteFile", {0x12345678, buffer, 4, count, 0}), 0u);
  EXPECT_EQ(LoadBE32(count), 0u);
  // WriteFile answers a bad handle in the same way but, unlike ReadFile, logs nothing.
  EXPECT_FALSE(log().Has("invalid handle"));

  memory::BaseHeap* heap = memory()->HeapForAddress(0x20000000);
  const uint32_t page = heap->page_size();
  uint32_t block = 0;
  ASSERT_TRUE(heap->Alloc(2 * page, page, memory::kGuestAllocReserveCommit,
                          memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &block));
  // Both pages have to be filled while they are still writable. The loop near the end compares the
  // second page with this fill.
  std::memset(Host(block), 0xEE, 2 * page);
  ASSERT_TRUE(heap->Protect(block + page, page, memory::kGuestProtectRead));
  const uint32_t read_only = block + page;
  EXPECT_EQ(Call("ReadFile", {file, buffer, 4, read_only, 0}), 0u);
  EXPECT_EQ(Call("ReadFile", {file, buffer, 4, 0, read_only}), 0u);
  // The 20-byte record starts 8 bytes before the read-only page, so its last 12 bytes fall into
  // it. Checking only its first word would let it through.
  EXPECT_EQ(Call("ReadFile", {file, buffer, 4, 0, block + page - 8}), 0u);  // runs into it
  EXPECT_EQ(Call("ReadFile", {file, read_only, 4, 0, 0}), 0u);              // the buffer itself
  EXPECT_EQ(Call("ReadFile", {file, 0x7F000000, 4, 0, 0}), 0u);
  EXPECT_EQ(Call("GetFileSize", {file, read_only}), kInvalid);
  EXPECT_EQ(Call("GetFileSizeEx", {file, read_only}), 0u);
  // Would move to position 1 if the output were writable. The position of 0 checked next shows
  // that the pointers are judged before anything moves.
  EXPECT_EQ(Call("SetFilePointerEx", {file, 0, 1, read_only, 0}), 0u);
  EXPECT_EQ(FileObject(file)->position(), 0u);
  for (uint32_t i = 0; i < page; i += 4)
    ASSERT_EQ(LoadBE32(read_only + i), 0xEEEEEEEEu) << i;
  // The buffer keeps its fill too, so the refused reads did not deliver data before they failed.
  EXPECT_EQ(std::memcmp(Host(buffer), std::string(16, '\xCD').data(), 16), 0);
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
  heap->Release(block);
}

// Sets apart the two values that are refused silently, 0 and all ones, from an ordinary-looking
// handle that names nothing and gets a log line.
TEST_F(CrtFileTest, CloseHandleAnswers) {
  const size_t handles = HandleCount();
  log().Clear();
  EXPECT_EQ(Call("CloseHandle", {0}), 0u);
  EXPECT_EQ(Call("CloseHandle", {kInvalid}), 0u);
  EXPECT_TRUE(log().Empty());
  EXPECT_EQ(Call("CloseHandle", {kHandleBase + 4 * 0x100000}), 0u);
  EXPECT_TRUE(log().Has(
      fmt::format("qovcrt_CloseHandle: unknown handle {:#x}", kHandleBase + 4 * 0x100000)));
  // None of the refused closes took another object's handle with it.
  EXPECT_EQ(HandleCount(), handles);
}

// The search walks the folder in stored order; patterns fold ASCII case.
TEST_F(CrtFileTest, FindPatterns) {
  for (const char* name : {"data/one.bin", "data/TWO.BIN", "data/three.txt", "data/abc",
                           "data/sub/deep.bin", "top.bin"})
    save_.Write(name, "x");
  struct Case {
    const char* path;
    std::vector<std::string> names;
  };
  // The expected names are in byte order, where capitals come before small letters, so TWO.BIN
  // leads. Four question marks match names of four or more characters here: abc and sub have three
  // and drop out, while three.txt stays. Folders are listed beside files but not searched, and the
  // folder part of a path ignores case as well.
  const Case cases[] = {
      {"save:\\data\\*.BIN", {"TWO.BIN", "one.bin"}},
      {"save:\\data\\*.bin", {"TWO.BIN", "one.bin"}},
      {"save:\\data\\????", {"TWO.BIN", "one.bin", "three.txt"}},
      {"save:\\data\\*", {"TWO.BIN", "abc", "one.bin", "sub", "three.txt"}},
      {"save:\\*.bin", {"top.bin"}},
      {"save:\\DATA\\SUB\\d*", {"deep.bin"}},
  };
  const uint32_t record = Scratch(sizeof(X_WIN32_FIND_DATAA));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> found;
    const uint32_t find = Call("FindFirstFileA", {Text(c.path), record});
    ASSERT_NE(find, kInvalid);
    // FindFirstFileA has already put the first match into the record, so its name is taken before
    // the next one is asked for.
    do {
      // The name begins 44 bytes into the record.
      found.push_back(reinterpret_cast<const char*>(Host(record + 44)));
    } while (Call("FindNextFileA", {find, record}) == 1);
    EXPECT_EQ(found, c.names);
    // After the last match it keeps answering FALSE and leaves the record alone.
    std::memset(Host(record), 0xCD, sizeof(X_WIN32_FIND_DATAA));
    EXPECT_EQ(Call("FindNextFileA", {find, record}), 0u);
    EXPECT_EQ(Host(record)[0], 0xCD);
    EXPECT_EQ(Call("CloseHandle", {find}), 1u);
  }

  // The record of one match, against the entry.
  const uint32_t find = Call("FindFirstFileA", {Text("save:\\data\\three.*"), record});
  ASSERT_NE(find, kInvalid);
  const auto entry = runtime()->file_system()->ResolvePath("save:\\data\\three.txt");
  const auto* data = reinterpret_cast<const X_WIN32_FIND_DATAA*>(Host(record));
  EXPECT_EQ(data->data.attributes, 0x80u);
  // The size is stored high word first, and the file holds the single byte x.
  EXPECT_EQ(Words64(record + 28), 1u);
  // The times have their low word first: creation at 4 and last write at 20.
  EXPECT_EQ(LoadBE32(record + 8) * 0x100000000ull + LoadBE32(record + 4),
            entry->create_timestamp());
  EXPECT_EQ(LoadBE32(record + 24) * 0x100000000ull + LoadBE32(record + 20),
            entry->write_timestamp());
  EXPECT_STREQ(data->name, "three.txt");
  // The name three.txt with its terminator takes 10 bytes. The remaining 320 - 44 - 10 = 266 bytes
  // have to be zero, so nothing of the record's earlier contents reaches the guest behind the
  // name.
  const std::vector<uint8_t> zeros(320 - 44 - 10, 0);
  EXPECT_EQ(std::memcmp(Host(record + 44 + 10), zeros.data(), zeros.size()), 0);
  EXPECT_EQ(LoadBE32(record + 36) | LoadBE32(record + 40), 0u);
  // FindClose is CloseHandle under its own (unregistered) name.
  EXPECT_EQ(CallReplacement(kernel::crt::qovcrt_FindClose, {find}), 1u);
  // The closed search no longer answers, even though its record is still valid memory.
  EXPECT_EQ(Call("FindNextFileA", {find, record}), 0u);
}

// Each way a search can fail answers all ones and has to give up whatever handle it took on the
// way; the count at the end covers all of them together.
TEST_F(CrtFileTest, FailedSearchesLeaveNoHandle) {
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  save_.Write("data/one.bin", "x");
  const size_t handles = HandleCount();
  const uint32_t record = Scratch(sizeof(X_WIN32_FIND_DATAA));
  log().Clear();
  EXPECT_EQ(Call("FindFirstFileA", {Text("save:\\data\\*.txt"), record}), kInvalid);
  EXPECT_TRUE(log().Has("qovcrt_FindFirstFileA: no matches for '*.txt' in 'save:\\data'"));
  EXPECT_EQ(Call("FindFirstFileA", {Text("save:\\missing\\*"), record}), kInvalid);
  EXPECT_TRUE(log().Has("qovcrt_FindFirstFileA: dir not found 'save:\\missing'"));
  EXPECT_EQ(Call("FindFirstFileA", {Text("*"), record}), kInvalid);
  // A file's name as the folder: nothing below it matches.
  EXPECT_EQ(Call("FindFirstFileA", {Text("save:\\data\\one.bin\\*"), record}), kInvalid);
  // Still the fill byte: none of the failed searches wrote to the record.
  EXPECT_EQ(Host(record)[0], 0xCD);
  // No record, or one that is not writable.
  EXPECT_EQ(Call("FindFirstFileA", {Text("save:\\data\\*"), 0}), kInvalid);
  EXPECT_EQ(Call("FindFirstFileA", {Text("save:\\data\\*"), 0x7F000000}), kInvalid);
  EXPECT_EQ(HandleCount(), handles);
}

// Names longer than a host folder allows: 259 bytes stay whole and terminated, longer ones are cut.
TEST_F(CrtFileTest, FindDataNamesAreCutAt259Bytes) {
  // 259 characters and a terminator fill a name field of 260 bytes exactly.
  const std::string exact(259, 'e');
  const std::string longer = std::string(300, 'l');
  auto device = std::make_shared<MemoryDevice>(
      "mem:", std::vector<MemoryDevice::FileContents>{{exact, "1"}, {longer, "22"}});
  ASSERT_TRUE(device->Initialize());
  ASSERT_TRUE(runtime()->file_system()->RegisterDevice(device));
  const uint32_t record = Scratch(sizeof(X_WIN32_FIND_DATAA));
  const uint32_t find = Call("FindFirstFileA", {Text("mem:\\e*"), record});
  ASSERT_NE(find, kInvalid);
  const auto* data = reinterpret_cast<const X_WIN32_FIND_DATAA*>(Host(record));
  // The string is built up to the first zero byte, so it equals the name only if a terminator
  // follows at once.
  EXPECT_EQ(std::string(data->name), exact);
  // 0x80 for a normal file together with 0x01 for a read-only one.
  EXPECT_EQ(data->data.attributes, 0x81u);
  EXPECT_EQ(Call("CloseHandle", {find}), 1u);
  ASSERT_NE(Call("FindFirstFileA", {Text("mem:\\l*"), record}), kInvalid);
  EXPECT_EQ(std::string(data->name), longer.substr(0, 259));
  // The size of 2 belongs to the second file's contents, so the cut name still describes the right
  // entry.
  EXPECT_EQ(data->data.size_low, 2u);
  EXPECT_EQ(LoadBE32(record + 4), 0x11112222u);  // creation time, low word first
  EXPECT_EQ(LoadBE32(record + 8), 0x01D00000u);
}

// Checks the attribute bits, the layout of the attribute record and the unsigned order of file
// times.
TEST_F(CrtFileTest, AttributesAndTimes) {
  save_.Write("attr/file.bin", "12345");
  read_only_.Write("ro.bin", "r");
  // 0x80 marks a normal file and 0x10 a folder; the read-only device adds 0x01 to its file, giving
  // 0x81.
  EXPECT_EQ(Call("GetFileAttributesA", {Text("save:\\attr\\file.bin")}), 0x80u);
  EXPECT_EQ(Call("GetFileAttributesA", {Text("save:\\attr")}), 0x10u);
  EXPECT_EQ(Call("GetFileAttributesA", {Text("ro:\\ro.bin")}), 0x81u);
  EXPECT_EQ(Call("GetFileAttributesA", {Text("save:\\nothing")}), kInvalid);
  // One word more than the record needs, so that a write past its 36 bytes would show in the fill.
  const uint32_t data = Scratch(36 + 4);
  EXPECT_EQ(Call("GetFileAttributesExA", {Text("save:\\attr\\file.bin"), 0, data}), 1u);
  const auto entry = runtime()->file_system()->ResolvePath("save:\\attr\\file.bin");
  EXPECT_EQ(LoadBE32(data), 0x80u);
  EXPECT_EQ(LoadBE32(data + 4) + (uint64_t{LoadBE32(data + 8)} << 32), entry->create_timestamp());
  EXPECT_EQ(LoadBE32(data + 12) + (uint64_t{LoadBE32(data + 16)} << 32), entry->access_timestamp());
  EXPECT_EQ(LoadBE32(data + 20) + (uint64_t{LoadBE32(data + 24)} << 32), entry->write_timestamp());
  EXPECT_EQ(Words64(data + 28), 5u);
  EXPECT_EQ(LoadBE32(data + 36), 0xCDCDCDCDu);  // 36 bytes, no more
  EXPECT_EQ(Call("GetFileAttributesExA", {Text("save:\\nothing"), 0, data}), 0u);
  EXPECT_EQ(Call("GetFileAttributesExA", {Text("save:\\attr"), 0, 0}), 0u);
  EXPECT_EQ(Call("SetFileAttributesA", {Text("save:\\attr"), 0x01}), 1u);
  // Answers TRUE even for handle 0 and without any times.
  EXPECT_EQ(Call("SetFileTime", {0, 0, 0, 0}), 1u);

  // File times compare as unsigned 64-bit values.
  struct Case {
    uint32_t a_high, a_low, b_high, b_low, result;
  };
  // In the first two rows a signed comparison would take 0x80000000 for a negative number and
  // reverse the answers. In the third the high word decides although the other low word is larger.
  const Case cases[] = {
      {0x80000000, 0, 0x7FFFFFFF, 0xFFFFFFFF, 1},
      {0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0, kInvalid},
      {1, 0, 0, 0xFFFFFFFF, 1},
      {5, 7, 5, 7, 0},
      {5, 6, 5, 7, kInvalid},
  };
  const uint32_t a = Scratch(8);
  const uint32_t b = Scratch(8);
  for (const Case& c : cases) {
    // File times hold the low word at the lower address, so the halves are stored in the opposite
    // order to the table's columns.
    StoreBE32(a, c.a_low);
    StoreBE32(a + 4, c.a_high);
    StoreBE32(b, c.b_low);
    StoreBE32(b + 4, c.b_high);
    EXPECT_EQ(Call("CompareFileTime", {a, b}), c.result) << std::hex << c.a_high << " " << c.b_high;
  }
  // A null time gives 0, the same answer as two equal times.
  EXPECT_EQ(Call("CompareFileTime", {0, b}), 0u);
}

// Any of the three outputs may be null, but one that is given has to be writable and the path has
// to exist.
TEST_F(CrtFileTest, DiskFreeSpace) {
  const uint32_t out = Scratch(24);
  EXPECT_EQ(Call("GetDiskFreeSpaceExA", {Text("save:\\"), out, out + 8, out + 16}), 1u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(LoadBE32(out + 8 * i), 0x04000000u);  // 67,108,864, low word first
    EXPECT_EQ(LoadBE32(out + 8 * i + 4), 0u);
  }
  // Restores the fill so that an output passed as null can be seen to stay untouched.
  std::memset(Host(out), 0xCD, 24);
  EXPECT_EQ(Call("GetDiskFreeSpaceExA", {Text("save:\\"), 0, out + 8, 0}), 1u);
  EXPECT_EQ(LoadBE32(out), 0xCDCDCDCDu);
  EXPECT_EQ(LoadBE32(out + 8), 0x04000000u);
  EXPECT_EQ(Call("GetDiskFreeSpaceExA", {Text("save:\\missing"), out, out + 8, out + 16}), 0u);
  EXPECT_EQ(Call("GetDiskFreeSpaceExA", {Text("save:\\"), 0x7F000000, 0, 0}), 0u);
}

// Comparing digests keeps a mismatch readable: it prints 32 bytes and not a megabyte of contents.
std::array<uint8_t, 32> Sha256(std::string_view bytes) {
  std::array<uint8_t, 32> digest;
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// The third argument of CopyFileA forbids replacing an existing file when it is 1. The handle
// count at the end covers the refused copies as well as the finished ones.
TEST_F(CrtFileTest, CopyFile) {
  std::string random(1 << 20, '\0');
  // A fixed seed gives the same 1,048,576 bytes on each run, so a failure can be repeated.
  std::mt19937 generator(26);
  std::generate(random.begin(), random.end(), [&] { return static_cast<char>(generator()); });
  save_.Write("source.bin", random);
  save_.Write("empty.bin", "");
  save_.Write("existing.bin", "keep me");
  const size_t handles = HandleCount();
  EXPECT_EQ(Call("CopyFileA", {Text("save:\\source.bin"), Text("save:\\copy.bin"), 0}), 1u);
  EXPECT_EQ(Sha256(save_.Read("copy.bin")), Sha256(random));
  // Over an existing file unless asked not to; an empty source makes an empty copy.
  EXPECT_EQ(Call("CopyFileA", {Text("save:\\empty.bin"), Text("save:\\copy.bin"), 0}), 1u);
  // The destination held a megabyte before this copy, so a size of 0 shows that the old contents
  // were dropped.
  EXPECT_EQ(std::filesystem::file_size(save_ / "copy.bin"), 0u);
  EXPECT_EQ(Call("CopyFileA", {Text("save:\\source.bin"), Text("save:\\existing.bin"), 1}), 0u);
  EXPECT_EQ(save_.Read("existing.bin"), "keep me");
  // Onto the source itself, which opening the destination would truncate.
  EXPECT_EQ(Call("CopyFileA", {Text("save:\\source.bin"), Text("save:\\SOURCE.BIN"), 0}), 0u);
  // SOURCE.BIN names the same entry because names ignore case. The digest shows that the refusal
  // came before the source was truncated.
  EXPECT_EQ(Sha256(save_.Read("source.bin")), Sha256(random));
  // Across devices, but not onto a read-only one; a missing source or destination folder fails.
  read_only_.Write("game.bin", "from disc");
  // The 1 does not stop this copy because the destination does not exist yet.
  EXPECT_EQ(Call("CopyFileA", {Text("ro:\\game.bin"), Text("save:\\game.bin"), 1}), 1u);
  EXPECT_EQ(save_.Read("game.bin"), "from disc");
  EXPECT_EQ(Call("CopyFileA", {Text("save:\\game.bin"), Text("ro:\\back.bin"), 0}), 0u);
  EXPECT_EQ(Call("CopyFileA", {Text("save:\\none.bin"), Text("save:\\x.bin"), 0}), 0u);
  EXPECT_EQ(Call("CopyFileA", {Text("save:\\game.bin"), Text("save:\\no\\x.bin"), 0}), 0u);
  EXPECT_EQ(HandleCount(), handles);
}

// A source whose read fails part-way with the end-of-file status is no complete copy.
TEST_F(CrtFileTest, CopyFileFailsWhenTheSourceBreaksOff) {
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  const std::string contents(200000, 'b');
  // The third value of broken.bin is where its reads stop: 0x10000, or 65,536, of its 200,000
  // bytes.
  auto device = std::make_shared<MemoryDevice>(
      "mem:", std::vector<MemoryDevice::FileContents>{{"broken.bin", contents, 0x10000},
                                                      {"whole.bin", contents}});
  ASSERT_TRUE(device->Initialize());
  ASSERT_TRUE(runtime()->file_system()->RegisterDevice(device));
  log().Clear();
  EXPECT_EQ(Call("CopyFileA", {Text("mem:\\broken.bin"), Text("save:\\broken.bin"), 0}), 0u);
  EXPECT_TRUE(log().Has("qovcrt_CopyFileA: 'mem:\\broken.bin' -> 'save:\\broken.bin' FAILED"));
  // The part that was copied stays behind, so a caller has to go by the result and not by whether
  // the destination exists.
  EXPECT_EQ(std::filesystem::file_size(save_ / "broken.bin"), 0x10000u);  // what was written
  // The same contents without the break copy completely, so it is the break that failed the first
  // copy and not the device or the length.
  EXPECT_EQ(Call("CopyFileA", {Text("mem:\\whole.bin"), Text("save:\\whole.bin"), 0}), 1u);
  EXPECT_EQ(save_.Read("whole.bin"), contents);
}

// Keeps the two deletions apart: DeleteFileA takes files only, RemoveDirectoryA only empty
// folders, and what they refuse stays on the host.
TEST_F(CrtFileTest, DeleteAndRemoveDirectory) {
  save_.Write("full/inner.bin", "i");
  std::filesystem::create_directories(save_ / "empty");
  save_.Write("file.bin", "f");
  EXPECT_EQ(Call("DeleteFileA", {Text("save:\\full")}), 0u);
  // Refused although the folder is empty; the same folder is removed further down by the call
  // meant for it.
  EXPECT_EQ(Call("DeleteFileA", {Text("save:\\empty")}), 0u);
  EXPECT_TRUE(std::filesystem::exists(save_ / "full" / "inner.bin"));
  EXPECT_TRUE(std::filesystem::exists(save_ / "empty"));
  // RemoveDirectoryA has no registered name: its replacement trampoline is the one entry.
  const auto remove_directory = kernel::crt::qovcrt_RemoveDirectoryA;
  EXPECT_EQ(CallReplacement(remove_directory, {Text("save:\\full")}), 0u);
  EXPECT_EQ(CallReplacement(remove_directory, {Text("save:\\file.bin")}), 0u);
  EXPECT_TRUE(std::filesystem::exists(save_ / "full" / "inner.bin"));
  EXPECT_EQ(CallReplacement(remove_directory, {Text("save:\\empty")}), 1u);
  EXPECT_FALSE(std::filesystem::exists(save_ / "empty"));
  EXPECT_EQ(Call("DeleteFileA", {Text("save:\\file.bin")}), 1u);
  EXPECT_FALSE(std::filesystem::exists(save_ / "file.bin"));
  EXPECT_EQ(Call("DeleteFileA", {Text("save:\\file.bin")}), 0u);
  // Neither folder of the path exists yet, so the parent is made along with the last one. Asking
  // again fails because the folder is there.
  EXPECT_EQ(Call("CreateDirectoryA", {Text("save:\\made\\deeper"), 0}), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(save_ / "made" / "deeper"));
  EXPECT_EQ(Call("CreateDirectoryA", {Text("save:\\made\\deeper"), 0}), 0u);
  EXPECT_EQ(Call("CreateDirectoryA", {Text("ro:\\made"), 0}), 0u);
  read_only_.Write("ro.bin", "r");
  EXPECT_EQ(Call("DeleteFileA", {Text("ro:\\ro.bin")}), 0u);
  EXPECT_TRUE(std::filesystem::exists(read_only_ / "ro.bin"));
}

// Files can reach a host folder behind its listing: the user copies a save in, or the same
// package folder is mounted under a second root name with a tree of its own. The deletions judge
// what the host holds when they run.
TEST_F(CrtFileTest, DeletionsJudgeTheHostNotTheListing) {
  const auto remove_directory = kernel::crt::qovcrt_RemoveDirectoryA;
  EXPECT_EQ(Call("CreateDirectoryA", {Text("save:\\saves"), 0}), 1u);
  // Listed empty by a search.
  const uint32_t find_data = Scratch(320);
  // With no match the search answers all ones, but it has made the file system list the folder
  // while it is empty. The file written next goes straight to the host, past that listing.
  EXPECT_EQ(Call("FindFirstFileA", {Text("save:\\saves\\*"), find_data}), kInvalid);
  save_.Write("saves/slot1.sav", "progress");
  EXPECT_EQ(CallReplacement(remove_directory, {Text("save:\\saves")}), 0u);
  EXPECT_EQ(save_.Read("saves/slot1.sav"), "progress");
  X_STATUS status = X_STATUS_SUCCESS;
  // The replacement answers only 0 or 1, so the file system is asked directly for the reason,
  // which has to be the folder's contents.
  EXPECT_FALSE(runtime()->file_system()->DeletePath(
      "save:\\saves", filesystem::DeleteKind::kEmptyDirectory, &status));
  EXPECT_EQ(status, X_STATUS_DIRECTORY_NOT_EMPTY);

  // A listed file that the host replaced by a folder.
  const uint32_t file = Open("save:\\slot2.sav", kReadWrite, kernel::crt::kCreateNew);
  ASSERT_NE(file, kInvalid);
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
  std::filesystem::remove(save_ / "slot2.sav");
  save_.Write("slot2.sav/inner.bin", "kept");
  // Going by the listing, this would be a plain file and could be deleted. The refusal has to come
  // from what the host holds now.
  EXPECT_EQ(Call("DeleteFileA", {Text("save:\\slot2.sav")}), 0u);
  EXPECT_EQ(save_.Read("slot2.sav/inner.bin"), "kept");
}

// A link inside the device that names the source: copying onto it would truncate the source.
TEST_F(CrtFileTest, CopyFileOntoAnAliasOfTheSourceIsRefused) {
  save_.Write("source.bin", "the only copy");
  std::filesystem::create_symlink(save_ / "source.bin", save_ / "alias.bin");
  // A hard link is an equal second name of the same file with no link to follow, so comparing
  // resolved paths would catch the symbolic link but not this one.
  std::filesystem::create_hard_link(save_ / "source.bin", save_ / "hard.bin");
  for (const char* alias : {"save:\\alias.bin", "save:\\hard.bin"}) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(Call("CopyFileA", {Text("save:\\source.bin"), Text(alias), 0}), 0u);
    EXPECT_EQ(save_.Read("source.bin"), "the only copy");
  }
}

// Moves a file and then a whole folder, and checks after each move that the file system's listing
// agrees with the host.
TEST_F(CrtFileTest, MoveFile) {
  save_.Write("a.bin", "abc");
  save_.Write("b.bin", "bbb");
  save_.Write("tree/leaf.bin", "leaf");
  EXPECT_EQ(Call("GetFileAttributesA", {Text("save:\\a.bin")}), 0x80u);  // listed before
  EXPECT_EQ(Call("MoveFileA", {Text("save:\\a.bin"), Text("save:\\tree\\moved.bin")}), 1u);
  // The old name was listed a moment ago, so the move has to take it out of the listing too.
  EXPECT_EQ(Call("GetFileAttributesA", {Text("save:\\a.bin")}), kInvalid);
  const uint32_t data = Scratch(36);
  EXPECT_EQ(Call("GetFileAttributesExA", {Text("save:\\tree\\moved.bin"), 0, data}), 1u);
  EXPECT_EQ(LoadBE32(data + 32), 3u);
  EXPECT_EQ(Call("MoveFileA", {Text("save:\\tree"), Text("save:\\forest")}), 1u);
  // The folder's contents are reached under its new name, both the file it had from the start and
  // the one moved into it.
  const uint32_t leaf = Open("save:\\forest\\leaf.bin", kGenericRead, kernel::crt::kOpenExisting);
  ASSERT_NE(leaf, kInvalid);
  EXPECT_EQ(Call("GetFileSize", {leaf, 0}), 4u);
  EXPECT_EQ(Call("CloseHandle", {leaf}), 1u);
  EXPECT_EQ(save_.Read("forest/moved.bin"), "abc");

  const char* refused[][2] = {
      {"save:\\b.bin", "ro:\\b.bin"},               // another device
      {"save:\\b.bin", "save:\\forest\\leaf.bin"},  // onto an existing file
      {"save:\\forest", "save:\\forest\\inner"},    // into its own subtree
      {"save:\\gone.bin", "save:\\here.bin"},       // no source
  };
  for (const auto& paths : refused)
    EXPECT_EQ(Call("MoveFileA", {Text(paths[0]), Text(paths[1])}), 0u) << paths[0];
  // The file was the source of the first two refused moves and is still in place, and the target
  // it was to replace keeps its own contents.
  EXPECT_EQ(save_.Read("b.bin"), "bbb");
  EXPECT_EQ(save_.Read("forest/leaf.bin"), "leaf");
}

// A path without a terminator in readable memory is refused before the file system sees it, even
// when the bytes that can be read name an existing file.
TEST_F(CrtFileTest, PathsMustEndInReadableMemory) {
  save_.Write("exists.bin", "e");
  memory::BaseHeap* heap = memory()->HeapForAddress(0x20000000);
  const uint32_t page = heap->page_size();
  uint32_t block = 0;
  ASSERT_TRUE(heap->Alloc(2 * page, page, memory::kGuestAllocReserveCommit,
                          memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &block));
  // Zeroed while the page can still be written. Its first byte will serve as the path's terminator
  // once the page is made readable at the end.
  std::memset(Host(block + page), 0, page);
  ASSERT_TRUE(heap->Protect(block + page, page, 0));
  const std::string path = "save:\\exists.bin";
  // The 16 characters are placed to end on the last byte of the first page, so the terminator
  // would be the first byte of the page without access.
  const uint32_t text = block + page - static_cast<uint32_t>(path.size());
  std::memcpy(Host(text), path.data(), path.size());
  const uint32_t record = Scratch(sizeof(X_WIN32_FIND_DATAA));
  // Passes the address itself, since Open would copy the text into scratch memory and terminate it
  // there.
  EXPECT_EQ(Call("CreateFileA", {text, kGenericRead, 0, 0, 3, 0, 0}), kInvalid);
  EXPECT_EQ(Call("GetFileAttributesA", {text}), kInvalid);
  EXPECT_EQ(Call("FindFirstFileA", {text, record}), kInvalid);
  EXPECT_EQ(Call("DeleteFileA", {text}), 0u);
  EXPECT_EQ(Call("CopyFileA", {text, Text("save:\\copy.bin"), 0}), 0u);
  EXPECT_EQ(Call("MoveFileA", {text, Text("save:\\moved.bin")}), 0u);
  // A null path is refused in the same way.
  EXPECT_EQ(Call("GetFileAttributesA", {0}), kInvalid);
  EXPECT_EQ(Call("CreateDirectoryA", {0, 0}), 0u);
  EXPECT_TRUE(std::filesystem::exists(save_ / "exists.bin"));
  EXPECT_FALSE(std::filesystem::exists(save_ / "copy.bin"));
  // With its terminator the same text opens.
  ASSERT_TRUE(heap->Protect(block + page, page, memory::kGuestProtectRead));
  // Repeats the first call with only the page's protection changed, so the refusals above came
  // from the missing terminator and not from the path.
  const uint32_t file = Call("CreateFileA", {text, kGenericRead, 0, 0, 3, 0, 0});
  EXPECT_NE(file, kInvalid);
  EXPECT_EQ(Call("CloseHandle", {file}), 1u);
  heap->Release(block);
}

// The system library's export rows bind the registered functions: a module binding ordinal 1095
// gets a thunk of __imp__CreateFileA.
TEST_F(CrtFileTest, SystemLibraryOrdinalsBindTheRegisteredFunctions) {
  struct Row {
    uint16_t ordinal;
    const char* name;
  };
  const Row rows[] = {{1095, "CreateFileA"},     {1052, "ReadFile"},
                      {1044, "CloseHandle"},     {1097, "FindFirstFileA"},
                      {1104, "CopyFileA"},       {1103, "GetDiskFreeSpaceExA"},
                      {1573, "CompareFileTime"}, {1574, "SetFileTime"}};
  for (const Row& row : rows) {
    const uint32_t thunk = BindOrdinal("xam.xex", row.ordinal);
    ASSERT_NE(thunk, 0u) << row.name;
    // The thunk has to lead to the very function that the export's name leads to, not merely to
    // some function.
    EXPECT_EQ(dispatcher()->LookupFunction(thunk), FindExport("__imp__" + std::string(row.name)));
  }
  save_.Write("bound.bin", "b");
  const uint32_t thunk = BindOrdinal("xam.xex", 1095);
  // Opens and closes a file through the thunks alone, which shows that a bound ordinal can be
  // called and passes its arguments and result through.
  const uint32_t file = static_cast<uint32_t>(
      ExecuteGuest(thunk, {Text("save:\\bound.bin"), kGenericRead, 0, 0, 3, 0, 0}));
  ASSERT_NE(file, kInvalid);
  EXPECT_EQ(ExecuteGuest(BindOrdinal("xam.xex", 1044), {file}), 1u);
}

}  // namespace
}  // namespace qov::test
