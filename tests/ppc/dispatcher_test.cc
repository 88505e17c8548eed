// The function dispatcher over the real guest address space: the table in guest memory, thunks,
// the calls from host code into guest code, and the sample title registered from its rows.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "guest_harness.h"
#include "qov/ppc/critical_region.h"
#include "sample_title.h"
#include "system/function_dispatcher.h"
#include "system/memory.h"
#include "system/ppc_runtime.h"

namespace qov::test {
namespace {

using runtime::FunctionDispatcher;

constexpr uint32_t kStackBase = 0x70000000;  // 64 KiB of guest stack
constexpr uint32_t kStackTop = kStackBase + 0x10000;
// Starts exactly where the stack ends. The stack grows down from kStackTop, so the two don't
// overlap, and the single 0x20000-byte allocation in SetUp covers both.
constexpr uint32_t kPcr = 0x70010000;

// Gives each test its own guest memory, dispatcher and thread state. The function table is not set
// up here, because several tests need the dispatcher as it is before initialisation; the others
// call InitSampleLayout first.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    memory::BaseHeap* heap = memory_->HeapForAddress(kStackBase);
    ASSERT_NE(heap, nullptr);
    ASSERT_TRUE(heap->AllocFixed(kStackBase, 0x20000, 0, 3, 3));
    dispatcher_ = std::make_unique<FunctionDispatcher>(memory_.get(), nullptr);
    state_ = MakeThreadState(kStackTop, kPcr, memory_.get());
    // The environment belongs to the whole process, so a value inherited from outside or set by an
    // earlier test would change how calls to missing functions end.
    unsetenv("BRENMOOR_MISSING_FN_CONTINUE");
    // Each test expects the first report of its targets, also when run again in this process.
    runtime::ResetMissingFunctionReportsForTesting();
  }
  void TearDown() override {
    unsetenv("BRENMOOR_MISSING_FN_CONTINUE");
    // The thread state and the dispatcher were built with the raw memory pointer, so both go
    // before the memory they refer to.
    state_.reset();
    dispatcher_.reset();
    memory_.reset();
  }
  bool InitSampleLayout() {
    return dispatcher_->InitializeFunctionTable(sample::kCodeBase, sample::kCodeSize,
                                                sample::kImageBase, sample::kImageSize);
  }
  // Reads the table directly from guest memory, bypassing LookupFunction, so that tests can check
  // the two separately. Each 4-byte guest instruction has an 8-byte entry, hence the factor 2:
  // code base + 0x10 has its entry at table + 0x20.
  uint64_t TableEntry(uint32_t guest) {
    uint64_t v;
    // The entry is a host function pointer in host byte order, so it is copied raw instead of
    // being read with the guest word loader.
    std::memcpy(&v, memory_->GuestToHost(sample::kFunctionTable + 2 * (guest - sample::kCodeBase)),
                8);
    return v;
  }
  uint32_t GuestWord(uint32_t address) { return PPCLoadU32(memory_->virtual_membase(), address); }

  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<FunctionDispatcher> dispatcher_;
  ThreadStatePtr state_;
};

// Noop and Other do nothing. Tests compare their addresses to see which function an entry or a
// lookup gives back.
void Noop(PPCContext& ctx, uint8_t* base) {}
void Other(PPCContext& ctx, uint8_t* base) {}

TEST_F(DispatcherTest, TableCoversCodeImageAndThunkReserve) {
  ASSERT_TRUE(InitSampleLayout());
  EXPECT_TRUE(dispatcher_->initialized());
  // The last admitted indirect target has a readable, empty entry.
  EXPECT_EQ(TableEntry(sample::kCodeBase + sample::kIndirectRange - 4), 0u);
  // Zero has to mean "nothing bound": an indirect call that finds an empty entry is passed to the
  // missing-function handler.
  EXPECT_EQ(TableEntry(sample::kCodeBase), 0u);
  dispatcher_->SetFunction(sample::kAdd, sample::sub_82250000);
  EXPECT_EQ(TableEntry(sample::kAdd), reinterpret_cast<uint64_t>(&sample::sub_82250000));
}

TEST_F(DispatcherTest, SecondInitializationIsRefusedAndKeepsTheFirstLayout) {
  LogCapture log(spdlog::level::trace);
  ASSERT_TRUE(InitSampleLayout());
  // Drops whatever the successful first initialisation logged, so the count below covers the
  // refused call alone.
  log.Clear();
  EXPECT_FALSE(dispatcher_->InitializeFunctionTable(0x82100000, 0x1000, 0x82000000, 0x200000));
  EXPECT_EQ(log.Count("Function table already initialized"), 1u);
  // The refused layout's code would end at 0x82101000. A thunk address of 0x835C6AF4 shows that
  // the thunk cursor still follows the first layout.
  EXPECT_EQ(dispatcher_->AllocateThunk(Noop), 0x835C6AF4u);
}

TEST_F(DispatcherTest, TableThatCannotBeAllocatedLeavesTheDispatcherUninitialised) {
  LogCapture log(spdlog::level::trace);
  log.Clear();
  dispatcher_->SetFunction(sample::kAdd, sample::sub_82250000);  // map only: no table yet
  EXPECT_EQ(log.Count("SetFunction called before InitializeFunctionTable"), 1u);
  // Occupies a block 1 MiB into the range the table needs. The table's first page is still free,
  // so the allocation fails only because the whole range is claimed at once.
  ASSERT_TRUE(
      memory_->v80000000()->AllocFixed(sample::kFunctionTable + 0x100000, 0x10000, 0, 1, 3));
  EXPECT_FALSE(InitSampleLayout());
  EXPECT_EQ(log.Count("Failed to allocate function table at 83A60000"), 1u);
  EXPECT_EQ(log.Count("Failed to initialize guest memory function table"), 1u);
  EXPECT_FALSE(dispatcher_->initialized());
  EXPECT_EQ(dispatcher_->AllocateThunk(Noop), 0u);
  // The binding made before the failed initialisation is still found, since lookups from host code
  // use the map and do not need the table.
  EXPECT_EQ(dispatcher_->LookupFunction(sample::kAdd), &sample::sub_82250000);
}

// Code that does not lie inside the image would put entries (and thunks) past the table's end,
// into image-heap memory nobody allocated for it.
TEST_F(DispatcherTest, LayoutWhoseCodeLeavesTheImageIsRefused) {
  struct Layout {
    const char* name;
    uint32_t code_base, code_size, image_base, image_size;
  };
  // The image ends at 0x82000000 + 0x01A60000 = 0x83A60000. The first row's code would end at
  // 0x84250000 and the second's at 0x83A60001. In the last row the 32-bit sum wraps to 0x8224FFFF,
  // which looks like an address inside the image, so a plain comparison of end addresses would
  // accept it.
  const Layout refused[] = {
      {"code runs past the image end", 0x82250000, 0x02000000, 0x82000000, 0x01A60000},
      {"code ends one byte past the image", 0x82250000, 0x01810001, 0x82000000, 0x01A60000},
      {"code starts below the image", 0x81FF0000, 0x00100000, 0x82000000, 0x01A60000},
      {"code end wraps 32 bits", 0x82250000, 0xFFFFFFFF, 0x82000000, 0x01A60000},
  };
  LogCapture log(spdlog::level::trace);
  for (const Layout& layout : refused) {
    SCOPED_TRACE(layout.name);
    log.Clear();
    EXPECT_FALSE(dispatcher_->InitializeFunctionTable(layout.code_base, layout.code_size,
                                                      layout.image_base, layout.image_size));
    EXPECT_EQ(log.Count("does not lie inside the image"), 1u);
    EXPECT_FALSE(dispatcher_->initialized());
  }
  // Nothing was allocated past the image: the image heap keeps the table's place free.
  memory::RegionInfo info{};
  // The table would be placed directly at the image end, so this address would be the first one
  // taken if a refused layout had allocated anything.
  ASSERT_TRUE(memory_->v80000000()->QueryRegionInfo(sample::kFunctionTable, &info));
  EXPECT_EQ(info.state, memory::kPageStateFree);
  EXPECT_EQ(dispatcher_->AllocateThunk(Noop), 0u);
  // Code that ends exactly at the image end is accepted; its last thunk has a table entry.
  ASSERT_TRUE(dispatcher_->InitializeFunctionTable(0x82250000, 0x01810000, 0x82000000, 0x01A60000));
  // Thunk addresses begin where the code ends, here 0x83A60000. The 16384th is 0x83A60000 + 4 *
  // 16383 = 0x83A6FFFC, so the table must also cover the 64 KiB after the code.
  uint32_t last = 0;
  for (int i = 0; i < 16384; ++i)
    last = dispatcher_->AllocateThunk(Noop);
  EXPECT_EQ(last, 0x83A6FFFCu);
  EXPECT_EQ(TableEntry(last), reinterpret_cast<uint64_t>(&Noop));
}

TEST_F(DispatcherTest, UnalignedAddressStaysOutOfTheTable) {
  ASSERT_TRUE(InitSampleLayout());
  dispatcher_->SetFunction(sample::kAdd, sample::sub_82250000);
  dispatcher_->SetFunction(sample::kAdd + 4, sample::sub_82250010);
  // Offset 2 in the code maps to byte 4 of the table entry, so an 8-byte store would overwrite the
  // upper half of one pointer and the lower half of the next. The binding goes into the map only.
  dispatcher_->SetFunction(sample::kAdd + 2, Noop);  // would straddle both entries
  EXPECT_EQ(TableEntry(sample::kAdd), reinterpret_cast<uint64_t>(&sample::sub_82250000));
  EXPECT_EQ(TableEntry(sample::kAdd + 4), reinterpret_cast<uint64_t>(&sample::sub_82250010));
  EXPECT_EQ(dispatcher_->LookupFunction(sample::kAdd + 2), &Noop);
}

TEST_F(DispatcherTest, ThunkSequenceAndExhaustion) {
  LogCapture log(spdlog::level::trace);
  log.Clear();
  EXPECT_EQ(dispatcher_->AllocateThunk(Noop), 0u);  // before initialisation
  EXPECT_EQ(log.Count("Thunk address space exhausted"), 1u);
  ASSERT_TRUE(InitSampleLayout());
  EXPECT_EQ(dispatcher_->AllocateThunk(Noop), 0x835C6AF4u);
  EXPECT_EQ(dispatcher_->AllocateThunk(Other), 0x835C6AF8u);
  uint32_t last = 0;
  // Two thunks are already taken, so the loop hands out the 3rd to the 16384th: 0x835C6AF4 + 4 *
  // 16383 = 0x835D6AF0.
  for (int i = 3; i <= 16384; ++i)
    last = dispatcher_->AllocateThunk(Noop);
  EXPECT_EQ(last, 0x835D6AF0u);
  log.Clear();
  EXPECT_EQ(dispatcher_->AllocateThunk(Noop), 0u);
  EXPECT_EQ(log.Count("Thunk address space exhausted"), 1u);
  // Running out must not disturb earlier thunks: the second one is still bound in the map and in
  // the table.
  EXPECT_EQ(dispatcher_->LookupFunction(0x835C6AF8), &Other);
  EXPECT_EQ(TableEntry(0x835C6AF8), reinterpret_cast<uint64_t>(&Other));
}

TEST_F(DispatcherTest, BindingsOutsideTheTableRangeAndReplacement) {
  ASSERT_TRUE(InitSampleLayout());
  const uint32_t outside = 0x82000100;  // image, but below the code base
  dispatcher_->SetFunction(outside, sample::sub_82250000);
  EXPECT_EQ(dispatcher_->LookupFunction(outside), &sample::sub_82250000);
  // An indirect guest call to it goes to the missing-function handler.
  setenv("BRENMOOR_MISSING_FN_CONTINUE", "1", 1);
  LogCapture log(spdlog::level::trace);
  log.Clear();
  dispatcher_->SetFunction(sample::kCallIndirect, sample::sub_82250010);
  const uint64_t args[] = {outside, 1, 2};
  // The translated caller moves its second and third arguments down to r3 and r4, calls the target
  // and adds 1. The skipped call leaves r3 at 1, so the result is 2; had the addition run, it
  // would be 1 + 2 + 1 = 4.
  EXPECT_EQ(dispatcher_->ExecuteWithArgs(state_.get(), sample::kCallIndirect, args, 3), 2u);
  EXPECT_EQ(log.Count("indirect call to 0x82000100"), 1u);
  // Rebinding replaces the function in both places.
  dispatcher_->SetFunction(sample::kAdd, Noop);
  dispatcher_->SetFunction(sample::kAdd, sample::sub_82250000);
  EXPECT_EQ(dispatcher_->LookupFunction(sample::kAdd), &sample::sub_82250000);
  EXPECT_EQ(TableEntry(sample::kAdd), reinterpret_cast<uint64_t>(&sample::sub_82250000));
}

TEST_F(DispatcherTest, ExecuteFailsForUnboundAndNullBindings) {
  ASSERT_TRUE(InitSampleLayout());
  // A null binding is a known address without a host function. Execute must treat it like an
  // address that was never registered instead of calling through the null pointer.
  dispatcher_->SetFunction(sample::kUntranslated, nullptr);
  LogCapture log(spdlog::level::trace);
  log.Clear();
  EXPECT_FALSE(dispatcher_->Execute(state_.get(), sample::kUntranslated));
  EXPECT_FALSE(dispatcher_->Execute(state_.get(), 0x82259990));
  EXPECT_EQ(log.Count("Execute(822501C0): function not in function table"), 1u);
  EXPECT_EQ(log.Count("Execute(82259990): function not in function table"), 1u);
  // ExecuteWithArgs has no separate error flag, so failure arrives as this value in place of the
  // guest's r3. A null argument array is fine with a count of 0.
  EXPECT_EQ(dispatcher_->ExecuteWithArgs(state_.get(), 0x82259990, nullptr, 0), 0xDEADBABEu);
}

// Holds the link and stack registers as the callee saw them. Execute puts both back before it
// returns, so they can't be checked from the context afterwards.
PPCContext g_seen;
void RecordEntry(PPCContext& ctx, uint8_t* base) {
  g_seen.lr = ctx.lr;
  g_seen.r1 = ctx.r1;
  ctx.lr.u64 = 0x1111;  // the callee may leave anything in LR
  ctx.r3.u64 = 99;
}

TEST_F(DispatcherTest, ExecuteLowersStackAndSetsSentinelLinkAroundTheCall) {
  ASSERT_TRUE(InitSampleLayout());
  dispatcher_->SetFunction(0x82250800, RecordEntry);
  PPCContext& ctx = *state_->context();
  ctx.lr.u64 = 0x82250123;
  ASSERT_TRUE(dispatcher_->Execute(state_.get(), 0x82250800));
  EXPECT_EQ(g_seen.lr.u64, 0xBCBCBCBCu);
  // The callee starts 176 bytes below the caller's stack pointer, at 0x7000FF50. That gap is where
  // stack arguments are placed.
  EXPECT_EQ(g_seen.r1.u64, kStackTop - 176);
  EXPECT_EQ(ctx.lr.u64, 0x82250123u);
  EXPECT_EQ(ctx.r1.u64, kStackTop);
  // Only LR and r1 are restored; r3 keeps what the callee left, because it carries the result.
  EXPECT_EQ(ctx.r3.u64, 99u);
}

TEST_F(DispatcherTest, TenArgumentsGoToRegistersAndBigEndianStackWords) {
  ASSERT_TRUE(InitSampleLayout());
  dispatcher_->SetFunction(sample::kSumTenArgs, sample::sub_822501D0);
  // Fills the eight words around the two stack arguments with a pattern, so that any write outside
  // the expected words shows.
  for (uint32_t a = kStackTop - 0x60; a < kStackTop - 0x40; a += 4) {
    PPCStoreU32(memory_->virtual_membase(), a, 0xAAAAAAAA);
  }
  uint64_t args[10];
  // Every value from the second on also has bits above the low 32, so a register argument cut to
  // 32 bits would fail the comparison.
  for (int i = 0; i < 10; ++i)
    args[i] = 0x1'00000000ull * i + 0x10 + i;
  args[8] = 0xFFFFFFFF'11223344;
  args[9] = 0x55667788;
  const uint64_t result = dispatcher_->ExecuteWithArgs(state_.get(), sample::kSumTenArgs, args, 10);
  PPCContext& ctx = *state_->context();
  // Starts at 1 because r3, which held the first argument, has been overwritten by the result.
  for (unsigned i = 1; i < 8; ++i)
    EXPECT_EQ(ctx.gpr(3 + i).u64, args[i]) << "r" << 3 + i;
  // Inside the call r1 is kStackTop - 0xB0, and the 8-byte slots start at r1 + 0x50. The ninth
  // argument's low word is therefore at r1 + 0x54, which is kStackTop - 0x5C, and the tenth's is 8
  // bytes higher. The high half of args[8] is dropped.
  EXPECT_EQ(GuestWord(kStackTop - 0x5C), 0x11223344u);
  EXPECT_EQ(GuestWord(kStackTop - 0x54), 0x55667788u);
  EXPECT_EQ(GuestWord(kStackTop - 0x60), 0xAAAAAAAAu);  // upper words of the slots untouched
  EXPECT_EQ(GuestWord(kStackTop - 0x58), 0xAAAAAAAAu);
  uint64_t expected = 0;
  for (int i = 0; i < 8; ++i)
    expected += args[i];
  // The different weights 3 and 5 make the sum change if the two stack arguments are swapped.
  expected += 3 * uint64_t{0x11223344} + 5 * uint64_t{0x55667788};
  EXPECT_EQ(result, expected);
}

// Both globals start at values the test rejects, so it fails if InterruptBody never runs.
std::atomic<uint32_t> g_pcr_word_inside{0xFFFFFFFF};
std::atomic<bool> g_region_free_inside{true};
void InterruptBody(PPCContext& ctx, uint8_t* base) {
  g_pcr_word_inside = PPCLoadU32(base, ctx.r13.u32);
  // The probe needs its own thread: the region is recursive, so try_lock on the thread that
  // already holds it would succeed and prove nothing.
  std::thread other([] {
    bool free = GlobalCriticalRegion::Mutex().try_lock();
    if (free)
      GlobalCriticalRegion::Mutex().unlock();
    g_region_free_inside = free;
  });
  other.join();
  ctx.r3.u64 = ctx.r3.u64 + ctx.r4.u64 + ctx.r5.u64 + ctx.r6.u64 + ctx.r7.u64;
}

TEST_F(DispatcherTest, InterruptRunsUnderTheRegionWithTheControlWordZero) {
  ASSERT_TRUE(InitSampleLayout());
  dispatcher_->SetFunction(0x82250900, InterruptBody);
  PPCStoreU32(memory_->virtual_membase(), kPcr, 0xCAFEF00D);
  const uint64_t args[] = {1, 2, 3, 4, 5};
  // The body adds r3 to r7, so 1 + 2 + 3 + 4 + 5 = 15 shows that all five arguments arrived.
  EXPECT_EQ(dispatcher_->ExecuteInterrupt(state_.get(), 0x82250900, args, 5), 15u);
  EXPECT_EQ(g_pcr_word_inside.load(), 0u);
  EXPECT_FALSE(g_region_free_inside.load());
  EXPECT_EQ(GuestWord(kPcr), 0xCAFEF00Du);
  // Unbound: the failure result, the word as it was.
  EXPECT_EQ(dispatcher_->ExecuteInterrupt(state_.get(), 0x82250904, args, 5), 0xDEADBABEu);
  EXPECT_EQ(GuestWord(kPcr), 0xCAFEF00Du);
}

TEST_F(DispatcherTest, SampleTitleRunsFromItsRows) {
  ASSERT_TRUE(InitSampleLayout());
  size_t rows = 0, with_function = 0;
  // The row with guest address 0 ends the array. Rows with a null host count towards rows only,
  // and RegisterFunctions must leave them out of its result too.
  for (const GuestFunctionMapping* row = sample::kFunctionMappings; row->guest != 0; ++row) {
    ++rows;
    with_function += row->host != nullptr;
  }
  EXPECT_EQ(dispatcher_->RegisterFunctions(sample::kFunctionMappings), with_function);
  EXPECT_LT(with_function, rows);
  EXPECT_EQ(dispatcher_->LookupFunction(sample::kUntranslated), nullptr);
  // add(20, 22) + 1, reached through the guest-memory table.
  const uint64_t args[] = {sample::kAdd, 20, 22};
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    EXPECT_EQ(dispatcher_->ExecuteWithArgs(state_.get(), sample::kCallIndirect, args, 3), 43u);
  });
  // A thunk is reachable from guest code like any translated function.
  const uint32_t thunk = dispatcher_->AllocateThunk(sample::sub_82250000);
  const uint64_t thunk_args[] = {thunk, 1, 1};
  EXPECT_EQ(dispatcher_->ExecuteWithArgs(state_.get(), sample::kCallIndirect, thunk_args, 3), 3u);
}

TEST_F(DispatcherTest, ThunksAllocatedWhileOtherThreadsLookUp) {
  ASSERT_TRUE(InitSampleLayout());
  dispatcher_->RegisterFunctions(sample::kFunctionMappings);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // Readers look up an address that stays bound throughout, so a wrong answer can only come
      // from the map being changed at the same time.
      while (!stop)
        EXPECT_EQ(dispatcher_->LookupFunction(sample::kAdd), &sample::sub_82250000);
    });
  }
  // Sized before the threads start. Each writer appends only to its own list, so the lists need no
  // lock.
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i)
        got[w].push_back(dispatcher_->AllocateThunk(Noop));
    });
  }
  for (auto& t : writers)
    t.join();
  // Set only after the writers have been joined, which keeps the readers running for the whole
  // time thunks are being allocated.
  stop = true;
  for (auto& t : readers)
    t.join();
  std::set<uint32_t> all;
  for (const auto& list : got) {
    for (uint32_t a : list) {
      EXPECT_EQ(dispatcher_->LookupFunction(a), &Noop);
      all.insert(a);
    }
  }
  // 4 writers with 500 thunks each give 2000 addresses, and the set would be smaller if one had
  // been handed out twice. With the first and last address 4 * 1999 bytes apart, no slot was
  // skipped either.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 0x835C6AF4u);
  EXPECT_EQ(*all.rbegin(), 0x835C6AF4u + 4 * 1999);
}

TEST_F(DispatcherTest, ServiceTrapTextIsReadOnlyWhereTheHeapSaysReadable) {
  LogCapture log(spdlog::level::trace);
  const char text[] = "hello";
  // Copies the five letters without the terminating zero, so the length in r4 decides where the
  // text ends.
  std::memcpy(memory_->GuestToHost(kStackBase + 0x100), text, 5);
  // The trap checks the text's range through the address space of the bound thread state, so it
  // has to run on a thread where this state is bound.
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    uint8_t* base = memory_->virtual_membase();
    log.Clear();
    ctx.r3.u64 = kStackBase + 0x100;
    ctx.r4.u64 = 5;
    ppc_trap(ctx, base, 26);
    EXPECT_EQ(log.Count("(service trap) hello"), 1u);
    // Running past the allocation's end: not read.
    log.Clear();
    // Only the first two bytes lie inside the allocation. With the length still 5 the text would
    // end at 0x70020003, past 0x70020000, so checking the start address alone would not be enough.
    ctx.r3.u64 = kStackBase + 0x20000 - 2;
    ppc_trap(ctx, base, 20);
    EXPECT_EQ(log.Count("is not readable"), 1u);
    // Wrapping the address space: not read.
    log.Clear();
    // 0xFFFFFFFE + 5 wraps to 3 in 32 bits, so a check that compares only the wrapped end would
    // misjudge the range.
    ctx.r3.u64 = 0xFFFFFFFE;
    ppc_trap(ctx, base, 20);
    EXPECT_EQ(log.Count("is not readable"), 1u);
  });
}

TEST_F(DispatcherTest, SampleServiceTrapPrintsItsText) {
  ASSERT_TRUE(InitSampleLayout());
  dispatcher_->RegisterFunctions(sample::kFunctionMappings);
  LogCapture log(spdlog::level::trace);
  std::memcpy(memory_->GuestToHost(kStackBase + 0x200), "sample text", 11);
  log.Clear();
  // Address and length reach the translated function in r3 and r4, the registers the trap takes
  // its text from; "sample text" is 11 bytes long.
  const uint64_t args[] = {kStackBase + 0x200, 11};
  RunOnGuestThread(state_.get(), [&](PPCContext& ctx) {
    dispatcher_->ExecuteWithArgs(state_.get(), sample::kServiceTrap, args, 2);
  });
  EXPECT_EQ(log.Count("(service trap) sample text"), 1u);
}

}  // namespace
}  // namespace qov::test
