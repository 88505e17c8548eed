// The command processor over a real runtime: its "GPU Commands" worker runs packets that the test
// writes into a ring in guest physical memory and announces through the register window, as the
// guest does; the recording back end shows what reaches a back end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/byte_stream.h"
#include "core/cvar.h"
#include "graphics/command_processor.h"
#include "graphics/flags.h"
#include "graphics/graphics_system.h"
#include "graphics/pm4_packet.h"
#include "graphics/register_names.h"
#include "graphics/trace_format.h"
#include "kernel_harness.h"
#include "nop_buffer.h"
#include "recording_graphics_system.h"
#include "sample_title.h"
#include "system/memory.h"
#include "system/user_module.h"
#include "system/xthread.h"
#include "trace_parser.h"

namespace qov::graphics {
namespace {

using recording::DrawRecord;
using recording::RecordingCommandProcessor;
using recording::RecordingGraphicsSystem;
using recording::ShaderLoadRecord;

using enum xenos::PM4Type3Opcode;

// An opcode the interpreter does not know.
constexpr auto kUnknownOpcode = static_cast<xenos::PM4Type3Opcode>(0x4D);
constexpr uint32_t kRingWords = 1024;  // a 4 KiB ring (size_log2 9)
constexpr uint32_t kWriteBackOffset = 0x8000;
constexpr uint32_t kDataOffset = 0x9000;
constexpr uint32_t kWindowWptr = GraphicsSystem::kRegisterWindowBase + 0x714;

constexpr uint32_t Type0(uint32_t index, uint32_t count, bool one_register = false) {
  return ((count - 1) << 16) | (one_register ? 0x8000u : 0u) | index;
}
constexpr uint32_t Type3(xenos::PM4Type3Opcode opcode, uint32_t count, bool predicated = false) {
  return 0xC0000000u | ((count - 1) << 16) | (static_cast<uint32_t>(opcode) << 8) |
         (predicated ? 1u : 0u);
}

class CommandProcessorTest : public qov::test::KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.tool_mode = false;
    auto graphics = std::make_unique<RecordingGraphicsSystem>();
    // Interrupts and swaps are counted exactly: no vertical blanks.
    graphics->set_vblank_enabled(false);
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
  }
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    cp_ = graphics_->recorder();
    ASSERT_NE(cp_, nullptr);
    ASSERT_TRUE(Eventually([&] { return cp_->context_set_up.load(); }));
    const uint32_t block = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
    ASSERT_NE(block, 0u);
    block_ = block;
    physical_ = memory()->ToPhysicalAddress(block);
    ASSERT_EQ(cp_->InitializeRingBuffer(physical_, 9), kRingWords * 4);
    cp_->EnableReadPointerWriteBack(physical_ + kWriteBackOffset, 6);
  }

  uint8_t* Physical(uint32_t physical) const { return memory()->PhysicalToHost(physical); }
  uint32_t Data(uint32_t offset = 0) const { return physical_ + kDataOffset + offset; }
  uint32_t LoadPhysicalBE(uint32_t physical) const {
    uint32_t word;
    std::memcpy(&word, Physical(physical), 4);
    return __builtin_bswap32(word);
  }
  void StorePhysicalBE(uint32_t physical, uint32_t value) const {
    const uint32_t word = __builtin_bswap32(value);
    std::memcpy(Physical(physical), &word, 4);
  }
  uint32_t WriteBack() const {
    return __builtin_bswap32(std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(
                                                           Physical(physical_ + kWriteBackOffset)))
                                 .load(std::memory_order_acquire));
  }

  // Writes the words at the ring's write position (wrapping) without announcing them.
  void Put(std::initializer_list<uint32_t> words) {
    for (uint32_t word : words) {
      StorePhysicalBE(physical_ + (write_index_ % kRingWords) * 4, word);
      write_index_ = (write_index_ + 1) % kRingWords;
    }
  }
  // Announces everything put so far through the register window and waits for the worker to
  // have executed it and written the read index back.
  void Kick() {
    graphics_->WriteRegister(kWindowWptr, write_index_);
    ASSERT_TRUE(Eventually([&] { return WriteBack() == write_index_; }))
        << "write back " << WriteBack() << ", write index " << write_index_;
  }
  void Run(std::initializer_list<uint32_t> words) {
    Put(words);
    Kick();
  }
  uint32_t Reg(uint32_t index) const { return cp_->ReadRegisterValue(index); }

  RecordingGraphicsSystem* graphics_ = nullptr;
  RecordingCommandProcessor* cp_ = nullptr;
  uint32_t block_ = 0;  // guest address of the physical block: ring, write-back, data
  uint32_t physical_ = 0;
  uint32_t write_index_ = 0;
};

// Header 0 and type 2 are one-word packets, a NOP passes over its words; the type-0 write after
// them shows the reader landed on the right word. A type-1 packet to one register twice keeps the
// second value, so the first register is written first.
TEST_F(CommandProcessorTest, OneWordPacketsNopsAndTypeOne) {
  Run({0, 0x80000000, Type3(PM4_NOP, 2), 0xDEAD, 0xBEEF, Type0(0x2001, 1), 0x11,
       0x40000000u | (0x7F2 << 11) | 0x7F2, 0xAAAA, 0xBBBB});
  EXPECT_EQ(Reg(0x2001), 0x11u);
  EXPECT_EQ(Reg(0x7F2), 0xBBBBu);
}

// Bit 15 sends every value to one register, in bulk mode too (no bulk run); without it the run
// goes to the back end in bulk.
TEST_F(CommandProcessorTest, TypeZeroOneRegisterAndBulkRuns) {
  const uint32_t runs_before = cp_->bulk_runs.load();
  Run({Type0(0x2010, 4, true), 1, 2, 3, 4});
  EXPECT_EQ(Reg(0x2010), 4u);
  EXPECT_EQ(Reg(0x2011), 0u);
  EXPECT_EQ(cp_->bulk_runs.load(), runs_before);
  Run({Type0(0x2020, 3), 7, 8, 9});
  EXPECT_EQ(Reg(0x2020), 7u);
  EXPECT_EQ(Reg(0x2022), 9u);
  EXPECT_EQ(cp_->bulk_runs.load(), runs_before + 1);
}

// With BRENMOOR_TYPE0_BULK=0 (read once per process, so in a fresh one) the same run is written
// one register at a time.
TEST_F(CommandProcessorTest, TypeZeroWithoutBulkMode) {
  qov::testing::ExpectInFreshProcess([&] {
    setenv("BRENMOOR_TYPE0_BULK", "0", 1);
    qov::testing::ChildChecks checks;
    const uint32_t runs_before = cp_->bulk_runs.load();
    Run({Type0(0x2020, 3), 7, 8, 9});
    checks.Check(Reg(0x2020) == 7 && Reg(0x2022) == 9, "the values land");
    checks.Check(cp_->bulk_runs.load() == runs_before, "no bulk run");
    return checks.failures();
  });
}

// A type-0 run across the ring's end: the read index wraps and the run comes in two spans.
TEST_F(CommandProcessorTest, WrappingWriteIndex) {
  // A NOP over all but the last four words brings the read index there.
  Put({Type3(PM4_NOP, kRingWords - 5)});
  write_index_ += kRingWords - 5;
  Kick();
  ASSERT_EQ(cp_->read_index(), kRingWords - 4);
  Run({Type0(0x2030, 4), 1, 2, 3, 4});
  EXPECT_EQ(write_index_, 1u);
  EXPECT_EQ(Reg(0x2030), 1u);
  EXPECT_EQ(Reg(0x2033), 4u);
}

// 0xBAADF00D, or the index already executed, is no new work; a later real index runs.
TEST_F(CommandProcessorTest, NoWorkIndicesExecuteNothing) {
  Run({Type0(0x2040, 1), 5});
  const uint32_t batches = cp_->batches.load();
  graphics_->WriteRegister(kWindowWptr, CommandProcessor::kRingWriteIndexNoWork);
  graphics_->WriteRegister(kWindowWptr, write_index_);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(cp_->batches.load(), batches);
  Run({Type0(0x2040, 1), 6});
  EXPECT_EQ(Reg(0x2040), 6u);
  EXPECT_EQ(cp_->batches.load(), batches + 1);
}

// The predicate runs a packet only while bin select & bin mask is not 0; a predicated swap never
// runs.
TEST_F(CommandProcessorTest, PredicatedPackets) {
  const uint32_t set_register = Type3(PM4_SET_CONSTANT, 2, true);
  Run({set_register, (4u << 16) | 0x50, 0x1111});  // both 0xFFFFFFFF at start
  EXPECT_EQ(Reg(0x2050), 0x1111u);
  Run({Type3(PM4_SET_BIN_SELECT_LO, 1), 0x0F, Type3(PM4_SET_BIN_MASK_LO, 1), 0xF0, set_register,
       (4u << 16) | 0x50, 0x2222});
  EXPECT_EQ(Reg(0x2050), 0x1111u);
  Run({Type3(PM4_TYPE3_0x50, 2), 0, 0xFF, set_register, (4u << 16) | 0x50, 0x3333,
       Type3(PM4_QOV_SWAP, 4, true), 0x53574150, 0x1000, 1280, 720});
  EXPECT_EQ(Reg(0x2050), 0x3333u);
  EXPECT_TRUE(cp_->swaps().empty());
}

// Constant kinds: boolean constants start at 0x4900; kind 5 writes nothing but is consumed.
TEST_F(CommandProcessorTest, SetConstantKinds) {
  Run({Type3(PM4_SET_CONSTANT, 3), (2u << 16) | 3, 0xA, 0xB, Type3(PM4_SET_CONSTANT, 2),
       (5u << 16) | 3, 0xC, Type0(0x2060, 1), 1});
  EXPECT_EQ(Reg(0x4903), 0xAu);
  EXPECT_EQ(Reg(0x4904), 0xBu);
  EXPECT_EQ(Reg(0x4905), 0u);
  EXPECT_EQ(Reg(0x2060), 1u);
}

// An unknown opcode stops the batch (the packet after it does not run) but the read index still
// moves on, and the next batch runs normally.
TEST_F(CommandProcessorTest, UnknownOpcodeStopsTheBatch) {
  Run({Type3(kUnknownOpcode, 2), 0, 0, Type0(0x2070, 1), 1});
  EXPECT_EQ(Reg(0x2070), 0u);
  EXPECT_TRUE(log().Has("Unimplemented GPU OPCODE: 0x4D\t\tCOUNT: 2"));
  EXPECT_TRUE(log().Has("**** PRIMARY RINGBUFFER: Failed to execute packet."));
  Run({Type0(0x2070, 1), 2});
  EXPECT_EQ(Reg(0x2070), 2u);
}

// Memory writes as the guest reads them: endian mode 2 gives big-endian words, mode 0 leaves them
// in host order; the event writes store the value (or the swap count) and the screen extents.
TEST_F(CommandProcessorTest, MemoryWritingPackets) {
  Run({Type3(PM4_MEM_WRITE, 3),
       Data(0) | 2,
       0x11223344,
       0x55667788,
       Type3(PM4_MEM_WRITE, 2),
       Data(8),
       0xAABBCCDD,
       Type3(PM4_EVENT_WRITE_SHD, 3),
       0x15,
       Data(0x10) | 2,
       0xCAFE,
       Type3(PM4_EVENT_WRITE_SHD, 3),
       0x80000000u,
       Data(0x14) | 2,
       0xCAFE,
       Type3(PM4_EVENT_WRITE_EXT, 2),
       0x16,
       Data(0x20),
       Type0(0x2080, 1),
       0x1234,
       Type3(PM4_REG_TO_MEM, 2),
       0x2080,
       Data(0x30) | 2});
  EXPECT_EQ(LoadPhysicalBE(Data(0)), 0x11223344u);
  EXPECT_EQ(LoadPhysicalBE(Data(4)), 0x55667788u);
  EXPECT_EQ(LoadPhysicalBE(Data(8)), 0xDDCCBBAAu);
  EXPECT_EQ(LoadPhysicalBE(Data(0x10)), 0xCAFEu);
  EXPECT_EQ(LoadPhysicalBE(Data(0x14)), cp_->swap_count());
  EXPECT_EQ(Reg(reg::VGT_EVENT_INITIATOR), 0x16u);
  const uint8_t extents[12] = {0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(Physical(Data(0x20)), extents, 12), 0);
  EXPECT_EQ(LoadPhysicalBE(Data(0x30)), 0x1234u);
}

// A wait on memory holds the worker until a guest store makes it true; a wait on the coherency
// status register completes at its first poll, because the poll answers the request first.
TEST_F(CommandProcessorTest, WaitRegMem) {
  StorePhysicalBE(Data(0x40), 0);
  Put({Type3(PM4_WAIT_REG_MEM, 5), 0x10 | 3, Data(0x40) | 2, 7, 0xFF, 0, Type0(0x2090, 1), 1});
  graphics_->WriteRegister(kWindowWptr, write_index_);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Reg(0x2090), 0u);
  ExecuteGuest(sample::kStoreWord, {block_ + kDataOffset + 0x40, 0x107});
  ASSERT_TRUE(Eventually([&] { return WriteBack() == write_index_; }));
  EXPECT_EQ(Reg(0x2090), 1u);

  Run({Type0(reg::COHER_STATUS_HOST, 1), 0x03000000, Type3(PM4_WAIT_REG_MEM, 5), 3,
       reg::COHER_STATUS_HOST, 0, 0xFFFFFFFF, 0x100, Type0(0x2091, 1), 1});
  EXPECT_EQ(Reg(0x2091), 1u);
  EXPECT_EQ(Reg(reg::COHER_STATUS_HOST), 0u);
}

std::atomic<uint32_t> interrupt_calls{0};
std::atomic<uint64_t> interrupt_log{0};  // 8 bits per call: source << 4 | processor

void RecordInterrupt(PPCContext& ctx, uint8_t*) {
  const uint32_t n = interrupt_calls.fetch_add(1);
  const uint64_t entry = (ctx.r3.u64 << 4) | system::XThread::GetCurrentThread()->active_cpu();
  interrupt_log.fetch_or(entry << (8 * n));
  EXPECT_EQ(ctx.r4.u32, 0xD00Du);
}

// Mask 0x21 calls the guest's callback for processor 0 and then 5, with source 1.
TEST_F(CommandProcessorTest, InterruptPacketCallsTheCallbackPerProcessor) {
  interrupt_calls = 0;
  interrupt_log = 0;
  graphics_->SetInterruptCallback(BindFunction(&RecordInterrupt), 0xD00D);
  Run({Type3(PM4_INTERRUPT, 1), 0x21});
  EXPECT_EQ(interrupt_calls.load(), 2u);
  EXPECT_EQ(interrupt_log.load(), 0x1510u);
}

// The swap export's 256-byte block: fetch constant 0 loaded, then one swap with the address and
// the raw size; the swap count moves.
TEST_F(CommandProcessorTest, SwapBlockReachesTheBackEnd) {
  const uint32_t before = cp_->swap_count();
  Put({Type0(0x4800, 6), 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xC0036400, 0x53574150, 0x1F000000,
       1280, 720});
  for (uint32_t i = 12; i < 64; ++i) {
    Put({0x80000000});
  }
  Kick();
  const auto swaps = cp_->swaps();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].frontbuffer_ptr, 0x1F000000u);
  EXPECT_EQ(swaps[0].width, 1280u);
  EXPECT_EQ(swaps[0].height, 720u);
  EXPECT_EQ(swaps[0].fetch_constant[0], 0xA1u);
  EXPECT_EQ(swaps[0].fetch_constant[5], 0xA6u);
  EXPECT_EQ(cp_->swap_count(), before + 1);
}

// The draw packets' decoding, each case a ring submission: the index buffer of a DMA draw (16-bit
// indices round the base down to 2 bytes, the size's top bits are the endian mode), an
// auto-indexed draw without one, the explicit major mode of primitive types from 0x10, and the
// second draw opcode, which has no visibility token.
TEST_F(CommandProcessorTest, DrawPacketsReachTheBackEnd) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    DrawRecord expected;
  };
  const Case cases[] = {
      {"DMA 16-bit",
       {Type3(PM4_DRAW_INDX, 4), 0, (30u << 16) | 4, 0x1000003, 0x40000010},
       {4, 30, true, {0, 1, 30, 0x1000002, 32}, false}},
      {"DMA 32-bit, major mode 1",
       {Type3(PM4_DRAW_INDX, 4), 0, (6u << 16) | 0x800 | 0x100 | 4, 0x2000007, 0x80000003},
       {4, 6, true, {1, 2, 6, 0x2000004, 12}, true}},
      {"auto, primitive 0x11",
       {Type3(PM4_DRAW_INDX, 2), 0, (4u << 16) | (2 << 6) | 0x11},
       {0x11, 4, false, {}, true}},
      {"second opcode, extra words",
       {Type3(PM4_DRAW_INDX_2, 3), (3u << 16) | (2 << 6) | 8, 0xAAAA, 0xBBBB},
       {8, 3, false, {}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = cp_->draws().size();
    for (uint32_t word : c.words)
      Put({word});
    Put({Type0(0x2001, 1), 0x77});  // the reader landed on the next packet
    Kick();
    const auto draws = cp_->draws();
    ASSERT_EQ(draws.size(), before + 1);
    const DrawRecord& d = draws.back();
    EXPECT_EQ(d.primitive_type, c.expected.primitive_type);
    EXPECT_EQ(d.index_count, c.expected.index_count);
    EXPECT_EQ(d.has_index_buffer, c.expected.has_index_buffer);
    EXPECT_EQ(d.index_buffer.format, c.expected.index_buffer.format);
    EXPECT_EQ(d.index_buffer.endianness, c.expected.index_buffer.endianness);
    EXPECT_EQ(d.index_buffer.count, c.expected.index_buffer.count);
    EXPECT_EQ(d.index_buffer.guest_base, c.expected.index_buffer.guest_base);
    EXPECT_EQ(d.index_buffer.length, c.expected.index_buffer.length);
    EXPECT_EQ(d.major_mode_explicit, c.expected.major_mode_explicit);
    EXPECT_EQ(Reg(0x2001), 0x77u);
    EXPECT_EQ(Reg(0x21FC), c.words[c.words[0] == Type3(PM4_DRAW_INDX_2, 3) ? 1 : 2]);
    cp_->WriteRegister(0x2001, 0);
  }
}

// Draws that do not reach the back end: too short for the initiator or the DMA size (the batch
// stops there), immediate indices (dropped, the batch goes on), index source 3, a draw that only
// feeds a visibility query (both bits of PA_SC_VIZ_QUERY; one bit alone draws), and a failed
// back-end draw, which is logged and does not stop the batch.
TEST_F(CommandProcessorTest, DrawPacketsThatDoNotDraw) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    const char* message;  // null: none
    bool batch_goes_on;
    size_t draws;
  };
  const Case cases[] = {
      {"token only",
       {Type3(PM4_DRAW_INDX, 1), 0},
       "PM4_DRAW_INDX: Packet too small, can't read VGT_DRAW_INITIATOR",
       false,
       0},
      {"no DMA size",
       {Type3(PM4_DRAW_INDX, 3), 0, (3u << 16) | 4, 0x1000},
       "PM4_DRAW_INDX: Packet too small, can't read VGT_DMA_SIZE",
       false,
       0},
      {"no DMA base",
       {Type3(PM4_DRAW_INDX_2, 1), (3u << 16) | 4},
       "PM4_DRAW_INDX_2: Packet too small, can't read VGT_DMA_BASE",
       false,
       0},
      {"immediate",
       {Type3(PM4_DRAW_INDX, 3), 0, (3u << 16) | (1 << 6) | 4, 0x00010002},
       "PM4_DRAW_INDX: Using immediate vertex indices, which are not supported yet. Report the "
       "game to Ombrel developers!",
       true,
       0},
      {"source 3", {Type3(PM4_DRAW_INDX, 2), 0, (3u << 16) | (3 << 6) | 4}, nullptr, true, 0},
      {"visibility only",
       {Type0(0x2293, 1), 0x81, Type3(PM4_DRAW_INDX, 2), 0, (3u << 16) | 0x84},
       nullptr,
       true,
       0},
      {"one visibility bit",
       {Type0(0x2293, 1), 0x80, Type3(PM4_DRAW_INDX, 2), 0, (3u << 16) | 0x84},
       nullptr,
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const size_t before = cp_->draws().size();
    for (uint32_t word : c.words)
      Put({word});
    Put({Type0(0x2001, 1), 0x55, Type0(0x2293, 1), 0});
    Kick();
    EXPECT_EQ(cp_->draws().size() - before, c.draws);
    if (c.message) {
      EXPECT_EQ(log.Count(c.message), 1u) << ::testing::PrintToString(log.Lines());
    }
    EXPECT_EQ(Reg(0x2001), c.batch_goes_on ? 0x55u : 0u);
    cp_->WriteRegister(0x2001, 0);
    cp_->WriteRegister(0x2293, 0);
  }

  test::LogCapture log;
  cp_->draw_result = false;
  Run({Type0(0x2208, 1), 5, Type3(PM4_DRAW_INDX, 2), 0, (7u << 16) | (2 << 6) | 0x104,
       Type0(0x2001, 1), 0x66});
  cp_->draw_result = true;
  EXPECT_EQ(log.Count("PM4_DRAW_INDX(7, 4, 2): Failed in backend (major_mode=1, explicit_major=1, "
                      "path_select=0, tess_mode=0, edram_mode=5)"),
            1u);
  EXPECT_EQ(Reg(0x2001), 0x66u);
}

// Visibility queries: a begin and an end raise their events, and every ended query reads as
// visible (id 33 is bit 1 of the second status register).
TEST_F(CommandProcessorTest, VisibilityQueries) {
  test::LogCapture log;
  Run({Type3(PM4_VIZ_QUERY, 1), 0x21});
  EXPECT_EQ(Reg(0x21F9), 7u);  // VGT_EVENT_INITIATOR
  EXPECT_TRUE(log.Has("Begin viz query ID 21"));
  Run({Type3(PM4_VIZ_QUERY, 1), 0x121, Type3(PM4_VIZ_QUERY, 1), 0x105});
  EXPECT_EQ(Reg(0x21F9), 8u);
  EXPECT_TRUE(log.Has("End viz query ID 21"));
  EXPECT_EQ(Reg(0xC45), 2u);
  EXPECT_EQ(Reg(0xC44), 0x20u);
}

// The depth-of-field composite skip: with the setting on, the edram mode 4 and the game's pixel
// shader current, draws are dropped and the first skip is logged once; another shader draws.
TEST_F(CommandProcessorTest, DepthOfFieldCompositeSkip) {
  cvars::brenmoor_dof_composite_nop = true;
  cp_->shader_hash = CommandProcessor::kDofCompositePixelShaderHash;
  test::LogCapture log;
  const uint32_t draw[] = {Type3(PM4_DRAW_INDX, 2), 0, (3u << 16) | (2 << 6) | 4};
  Run({Type0(0x2208, 1), 4, Type3(PM4_IM_LOAD_IMMEDIATE, 3), 1, 1, 0x12345678, draw[0], draw[1],
       draw[2], draw[0], draw[1], draw[2]});
  EXPECT_EQ(cp_->draws().size(), 0u);
  EXPECT_EQ(log.Count("[brenmoor-dof] skipped depth-of-field composite PS hash=1233F68C15FDF948 "
                      "(explicit CVar)"),
            1u);
  cp_->shader_hash = 0x1234;
  Run({Type3(PM4_IM_LOAD_IMMEDIATE, 3), 1, 1, 0x12345678, draw[0], draw[1], draw[2]});
  EXPECT_EQ(cp_->draws().size(), 1u);
  cvars::brenmoor_dof_composite_nop = false;
  cp_->shader_hash = 0;
}

// The fake sample count: an ended query (marker in words 4-5 or 2-3) gets the count in words 0
// and 4 in host order, any other block is zeroed; a negative count leaves memory alone; a block
// past the end of physical memory is not written.
TEST_F(CommandProcessorTest, SampleCountEvent) {
  const uint32_t block = Data(0x100);
  auto fill = [&](std::initializer_list<int> marked) {
    for (uint32_t i = 0; i < 8; ++i)
      StorePhysicalBE(block + 4 * i, 0x1111 * (i + 1));
    for (int i : marked)
      StorePhysicalBE(block + 4 * i, 0xFFFFFEED);
  };
  auto host_word = [&](uint32_t i) {
    uint32_t word;
    std::memcpy(&word, Physical(block + 4 * i), 4);
    return word;
  };
  struct Case {
    std::initializer_list<int> marked;
    bool ended;
  };
  for (const Case& c :
       {Case{{4, 5}, true}, Case{{2, 3}, true}, Case{{4}, false}, Case{{}, false}}) {
    fill(c.marked);
    Run({Type0(0x2325, 1), block, Type3(PM4_EVENT_WRITE_ZPD, 1), 0x41});
    for (uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(host_word(i), (c.ended && (i == 0 || i == 4)) ? 1000u : 0u) << i;
    }
  }
  EXPECT_EQ(Reg(0x21F9), 1u);

  cvars::query_occlusion_fake_sample_count = -1;
  fill({4, 5});
  Run({Type3(PM4_EVENT_WRITE_ZPD, 1), 0x41});
  EXPECT_EQ(LoadPhysicalBE(block), 0x1111u);
  cvars::query_occlusion_fake_sample_count = 1000;

  test::LogCapture log;
  Run({Type0(0x2325, 1), 0x1FFFFFF0, Type3(PM4_EVENT_WRITE_ZPD, 1), 0x41, Type0(0x2001, 1), 9});
  EXPECT_TRUE(log.Has("sample-count block at 0x1FFFFFF0 runs past the end"));
  EXPECT_EQ(Reg(0x2001), 9u);
}

// Shader loads: from guest memory (the type's low bits; a range across the end of physical
// memory or type 2 fails its packet) and from the packet (a size beyond its words is refused;
// code that wraps the ring's end reaches the back end joined, with the address of its first
// word).
TEST_F(CommandProcessorTest, ShaderLoads) {
  cp_->shader_hash = 0x42;
  const uint32_t code = Data(0x200);
  for (uint32_t i = 0; i < 4; ++i)
    StorePhysicalBE(code + 4 * i, 0xC0DE0000 + i);
  Run({Type3(PM4_IM_LOAD, 2), code | 1, (7u << 16) | 4});
  auto loads = cp_->shader_loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].shader_type, 1u);
  EXPECT_EQ(loads[0].guest_address, code);
  ASSERT_EQ(loads[0].words.size(), 4u);
  EXPECT_EQ(__builtin_bswap32(loads[0].words[3]), 0xC0DE0003u);
  ASSERT_NE(cp_->active_pixel_shader(), nullptr);
  EXPECT_EQ(cp_->active_vertex_shader(), nullptr);

  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    const char* message;
    size_t loads;
  };
  const Case failing[] = {
      {"crosses the view",
       {Type3(PM4_IM_LOAD, 2), 0x1FFFFFF0, 8},
       "PM4_IM_LOAD: 8 words at 0x1FFFFFF0 run past the end of physical memory",
       0},
      {"type 2", {Type3(PM4_IM_LOAD, 2), code | 2, 4}, nullptr, 1},
      {"immediate too long",
       {Type3(PM4_IM_LOAD_IMMEDIATE, 3), 0, 2, 0xAA},
       "PM4_IM_LOAD_IMMEDIATE: 2 code words claimed in a packet of 1 code words",
       0},
      {"immediate type 2", {Type3(PM4_IM_LOAD_IMMEDIATE, 3), 2, 1, 0xAA}, nullptr, 1},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const size_t before = cp_->shader_loads().size();
    for (uint32_t word : c.words)
      Put({word});
    Put({Type0(0x2001, 1), 0x31});
    Kick();
    EXPECT_EQ(cp_->shader_loads().size() - before, c.loads);
    EXPECT_TRUE(log.Has("Failed to execute packet"));
    if (c.message) {
      EXPECT_TRUE(log.Has(c.message));
    }
    EXPECT_EQ(Reg(0x2001), 0u);
  }

  // Move the write position to four words before the ring's end, then load six code words.
  const uint32_t pad = (kRingWords - 4 - write_index_ % kRingWords + kRingWords) % kRingWords;
  if (pad != 0) {
    Put({Type3(PM4_NOP, pad - 1)});
    for (uint32_t i = 1; i < pad; ++i)
      Put({0});
    Kick();
  }
  const uint32_t first_code = physical_ + (kRingWords - 1) * 4;  // one word before the end
  Run({Type3(PM4_IM_LOAD_IMMEDIATE, 8), 0, 6, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
  loads = cp_->shader_loads();
  const ShaderLoadRecord& wrapped = loads.back();
  EXPECT_EQ(wrapped.shader_type, 0u);
  EXPECT_EQ(wrapped.guest_address, first_code);
  ASSERT_EQ(wrapped.words.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(__builtin_bswap32(wrapped.words[i]), 0xA0 + i);
  EXPECT_NE(cp_->active_vertex_shader(), nullptr);
  cp_->shader_hash = 0;
}

// Shader storage: nothing with `store_shaders` off; a blocking set-up runs on "GPU Commands" and
// has run when the call returns; while paused it runs on the calling thread.
TEST_F(CommandProcessorTest, ShaderStorageSetUp) {
  cvars::store_shaders = false;
  graphics_->InitializeShaderStorage("cache", 0x6E1F0C37, true);
  EXPECT_EQ(cp_->shader_storage_calls.load(), 0u);
  cvars::store_shaders = true;
  graphics_->InitializeShaderStorage("cache", 0x6E1F0C37, true);
  EXPECT_EQ(cp_->shader_storage_calls.load(), 1u);
  EXPECT_EQ(cp_->shader_storage_calls_on_worker.load(), 1u);
  graphics_->InitializeShaderStorage("cache", 0x6E1F0C37, false);
  ASSERT_TRUE(Eventually([&] { return cp_->shader_storage_calls.load() == 2; }));
  graphics_->Pause();
  graphics_->InitializeShaderStorage("cache", 0x6E1F0C37, true);
  EXPECT_EQ(cp_->shader_storage_calls.load(), 3u);
  EXPECT_EQ(cp_->shader_storage_calls_on_worker.load(), 2u);
  graphics_->Resume();
}

// Guest-supplied sizes and addresses: a 0-word indirect buffer runs nothing, one that calls itself
// ends at the nesting limit, and ranges that cross the end of physical memory fail their packet.
TEST_F(CommandProcessorTest, IndirectBuffersAndRangesNearTheEnd) {
  // The self-referencing buffer: one packet that calls the buffer again.
  const uint32_t ib = Data(0x100);
  StorePhysicalBE(ib, Type3(PM4_INDIRECT_BUFFER, 2));
  StorePhysicalBE(ib + 4, ib);
  StorePhysicalBE(ib + 8, 3);
  Run({Type3(PM4_INDIRECT_BUFFER, 2), Data(0x200), 0, Type3(PM4_INDIRECT_BUFFER, 2), ib, 3,
       Type0(0x20A0, 1), 1});
  EXPECT_EQ(Reg(0x20A0), 1u);
  EXPECT_EQ(log().Count("**** INDIRECT RINGBUFFER: Failed to execute packet."), 1u);

  for (const auto& words : std::vector<std::vector<uint32_t>>{
           {Type3(PM4_INDIRECT_BUFFER, 2), 0x1FFFFFF0, 8},
           {Type3(PM4_LOAD_ALU_CONSTANT, 3), 0x1FFFFFF8, 0, 4},
           {Type3(PM4_EVENT_WRITE_EXT, 2), 0, 0x1FFFFFF8},
       }) {
    log().Clear();
    for (uint32_t word : words) {
      Put({word});
    }
    Run({Type0(0x20A1, 1), 1});
    EXPECT_EQ(Reg(0x20A1), 0u) << std::hex << words[0];
    EXPECT_TRUE(log().Has("past the end of physical memory")) << std::hex << words[0];
  }
  // A scratch write-back whose word crosses the end is dropped with a warning.
  log().Clear();
  Run({Type0(reg::SCRATCH_UMSK, 1), 1, Type0(reg::SCRATCH_ADDR, 1), 0x1FFFFFFE,
       Type0(reg::SCRATCH_REG0, 1), 5});
  EXPECT_TRUE(log().Has("past the end of physical memory; dropped"));
}

// Every handler that reads a fixed number of words, with packets of 1, k - 1, k, k + 1 and k + 6
// data words: a packet shorter than its k words is refused with one error line and nothing of it
// runs; any packet, refused or run, consumes exactly its own words, so the marker write after it
// runs (a handler that read on into the marker, or stopped short of its packet's end, would lose
// it). The words are harmless when they run: waits that hold at once, addresses in the data area,
// bin values as they start.
TEST_F(CommandProcessorTest, FixedSizeHandlersConsumeExactlyTheirPackets) {
  struct Handler {
    xenos::PM4Type3Opcode opcode;
    std::vector<uint32_t> words;  // the k words it reads
  };
  const Handler handlers[] = {
      {PM4_REG_RMW, {0x2002, 0, 0}},
      {PM4_VIZ_QUERY, {0}},
      {PM4_WAIT_FOR_IDLE, {0}},
      {PM4_IM_LOAD, {Data(0x400), 0}},
      {PM4_IM_LOAD_IMMEDIATE, {0, 0}},
      {PM4_LOAD_ALU_CONSTANT, {Data(0x400), 0, 0}},
      {PM4_INDIRECT_BUFFER_PFD, {Data(0x400), 0}},
      {PM4_INVALIDATE_STATE, {0}},
      {PM4_WAIT_REG_MEM, {7, 0x2002, 0, 0, 0}},
      {PM4_REG_TO_MEM, {0x2002, Data(0x400) | 2}},
      {PM4_INDIRECT_BUFFER, {Data(0x400), 0}},
      {PM4_COND_WRITE, {0, 0x2002, 0, 0, 0x2002, 0}},
      {PM4_TYPE3_0x50, {0, 0xFFFFFFFF}},
      {PM4_TYPE3_0x51, {0, 0xFFFFFFFF}},
      {PM4_INTERRUPT, {0}},
      {PM4_EVENT_WRITE_SHD, {0, Data(0x404) | 2, 0}},
      {PM4_EVENT_WRITE_EXT, {0, Data(0x410)}},
      {PM4_EVENT_WRITE_ZPD, {0}},
      {PM4_CONTEXT_UPDATE, {0}},
      {PM4_SET_BIN_MASK_LO, {0xFFFFFFFF}},
      {PM4_SET_BIN_MASK_HI, {0}},
      {PM4_SET_BIN_SELECT_LO, {0xFFFFFFFF}},
      {PM4_SET_BIN_SELECT_HI, {0}},
      {PM4_QOV_SWAP, {0x53574150, 0x1000, 64, 64}},
  };
  cp_->WriteRegister(reg::RB_SAMPLE_COUNT_ADDR, Data(0x420));
  uint32_t marker = 0;
  for (const Handler& h : handlers) {
    const uint32_t k = static_cast<uint32_t>(h.words.size());
    std::vector<uint32_t> sizes = {1, k - 1, k, k + 1, k + 6};
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    for (const uint32_t n : sizes) {
      if (n == 0) {
        continue;
      }
      SCOPED_TRACE(::testing::Message()
                   << "opcode 0x" << std::hex << static_cast<uint32_t>(h.opcode) << std::dec << ", "
                   << n << " data words of " << k);
      test::LogCapture log;
      Put({Type3(h.opcode, n)});
      for (uint32_t i = 0; i < n; ++i) {
        Put({i < k ? h.words[i] : 0u});
      }
      Put({Type0(0x2001, 1), ++marker});
      Kick();
      EXPECT_EQ(Reg(0x2001), marker);
      EXPECT_EQ(log.Count("Packet too small"), n < k ? 1u : 0u)
          << ::testing::PrintToString(log.Lines());
      EXPECT_FALSE(log.Has("Failed to execute packet"));
    }
  }
}

// The six words that made the shader load's pass-over run backwards for ever: a load whose count
// field says one data word is refused, and the buffer ends, in the ring, as an indirect buffer and
// as a replayed range. Shutdown then returns.
TEST_F(CommandProcessorTest, ShortShaderLoadLoopEnds) {
  const std::vector<uint32_t> six = {0x80000000, 0x80000000, 0x80000000,
                                     0xC0002700, 0x80000000, 0x80000000};
  const uint32_t buffer = Data(0x500);
  for (size_t i = 0; i < six.size(); ++i) {
    StorePhysicalBE(buffer + 4 * static_cast<uint32_t>(i), six[i]);
  }
  test::LogCapture log;
  Put({six[0], six[1], six[2], six[3], six[4], six[5], Type0(0x2001, 1), 1});
  Kick();
  EXPECT_EQ(Reg(0x2001), 1u);
  Run({Type3(PM4_INDIRECT_BUFFER, 2), buffer, 6, Type0(0x2001, 1), 2});
  EXPECT_EQ(Reg(0x2001), 2u);
  std::atomic<bool> replayed{false};
  cp_->CallInThread([&] {
    cp_->ExecutePacket(buffer, 6);
    replayed = true;
  });
  ASSERT_TRUE(Eventually([&] { return replayed.load(); }));
  EXPECT_EQ(log.Count("PM4_IM_LOAD: Packet too small (1 data words, 2 needed); skipped"), 3u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(cp_->shader_loads().empty());
  cp_->Shutdown();
  EXPECT_TRUE(cp_->context_torn_down.load());
}

// A shader load from the packet whose count field says one data word, as the last three words of
// physical memory: the size word after it lies outside the packet, so the load is refused and the
// back end is handed nothing (before, 65,535 words from there on, past the end of the view).
TEST_F(CommandProcessorTest, ShortImmediateShaderLoadAtTheEndOfTheView) {
  constexpr uint32_t kEnd = 0x20000000;
  const uint32_t words[] = {0xC0002B00, 0x00000000, 0x0000FFFF};
  for (uint32_t i = 0; i < 3; ++i) {
    StorePhysicalBE(kEnd - 12 + 4 * i, words[i]);
  }
  test::LogCapture log;
  std::atomic<bool> done{false};
  cp_->CallInThread([&] {
    cp_->ExecutePacket(kEnd - 12, 3);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_TRUE(cp_->shader_loads().empty());
  EXPECT_EQ(log.Count("PM4_IM_LOAD_IMMEDIATE: Packet too small (1 data words, 2 needed); skipped"),
            1u)
      << ::testing::PrintToString(log.Lines());
}

// Buffers of k packets that each call the buffer itself (24 and 48 words): the nesting stops one
// level below the ring's indirect buffers, so a submission runs 1 + k + k * k packets instead of
// about k^9, and the refused calls log one line per frame, not one per call.
TEST_F(CommandProcessorTest, SelfReferencingIndirectBuffersFinishPromptly) {
  uint32_t marker = 0;
  for (const uint32_t packets : {8u, 16u}) {
    SCOPED_TRACE(::testing::Message() << packets * 3 << " words");
    const uint32_t buffer = Data(0x600);
    for (uint32_t i = 0; i < packets; ++i) {
      StorePhysicalBE(buffer + 12 * i, Type3(PM4_INDIRECT_BUFFER, 2));
      StorePhysicalBE(buffer + 12 * i + 4, buffer);
      StorePhysicalBE(buffer + 12 * i + 8, packets * 3);
    }
    test::LogCapture log;
    cp_->IncrementSwapCount();  // a new frame
    Run({Type3(PM4_INDIRECT_BUFFER, 2), buffer, packets * 3, Type0(0x2001, 1), ++marker});
    EXPECT_EQ(Reg(0x2001), marker);
    EXPECT_EQ(log.Count("**** INDIRECT RINGBUFFER: Failed to execute packet."), 1u)
        << ::testing::PrintToString(log.Lines());
  }
}

// Within the nesting limit a stream can still ask for a lot of work: 20 calls of a 1 Mi-word
// buffer of long NOPs are 20 Mi words. The submission's word budget ends it with one error line
// (the marker after it does not run); the next submission runs normally.
TEST_F(CommandProcessorTest, SubmissionWordBudgetEndsARunawayStream) {
  constexpr uint32_t kBigWords = 0xFFFFF;
  uint32_t big = 0;
  const uint32_t big_guest = recording::AllocateNopBuffer(memory(), kBigWords, &big);
  ASSERT_NE(big_guest, 0u);
  const uint32_t calls = Data(0x700);
  constexpr uint32_t kCalls = 20;
  for (uint32_t i = 0; i < kCalls; ++i) {
    StorePhysicalBE(calls + 12 * i, Type3(PM4_INDIRECT_BUFFER, 2));
    StorePhysicalBE(calls + 12 * i + 4, big);
    StorePhysicalBE(calls + 12 * i + 8, kBigWords);
  }
  test::LogCapture log;
  Run({Type3(PM4_INDIRECT_BUFFER, 2), calls, kCalls * 3, Type0(0x2001, 1), 1});
  EXPECT_EQ(Reg(0x2001), 0u);
  EXPECT_EQ(log.Count("word budget"), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(log.Has("Failed to execute packet"));
  Run({Type3(PM4_INDIRECT_BUFFER, 2), big, kBigWords, Type0(0x2001, 1), 2});
  EXPECT_EQ(Reg(0x2001), 2u);
  EXPECT_EQ(log.Count("word budget"), 1u);
  memory()->SystemHeapFree(big_guest);
}

// A ring that was never set up executes nothing but still moves and writes back the read index.
TEST_F(CommandProcessorTest, RingOfSizeZero) {
  log().Clear();
  EXPECT_EQ(cp_->InitializeRingBuffer(0x1FFFFFFF, 9), 0u);  // 1 byte left: refused
  EXPECT_TRUE(log().Has("too small"));
  StorePhysicalBE(physical_, Type0(0x20B0, 1));
  StorePhysicalBE(physical_ + 4, 1);
  graphics_->WriteRegister(kWindowWptr, 2);
  ASSERT_TRUE(Eventually([&] { return WriteBack() == 2; }));
  EXPECT_EQ(Reg(0x20B0), 0u);
  EXPECT_EQ(cp_->read_index(), 2u);
}

// The sample title's own submission: translated code copies the packets into the ring and stores
// CP_RB_WPTR through the window; the read pointer comes back big-endian and the guest reads what
// the packets wrote.
TEST_F(CommandProcessorTest, SampleTitleSubmitsThroughTheWindow) {
  const uint32_t packets = block_ + 0xA000;  // guest copy of the packets
  const std::vector<uint32_t> words = {Type3(PM4_MEM_WRITE, 3),
                                       Data(0) | 2,
                                       0x11223344,
                                       0x55667788,
                                       Type3(PM4_MEM_WRITE, 2),
                                       Data(8),
                                       0xAABBCCDD,
                                       Type3(PM4_EVENT_WRITE_SHD, 3),
                                       0x15,
                                       Data(0x10) | 2,
                                       0xCAFE,
                                       Type3(PM4_EVENT_WRITE_EXT, 2),
                                       0x16,
                                       Data(0x20)};
  for (size_t i = 0; i < words.size(); ++i) {
    StoreBE32(packets + 4 * static_cast<uint32_t>(i), words[i]);
  }
  const uint32_t index = static_cast<uint32_t>(
      ExecuteGuest(sample::kGpuSubmit, {block_, write_index_, packets, words.size(), kRingWords}));
  ASSERT_EQ(index, words.size());
  ASSERT_TRUE(Eventually([&] { return WriteBack() == index; }));
  EXPECT_EQ(LoadBE32(block_ + kWriteBackOffset), index);
  const uint32_t data = block_ + kDataOffset;
  EXPECT_EQ(LoadBE32(data), 0x11223344u);
  EXPECT_EQ(LoadBE32(data + 4), 0x55667788u);
  EXPECT_EQ(LoadBE32(data + 8), 0xDDCCBBAAu);  // endian mode 0: host order
  EXPECT_EQ(LoadBE32(data + 0x10), 0xCAFEu);
  EXPECT_EQ(LoadBE32(data + 0x20), 0x00000400u);
  EXPECT_EQ(LoadBE32(data + 0x24), 0x00000400u);
  EXPECT_EQ(LoadBE32(data + 0x28), 0x00000001u);
}

// The sample's interrupt callback runs through the dispatcher for processor 0, then 5.
TEST_F(CommandProcessorTest, SampleInterruptCallback) {
  const uint32_t record = block_ + 0xB000;
  StoreBE32(record, 0);
  graphics_->SetInterruptCallback(sample::kGpuInterruptCallback, record);
  Run({Type3(PM4_INTERRUPT, 1), 0x21});
  ASSERT_EQ(LoadBE32(record), 2u);
  EXPECT_EQ(LoadBE32(record + 4), 0x100u);
  EXPECT_EQ(LoadBE32(record + 8), 0x105u);
}

// Window reads from translated code: the fixed answers and the display size of the default mode;
// two byte addresses of one word reach one register.
TEST_F(CommandProcessorTest, RegisterWindowReads) {
  struct Case {
    uint32_t index, value;
  };
  for (const Case& c : {Case{0x1961, (1280u << 16) | 720}, Case{0x194C, 0x2D0},
                        Case{0x0F00, 0x08100748}, Case{0x0F01, 0x0000200E}, Case{0x1951, 1}}) {
    EXPECT_EQ(ExecuteGuest(sample::kGpuReadRegister, {c.index * 4}), c.value)
        << std::hex << c.index;
  }
  log().Clear();
  graphics_->WriteRegister(GraphicsSystem::kRegisterWindowBase + 0x6113, 0x1234);
  EXPECT_EQ(graphics_->ReadRegister(GraphicsSystem::kRegisterWindowBase + 0x6110), 0x1234u);
  EXPECT_TRUE(log().Empty());  // the front buffer address register is written silently
  graphics_->WriteRegister(GraphicsSystem::kRegisterWindowBase + 0x2000, 7);
  EXPECT_TRUE(log().Has("Unknown GPU register 0800 write: 00000007"));
  EXPECT_EQ(ExecuteGuest(sample::kGpuReadRegister, {0x2000}), 7u);
}

// Register side effects, called as the back end's slot (the worker is idle meanwhile).
TEST_F(CommandProcessorTest, ExtendedScratchAndCoherencyRegisters) {
  log().Clear();
  cp_->WriteRegister(0x6000, 1);
  cp_->WriteRegister(0x6000, 2);
  EXPECT_EQ(log().Count("index out of bounds: 24576"), 1u);
  EXPECT_EQ(cp_->ReadRegisterValue(0x6000), 2u);
  EXPECT_EQ(cp_->ReadRegisterValue(0x6001), 0u);

  const uint32_t scratch = Data(0x300);
  std::memset(Physical(scratch), 0, 16);
  cp_->WriteRegister(reg::SCRATCH_UMSK, 0x04);
  cp_->WriteRegister(reg::SCRATCH_ADDR, scratch);
  cp_->WriteRegister(reg::SCRATCH_REG0 + 2, 0x11223344);
  cp_->WriteRegister(reg::SCRATCH_REG0 + 1, 0x55555555);
  const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(Physical(scratch), expected, 16), 0);

  cp_->WriteRegister(reg::COHER_STATUS_HOST, 0);
  EXPECT_EQ(Reg(reg::COHER_STATUS_HOST), 0x80000000u);
  cp_->WriteRegister(reg::COHER_STATUS_HOST, 0x03000000);
  qov::test::LogCapture trace(spdlog::level::trace);
  cp_->MakeCoherent();
  EXPECT_TRUE(trace.Has("action = VC | TC"));
  EXPECT_EQ(Reg(reg::COHER_STATUS_HOST), 0u);
}

// The gamma ports: the sequential 256-entry port, the PWL port and the 30-bit port, with the
// index advance, the component counter and the hook counts.
TEST_F(CommandProcessorTest, GammaRampPorts) {
  struct Step {
    uint32_t index, value;
  };
  const auto write = [&](std::initializer_list<Step> steps) {
    for (const Step& step : steps) {
      cp_->WriteRegister(step.index, step.value);
    }
  };
  // Mask 7, index 5: three writes fill entry 5 and advance to 6.
  uint32_t hooks = cp_->gamma_table_writes.load();
  write({{reg::DC_LUT_WRITE_EN_MASK, 7},
         {reg::DC_LUT_RW_INDEX, 5},
         {reg::DC_LUT_SEQ_COLOR, 0xFFC0},
         {reg::DC_LUT_SEQ_COLOR, 0xFFC0},
         {reg::DC_LUT_SEQ_COLOR, 0xFFC0}});
  EXPECT_EQ(cp_->gamma_ramp_table()[5] & 0x3FFFFFFF, 0x3FFFFFFFu);
  EXPECT_EQ(Reg(reg::DC_LUT_RW_INDEX), 6u);
  EXPECT_EQ(cp_->gamma_ramp_rw_component(), 0u);
  EXPECT_EQ(cp_->gamma_table_writes.load(), hooks + 3);

  // Mask 1: only the low channel, at the third write; one hook.
  hooks = cp_->gamma_table_writes.load();
  const uint32_t entry6 = cp_->gamma_ramp_table()[6];
  write({{reg::DC_LUT_WRITE_EN_MASK, 1},
         {reg::DC_LUT_SEQ_COLOR, 0},
         {reg::DC_LUT_SEQ_COLOR, 0},
         {reg::DC_LUT_SEQ_COLOR, 0}});
  EXPECT_EQ(cp_->gamma_ramp_table()[6], entry6 & ~0x3FFu);
  EXPECT_EQ(Reg(reg::DC_LUT_RW_INDEX), 7u);
  EXPECT_EQ(cp_->gamma_table_writes.load(), hooks + 1);

  // PWL at index 0x17F: three components, the index wraps within its low 7 bits.
  const uint32_t pwl_hooks = cp_->gamma_pwl_writes.load();
  write({{reg::DC_LUT_WRITE_EN_MASK, 7},
         {reg::DC_LUT_RW_INDEX, 0x17F},
         {reg::DC_LUT_PWL_DATA, 0xFFFFFFFF},
         {reg::DC_LUT_PWL_DATA, 0x12345678},
         {reg::DC_LUT_PWL_DATA, 0}});
  EXPECT_EQ(cp_->gamma_ramp_pwl()[127 * 3 + 0], 0xFFC0FFC0u);
  EXPECT_EQ(cp_->gamma_ramp_pwl()[127 * 3 + 1], 0x12005640u);
  EXPECT_EQ(Reg(reg::DC_LUT_RW_INDEX), 0x100u);
  EXPECT_EQ(cp_->gamma_pwl_writes.load(), pwl_hooks + 3);

  // The 30-bit port with mask 0 only advances the index.
  hooks = cp_->gamma_table_writes.load();
  const uint32_t entry0 = cp_->gamma_ramp_table()[0];
  write({{reg::DC_LUT_WRITE_EN_MASK, 0},
         {reg::DC_LUT_RW_INDEX, 0},
         {reg::DC_LUT_30_COLOR, 0x3FFFFFFF}});
  EXPECT_EQ(cp_->gamma_ramp_table()[0], entry0);
  EXPECT_EQ(Reg(reg::DC_LUT_RW_INDEX), 1u);
  EXPECT_EQ(cp_->gamma_table_writes.load(), hooks);
  // With mask 2 it takes the middle channel only.
  write({{reg::DC_LUT_WRITE_EN_MASK, 2}, {reg::DC_LUT_30_COLOR, 0x3FFFFFFF}});
  EXPECT_EQ(cp_->gamma_ramp_table()[1] & 0x3FFFFFFF,
            (cp_->gamma_ramp_table()[1] & 0x3FF003FF) | 0x000FFC00);
  EXPECT_EQ(cp_->gamma_table_writes.load(), hooks + 1);
}

// The default ramps that Initialize filled.
TEST_F(CommandProcessorTest, DefaultGammaRamps) {
  const uint32_t* table = cp_->gamma_ramp_table();
  EXPECT_EQ(table[1], (4u << 20) | (4u << 10) | 4u);
  EXPECT_EQ(table[255], (1023u << 20) | (1023u << 10) | 1023u);
  const uint32_t* pwl = cp_->gamma_ramp_pwl();
  for (uint32_t row = 0; row < 4; ++row) {
    EXPECT_EQ(pwl[row * 3], (0x200u << 16) | (row * 512));
  }
  EXPECT_EQ(pwl[127 * 3 + 2], 65472u);
}

// A read-back that timed out is still served, and the next request gets its own answer, not the
// late one.
TEST_F(CommandProcessorTest, ReadbackRequestsGetTheirOwnResults) {
  const uint32_t guest = memory()->SystemHeapAlloc(0x1000, 0x1000, 2);
  thread::Fence release_first;
  std::atomic<uint32_t> served{0};
  cp_->on_readback = [&](uint32_t physical, uint32_t) {
    if (served.fetch_add(1) == 0) {
      release_first.Wait();
      return false;
    }
    return physical == memory()->ToPhysicalAddress(guest) + 0x10;
  };
  EXPECT_FALSE(cp_->MakeGpuWritesVisibleToCpu(guest, 4, 0));
  EXPECT_TRUE(log().Has("timed out"));
  ASSERT_TRUE(Eventually([&] { return served.load() == 1; }));
  std::thread second_release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release_first.Signal();
  });
  EXPECT_TRUE(cp_->MakeGpuWritesVisibleToCpu(guest + 0x10, 4, 10000));
  second_release.join();
  EXPECT_EQ(served.load(), 2u);
  // Refused without asking the worker: size 0, a virtual address.
  EXPECT_FALSE(cp_->MakeGpuWritesVisibleToCpu(guest, 0, 100));
  EXPECT_FALSE(cp_->MakeGpuWritesVisibleToCpu(0x40001000, 4, 100));
  EXPECT_EQ(served.load(), 2u);
}

// Calls from the worker with an empty queue run inside the caller; pause waits once, resume
// without pause does nothing, and shutdown ends a paused worker.
TEST_F(CommandProcessorTest, CallsPauseResumeAndShutdown) {
  std::atomic<bool> inner_ran_inside{false};
  std::atomic<bool> outer_done{false};
  cp_->CallInThread([&] {
    bool inner = false;
    cp_->CallInThread([&] { inner = true; });
    inner_ran_inside = inner;
    outer_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return outer_done.load(); }));
  EXPECT_TRUE(inner_ran_inside.load());

  cp_->Resume();  // nothing paused
  cp_->Pause();
  cp_->Pause();
  EXPECT_TRUE(cp_->is_paused());
  std::atomic<bool> queued_ran{false};
  cp_->CallInThread([&] { queued_ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(queued_ran.load());
  cp_->Resume();
  ASSERT_TRUE(Eventually([&] { return queued_ran.load(); }));

  cp_->Pause();
  cp_->Shutdown();
  EXPECT_TRUE(cp_->context_torn_down.load());
}

// Shutdown while the worker sits in a wait that never holds, with a call queued behind it: the
// wait ends with the running flag and the queued call is dropped, not waited for. The wait word
// asks for the longest sleep between polls (0xFFFFFF ms, 16,777 s, with vertical sync on), which
// Shutdown cuts short. The register written just before the wait shows the worker has taken
// the batch: a shutdown that comes while it still idles ends it before the batch, with nothing
// written back.
TEST_F(CommandProcessorTest, ShutdownDuringAnEndlessWait) {
  ASSERT_TRUE(cvars::vsync);
  // Wait function 0 never holds.
  Put({Type0(0x20F0, 1), 1, Type3(PM4_WAIT_REG_MEM, 5), 0x10, Data(0x50), 0, 0, 0xFFFFFF00});
  graphics_->WriteRegister(kWindowWptr, write_index_);
  ASSERT_TRUE(Eventually([&] { return Reg(0x20F0) == 1; }));
  std::atomic<bool> ran{false};
  cp_->CallInThread([&] { ran = true; });
  cp_->Shutdown();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(cp_->context_torn_down.load());
  EXPECT_EQ(WriteBack(), write_index_);
}

// The graphics system's state words and the ring state go out and come back in order.
TEST_F(CommandProcessorTest, SaveAndRestore) {
  graphics_->SetInterruptCallback(0x82001234, 0x5678);
  Run({Type3(PM4_NOP, 1), 0});
  uint8_t bytes[32] = {};
  stream::ByteStream out(bytes, sizeof(bytes));
  ASSERT_TRUE(graphics_->Save(&out));
  EXPECT_EQ(out.offset, 32u);
  uint32_t words[8];
  std::memcpy(words, bytes, sizeof(words));
  const uint32_t expected[8] = {
      0x82001234, 0x5678, physical_, kRingWords * 4, 2, (1u << 6) / 4, physical_ + kWriteBackOffset,
      2};
  EXPECT_EQ(std::memcmp(words, expected, sizeof(words)), 0);

  graphics_->SetInterruptCallback(0, 0);
  cp_->InitializeRingBuffer(physical_, 4);
  stream::ByteStream in(bytes, sizeof(bytes));
  ASSERT_TRUE(graphics_->Restore(&in));
  EXPECT_EQ(graphics_->interrupt_callback(), 0x82001234u);
  EXPECT_EQ(graphics_->interrupt_callback_data(), 0x5678u);
  EXPECT_EQ(cp_->read_index(), 2u);
  // The restored ring runs on from there.
  Run({Type0(0x20E0, 1), 3});
  EXPECT_EQ(Reg(0x20E0), 3u);
}

// Trace requests and the frame trace's file: it opens after the next swap and closes at the one
// after it, which it ends with a swap event.
TEST_F(CommandProcessorTest, FrameTrace) {
  qov::test::TempFolder folder;
  system::TitleImageInfo info;
  info.title_id = 0x12345678;
  kernel_state()->SetExecutableModule(
      system::object_ref<system::UserModule>(new system::UserModule(kernel_state())), info);
  while (cp_->swap_count() != 10) {
    cp_->IncrementSwapCount();
  }
  cp_->RequestFrameTrace(folder.path());
  cp_->RequestFrameTrace(folder.path());
  EXPECT_EQ(log().Count("Frame trace already pending; ignoring."), 1u);
  cp_->BeginTracing(folder.path());
  EXPECT_TRUE(log().Has("Frame trace pending; ignoring streaming request."));

  const auto swap = {Type3(PM4_QOV_SWAP, 4), 0x53574150u, 0x1000u, 64u, 64u};
  Run(swap);
  const std::filesystem::path file = folder.path() / "12345678_10.xtr";
  EXPECT_TRUE(std::filesystem::exists(file));
  Run({Type0(0x20C0, 1), 1});
  Run(swap);
  EXPECT_EQ(cp_->trace_mode(), CommandProcessor::TraceMode::kNone);
  // The file is closed: it ends with the swap event inside the second swap packet.
  const recording::Trace trace = recording::Parse(file);
  ASSERT_TRUE(trace.complete);
  ASSERT_GE(trace.records.size(), 3u);
  const auto tail = trace.records.end() - 3;
  EXPECT_EQ(tail[0].type, uint32_t(TraceCommandType::PacketStart));
  EXPECT_EQ(tail[1].type, uint32_t(TraceCommandType::Event));
  EXPECT_EQ(tail[2].type, uint32_t(TraceCommandType::PacketEnd));
  const std::vector<uint8_t>& bytes = trace.bytes;
  uint32_t title;
  std::memcpy(&title, bytes.data() + 44, 4);
  EXPECT_EQ(title, 0x12345678u);
}

// A stream trace requested from another thread opens at the next batch (the request stays while
// no batch ran); it holds the register and gamma snapshots and then the batch of a sample
// submission record by record. A foreign StopTracing leaves the close to the worker.
TEST_F(CommandProcessorTest, StreamTraceOfASampleSubmission) {
  qov::test::TempFolder folder;
  cp_->BeginTracing(folder.path());
  cp_->StopTracing();
  EXPECT_EQ(cp_->trace_mode(), CommandProcessor::TraceMode::kStream);
  const uint32_t packets = block_ + 0xA000;
  const std::vector<uint32_t> words = {Type0(0x20D0, 2),        1,           2,
                                       Type3(PM4_MEM_WRITE, 2), Data(0) | 2, 5};
  for (size_t i = 0; i < words.size(); ++i) {
    StoreBE32(packets + 4 * static_cast<uint32_t>(i), words[i]);
  }
  const uint32_t index = static_cast<uint32_t>(
      ExecuteGuest(sample::kGpuSubmit, {block_, 0, packets, words.size(), kRingWords}));
  ASSERT_TRUE(Eventually([&] { return WriteBack() == index; }));
  cp_->StopTracing();
  ASSERT_TRUE(Eventually([&] { return log().Has("TraceWriter: Closed trace file"); }));
  EXPECT_EQ(cp_->trace_mode(), CommandProcessor::TraceMode::kNone);

  const recording::Trace trace = recording::Parse(folder.path() / "00000000_stream.xtr");
  ASSERT_TRUE(trace.complete);
  std::vector<uint32_t> types;
  for (const recording::Record& record : trace.records) {
    types.push_back(record.type);
  }
  using T = TraceCommandType;
  const std::vector<uint32_t> expected = {
      uint32_t(T::Registers),   uint32_t(T::GammaRamp), uint32_t(T::PrimaryBufferStart),
      uint32_t(T::PacketStart), uint32_t(T::PacketEnd), uint32_t(T::PacketStart),
      uint32_t(T::MemoryWrite), uint32_t(T::PacketEnd), uint32_t(T::PrimaryBufferEnd)};
  EXPECT_EQ(types, expected);
  // The type-0 packet's words as the ring holds them (big-endian).
  ASSERT_GE(trace.records.size(), 4u);
  const recording::Record& packet = trace.records[3];
  ASSERT_EQ(packet.payload.size(), 12u);
  EXPECT_EQ(recording::Le32(packet.payload.data()), __builtin_bswap32(words[0]));
  EXPECT_EQ(packet.fixed[1], physical_);
}

// The read-back settings: an explicit mode wins over the back end's default; "none" at its
// default text follows the back end, any other text is mode 0. The memexport flag follows the
// back end's value only when the back end's own setting was changed.
TEST(CommandProcessorSettingsTest, ReadbackModes) {
  using Mode = CommandProcessor::ReadbackResolveMode;
  RecordingGraphicsSystem graphics;
  RecordingCommandProcessor* cp = graphics.CreateStandalone(nullptr);
  struct Case {
    const char* text;
    bool backend_default;
    Mode mode;
  };
  for (const Case& c : {Case{"some", false, Mode::kSome}, Case{"fast", false, Mode::kFast},
                        Case{"full", true, Mode::kFull}, Case{"none", true, Mode::kFast},
                        Case{"none", false, Mode::kNone}, Case{"Full", true, Mode::kNone}}) {
    // Set directly: the registry refuses "Full", but a source it does not check may hold it.
    cvars::readback_resolve.set(c.text);
    cp->InitializeReadbackSettings(c.backend_default, true);
    EXPECT_EQ(cp->readback_resolve_mode(), c.mode) << c.text << " " << c.backend_default;
  }
  cvars::readback_resolve.set("none");
  EXPECT_FALSE(cvar::SetFlagByName("readback_resolve", "Full"));

  cp->InitializeReadbackSettings(false, false);
  EXPECT_TRUE(cp->readback_memexport());  // no back-end setting: readback_memexport (true)
  cp->set_backend_memexport_setting("readback_memexport_fast");
  cp->InitializeReadbackSettings(false, false);
  EXPECT_TRUE(cp->readback_memexport());  // its setting at the default
  ASSERT_TRUE(cvar::SetFlagByName("readback_memexport_fast", "false"));
  cp->InitializeReadbackSettings(false, false);
  EXPECT_FALSE(cp->readback_memexport());
  ASSERT_TRUE(cvar::SetFlagByName("readback_memexport_fast", "true"));
}

// The swap post effect's text: any case, '-' as '_'.
TEST(GraphicsSystemSettingsTest, SwapPostEffectNames) {
  using Effect = CommandProcessor::SwapPostEffect;
  EXPECT_EQ(GraphicsSystem::ParseSwapPostEffect("FXAA-Extreme"), Effect::kFxaaExtreme);
  EXPECT_EQ(GraphicsSystem::ParseSwapPostEffect("extreme"), Effect::kFxaaExtreme);
  EXPECT_EQ(GraphicsSystem::ParseSwapPostEffect("Fxaa"), Effect::kFxaa);
  EXPECT_EQ(GraphicsSystem::ParseSwapPostEffect(""), Effect::kNone);
}

}  // namespace
}  // namespace qov::graphics
