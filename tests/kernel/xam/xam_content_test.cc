// The content exports, the content device exports and the aggregate enumeration, called as
// translated code calls them, over the harness's temporary user data and game folders.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "core/cvar.h"
#include "filesystem/virtual_file_system.h"
#include "kernel/xam/xam_content_device.h"
#include "log_levels.h"
#include "system/memory.h"
#include "system/memory_diagnostics.h"
#include "system/object_table.h"
#include "system/xam/content_manager.h"
#include "system/xam/user_profile.h"
#include "system/xenumerator.h"
#include "system_modules_fixture.h"
#include "tools/xex_writer/xex_writer.h"
#include "unwritable_user_data.h"

namespace qov::test {
namespace {

namespace fs = std::filesystem;
using system::XStaticUntypedEnumerator;
using system::xam::XCONTENT_AGGREGATE_DATA;
using system::xam::XCONTENT_DATA;

// Calls the content exports with records built in guest memory and checks the status, the guest
// memory written back and the folders on the host. The fixture loads a title with a fixed ID,
// hands out pieces of one scratch area, and wraps the common calls and the reading of enumerators.
// Mounted root names and package folders carry over from one call to the next within a test, so
// most steps depend on those before them. A root must be closed before another package can be
// opened under it. The aggregate tests derive from the same fixture but write a game folder before
// the title loads.
constexpr uint32_t kTitleId = 0x41560817;
// Owner under which type 1 packages are stored in these tests; type 2 packages go to owner 0
// instead.
constexpr uint64_t kUser = system::xam::UserProfile::kDefaultXuid;
// The create disposition travels in the flags argument. Values outside 1 to 5, such as 0 and 6,
// are answered with 87.
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                   kTruncateExisting = 5;
// Returned by the calls here that are given an overlapped record; the real result is then read
// from the record's first word.
constexpr uint32_t kPending = 997;
// The HRESULT form of 87 (0x57). The content enumerators answer with this form, while create and
// the thumbnail calls answer with plain 87.
constexpr uint32_t kInvalidArg = 0x80070057;

// These live at file scope because the completion routine is a plain function with no link to the
// fixture. They outlive a test, so the counter is zeroed where it is used.
std::atomic<int> g_routine_calls{0};
std::atomic<system::XThread*> g_routine_thread{nullptr};
std::atomic<uint32_t> g_routine_args[3];

// Stores the thread and the three arguments first and raises the counter last, so a reader that
// sees the new count also sees the values that belong to it.
void CompletionRoutine(PPCContext& ctx, uint8_t*) {
  g_routine_thread = system::XThread::GetCurrentThread();
  g_routine_args[0] = ctx.r3.u32;
  g_routine_args[1] = ctx.r4.u32;
  g_routine_args[2] = ctx.r5.u32;
  g_routine_calls.fetch_add(1);
}

// Takes a host pointer, for rows already copied out of guest memory, where the fixture's LoadBE64
// takes a guest address. The halves 5 and 0 give 5 << 32, which is 20 GiB.
uint64_t HostBE64(const uint8_t* p) {
  return (uint64_t{qov::LoadBE32(p)} << 32) | qov::LoadBE32(p + 4);
}

// Fixture for the content tests: a title is loaded before each one, and guest arguments are carved
// out of one scratch block that the next_ cursor walks through.
class XamContentTest : public SystemModulesTest {
 protected:
  // The base set-up comes first because StartTitle uses the runtime, memory and kernel state. The
  // aggregate fixture overrides this to put a step in between.
  void SetUp() override {
    SystemModulesTest::SetUp();
    StartTitle();
  }
  // Loads the title's executable (the running title's ID, alternate IDs when given) and makes the
  // scratch area; again after a Restart.
  void StartTitle(std::vector<uint32_t> alternate_title_ids = {}) {
    tools::XexWriteOptions options;
    options.title_id = kTitleId;
    options.alternate_title_ids = std::move(alternate_title_ids);
    ASSERT_EQ(LoadTitleImage(options), X_STATUS_SUCCESS);
    // PackageFolder builds host paths from kTitleId, so a title running under another ID would
    // make every folder check look in the wrong place.
    ASSERT_EQ(kernel_state()->title_id(), kTitleId);
    scratch_ = memory()->SystemHeapAlloc(kScratchSize);
    ASSERT_NE(scratch_, 0u);
    // The cursor returns to the start of the new block, so a second StartTitle hands out addresses
    // from that block.
    next_ = scratch_;
  }

  // Adds the import prefix and keeps the low 32 bits of the result, which is where these exports
  // put their status.
  uint32_t Call(std::string_view name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(CallExport("__imp__" + std::string(name), args));
  }
  // Hands out the next piece of the scratch block, filled with one byte value. Nothing is given
  // back singly, so one test has kScratchSize bytes for everything it builds. A fill such as 0xCD
  // lets a test tell a written zero from memory that was left alone.
  uint32_t Scratch(uint32_t size, uint8_t fill = 0) {
    const uint32_t address = next_;
    // Rounds up to 16 bytes so that each piece stays aligned for the big-endian words stored in
    // it: 28 bytes take 32 and 4 take 16.
    next_ += (size + 15) & ~15u;
    EXPECT_LE(next_, scratch_ + kScratchSize);
    std::memset(Host(address), fill, size);
    return address;
  }
  uint32_t Text(std::string_view text) {
    // One byte more than the text; Scratch's zero fill supplies the terminator that the copy below
    // leaves out.
    const uint32_t address = Scratch(static_cast<uint32_t>(text.size()) + 1);
    std::memcpy(Host(address), text.data(), text.size());
    return address;
  }
  // A guest XCONTENT_DATA for device 1.
  uint32_t Content(std::string_view file_name, uint32_t content_type = 1,
                   std::u16string_view display = u"Save") {
    // Layout used here: device at 0, type at 4, 128 big-endian UTF-16 units of display name at 8,
    // and 42 bytes of file name at 264 (8 + 2 * 128).
    const uint32_t address = Scratch(sizeof(XCONTENT_DATA));
    StoreBE32(address, 1);
    StoreBE32(address + 4, content_type);
    // A name of 128 units or more fills the field and leaves no terminator. A name of 200 units
    // stops after 128, which the listing test relies on.
    for (size_t i = 0; i < display.size() && i < 128; ++i)
      StoreBE16(address + 8 + uint32_t(i) * 2, display[i]);
    // A name of 42 bytes also fills its field without a terminator, so readers must stop at the
    // field's end.
    std::memcpy(Host(address + 264), file_name.data(), std::min<size_t>(file_name.size(), 42));
    return address;
  }
  // A zeroed X_OVERLAPPED with an event (and a completion routine when given).
  uint32_t Overlapped(X_HANDLE event, uint32_t routine = 0) {
    // The tests read the result at 0, the length at 4, the requesting thread's handle at 8 and the
    // extended error at 24; the event goes in at 12 and the routine at 16.
    const uint32_t address = Scratch(28);
    StoreBE32(address + 12, event);
    StoreBE32(address + 16, routine);
    return address;
  }
  // XamContentCreateEx: the overlapped record is the first stack argument.
  uint32_t CreateEx(uint32_t root, uint32_t content, uint32_t flags, uint32_t disposition,
                    uint32_t overlapped = 0) {
    // With overlapped left at 0 the call answers directly; with a record it answers kPending and
    // the outcome arrives in the record.
    return Call("XamContentCreateEx", {0, root, content, flags, disposition, 0, 0, 0, overlapped});
  }
  // The enumerator behind a handle.
  system::object_ref<XStaticUntypedEnumerator> Enumerator(X_HANDLE handle) {
    auto object = kernel_state()->object_table()->LookupObject<system::XEnumerator>(handle);
    // The lookup yields the base type. release() passes its reference on to the new object_ref, so
    // none is dropped or added by the cast. The cast is unchecked, so this fits handles of untyped
    // enumerators only; a failed lookup stays null for the caller to test.
    return system::object_ref<XStaticUntypedEnumerator>(
        static_cast<XStaticUntypedEnumerator*>(object.release()));
  }
  // Every row an enumerator still holds, read as the guest's enumerate calls read them.
  std::vector<std::vector<uint8_t>> ReadAll(X_HANDLE handle) {
    // Reads until WriteItems answers something other than 0, which uses the enumerator up: listing
    // again takes a new enumerator.
    auto enumerator = Enumerator(handle);
    std::vector<std::vector<uint8_t>> rows;
    if (!enumerator)
      return rows;
    // Sized for a full call. A call may fill less: with four items per call and one package, count
    // comes back as 1.
    std::vector<uint8_t> buffer(enumerator->buffer_size_needed());
    uint32_t count = 0;
    while (enumerator->WriteItems(buffer.data(), &count) == 0) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* row = buffer.data() + size_t{i} * enumerator->item_size();
        // The row is copied because the next WriteItems call overwrites the buffer.
        rows.emplace_back(row, row + enumerator->item_size());
      }
    }
    return rows;
  }
  static std::string RowFileName(const std::vector<uint8_t>& row) {
    const char* name = reinterpret_cast<const char*>(row.data() + 264);
    // The bound matters for a name of exactly 42 bytes, which has no zero inside its field.
    return std::string(name, strnlen(name, 42));
  }
  // Host path of a package: owner as 16 hex digits, title and type as 8 each, then the name. For
  // owner 0 and type 2 that is 0000000000000000/41560817/00000002/name under the content root.
  fs::path PackageFolder(std::string_view name, uint64_t owner = kUser, uint32_t type = 1) {
    return kernel_state()->content_manager()->content_root() / fmt::format("{:016X}", owner) /
           fmt::format("{:08X}", kTitleId) / fmt::format("{:08X}", type) / std::string(name);
  }

  static constexpr uint32_t kScratchSize = 0x10000;
  uint32_t scratch_ = 0;
  uint32_t next_ = 0;
};

TEST_F(XamContentTest, OverlappedCreateCompletesOnDispatchForTheRequester) {
  // The counter is a global, so a value left by an earlier run in the same process must be
  // cleared.
  g_routine_calls = 0;
  auto event = MakeEvent(true);
  const uint32_t routine = BindFunction(&CompletionRoutine);
  const uint32_t root = Text("save");
  const uint32_t content = Content("slot");
  // The 0xCD fill makes the zero expected right after the call proof that the call wrote it.
  const uint32_t disposition = Scratch(4, 0xCD);
  const uint32_t overlapped = Overlapped(event->handle(), routine);

  ASSERT_EQ(CreateEx(root, content, kOpenAlways, disposition, overlapped), kPending);
  EXPECT_EQ(LoadBE32(disposition), 0u) << "cleared at once";
  // The request holds copies: the guest may reuse its buffers at once.
  std::memset(Host(content), 0xEE, sizeof(XCONTENT_DATA));
  std::memcpy(Host(root), "xxxx", 4);

  // Negative timeouts are relative and count units of 100 ns, so this waits up to 10 seconds. The
  // create finishes later, so the test has to wait on the event before it reads the record.
  const int64_t timeout = -100'000'000;
  ASSERT_EQ(event->Wait(0, 1, false, &timeout), X_STATUS_SUCCESS);
  EXPECT_EQ(LoadBE32(overlapped + 0), 0u);
  EXPECT_EQ(LoadBE32(overlapped + 4), 1u) << "disposition 1 (created) as length";
  EXPECT_EQ(LoadBE32(overlapped + 24), 0u);
  // Offset 8 names the thread that made the request, which is also the thread the routine has to
  // run on.
  EXPECT_EQ(LoadBE32(overlapped + 8), test_thread()->handle());
  // The disposition goes from 0 at the call to 1 at completion.
  EXPECT_EQ(LoadBE32(disposition), 1u);
  EXPECT_TRUE(fs::is_directory(PackageFolder("slot")));
  EXPECT_TRUE(runtime()->file_system()->ResolvePath("save:\\"));

  // The completion routine waits for this thread's next alertable wait.
  EXPECT_EQ(g_routine_calls.load(), 0);
  // An alertable delay of up to 3 seconds: the queued routine is run inside it and ends it early,
  // which the status reports.
  EXPECT_EQ(test_thread()->Delay(1, 1, -30'000'000), X_STATUS_USER_APC);
  EXPECT_EQ(g_routine_calls.load(), 1);
  EXPECT_EQ(g_routine_thread.load(), test_thread());
  // The routine receives the result, the length and the record's address, the same values that the
  // record holds at 0 and 4.
  EXPECT_EQ(g_routine_args[0].load(), 0u);
  EXPECT_EQ(g_routine_args[1].load(), 1u);
  EXPECT_EQ(g_routine_args[2].load(), overlapped);

  // A failing deferred create carries the HRESULT form as extended error: the root is taken.
  event->Reset();
  // No routine this time; the event alone reports the end. It was reset above, since otherwise the
  // wait could return on the first request's signal.
  const uint32_t second = Overlapped(event->handle());
  ASSERT_EQ(CreateEx(Text("save"), Content("other"), kCreateNew, disposition, second), kPending);
  ASSERT_EQ(event->Wait(0, 1, false, &timeout), X_STATUS_SUCCESS);
  EXPECT_EQ(LoadBE32(second + 0), 183u);
  // 183 is 0xB7, so the extended error is 0x80070000 | 0xB7, while the result word keeps the plain
  // code.
  EXPECT_EQ(LoadBE32(second + 24), 0x800700B7u);
  // The length still carries a disposition of 1 although the create failed, as in the "another
  // package under the mounted root" row of the next test.
  EXPECT_EQ(LoadBE32(second + 4), 1u);
}

// Runs a table of creates against one disposition word and one root name, then checks the
// dispositions that empty a package, and last a record address that cannot be read.
TEST_F(XamContentTest, CreateDispositionsOnOneRecord) {
  const uint32_t content = Content("table");
  const uint32_t disposition = Scratch(4);
  struct Step {
    const char* what;
    const char* root;
    uint32_t content;  // 0: the table's record
    uint32_t flags;
    uint32_t result;
    // Expected word after the call, which is written on failure too: 1 for a new package, 2 for an
    // existing one, 0 where neither was reached.
    uint32_t disposition;
    // Closes the root after the step, whichever step mounted it.
    bool close_after;
  };
  const uint32_t other = Content("other");
  const uint32_t missing = Content("missing");
  // The rows run in order and share the root "save". The first mounts it and the next three are
  // refused because it is still mounted. The fourth closes it, although its own create failed, so
  // the fifth can open the package again. Moving a row changes the results of those after it.
  const Step steps[] = {
      {"create new", "save", 0, kCreateNew, 0, 1, false},
      {"create new again", "save", 0, kCreateNew, 183, 0, false},
      {"open while the root is mounted", "save", 0, kOpenAlways, 183, 2, false},
      {"another package under the mounted root", "save", other, kCreateNew, 183, 1, true},
      {"open always after close", "save", 0, kOpenAlways, 0, 2, true},
      {"open existing, missing", "save", missing, kOpenExisting, 3, 0, false},
      {"truncate existing, missing", "save", missing, kTruncateExisting, 3, 0, false},
      {"flags 0", "save", 0, 0, 87, 0, false},
      {"flags 6", "save", 0, 6, 87, 0, false},
      {"flags 0x14 read as 4", "save", 0, 0x14, 0, 2, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A fresh marker before each step, so an expected 0 must have been written by that call and
    // cannot be left from the step before.
    StoreBE32(disposition, 0xCDCDCDCD);
    EXPECT_EQ(
        CreateEx(Text(step.root), step.content ? step.content : content, step.flags, disposition),
        step.result);
    EXPECT_EQ(LoadBE32(disposition), step.disposition);
    if (step.close_after) {
      EXPECT_EQ(Call("XamContentClose", {Text(step.root), 0}), 0u);
    }
  }
  EXPECT_FALSE(fs::exists(PackageFolder("missing")));
  EXPECT_FALSE(fs::exists(PackageFolder("other"))) << "a create refused by the root leaves nothing";

  // CREATE_ALWAYS and TRUNCATE_EXISTING empty an existing package, even one mounted under the
  // root they use.
  for (const uint32_t flags : {kCreateAlways, kTruncateExisting}) {
    SCOPED_TRACE(flags);
    // Written straight to the host folder so that there is something to empty; without it the
    // emptiness check would prove nothing.
    std::ofstream(PackageFolder("table") / "data.bin") << "old data";
    EXPECT_EQ(CreateEx(Text("save"), content, flags, disposition), 0u);
    EXPECT_EQ(LoadBE32(disposition), 1u);
    EXPECT_TRUE(fs::is_directory(PackageFolder("table")));
    EXPECT_TRUE(fs::is_empty(PackageFolder("table")));
  }
  // One close is enough after the two creates, and the next one answers 2 because nothing is
  // mounted under the name any more.
  EXPECT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
  EXPECT_EQ(Call("XamContentClose", {Text("save"), 0}), 2u);

  // A record pointer outside guest memory is refused without touching anything.
  StoreBE32(disposition, 0xCDCDCDCD);
  // Only 0x100 bytes remain between this address and the end of the 32-bit range, while the file
  // name field alone ends at byte 306, so the record cannot fit.
  EXPECT_EQ(CreateEx(Text("save"), 0xFFFFFF00, kOpenAlways, disposition), 87u);
  EXPECT_EQ(LoadBE32(disposition), 0xCDCDCDCDu);
  EXPECT_TRUE(log().Has("content_type=<unavailable>"));
}

// Follows one package through its life: written through the guest file calls, checked on the host,
// then listed, opened and read after a restart.
TEST_F(XamContentTest, SaveDataSurvivesARestart) {
  const uint32_t disposition = Scratch(4);
  ASSERT_EQ(CreateEx(Text("save"), Content("round"), kCreateNew, disposition), 0u);
  constexpr uint32_t kReadWrite = 0xC0000000;
  const uint32_t file =
      Call("CreateFileA", {Text("save:\\data.bin"), kReadWrite, 0, 0, kCreateAlways, 0x80, 0});
  ASSERT_NE(file, 0xFFFFFFFFu);
  const uint32_t bytes = Text("saved bytes");
  const uint32_t written = Scratch(4);
  ASSERT_EQ(Call("WriteFile", {file, bytes, 11, written, 0}), 1u);
  EXPECT_EQ(LoadBE32(written), 11u);
  ASSERT_EQ(Call("CloseHandle", {file}), 1u);
  ASSERT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
  {
    // Reads the host file directly, so the bytes are known to be on disk before the restart and
    // cannot come from state kept in the process.
    std::ifstream in(PackageFolder("round") / "data.bin", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "saved bytes");
  }

  Restart();
  // Loads the same title ID again, the one the package was stored under, and makes a new scratch
  // area for the buffers below.
  StartTitle();
  const uint32_t size = Scratch(4);
  const uint32_t handle = Scratch(4);
  // Device 1, type 1 and up to four items per call; one package exists, so one row is expected.
  ASSERT_EQ(Call("XamContentCreateEnumerator", {0, 1, 1, 0, 4, size, handle}), 0u);
  const auto rows = ReadAll(LoadBE32(handle));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(RowFileName(rows[0]), "round");
  EXPECT_EQ(qov::LoadBE32(rows[0].data()), 1u);
  EXPECT_EQ(qov::LoadBE32(rows[0].data() + 4), 1u);

  ASSERT_EQ(CreateEx(Text("save"), Content("round"), kOpenAlways, disposition), 0u);
  // 2 shows that the stored package was opened; 1 would mean that a new, empty one had been made
  // in its place.
  EXPECT_EQ(LoadBE32(disposition), 2u);
  const uint32_t reopened =
      Call("CreateFileA", {Text("save:\\data.bin"), 0x80000000, 0, 0, kOpenExisting, 0x80, 0});
  ASSERT_NE(reopened, 0xFFFFFFFFu);
  const uint32_t buffer = Scratch(32);
  const uint32_t read = Scratch(4);
  // Asks for 32 bytes from a file of 11. The short read still succeeds, and the count tells how
  // much was read.
  ASSERT_EQ(Call("ReadFile", {reopened, buffer, 32, read, 0}), 1u);
  EXPECT_EQ(LoadBE32(read), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(buffer)), 11), "saved bytes");
  EXPECT_EQ(Call("CloseHandle", {reopened}), 1u);
}

TEST_F(XamContentTest, DeleteRefusesAMountedPackage) {
  const uint32_t content = Content("gone");
  ASSERT_EQ(CreateEx(Text("save"), content, kCreateNew, 0), 0u);
  // Refused with 5 as long as the root is open. The same call succeeds after the close and answers
  // 2 once the folder is gone.
  EXPECT_EQ(Call("XamContentDelete", {0, content, 0}), 5u);
  EXPECT_TRUE(fs::exists(PackageFolder("gone")));
  ASSERT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
  EXPECT_EQ(Call("XamContentDelete", {0, content, 0}), 0u);
  EXPECT_FALSE(fs::exists(PackageFolder("gone")));
  EXPECT_EQ(Call("XamContentDelete", {0, content, 0}), 2u);

  // With an overlapped record the answer travels in it.
  auto event = MakeEvent(true);
  const uint32_t overlapped = Overlapped(event->handle());
  EXPECT_EQ(Call("XamContentDelete", {0, content, overlapped}), kPending);
  EXPECT_EQ(LoadBE32(overlapped), 2u);
  EXPECT_EQ(LoadBE32(overlapped + 4), 0xFFFFFFFFu);
  // The extended error is the plain 2 here, unlike the deferred create, which reports the 0x8007
  // form.
  EXPECT_EQ(LoadBE32(overlapped + 24), 2u);
  // A zero timeout only polls: the event has to be signalled already when the delete returns, so
  // this request is finished within the call.
  const int64_t no_wait = 0;
  EXPECT_EQ(event->Wait(0, 1, false, &no_wait), X_STATUS_SUCCESS);
}

TEST_F(XamContentTest, WideningAndListing) {
  // A display name of 200 units and a file name of all 42 bytes.
  const std::u16string long_display(200, u'D');
  const std::string full_name(42, 'n');
  // Content copies 128 of the 200 units, which leaves the display field without a terminator in
  // the record given to the create.
  const uint32_t content = Content(full_name, 1, long_display);
  ASSERT_EQ(CreateEx(Text("save"), content, kCreateNew, 0), 0u);
  ASSERT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
  // Type 2 goes to owner 0.
  ASSERT_EQ(CreateEx(Text("save"), Content("shared", 2), kCreateNew, 0), 0u);
  ASSERT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
  EXPECT_TRUE(fs::is_directory(PackageFolder("shared", 0, 2)));

  const uint32_t size = Scratch(4);
  const uint32_t handle = Scratch(4);
  // Device 0 lists the same package as device 1, and the row is the same both times.
  for (const uint32_t device : {0u, 1u}) {
    SCOPED_TRACE(device);
    ASSERT_EQ(Call("XamContentCreateEnumerator", {0, device, 1, 0, 1, size, handle}), 0u);
    // The size reported is items per call times the record size: 1 * 308.
    EXPECT_EQ(LoadBE32(size), 308u);
    auto enumerator = Enumerator(LoadBE32(handle));
    ASSERT_TRUE(enumerator);
    EXPECT_EQ(LoadBE32(enumerator->header_address() + 4), 0x20005u);
    EXPECT_EQ(LoadBE32(enumerator->header_address() + 12), 0xFFu);
    const auto rows = ReadAll(LoadBE32(handle));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(RowFileName(rows[0]), full_name);
    // Byte 306 comes right after the name field (264 + 42), so a name of full length must not
    // spill into it.
    EXPECT_EQ(rows[0][306], 0);
    for (uint32_t i = 0; i < 127; ++i)
      ASSERT_EQ(qov::LoadBE16(rows[0].data() + 8 + i * 2), u'D') << i;
    EXPECT_EQ(qov::LoadBE16(rows[0].data() + 8 + 127 * 2), 0u) << "cut to 127 units";
  }
  ASSERT_EQ(Call("XamContentCreateEnumerator", {0, 1, 2, 0, 1, size, handle}), 0u);
  const auto shared_rows = ReadAll(LoadBE32(handle));
  ASSERT_EQ(shared_rows.size(), 1u) << "the owner-0 listing";
  EXPECT_EQ(RowFileName(shared_rows[0]), "shared");

  // Zero items per enumerate: no buffer, and the first enumerate ends.
  ASSERT_EQ(Call("XamContentCreateEnumerator", {0, 1, 1, 0, 0, size, handle}), 0u);
  // 0 items * 308 bytes.
  EXPECT_EQ(LoadBE32(size), 0u);
  uint32_t count = 9;
  // 18 is the answer that ends an enumeration. A null buffer is enough because no row is written.
  EXPECT_EQ(Enumerator(LoadBE32(handle))->WriteItems(nullptr, &count), 18u);
  // The optical disc holds no store packages.
  ASSERT_EQ(Call("XamContentCreateEnumerator", {0, 2, 1, 0, 1, size, handle}), 0u);
  EXPECT_TRUE(ReadAll(LoadBE32(handle)).empty());
  // Unknown devices and a missing handle pointer.
  StoreBE32(size, 0xCDCDCDCD);
  EXPECT_EQ(Call("XamContentCreateEnumerator", {0, 3, 1, 0, 1, size, handle}), kInvalidArg);
  // The size word is set to 0 even though the call fails, both for an unknown device and for the
  // null handle pointer below.
  EXPECT_EQ(LoadBE32(size), 0u);
  StoreBE32(size, 0xCDCDCDCD);
  EXPECT_EQ(Call("XamContentCreateEnumerator", {0, 1, 1, 0, 1, size, 0}), kInvalidArg);
  EXPECT_EQ(LoadBE32(size), 0u);
}

TEST_F(XamContentTest, Thumbnails) {
  const uint32_t content = Content("pic");
  const uint32_t size = Scratch(4);
  // Setting one for a missing package makes its folder; 0 bytes is an empty file.
  EXPECT_EQ(Call("XamContentSetThumbnail", {0, content, 0, 0, 0}), 0u);
  // file_size throws when the file is missing, so this also shows that the file was made.
  EXPECT_EQ(fs::file_size(PackageFolder("pic") / "__thumbnail.png"), 0u);
  const uint32_t image = Text("PNGDATA!");
  EXPECT_EQ(Call("XamContentSetThumbnail", {0, content, image, 8, 0}), 0u);

  StoreBE32(size, 0);
  // The size word is both input and output: it offers the buffer's size and comes back with the
  // image's size.
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, content, 0, size, 0}), 0u);
  EXPECT_EQ(LoadBE32(size), 8u) << "a null buffer asks for the size";
  const uint32_t small = Scratch(8, 0xAA);
  // Offers 4 bytes for an image of 8, so the call answers 122 and stores the 8 that are needed.
  StoreBE32(size, 4);
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, content, small, size, 0}), 122u);
  EXPECT_EQ(LoadBE32(size), 8u);
  EXPECT_EQ(Load8(small), 0xAA) << "nothing copied";
  StoreBE32(size, 8);
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, content, small, size, 0}), 0u);
  EXPECT_EQ(std::memcmp(Host(small), "PNGDATA!", 8), 0);
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, Content("none"), small, size, 0}), 2u);
  // For a missing package the size is overwritten with 0, so the caller is not left with the 8 it
  // passed in.
  EXPECT_EQ(LoadBE32(size), 0u);

  // Guest ranges: a source that leaves guest memory and a destination that is not writable.
  EXPECT_EQ(Call("XamContentSetThumbnail", {0, content, 0xFFFFFFF0, 0x100, 0}), 87u);
  // The refused source starts 16 bytes below the end of the 32-bit range and asks for 0x100. The
  // stored image keeps its 8 bytes.
  EXPECT_EQ(fs::file_size(PackageFolder("pic") / "__thumbnail.png"), 8u);
  // 0x100 is more than the 8 bytes needed, so the call gets past the size check and the refusal
  // comes from the destination address.
  StoreBE32(size, 0x100);
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, content, 0x10, size, 0}), 87u);
}

// A thumbnail that cannot be written (a full device, a read-only package folder) answers the
// error and leaves the old thumbnail whole; nothing temporary stays in the package, where the
// guest would list it.
TEST_F(XamContentTest, AThumbnailThatCannotBeWrittenAnswersAnErrorAndKeepsTheOldOne) {
  struct Case {
    UnwritableUserData kind;
    uint32_t error;
  };
  for (const Case& c :
       {Case{UnwritableUserData::kFullDevice, 112}, Case{UnwritableUserData::kReadOnlyFolder, 5}}) {
    SCOPED_TRACE(c.error);
    // The checks run in a fresh process and come back as a string of collected failures, which is
    // why they use ChildChecks and not the EXPECT macros.
    testing::ExpectInFreshProcess([&]() -> std::string {
      testing::ChildChecks checks;
      const uint32_t content = Content("pic");
      // Must be stored before the folder becomes unwritable, as it is the image that has to
      // survive.
      checks.Check(Call("XamContentSetThumbnail", {0, content, Text("OLD-PNG!"), 8, 0}) == 0,
                   "the first thumbnail is stored");
      // Differs from the old image in both length and content, so a partial or completed
      // replacement would show in the read below.
      const uint32_t image = Scratch(4096, 0x89);
      {
        // Lives for this one write. It ends before the checks that follow, so those run with the
        // folder writable again.
        UnwritableScope unwritable(c.kind, PackageFolder("pic"), game_folder().parent_path());
        checks.Check(Call("XamContentSetThumbnail", {0, content, image, 4096, 0}) == c.error,
                     "the write answers the error");
      }
      checks.Check(log().Has("Content thumbnail of"), "the failure is logged");
      const uint32_t size = Scratch(4);
      const uint32_t out = Scratch(16);
      // Offers 16 bytes, more than the old image needs, so a size of 8 must have come from the
      // stored file.
      StoreBE32(size, 16);
      checks.Check(Call("XamContentGetThumbnail", {0, content, out, size, 0}) == 0 &&
                       LoadBE32(size) == 8 && std::memcmp(Host(out), "OLD-PNG!", 8) == 0,
                   "the old thumbnail is whole");
      for (const auto& entry : fs::directory_iterator(PackageFolder("pic")))
        checks.Check(entry.path().extension() != ".tmp", "left " + entry.path().string());
      return checks.failures();
    });
  }
}

// A package made on a full device whose header cannot be stored is not made: it would list
// under its folder name alone, its display name lost. The create answers the error and leaves
// nothing behind.
TEST_F(XamContentTest, APackageWhoseHeaderCannotBeStoredIsNotCreated) {
  testing::ExpectInFreshProcess([&]() -> std::string {
    testing::ChildChecks checks;
    const uint32_t disposition = Scratch(4);
    // PackageFolder("") ends in a separator, so parent_path() gives the type folder itself. It is
    // made here, before the device counts as full.
    fs::create_directories(PackageFolder("").parent_path());
    {
      UnwritableScope unwritable(UnwritableUserData::kFullDevice, PackageFolder(""),
                                 game_folder().parent_path());
      checks.Check(
          CreateEx(Text("save"), Content("full", 1, u"Slot One"), kCreateNew, disposition) == 112,
          "the create answers the error");
    }
    checks.Check(!fs::exists(PackageFolder("full")), "no package folder is left");
    // 2 means that no such root exists, so the failed create did not leave its mount behind.
    checks.Check(Call("XamContentClose", {Text("save"), 0}) == 2, "nothing is mounted");
    const uint32_t size = Scratch(4);
    const uint32_t handle = Scratch(4);
    checks.Check(Call("XamContentCreateEnumerator", {0, 1, 1, 0, 4, size, handle}) == 0 &&
                     ReadAll(LoadBE32(handle)).empty(),
                 "nothing is listed");
    return checks.failures();
  });
}

// Package names are the guest's, which its file system compares without regard to case: a
// package made as "Slot" is the one "SLOT" opens, finds, shows and deletes, and no second
// package is made beside it. Where both spellings exist, each opens its own.
TEST_F(XamContentTest, PackageNamesAreFoundWithoutRegardToCase) {
  const uint32_t disposition = Scratch(4);
  ASSERT_EQ(CreateEx(Text("save"), Content("Slot"), kCreateNew, disposition), 0u);
  ASSERT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
  // A file that marks this package, so that opening it through another spelling proves which
  // folder was mounted.
  std::ofstream(PackageFolder("Slot") / "data.bin") << "kept";
  struct Step {
    const char* name;
    uint32_t flags;
    uint32_t result;
    uint32_t disposition;
  };
  // The first two spellings open the existing package (disposition 2), while create-new is refused
  // with 183 because the name is taken in another case.
  for (const Step& step : {Step{"SLOT", kOpenExisting, 0, 2}, Step{"slot", kOpenAlways, 0, 2},
                           Step{"sLoT", kCreateNew, 183, 0}}) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(CreateEx(Text("save"), Content(step.name), step.flags, disposition), step.result);
    EXPECT_EQ(LoadBE32(disposition), step.disposition);
    if (step.result == 0) {
      const uint32_t file =
          Call("CreateFileA", {Text("save:\\data.bin"), 0x80000000, 0, 0, kOpenExisting, 0x80, 0});
      EXPECT_NE(file, 0xFFFFFFFFu) << "the package's own file";
      Call("CloseHandle", {file});
      EXPECT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
    }
  }
  // Opening must not have made a folder under the spelling that was asked for; the package keeps
  // the name it was created with.
  EXPECT_FALSE(fs::exists(PackageFolder("SLOT")));
  EXPECT_FALSE(fs::exists(PackageFolder("slot")));
  EXPECT_EQ(Call("XamContentSetThumbnail", {0, Content("SLOT"), Text("PNG"), 3, 0}), 0u);
  EXPECT_TRUE(fs::exists(PackageFolder("Slot") / "__thumbnail.png"));

  // Both spellings on the host (made there by hand): the exact one first.
  fs::create_directories(PackageFolder("SLOT"));
  // Found only in the "SLOT" folder, so opening it through the root shows that the exact spelling
  // was preferred.
  std::ofstream(PackageFolder("SLOT") / "upper.bin") << "upper";
  ASSERT_EQ(CreateEx(Text("save"), Content("SLOT"), kOpenExisting, disposition), 0u);
  const uint32_t upper =
      Call("CreateFileA", {Text("save:\\upper.bin"), 0x80000000, 0, 0, kOpenExisting, 0x80, 0});
  EXPECT_NE(upper, 0xFFFFFFFFu);
  Call("CloseHandle", {upper});
  ASSERT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);

  EXPECT_EQ(Call("XamContentDelete", {0, Content("Slot"), 0}), 0u);
  EXPECT_FALSE(fs::exists(PackageFolder("Slot")));
  EXPECT_TRUE(fs::exists(PackageFolder("SLOT")));
  // "slot" has no exact match, and "Slot" was deleted just above, so the search without regard to
  // case falls to "SLOT".
  EXPECT_EQ(Call("XamContentDelete", {0, Content("slot"), 0}), 0u);
  EXPECT_FALSE(fs::exists(PackageFolder("SLOT")));
}

TEST_F(XamContentTest, ConstantAnswersAndStubs) {
  // Lets the kernel log's info lines through while this test runs; several checks below look for
  // them.
  ScopedLogLevel info(kLogKrnl, spdlog::level::info);
  const uint32_t creator = Scratch(4, 0xCD);
  const uint32_t xuid = Scratch(8, 0xCD);
  const uint32_t content = Content("mine");
  EXPECT_EQ(Call("XamContentGetCreator", {0, content, creator, xuid, 0}), 3u);
  // The creator word keeps its fill when the package is missing: the 3 comes back without any
  // output.
  EXPECT_EQ(LoadBE32(creator), 0xCDCDCDCDu);
  // Setting an empty thumbnail makes the package's folder without mounting it, which is enough for
  // the creator query to succeed.
  ASSERT_EQ(Call("XamContentSetThumbnail", {0, content, 0, 0, 0}), 0u);
  EXPECT_EQ(Call("XamContentGetCreator", {0, content, creator, xuid, 0}), 0u);
  EXPECT_EQ(LoadBE32(creator), 1u);
  EXPECT_EQ(LoadBE64(xuid), kUser);
  EXPECT_EQ(Call("XamContentGetCreator", {0, content, creator, 0, 0}), 0u) << "no XUID out";
  EXPECT_TRUE(log().Has("[info] [krnl] XamContentGetCreator: result=0x0"));
  EXPECT_TRUE(log().Has("[info] [krnl] XamContentGetCreator: result=0x3"));

  EXPECT_EQ(Call("XamContentFlush", {0, 0}), 0u);
  EXPECT_TRUE(log().Has("XamContentFlush: root='<null>' result=0x0"));
  EXPECT_EQ(Call("XamContentOpenFile", {0, Text("save"), Text("a.bin"), 3}), 2u);
  EXPECT_TRUE(log().Has("XamContentOpenFile: root='save' path='a.bin' flags=0x3 result=0x2"));
  // 1168 is the 0x490 in the log line below, which also repeats the first and last arguments, 1
  // and 64.
  EXPECT_EQ(Call("XamContentResolve", {1, 0, 0, 64}), 1168u);
  EXPECT_TRUE(
      log().Has("[info] [krnl] XamContentResolve: user_index=1 buffer_size=64 "
                "result=0x490"));
  EXPECT_TRUE(log().Has("[warning] [krnl] XamContentResolve unimplemented!"));

  // Grouped by source file, since ExpectStubs takes one path for the whole list.
  ExpectStubs({"__imp__XamContentClosePackageFile",
               "__imp__XamContentCopyInternal",
               "__imp__XamContentCreateAndMountPackage",
               "__imp__XamContentCreateEnumeratorInternal",
               "__imp__XamContentDismountAndClosePackage",
               "__imp__XamContentDuplicateFileHandle",
               "__imp__XamContentExistsOnDeviceInternal",
               "__imp__XamContentFlushPackage",
               "__imp__XamContentGetAttributes",
               "__imp__XamContentGetAttributesInternal",
               "__imp__XamContentGetHeaderInternal",
               "__imp__XamContentGetLocalizedString",
               "__imp__XamContentGetMetaDataInternal",
               "__imp__XamContentGetMountedPackageByRootName",
               "__imp__XamContentGetOnlineCreator",
               "__imp__XamContentInstall",
               "__imp__XamContentInstallInternal",
               "__imp__XamContentIsGameInstalledToHDD",
               "__imp__XamContentLaunchImage",
               "__imp__XamContentLaunchImageFromFileInternal",
               "__imp__XamContentLaunchImageInternal",
               "__imp__XamContentLaunchImageInternalEx",
               "__imp__XamContentLockUnlockPackageHeaders",
               "__imp__XamContentMountInstalledGame",
               "__imp__XamContentMountPackage",
               "__imp__XamContentMoveInternal",
               "__imp__XamContentOpenFileInternal",
               "__imp__XamContentOpenPackageFile",
               "__imp__XamContentRegisterChangeCallback",
               "__imp__XamContentResolveInternal",
               "__imp__XamContentSetAttributes",
               "__imp__XamContentSetMediaMetaDataInternal",
               "__imp__XamContentSetThumbnailInternal",
               "__imp__XamContentWritePackageHeader"},
              "src/kernel/xam/xam_content.cc", "", true);
  ExpectStubs({"__imp__XamContentAddCacheDevice", "__imp__XamContentDeviceCheckUpdates",
               "__imp__XamContentGetDefaultDevice", "__imp__XamContentGetDeviceSerialNumber",
               "__imp__XamContentGetDeviceVolumePath", "__imp__XamContentGetLocalizedDeviceData",
               "__imp__XamContentRemoveCacheDevice"},
              "src/kernel/xam/xam_content_device.cc");
}

TEST_F(XamContentTest, UnitsRegisterInTheirOrders) {
  // The implemented exports come first, then the stubs in the same order as in the list of the
  // test above. The ordinals follow neither order.
  ExpectUnitRows("xam_content", "xam.xex",
                 {{"XamContentResolve", 616},
                  {"XamContentCreateEnumerator", 604},
                  {"XamContentCreateEx", 601},
                  {"XamContentCreate", 600},
                  {"XamContentCreateInternal", 625},
                  {"XamContentOpenFile", 617},
                  {"XamContentFlush", 615},
                  {"XamContentClose", 602},
                  {"XamContentGetCreator", 610},
                  {"XamContentGetThumbnail", 609},
                  {"XamContentSetThumbnail", 608},
                  {"XamContentDelete", 603},
                  {"XamContentDeleteInternal", 624},
                  {"XamContentClosePackageFile", 638},
                  {"XamContentCopyInternal", 620},
                  {"XamContentCreateAndMountPackage", 634},
                  {"XamContentCreateEnumeratorInternal", 623},
                  {"XamContentDismountAndClosePackage", 629},
                  {"XamContentDuplicateFileHandle", 639},
                  {"XamContentExistsOnDeviceInternal", 1579},
                  {"XamContentFlushPackage", 637},
                  {"XamContentGetAttributes", 612},
                  {"XamContentGetAttributesInternal", 631},
                  {"XamContentGetHeaderInternal", 1555},
                  {"XamContentGetLocalizedString", 643},
                  {"XamContentGetMetaDataInternal", 622},
                  {"XamContentGetMountedPackageByRootName", 648},
                  {"XamContentGetOnlineCreator", 1231},
                  {"XamContentInstall", 618},
                  {"XamContentInstallInternal", 645},
                  {"XamContentIsGameInstalledToHDD", 1551},
                  {"XamContentLaunchImage", 611},
                  {"XamContentLaunchImageFromFileInternal", 599},
                  {"XamContentLaunchImageInternal", 627},
                  {"XamContentLaunchImageInternalEx", 660},
                  {"XamContentLockUnlockPackageHeaders", 619},
                  {"XamContentMountInstalledGame", 1550},
                  {"XamContentMountPackage", 636},
                  {"XamContentMoveInternal", 621},
                  {"XamContentOpenFileInternal", 632},
                  {"XamContentOpenPackageFile", 635},
                  {"XamContentRegisterChangeCallback", 649},
                  {"XamContentResolveInternal", 630},
                  {"XamContentSetAttributes", 2603},
                  {"XamContentSetMediaMetaDataInternal", 646},
                  {"XamContentSetThumbnailInternal", 626},
                  {"XamContentWritePackageHeader", 628}});
  // Same pattern: four implemented exports, then the unit's stubs.
  ExpectUnitRows("xam_content_device", "xam.xex",
                 {{"XamContentGetDeviceName", 607},
                  {"XamContentGetDeviceState", 613},
                  {"XamContentGetDeviceData", 606},
                  {"XamContentCreateDeviceEnumerator", 605},
                  {"XamContentAddCacheDevice", 2798},
                  {"XamContentDeviceCheckUpdates", 1554},
                  {"XamContentGetDefaultDevice", 644},
                  {"XamContentGetDeviceSerialNumber", 647},
                  {"XamContentGetDeviceVolumePath", 1553},
                  {"XamContentGetLocalizedDeviceData", 1593},
                  {"XamContentRemoveCacheDevice", 2797}});
  ExpectUnitRows("xam_content_aggregate", "xam.xex",
                 {{"XamContentAggregateCreateEnumerator", 633}});
}

TEST_F(XamContentTest, RefusedFileNamesTouchNothingBesideTheContentRoot) {
  const fs::path content_root = kernel_state()->content_manager()->content_root();
  // A folder with one file next to the content root. The end of the test checks that the file is
  // still there and that nothing was added.
  const fs::path sentinel = content_root.parent_path() / "sentinel";
  fs::create_directories(sentinel);
  std::ofstream(sentinel / "keep.bin") << "keep";
  const uint32_t disposition = Scratch(4);
  // Covers the dot names, both kinds of separator and a drive colon, as well as paths that climb
  // to a parent folder.
  for (const char* name : {"..", ".", "a/b", "a\\b", "c:", "", "../sentinel", "..\\sentinel"}) {
    SCOPED_TRACE(name);
    const uint32_t content = Content(name);
    // The dispositions that may create a package answer 87 for such a name. Open-existing answers
    // 3 below, the same as for a package that is missing.
    for (const uint32_t flags : {kCreateNew, kCreateAlways, kOpenAlways}) {
      EXPECT_EQ(CreateEx(Text("bad"), content, flags, disposition), 87u) << flags;
    }
    EXPECT_EQ(CreateEx(Text("bad"), content, kOpenExisting, disposition), 3u);
    EXPECT_EQ(Call("XamContentDelete", {0, content, 0}), 2u);
    EXPECT_EQ(Call("XamContentSetThumbnail", {0, content, 0, 0, 0}), 2u);
    // No refused call may leave the root mounted.
    EXPECT_FALSE(runtime()->file_system()->ResolvePath("bad:\\"));
  }
  EXPECT_TRUE(fs::exists(sentinel / "keep.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(sentinel), fs::directory_iterator()), 1);
}

TEST_F(XamContentTest, DeviceQueries) {
  const uint32_t name = Scratch(32, 0xCD);
  // "Dummy HDD" has 9 units and needs a tenth for the terminator, so a size of 9 answers 122 and
  // leaves the buffer as it was.
  EXPECT_EQ(Call("XamContentGetDeviceName", {1, name, 9}), 122u);
  EXPECT_EQ(LoadBE16(name), 0xCDCDu);
  EXPECT_EQ(Call("XamContentGetDeviceName", {1, name, 10}), 0u);
  EXPECT_EQ(ReadUtf16(name, 10), u"Dummy HDD");
  // The terminator follows the 9 units, at byte 18.
  EXPECT_EQ(LoadBE16(name + 18), 0u);
  // Device 0 is no device of its own in these queries, although the content enumerators accept it.
  EXPECT_EQ(Call("XamContentGetDeviceName", {0, name, 10}), 1167u);

  EXPECT_EQ(Call("XamContentGetDeviceState", {1, 0}), 0u);
  EXPECT_EQ(Call("XamContentGetDeviceState", {0, 0}), 1167u);
  auto event = MakeEvent(true);
  const uint32_t overlapped = Overlapped(event->handle());
  EXPECT_EQ(Call("XamContentGetDeviceState", {3, overlapped}), kPending);
  // For an unknown device the record's result is 1627, and the 1167 that the direct call returns
  // moves to the extended error.
  EXPECT_EQ(LoadBE32(overlapped), 1627u);
  EXPECT_EQ(LoadBE32(overlapped + 24), 1167u);
  EXPECT_EQ(LoadBE32(overlapped + 4), 0u);
  const int64_t no_wait = 0;
  EXPECT_EQ(event->Wait(0, 1, false, &no_wait), X_STATUS_SUCCESS);
  // A record without an event is still completed; its result and thread handle are filled in.
  const uint32_t good = Overlapped(0);
  EXPECT_EQ(Call("XamContentGetDeviceState", {2, good}), kPending);
  EXPECT_EQ(LoadBE32(good), 0u);
  EXPECT_EQ(LoadBE32(good + 8), test_thread()->handle());

  const uint32_t data = Scratch(80, 0xCD);
  EXPECT_EQ(Call("XamContentGetDeviceData", {2, data}), 0u);
  EXPECT_EQ(LoadBE32(data), 2u);
  EXPECT_EQ(LoadBE32(data + 4), 4u);
  // 7 * 2^30.
  EXPECT_EQ(LoadBE64(data + 8), 7'516'192'768ull);
  EXPECT_EQ(LoadBE64(data + 16), 0u);
  EXPECT_EQ(ReadUtf16(data + 24, 28), u"Dummy ODD");
  // The text starts at 24 and its 9 units end at 42. The rest of the 80 bytes must have been
  // zeroed over the 0xCD fill.
  for (uint32_t i = 42; i < 80; ++i)
    ASSERT_EQ(Load8(data + i), 0) << i;
  EXPECT_EQ(Call("XamContentGetDeviceData", {5, data}), 1167u);
  EXPECT_EQ(Call("XamContentGetDeviceData", {1, 0}), 160u) << "no record to fill";

  const uint32_t size = Scratch(4);
  const uint32_t handle = Scratch(4);
  for (const uint32_t per_call : {1u, 0u}) {
    SCOPED_TRACE(per_call);
    ASSERT_EQ(Call("XamContentCreateDeviceEnumerator", {0, 0, per_call, size, handle}), 0u);
    // 80 bytes for one device per call, and 0 when none are asked for; the enumerator holds both
    // devices either way.
    EXPECT_EQ(LoadBE32(size), per_call * 80);
    auto enumerator = Enumerator(LoadBE32(handle));
    ASSERT_TRUE(enumerator);
    EXPECT_EQ(enumerator->item_count(), 2u);
    EXPECT_EQ(LoadBE32(enumerator->header_address() + 4), 0x2000Au);
    EXPECT_EQ(LoadBE32(enumerator->header_address() + 8), 0x20009u);
    EXPECT_EQ(LoadBE32(enumerator->header_address() + 12), 0xFEu);
  }
  // The size pointer is optional for this export: with null the enumerator is still made.
  ASSERT_EQ(Call("XamContentCreateDeviceEnumerator", {0, 0, 1, 0, handle}), 0u);
  const auto rows = ReadAll(LoadBE32(handle));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(qov::LoadBE32(rows[0].data()), 1u);
  // 20 << 30 is more than 32 bits can hold, so both halves of the field matter here.
  EXPECT_EQ(HostBE64(rows[0].data() + 8), 20ull << 30);
  EXPECT_EQ(HostBE64(rows[0].data() + 16), 3ull << 30);
  EXPECT_EQ(qov::LoadBE32(rows[1].data()), 2u);
}

// When the enumerator's guest header cannot be allocated, the creation fails and leaves no handle
// in the table (the guest never receives it, so nothing else could close it).
TEST_F(XamContentTest, AFailedEnumeratorCreationLeavesNoHandle) {
  const uint32_t size = Scratch(4);
  const uint32_t handle = Scratch(4, 0xCD);
  struct Case {
    const char* name;
    // Kept as a callable so that the creation runs after the allocation failure has been switched
    // on, not while the table is built.
    std::function<uint32_t()> create;
  };
  const Case cases[] = {
      {"XamContentCreateEnumerator",
       [&] {
         return Call("XamContentCreateEnumerator", {0, 1, 1, 0, 1, size, handle});
       }},
      {"XamContentCreateDeviceEnumerator",
       [&] {
         return Call("XamContentCreateDeviceEnumerator", {0, 0, 1, size, handle});
       }},
      {"XamContentAggregateCreateEnumerator",
       [&] {
         return Call("XamContentAggregateCreateEnumerator", {0, 0, 1, 0, handle});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case; the count after the failed call must equal it.
    const size_t handles = kernel_state()->object_table()->handle_count();
    // Clears what an earlier case may have left in the failure state, so each creation meets the
    // same condition.
    memory::ResetAllocFailureStateForTesting();
    ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0x30000000"));
    ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_nth", "0"));
    const uint32_t status = c.create();
    // Switched off before the results are checked, so that later allocations succeed again.
    ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0"));
    memory::ResetAllocFailureStateForTesting();
    EXPECT_EQ(status, X_STATUS_NO_MEMORY);
    // The handle word keeps its fill, so the caller gets no value that looks like a handle.
    EXPECT_EQ(LoadBE32(handle), 0xCDCDCDCDu);
    EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles);
  }
}

// The aggregate view over a game folder that ships packages. The fixture tree is written before
// the title loads, since a folder is listed once.
class XamContentAggregateTest : public XamContentTest {
 protected:
  void SetUp() override {
    // Calls the base fixture directly: XamContentTest's own SetUp would load the title before the
    // tree below exists.
    SystemModulesTest::SetUp();
    const fs::path root = game_folder() / "Content" / "0000000000000000";
    const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
    // Makes one entry of type 1 under a title folder, either as a folder or as a one-byte file;
    // both kinds are listed.
    auto entry = [&](const std::string& title, const std::string& name, bool folder) {
      const fs::path type = root / title / "00000001";
      fs::create_directories(type);
      if (folder)
        fs::create_directories(type / name);
      else
        std::ofstream(type / name) << "x";
    };
    entry("4D5307E6", twenty, true);
    entry("4D5307E6", "fifteen_chars__", true);  // too short: not listed
    entry("0x1234ABCDh", "package_in_0x_folder", false);
    entry("zzzzzzzz", "package_in_zz_folder", true);
    entry("short", "package_in_short_one", true);  // title folder too short: not entered
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this entry is skipped with a log line.
    entry("4D5307E7", std::string("bad_\xFF\xFE_utf8_name_"), true);
    // A type 2 entry, which must stay out of the type 1 listings that the tests ask for.
    fs::create_directories(root / "4D5307E8" / "00000002" / "type_two_package_x");
    // The alternate ID makes the running title own packages under a second title, which the store
    // test uses.
    StartTitle({0x11111111});
  }
  uint32_t Aggregate(uint64_t r3, uint32_t device, uint32_t type, uint32_t handle) {
    return Call("XamContentAggregateCreateEnumerator", {r3, device, type, 0, handle});
  }
  // Makes a store package for `owner` and `title` by hand (with its header, as the store writes).
  void StorePackage(uint64_t owner, uint32_t title, std::string_view name) {
    XCONTENT_AGGREGATE_DATA record;
    // The zeroed record supplies the file name's terminator, since the copy below takes only the
    // characters.
    std::memset(&record, 0, sizeof(record));
    record.data.device_id = 1;
    record.data.content_type = 1;
    std::memcpy(record.data.file_name, name.data(), name.size());
    record.xuid = owner;
    record.title_id = title;
    auto* store = kernel_state()->content_manager();
    ASSERT_EQ(store->CreateContent("tmp", owner, record), 0u);
    // CreateContent mounts the package as "tmp". Without this close, the next call could not use
    // the same root name.
    ASSERT_EQ(store->CloseContent("tmp"), 0u);
    ASSERT_EQ(store->WriteContentHeader(owner, record), 0u);
  }
};

TEST_F(XamContentAggregateTest, GameContentRows) {
  const uint32_t handle = Scratch(4);
  // The store holds nothing in this test, so device 0, which covers store and disc, gives the same
  // rows as the disc alone.
  for (const uint32_t device : {0u, 2u}) {
    SCOPED_TRACE(device);
    ASSERT_EQ(Aggregate(0, device, 1, handle), 0u);
    auto enumerator = Enumerator(LoadBE32(handle));
    ASSERT_TRUE(enumerator);
    EXPECT_EQ(enumerator->items_per_enumerate(), 1u);
    const uint32_t header = enumerator->header_address();
    EXPECT_EQ(LoadBE32(header + 4), 0x2000Eu);
    EXPECT_EQ(LoadBE32(header + 8), 0x20010u);
    EXPECT_EQ(std::memcmp(Host(header + 24), "QOV\0", 4), 0);
    // The enumerator's guest header holds its own handle at 28.
    EXPECT_EQ(LoadBE32(header + 28), LoadBE32(handle));

    // One row per call, then 18.
    std::vector<uint8_t> buffer(328);
    std::vector<std::pair<std::string, uint32_t>> rows;
    uint32_t count = 0;
    while (enumerator->WriteItems(buffer.data(), &count) == 0) {
      ASSERT_EQ(count, 1u);
      EXPECT_EQ(qov::LoadBE32(buffer.data()), 2u) << "the optical disc";
      EXPECT_EQ(qov::LoadBE32(buffer.data() + 4), 1u);
      EXPECT_EQ(HostBE64(buffer.data() + 312), 0u);
      rows.emplace_back(RowFileName(buffer), qov::LoadBE32(buffer.data() + 320));
    }
    // The call that ends the listing also sets the count to 0.
    EXPECT_EQ(count, 0u);
    // Rows follow the title folders' names in byte order: 0x..., 4D..., zz.... The title ID is
    // parsed from the folder name, so "0x1234ABCDh" gives 0x1234ABCD and "zzzzzzzz", which has no
    // hex digits, gives 0.
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"package_in_0x_folder", 0x1234ABCD},
        {"ABCDEFGHIJKLMNOPQRST", 0x4D5307E6},
        {"package_in_zz_folder", 0},
    };
    EXPECT_EQ(rows, expected);
  }
  EXPECT_TRUE(log().Has("is not UTF-8 - skipped"));

  // The display name is the entry's name.
  ASSERT_EQ(Aggregate(0, 2, 1, handle), 0u);
  const auto rows = ReadAll(LoadBE32(handle));
  ASSERT_EQ(rows.size(), 3u);
  std::u16string display;
  // Stops at the first zero unit or at the field's 128 units.
  for (uint32_t i = 0; i < 128 && qov::LoadBE16(rows[1].data() + 8 + i * 2); ++i)
    display.push_back(qov::LoadBE16(rows[1].data() + 8 + i * 2));
  EXPECT_EQ(display, u"ABCDEFGHIJKLMNOPQRST");

  // Device 1 holds no game rows; device 3 is unknown; a null handle pointer is refused.
  ASSERT_EQ(Aggregate(0, 1, 1, handle), 0u);
  EXPECT_TRUE(ReadAll(LoadBE32(handle)).empty());
  StoreBE32(handle, 0xCDCDCDCD);
  EXPECT_EQ(Aggregate(0, 3, 1, handle), kInvalidArg);
  // An unknown device leaves the handle word as it was.
  EXPECT_EQ(LoadBE32(handle), 0xCDCDCDCDu);
  EXPECT_EQ(Aggregate(0, 0, 1, 0), kInvalidArg);
}

TEST_F(XamContentAggregateTest, StoreRowsPerTitleAndOwner) {
  StorePackage(0, kTitleId, "owner0_running");
  // Stored under the alternate title ID given at set-up; without that ID the listings below would
  // not look there.
  StorePackage(0, 0x11111111, "owner0_alternate");
  StorePackage(kUser, kTitleId, "user_running");
  // This owner is the low half of kUser, the part of r3 that the export uses.
  StorePackage(0xBABEBABE, kTitleId, "low_half_running");
  const uint32_t handle = Scratch(4);
  // Lists type 1 for one r3 value and device and returns the file names in row order. The handle
  // word is reused, so each call overwrites the handle before it.
  auto names = [&](uint64_t r3, uint32_t device) {
    std::vector<std::string> out;
    EXPECT_EQ(Aggregate(r3, device, 1, handle), 0u);
    for (const auto& row : ReadAll(LoadBE32(handle)))
      out.push_back(RowFileName(row));
    return out;
  };
  // The default user: only the low half of r3 is read, so the user's own packages do not show,
  // those of the XUID made of the low half and of owner 0 do.
  EXPECT_EQ(names(kUser, 1),
            (std::vector<std::string>{"low_half_running", "owner0_running", "owner0_alternate"}));
  // Low half zero: one listing per title, for owner 0, whatever the high half holds.
  EXPECT_EQ(names(0xB13EBABE00000000ull, 1),
            (std::vector<std::string>{"owner0_running", "owner0_alternate"}));
  // Device 0: the store rows, then the game rows.
  const auto both = names(0, 0);
  // Two owner 0 packages from the store and the three game rows.
  ASSERT_EQ(both.size(), 5u);
  EXPECT_EQ(both[0], "owner0_running");
  EXPECT_EQ(both[1], "owner0_alternate");
  EXPECT_EQ(both[2], "package_in_0x_folder");
}

}  // namespace
}  // namespace qov::test
