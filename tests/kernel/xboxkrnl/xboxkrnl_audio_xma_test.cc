// The XMA context exports against the real "XMA Decoder" thread: allocation order and its limit,
// the init record's fields and the reset that follows, the field setters' widths, the register
// each export writes, the disable poll, the in-use wait, the refusal of addresses that name no
// allocated context, and updates of one record by a guest thread and the decoder at once.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_fixture.h"

namespace qov::test {
namespace {

// One register write as the hook in SetUp recorded it, so that a test can check which register an
// export touched and with which bits.
struct RegisterWrite {
  uint32_t offset;  // byte offset in the window
  uint32_t value;   // host order
};

// Runs the exports against the real decoder and records each register write. Tests read and write
// the context records straight through guest memory, so a result is checked in the record itself
// and not only through the export's answer.
class XmaExportsTest : public AudioExportsTest {
 protected:
  void SetUp() override {
    AudioExportsTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so it has to be noticed here
    // before audio() and decoder() are used.
    if (HasFatalFailure())
      return;
    ASSERT_NE(audio(), nullptr);
    ASSERT_NE(decoder()->context_data_first_ptr(), 0u);
    out_ = Alloc(4);
    // The value arrives byte-swapped and is turned to host order. Only the low 16 bits of the
    // address are kept, which lets tests compare plain offsets. on_write_ runs with writes_mutex_
    // held and before the write returns to its caller: it may block the export at that point, but
    // it must not call TakeWrites, which would lock the same mutex again.
    decoder()->set_register_write_hook([this](uint32_t address, uint32_t value) {
      std::lock_guard lock(writes_mutex_);
      writes_.push_back({address & 0xFFFF, __builtin_bswap32(value)});
      if (on_write_)
        on_write_(address & 0xFFFF);
    });
  }

  // Allocates a context through the export and returns its guest address. The out word is filled
  // with 0xDDDDDDDD first, so an export that answered 0 without writing would not pass a stale
  // address on.
  uint32_t Create() {
    StoreBE32(out_, 0xDDDDDDDD);
    EXPECT_EQ(Call("__imp__XMACreateContext", {out_}), 0u);
    return LoadBE32(out_);
  }
  // Records are 64 bytes apart, so first + 128 gives index 2. The address must lie in the array: a
  // lower one wraps around to a huge index.
  uint32_t Index(uint32_t context) const {
    return (context - decoder()->context_data_first_ptr()) / 64;
  }
  // Word n of a record, stored big-endian at byte 4 * n; a 64-byte record has words 0 to 15.
  uint32_t Word(uint32_t context, int n) const { return LoadBE32(context + 4 * n); }
  void SetWord(uint32_t context, int n, uint32_t value) { StoreBE32(context + 4 * n, value); }
  std::vector<uint8_t> Record(uint32_t context) const { return Bytes(context, 64); }
  // Returns the writes since the last call and leaves the list empty, so each check sees only the
  // exports called after the one before it.
  std::vector<RegisterWrite> TakeWrites() {
    std::lock_guard lock(writes_mutex_);
    return std::exchange(writes_, {});
  }

  uint32_t out_ = 0;
  std::mutex writes_mutex_;
  std::vector<RegisterWrite> writes_;
  // Empty unless a test needs to act in the middle of an export. It is set and cleared between
  // exports, not while one runs.
  std::function<void(uint32_t offset)> on_write_;
};

TEST_F(XmaExportsTest, AllocationOrderAndLimit) {
  const uint32_t first = decoder()->context_data_first_ptr();
  // A braced list is evaluated left to right, so the three calls are made in the order of their
  // expected addresses.
  std::vector<uint32_t> contexts = {Create(), Create(), Create()};
  EXPECT_EQ(contexts, (std::vector<uint32_t>{first, first + 64, first + 128}));
  // A released context is handed out before any higher one.
  EXPECT_EQ(Call("__imp__XMAReleaseContext", {first + 64}), 0u);
  EXPECT_EQ(Create(), first + 64);
  // Three contexts are live already, so 317 more bring the array to its limit of 320.
  for (uint32_t i = 3; i < 320; ++i)
    ASSERT_EQ(Create(), first + 64 * i);
  // With the array full the out word is overwritten with 0, not left at its old value.
  StoreBE32(out_, 0xDDDDDDDD);
  EXPECT_EQ(Call("__imp__XMACreateContext", {out_}), 0xC0000017u);
  EXPECT_EQ(LoadBE32(out_), 0u);
  // No out-pointer: nothing allocated.
  EXPECT_EQ(Call("__imp__XMAReleaseContext", {first}), 0u);
  // Slot 0 is the only free one here. Had the refused call taken it, the Create that follows would
  // find the array full.
  EXPECT_EQ(Call("__imp__XMACreateContext", {0}), 0xC000000Du);
  EXPECT_EQ(Create(), first);
}

TEST_F(XmaExportsTest, InitializeContext) {
  const uint32_t context = Create();
  const uint32_t input = AllocPhysical(0x2000);
  const uint32_t output = AllocPhysical(0x2000);
  const uint32_t not_physical = Alloc(16);
  const uint32_t init = Alloc(0x40, 0);
  // Rebuilds the whole init record from zeros, so nothing carries over from the case before.
  // Several values are wider than their fields on purpose: the expected words below hold only if
  // each is cut to its width and does not spill into its neighbour.
  auto set_init = [&](uint32_t input_0, uint32_t input_1, uint32_t out, uint32_t channel,
                      uint32_t rate) {
    std::memset(Host(init), 0, 0x40);
    StoreBE32(init + 0x00, input_0);
    StoreBE32(init + 0x04, 0x1003);  // packet counts keep their low 12 bits
    StoreBE32(init + 0x08, input_1);
    StoreBE32(init + 0x0C, 2);
    StoreBE32(init + 0x10, 1000);  // the read offset: replaced by the reset
    StoreBE32(init + 0x14, out);
    StoreBE32(init + 0x18, 0x21);  // 5 bits: 1
    StoreBE32(init + 0x20, 0x13);  // 4 bits: 3
    StoreBE32(init + 0x24, channel);
    StoreBE32(init + 0x28, rate);
    StoreBE32(init + 0x2C, 0x0400'0100);  // 26 bits: 0x100
    StoreBE32(init + 0x30, 0x200);
    Store8(init + 0x34, 0xFE);
    Store8(init + 0x35, 0x0D);  // 3 bits: 5
    Store8(init + 0x36, 0x0B);  // 3 bits: 3
  };

  // Refusals leave the record as it was.
  std::memset(Host(context), 0xA5, 64);
  // The record holds a pattern no export would produce, so even a partial write before a refusal
  // shows up in the comparison.
  const std::vector<uint8_t> before = Record(context);
  struct Refusal {
    const char* what;
    uint32_t input_0, input_1, output;
    const char* line;
  };
  // Each row has exactly one bad address. An input of 0 is no error, as the successful call
  // further down shows, while an output of 0 is.
  const Refusal refusals[] = {
      {"output 0", 0, 0, 0, "Invalid output buffer virtual address 00000000"},
      {"output not physical", 0, 0, not_physical, "Invalid output buffer virtual address"},
      {"input 0 not physical", not_physical, 0, output, "Invalid input buffer 0 virtual address"},
      {"input 1 not physical", 0, not_physical, output, "Invalid input buffer 1 virtual address"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    set_init(r.input_0, r.input_1, r.output, 0, 0);
    EXPECT_EQ(Call("__imp__XMAInitializeContext", {context, init}), 0x80000000u);
    EXPECT_EQ(Record(context), before);
    EXPECT_TRUE(log().Has(r.line));
  }
  EXPECT_EQ(Call("__imp__XMAInitializeContext", {context, 0}), 0x80000000u);
  EXPECT_EQ(Record(context), before);
  // The refused calls must stop before the reset, which would have written the clear register.
  EXPECT_TRUE(TakeWrites().empty());

  // Inputs 0 stay 0; rate word 7 gives code 3, channel word 2 the stereo bit.
  set_init(0, 0, output, 2, 7);
  EXPECT_EQ(Call("__imp__XMAInitializeContext", {context, init}), 0u);
  EXPECT_EQ(Word(context, 5), 0u);
  EXPECT_EQ(Word(context, 6), 0u);
  EXPECT_EQ(Word(context, 7), memory()->ToPhysicalAddress(output));
  // 0x1003 keeps 3, 0xFE goes to bits 12 to 19 and 0x21 keeps 1 at bit 22, which makes 0x004FE003.
  // Bits 20 and 21, the inputs' valid flags, end up clear although the 0xA5 fill had set bit 21.
  EXPECT_EQ(Word(context, 0), 0x003u | 0xFEu << 12 | 1u << 22);
  // Packet count 2, then 0x0D cut to 5 at bit 14, 0x0B cut to 3 at bit 17, 0x13 cut to 3 at bit
  // 20, rate code 3 at bit 27 and the stereo bit 29: 0x38374002. Bit 31, the output's valid flag,
  // is clear.
  EXPECT_EQ(Word(context, 1), 0x002u | 5u << 14 | 3u << 17 | 3u << 20 | 3u << 27 | 1u << 29);
  // The reset's read offset, not the 1000 given in the init record.
  EXPECT_EQ(Word(context, 2), 32u);
  EXPECT_EQ(Word(context, 3), 0x100u);
  EXPECT_EQ(Word(context, 4), 0x200u);
  // The init record supplies nothing for these words; they held the 0xA5 fill and must come out as
  // zero.
  for (int n = 8; n < 16; ++n)
    EXPECT_EQ(Word(context, n), 0u) << n;
  // The clear register of the context, bit (index mod 32).
  const std::vector<RegisterWrite> writes = TakeWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, 0x1A80u);
  EXPECT_EQ(writes[0].value, 1u << Index(context));

  // Mono, and inputs in physical memory translated.
  set_init(input, input + 0x800, output, 0, 1);
  EXPECT_EQ(Call("__imp__XMAInitializeContext", {context, init}), 0u);
  EXPECT_EQ(Word(context, 5), memory()->ToPhysicalAddress(input));
  EXPECT_EQ(Word(context, 6), memory()->ToPhysicalAddress(input + 0x800));
  // The shift leaves the top five bits: rate code 1 at bit 27, with the stereo bit and the two
  // above it clear.
  EXPECT_EQ(Word(context, 1) >> 27, 1u);
}

TEST_F(XmaExportsTest, FieldSettersAndGetters) {
  const uint32_t context = Create();
  const uint32_t buffer = AllocPhysical(0x1000);
  for (int n = 0; n < 16; ++n)
    SetWord(context, n, 0);

  // The count field starts as all ones and the bits above it hold a pattern. 0x1234 is cut to
  // 0x234, which must replace the field instead of being ORed into it, and 0xABC00 above must
  // survive.
  SetWord(context, 0, 0xABC00FFF);
  EXPECT_EQ(Call("__imp__XMASetInputBuffer0", {context, buffer, 0x1234}), 0u);
  EXPECT_EQ(Word(context, 0), 0xABC00234u);
  EXPECT_EQ(Word(context, 5), memory()->ToPhysicalAddress(buffer));
  EXPECT_EQ(Call("__imp__XMASetInputBuffer1", {context, buffer + 0x800, 0xFFFF}), 0u);
  EXPECT_EQ(Word(context, 1) & 0xFFF, 0xFFFu);
  EXPECT_EQ(Word(context, 6), memory()->ToPhysicalAddress(buffer + 0x800));
  // Buffers outside physical memory (0 too) are refused and change nothing.
  for (uint32_t address : {0u, Alloc(16)}) {
    EXPECT_EQ(Call("__imp__XMASetInputBuffer0", {context, address, 1}), 0x80000000u);
    EXPECT_EQ(Call("__imp__XMASetInputBuffer1", {context, address, 1}), 0x80000000u);
  }
  EXPECT_TRUE(log().Has("XMASetInputBuffer0: Invalid buffer virtual address 00000000"));
  EXPECT_TRUE(log().Has("XMASetInputBuffer1: Invalid buffer virtual address"));
  // A count of 1 was passed with each refused address, so 0x234 still standing here shows that the
  // address is checked before either word is changed.
  EXPECT_EQ(Word(context, 0), 0xABC00234u);
  EXPECT_EQ(Word(context, 6), memory()->ToPhysicalAddress(buffer + 0x800));

  SetWord(context, 0, 0);
  SetWord(context, 1, 0);
  struct Flag {
    const char* set;
    const char* is;
    int word;
    uint32_t bit;
  };
  const Flag flags[] = {{"__imp__XMASetInputBuffer0Valid", "__imp__XMAIsInputBuffer0Valid", 0, 20},
                        {"__imp__XMASetInputBuffer1Valid", "__imp__XMAIsInputBuffer1Valid", 0, 21},
                        {"__imp__XMASetOutputBufferValid", "__imp__XMAIsOutputBufferValid", 1, 31}};
  // Each setter must add its own bit and keep the rest. The first two share word 0, which goes
  // from 0x00100000 to 0x00300000, and the second getter answering 0 in between shows that it
  // doesn't read its neighbour's bit.
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.set);
    EXPECT_EQ(Call(f.is, {context}), 0u);
    const uint32_t word = Word(context, f.word);
    EXPECT_EQ(Call(f.set, {context}), 0u);
    EXPECT_EQ(Word(context, f.word), word | 1u << f.bit);
    EXPECT_EQ(Call(f.is, {context}), 1u);
  }

  // The offset keeps five bits: 33 is 0b100001, so 1 is left.
  EXPECT_EQ(Call("__imp__XMASetOutputBufferReadOffset", {context, 33}), 0u);
  EXPECT_EQ(Word(context, 9), 1u);
  EXPECT_EQ(Call("__imp__XMAGetOutputBufferReadOffset", {context}), 1u);
  // The read offset is the low 26 bits. The six bits above are set beforehand: the setter must
  // keep them and the getter must leave them out, hence 0x03FFFFFF.
  SetWord(context, 2, 0xFC000000);
  EXPECT_EQ(Call("__imp__XMASetInputBufferReadOffset", {context, 0xFFFFFFFF}), 0u);
  EXPECT_EQ(Word(context, 2), 0xFFFFFFFFu);
  EXPECT_EQ(Call("__imp__XMAGetInputBufferReadOffset", {context}), 0x03FFFFFFu);
  // The write offset is the top five bits: 0xA8000000 >> 27 is 21.
  SetWord(context, 0, 0xA8000000);  // write offset 21
  EXPECT_EQ(Call("__imp__XMAGetOutputBufferWriteOffset", {context}), 21u);
  // The metadata takes bits 26 to 30, so a getter that only shifted by 26 would answer 63.
  SetWord(context, 4, 0xFC000000);  // metadata 31, bit 31 outside it
  EXPECT_EQ(Call("__imp__XMAGetPacketMetadata", {context}), 31u);

  // The loop record is read big-endian, in the context's own layout.
  const uint32_t loop = Alloc(20, 0);
  StoreBE32(loop + 0, 0x0007F000);   // loop count 0x7F
  StoreBE32(loop + 4, 0x000E4000);   // subframe end 1, skip 7
  // Loop start and end are 26-bit fields; the six bits set above the start must not reach word 3.
  StoreBE32(loop + 12, 0xFC000123);  // loop start 0x123
  StoreBE32(loop + 16, 0x00000456);
  for (int n = 0; n < 16; ++n)
    SetWord(context, n, 0);
  EXPECT_EQ(Call("__imp__XMASetLoopData", {context, loop}), 0u);
  EXPECT_EQ(Word(context, 0), 0x0007F000u);
  EXPECT_EQ(Word(context, 1), 0x000E4000u);
  EXPECT_EQ(Word(context, 3), 0x123u);
  EXPECT_EQ(Word(context, 4), 0x456u);
  EXPECT_EQ(Call("__imp__XMASetLoopData", {context, 0}), 0x80000000u);
  // None of these wrote a register.
  EXPECT_TRUE(TakeWrites().empty());
}

// Goes past the first 32 contexts, so that both the choice of register and the bit inside it
// depend on the index.
TEST_F(XmaExportsTest, EnableKicksTheContextsRegisterBit) {
  uint32_t context = 0;
  for (int i = 0; i <= 37; ++i)
    context = Create();
  // 37 is 32 + 5: the second group of 32, hence a register other than the first group's, and bit
  // 5.
  ASSERT_EQ(Index(context), 37u);
  EXPECT_EQ(Call("__imp__XMAEnableContext", {context}), 0u);
  const std::vector<RegisterWrite> writes = TakeWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, 0x1944u);
  EXPECT_EQ(writes[0].value, 1u << 5);
  // The decoder stepped it before the export returned.
  EXPECT_GE(decoder()->context(37)->stepped_kick(), 1u);
}

// Covers both answers of the export: 0 when the decoder is outside the context, and 0x80000000
// when the poll finds its lock taken and no wait was asked for.
TEST_F(XmaExportsTest, DisablePollsTheDecoder) {
  const uint32_t context = Create();
  // With a wait flag the export waits the decoder out.
  EXPECT_EQ(Call("__imp__XMADisableContext", {context, 1}), 0u);
  EXPECT_EQ(Call("__imp__XMADisableContext", {context, 0}), 0u);
  std::vector<RegisterWrite> writes = TakeWrites();
  // One write to the lock register for each call, with or without the wait flag.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].offset, 0x1A40u);
  EXPECT_EQ(writes[0].value, 1u << Index(context));

  // Once the lock register's wait is over, another thread takes the context's lock, as the
  // decoder does for a step: the poll finds it inside.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false;
  std::thread holder;
  // Runs inside the export's register write and returns only when the other thread holds the
  // context's lock. The poll that follows therefore meets a taken lock every time, with no
  // dependence on timing.
  on_write_ = [&](uint32_t offset) {
    if (offset != 0x1A40)
      return;
    // The context's lock is taken before held is set and is kept while the thread waits for
    // release, so held being true means that the lock is taken.
    holder = std::thread([&] {
      auto lock = decoder()->context(Index(context))->HoldLock();
      std::unique_lock state(mutex);
      held = true;
      changed.notify_all();
      changed.wait(state, [&] { return release; });
    });
    std::unique_lock state(mutex);
    // The predicate is tested before sleeping, so a notification sent before this thread gets here
    // is not lost.
    changed.wait(state, [&] { return held; });
  };
  EXPECT_EQ(Call("__imp__XMADisableContext", {context, 0}), 0x80000000u);
  // The hook refers to locals of this test. A second run of it would also assign over a joinable
  // std::thread, which ends the process.
  on_write_ = nullptr;
  {
    std::lock_guard state(mutex);
    release = true;
  }
  changed.notify_all();
  // The thread uses the mutex, the condition variable and both flags by reference, so it has to
  // end before they go; destroying it unjoined would end the process too.
  holder.join();
}

TEST_F(XmaExportsTest, BlockWhileInUseWaitsOnlyForWordEight) {
  const uint32_t context = Create();
  // The valid bits are set while word 8 is 0, and the export must return at once: pending input
  // doesn't count as being in use.
  SetWord(context, 0, 3u << 20);  // both inputs valid
  SetWord(context, 8, 0);
  EXPECT_EQ(Call("__imp__XMABlockWhileInUse", {context}), 0u);
  // In use: returns once another thread clears word 8.
  SetWord(context, 8, 1);
  std::atomic<bool> returned{false};
  auto waiter = StartOnGuestThread([&](PPCContext&) {
    CallExport("__imp__XMABlockWhileInUse", {context});
    returned.store(true);
  });
  ASSERT_TRUE(waiter);
  // Gives the waiter time to enter the export; an export that ignored word 8 would normally have
  // returned by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  SetWord(context, 8, 0);
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  // The guest thread's function refers to context and returned on this stack, so the test waits
  // for its exit.
  EXPECT_TRUE(WaitForExit(waiter.get()));
}

TEST_F(XmaExportsTest, AddressesOfNoAllocatedContextAreRefused) {
  const uint32_t first = decoder()->context_data_first_ptr();
  ASSERT_EQ(Create(), first);
  const uint32_t free_context = first + 64;  // inside the array, never allocated
  // Gives the free slot a known content, so that a write to it through any refused call shows up
  // at the end.
  std::memset(Host(free_context), 0x5A, 64);
  const std::vector<uint8_t> free_record = Record(free_context);
  const uint32_t physical_outside = AllocPhysical(64);
  const uint32_t init = Alloc(0x40, 0);
  // With a valid output address in the init record, the context address alone is left as the
  // reason to refuse XMAInitializeContext.
  StoreBE32(init + 0x14, AllocPhysical(256));
  // In order: null, one record below the array, a misaligned address, the end of the array (320 *
  // 64 = 0x5000), virtual memory, physical memory outside the array, the free slot, and a 64-byte
  // block that ends exactly at the top of the 32-bit space.
  const uint32_t addresses[] = {0,         first - 64,       first + 4,    first + 0x5000,
                                Alloc(64), physical_outside, free_context, 0xFFFFFFC0};
  const char* exports[] = {"__imp__XMAEnableContext",
                           "__imp__XMADisableContext",
                           "__imp__XMAInitializeContext",
                           "__imp__XMABlockWhileInUse",
                           "__imp__XMASetInputBuffer0Valid",
                           "__imp__XMAIsInputBuffer1Valid",
                           "__imp__XMASetOutputBufferReadOffset",
                           "__imp__XMAGetPacketMetadata",
                           "__imp__XMASetInputBuffer0",
                           "__imp__XMASetLoopData"};
  for (uint32_t address : addresses) {
    SCOPED_TRACE(address);
    // All exports get the same three arguments. init serves as the init record, the loop record or
    // a plain second argument, depending on what the export takes.
    for (const char* name : exports)
      EXPECT_EQ(Call(name, {address, init, 1}), 0x80000000u) << name;
    EXPECT_EQ(Call("__imp__XMAReleaseContext", {address}), 0xC000000Du);
  }
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(Record(free_context), free_record);
  // The allocated one is still there and the next allocation goes past it.
  EXPECT_EQ(Create(), first + 64);
}

// Two guest threads and the decoder work on the same record words. The test compares the buffers
// made valid with the buffers the decoder released: the two counts differ if a read-modify-write
// on either side overwrites the other's.
TEST_F(XmaExportsTest, ExportsAndDecoderLoseNoUpdateOfARecord) {
  const uint32_t context = Create();
  const uint32_t packets = AllocPhysical(0x1000);
  // One packet per buffer whose header skips all of it: each kicked step uses both up.
  StoreBE32(packets, 0x000000FF);
  StoreBE32(packets + 0x800, 0x000000FF);
  const uint32_t ring = AllocPhysical(0x400);
  const uint32_t init = Alloc(0x40, 0);
  StoreBE32(init + 0x00, packets);
  StoreBE32(init + 0x04, 1);
  StoreBE32(init + 0x08, packets + 0x800);
  StoreBE32(init + 0x0C, 1);
  StoreBE32(init + 0x14, ring);
  StoreBE32(init + 0x18, 4);
  ASSERT_EQ(Call("__imp__XMAInitializeContext", {context, init}), 0u);
  audio::XmaContext* decoder_context = decoder()->context(Index(context));
  // The baseline for the final difference, taken before the first kick.
  const uint64_t released_before = decoder_context->buffers_released();

  std::atomic<bool> stop{false};
  // Kicks without pause, so the decoder keeps clearing valid bits while the other thread sets bits
  // in the same words.
  auto kicker = StartOnGuestThread([&](PPCContext&) {
    while (!stop.load())
      CallExport("__imp__XMAEnableContext", {context});
  });
  ASSERT_TRUE(kicker);
  // Fewer under the sanitizers, whose checks slow every call down.
  constexpr uint64_t kSets = kTimingChecks ? 4000 : 1000;
  std::atomic<uint64_t> sets{0};
  ASSERT_TRUE(RunOnGuestThread(
      [&](PPCContext&) {
        // One pass can add two, so the loop may end at kSets + 1; the final check uses the real
        // count and not kSets.
        while (sets.load() < kSets) {
          // An empty ring is handed back invalid after each step: the guest keeps it valid.
          CallExport("__imp__XMASetOutputBufferValid", {context});
          // Only this thread sets the input bits, so a bit seen clear stays clear until it is set
          // here. Each counted set therefore hands exactly one buffer to the decoder.
          if (CallExport("__imp__XMAIsInputBuffer0Valid", {context}) == 0) {
            CallExport("__imp__XMASetInputBuffer0Valid", {context});
            sets.fetch_add(1);
          }
          if (CallExport("__imp__XMAIsInputBuffer1Valid", {context}) == 0) {
            CallExport("__imp__XMASetInputBuffer1Valid", {context});
            sets.fetch_add(1);
          }
        }
        CallExport("__imp__XMASetOutputBufferValid", {context});
      },
      60000));
  // The last buffers are used up by the kicks still running.
  EXPECT_TRUE(Eventually([&] {
    // The output is made valid again on each poll, because a step hands it back invalid and the
    // remaining input still needs it. Bits 20 and 21 both clear mean that no buffer is pending.
    CallExport("__imp__XMASetOutputBufferValid", {context});
    return (Word(context, 0) & (3u << 20)) == 0;
  }));
  // The kicker may stop only now: its kicks are what uses up the last buffers.
  stop.store(true);
  EXPECT_TRUE(WaitForExit(kicker.get()));
  // If an export's stale copy undid the decoder's clear, a buffer would be released twice and this
  // count would be higher. If the decoder's copy undid a set, the guest would set the bit again
  // and sets would be higher.
  EXPECT_EQ(decoder_context->buffers_released() - released_before, sets.load());
}

// The numbers run from 548 to 568 without a gap, each used once; the rows are not in numeric
// order.
TEST_F(XmaExportsTest, Registrations) {
  ExpectUnitRows("xboxkrnl_audio_xma", "xboxkrnl.exe",
                 {{"XMACreateContext", 548},
                  {"XMAReleaseContext", 550},
                  {"XMAInitializeContext", 549},
                  {"XMASetLoopData", 566},
                  {"XMAGetInputBufferReadOffset", 568},
                  {"XMASetInputBufferReadOffset", 567},
                  {"XMASetInputBuffer0", 562},
                  {"XMAIsInputBuffer0Valid", 559},
                  {"XMASetInputBuffer0Valid", 558},
                  {"XMASetInputBuffer1", 563},
                  {"XMAIsInputBuffer1Valid", 561},
                  {"XMASetInputBuffer1Valid", 560},
                  {"XMAIsOutputBufferValid", 557},
                  {"XMASetOutputBufferValid", 556},
                  {"XMAGetOutputBufferReadOffset", 555},
                  {"XMASetOutputBufferReadOffset", 554},
                  {"XMAGetOutputBufferWriteOffset", 553},
                  {"XMAGetPacketMetadata", 564},
                  {"XMAEnableContext", 551},
                  {"XMADisableContext", 552},
                  {"XMABlockWhileInUse", 565}});
}

}  // namespace
}  // namespace qov::test
