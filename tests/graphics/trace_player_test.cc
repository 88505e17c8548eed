// The trace reader over files built record by record, and the trace player over a real runtime:
// playback runs on "GPU Commands" through a back end that logs what reaches it. Damaged and
// hostile traces (cut records, unknown types, payloads that lie about their sizes, addresses past
// the physical view) end parsing or playback with an error line.

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/filesystem.h"
#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "graphics/pm4_packet.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_format.h"
#include "graphics/trace_player.h"
#include "graphics/trace_reader.h"
#include "graphics/xenos.h"
#include "kernel_harness.h"
#include "nop_buffer.h"
#include "system/memory.h"
#include "system/physical_heap.h"

namespace qov::graphics {
namespace {

using Command = TraceReader::Frame::Command;
using Entry = TraceReader::CommandBufferEntry;
using enum xenos::PM4Type3Opcode;

constexpr uint32_t Type0(uint32_t index, uint32_t count) {
  return ((count - 1) << 16) | index;
}
constexpr uint32_t Type3(xenos::PM4Type3Opcode opcode, uint32_t count) {
  return 0xC0000000u | ((count - 1) << 16) | (static_cast<uint32_t>(opcode) << 8);
}
// The draw packets' words are passed over by this command processor; the reader classifies them.
const std::vector<uint32_t> kDraw = {Type3(PM4_DRAW_INDX, 2), 0, 0};
constexpr uint32_t kSwapAddress = 0x1000;
const std::vector<uint32_t> kSwap = {Type3(PM4_QOV_SWAP, 4), 0x53574150, kSwapAddress, 64, 32};

// A trace file put together record by record, in the layout the format describes.
class TraceBuilder {
 public:
  explicit TraceBuilder(uint32_t version = kTraceFormatVersion) {
    Put32(version);
    const char commit[40] = "builder-commit";
    Bytes(commit, sizeof(commit));
    Put32(0x6E1F0C37);
  }
  TraceBuilder& Put32(uint32_t value) { return Bytes(&value, 4); }
  TraceBuilder& Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  TraceBuilder& Type(TraceCommandType type) { return Put32(static_cast<uint32_t>(type)); }
  // PacketStart with the words big-endian, then (unless `end` is false) PacketEnd.
  TraceBuilder& Packet(uint32_t base, const std::vector<uint32_t>& words, bool end = true) {
    Type(TraceCommandType::PacketStart).Put32(base).Put32(static_cast<uint32_t>(words.size()));
    for (uint32_t word : words) {
      Put32(__builtin_bswap32(word));
    }
    return end ? PacketEnd() : *this;
  }
  TraceBuilder& PacketEnd() { return Type(TraceCommandType::PacketEnd); }
  TraceBuilder& Swap() { return Type(TraceCommandType::Event).Put32(0); }
  TraceBuilder& IndirectStart() {
    return Type(TraceCommandType::IndirectBufferStart).Put32(0).Put32(0);
  }
  TraceBuilder& IndirectEnd() { return Type(TraceCommandType::IndirectBufferEnd); }
  // A MemoryRead of `data`; `decoded` overrides the decoded length (0: the data's size).
  TraceBuilder& MemoryRead(uint32_t base, const std::vector<uint8_t>& data, bool compress = false,
                           uint32_t decoded = 0) {
    const std::string payload = Encode(data, compress);
    Type(TraceCommandType::MemoryRead).Put32(base).Put32(compress ? 1 : 0);
    Put32(static_cast<uint32_t>(payload.size()));
    Put32(decoded ? decoded : static_cast<uint32_t>(data.size()));
    return Bytes(payload.data(), payload.size());
  }
  TraceBuilder& Registers(uint32_t first, const std::vector<uint32_t>& values, bool compress,
                          uint32_t count = 0) {
    const std::vector<uint8_t> data(
        reinterpret_cast<const uint8_t*>(values.data()),
        reinterpret_cast<const uint8_t*>(values.data() + values.size()));
    const std::string payload = Encode(data, compress);
    Type(TraceCommandType::Registers).Put32(first);
    Put32(count ? count : static_cast<uint32_t>(values.size())).Put32(0);
    Put32(compress ? 1 : 0).Put32(static_cast<uint32_t>(payload.size()));
    return Bytes(payload.data(), payload.size());
  }
  TraceBuilder& Edram(const std::vector<uint8_t>& data, uint32_t format = 1) {
    const std::string payload = Encode(data, format == 1);
    Type(TraceCommandType::EdramSnapshot).Put32(format);
    Put32(static_cast<uint32_t>(payload.size()));
    return Bytes(payload.data(), payload.size());
  }
  TraceBuilder& Gamma(const std::vector<uint32_t>& ramp, uint8_t component) {
    const std::vector<uint8_t> data(reinterpret_cast<const uint8_t*>(ramp.data()),
                                    reinterpret_cast<const uint8_t*>(ramp.data() + ramp.size()));
    const std::string payload = Encode(data, true);
    Type(TraceCommandType::GammaRamp).Put32(component).Put32(1);
    Put32(static_cast<uint32_t>(payload.size()));
    return Bytes(payload.data(), payload.size());
  }

  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }
  std::string Write(const test::TempFolder& folder, const char* name = "t.xtr") const {
    return filesystem::PathToUtf8(folder.Write(
        name, std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size())));
  }

 private:
  static std::string Encode(const std::vector<uint8_t>& data, bool compress) {
    std::string out;
    if (compress) {
      snappy::Compress(reinterpret_cast<const char*>(data.data()), data.size(), &out);
    } else {
      out.assign(data.begin(), data.end());
    }
    return out;
  }

  std::vector<uint8_t> bytes_;
};

std::vector<Command::Type> CommandTypes(const TraceReader::Frame& frame) {
  std::vector<Command::Type> types;
  for (const Command& command : frame.commands) {
    types.push_back(command.type);
  }
  return types;
}

// Frames and commands: three draws and a swap make one frame (the event ends it at the swap
// packet's end); the records after the last swap make a frame of their own; commands start where
// the previous one ended.
TEST(TraceReaderTest, FramesAndCommands) {
  test::TempFolder folder;
  test::LogCapture log;
  TraceBuilder b;
  b.Registers(0, {1, 2}, false).Packet(0x100, {Type0(0x2000, 1), 5});
  b.Packet(0x200, kDraw).Packet(0x300, kDraw).MemoryRead(0x4000, {1, 2, 3, 4}).Packet(0x400, kDraw);
  b.Packet(0x500, kSwap, false).Swap().PacketEnd();
  const size_t first_frame_end = b.size();
  b.Packet(0x100, kDraw);
  TraceReader reader;
  ASSERT_TRUE(reader.Open(b.Write(folder)));
  EXPECT_TRUE(log.Has("Mapped " + std::to_string(b.size()) + "b trace from "));
  EXPECT_TRUE(log.Has("    Commit: builder-commit"));
  EXPECT_TRUE(log.Has("  Title ID: 1847528503"));
  ASSERT_EQ(reader.frame_count(), 2u);
  const TraceReader::Frame& frame = *reader.frame(0);
  EXPECT_EQ(CommandTypes(frame),
            (std::vector<Command::Type>{Command::Type::kDraw, Command::Type::kDraw,
                                        Command::Type::kDraw, Command::Type::kSwap}));
  EXPECT_EQ(frame.record_count, 13);
  EXPECT_EQ(frame.start_ptr, reader.trace_data() + sizeof(TraceHeader));
  EXPECT_EQ(frame.end_ptr, reader.trace_data() + first_frame_end);
  EXPECT_EQ(frame.commands[0].start_ptr, frame.start_ptr);
  for (size_t i = 1; i < frame.commands.size(); ++i) {
    EXPECT_EQ(frame.commands[i].start_ptr, frame.commands[i - 1].end_ptr);
  }
  EXPECT_EQ(frame.commands[3].end_ptr, frame.end_ptr);
  PacketStartCommand head;
  std::memcpy(&head, frame.commands[2].head_ptr, sizeof(head));
  EXPECT_EQ(head.base_ptr, 0x400u);
  EXPECT_EQ(frame.command_tree->entries.size(), 4u);
  EXPECT_EQ(reader.frame(1)->commands.size(), 1u);
  EXPECT_EQ(reader.frame(1)->end_ptr, reader.trace_data() + reader.trace_size());

  reader.Close();
  EXPECT_EQ(reader.trace_data(), nullptr);
  EXPECT_EQ(reader.frame_count(), 0u);
}

// Header only: no frame; no swap: one frame of every record; a missing file: false.
TEST(TraceReaderTest, EmptyAndSwaplessTraces) {
  test::TempFolder folder;
  TraceReader reader;
  EXPECT_FALSE(reader.Open(filesystem::PathToUtf8(folder / "missing.xtr")));
  ASSERT_TRUE(reader.Open(TraceBuilder().Write(folder)));
  EXPECT_EQ(reader.frame_count(), 0u);
  TraceBuilder b;
  b.Packet(0x100, kDraw).PacketEnd().Packet(0x200, {0});
  ASSERT_TRUE(reader.Open(b.Write(folder)));
  ASSERT_EQ(reader.frame_count(), 1u);
  EXPECT_EQ(reader.frame(0)->record_count, 5);
  EXPECT_EQ(reader.frame(0)->commands.size(), 1u);
}

TEST(TraceReaderTest, VersionMismatch) {
  test::TempFolder folder;
  for (uint32_t version : {0u, 2u}) {
    test::LogCapture log;
    TraceReader reader;
    EXPECT_FALSE(reader.Open(TraceBuilder(version).Packet(0, kSwap).Write(folder)));
    EXPECT_TRUE(
        log.Has("Trace format version mismatch, code has 1, file has " + std::to_string(version)));
    EXPECT_EQ(log.Has("You need to regenerate your trace for the latest version"), version == 0);
    EXPECT_EQ(reader.frame_count(), 0u);
  }
}

// Indirect buffers: a command inside two nested buffers hangs two levels down; two ends return
// to the root and an extra end stays there.
TEST(TraceReaderTest, NestedIndirectBuffers) {
  test::TempFolder folder;
  TraceBuilder b;
  b.IndirectStart().IndirectStart().Packet(0x100, kDraw).IndirectEnd().IndirectEnd();
  b.IndirectEnd().Packet(0x200, kDraw);
  TraceReader reader;
  ASSERT_TRUE(reader.Open(b.Write(folder)));
  ASSERT_EQ(reader.frame_count(), 1u);
  const TraceReader::CommandBuffer& root = *reader.frame(0)->command_tree;
  ASSERT_EQ(root.entries.size(), 2u);
  ASSERT_EQ(root.entries[0].type, Entry::Type::kBuffer);
  EXPECT_EQ(root.entries[0].command_index, -1);
  const TraceReader::CommandBuffer& outer = *root.entries[0].subtree;
  EXPECT_EQ(outer.parent, &root);
  ASSERT_EQ(outer.entries.size(), 1u);
  const TraceReader::CommandBuffer& inner = *outer.entries[0].subtree;
  ASSERT_EQ(inner.entries.size(), 1u);
  EXPECT_EQ(inner.entries[0].type, Entry::Type::kCommand);
  EXPECT_EQ(inner.entries[0].command_index, 0);
  EXPECT_EQ(root.entries[1].type, Entry::Type::kCommand);
  EXPECT_EQ(root.entries[1].command_index, 1);
}

// Damaged files: parsing ends at the first record it cannot read, with an error line, and keeps
// what came before. A file shorter than its header is refused.
TEST(TraceReaderTest, DamagedRecordsEndParsing) {
  test::TempFolder folder;
  struct Case {
    const char* label;
    void (*damage)(TraceBuilder&);
    const char* message;
  };
  const Case cases[] = {
      {"unknown type", [](TraceBuilder& b) { b.Put32(12).Put32(0); }, "damaged record (type 12)"},
      {"huge type", [](TraceBuilder& b) { b.Put32(0xFFFFFFFF); },
       "damaged record (type 4294967295)"},
      {"cut fixed part", [](TraceBuilder& b) { b.Put32(6).Put32(0); }, "damaged record (type 6)"},
      {"payload past the end",
       [](TraceBuilder& b) { b.Type(TraceCommandType::PacketStart).Put32(0).Put32(0x40000000); },
       "damaged record (type 4)"},
      {"stray bytes", [](TraceBuilder& b) { b.Bytes("\1\2", 2); }, "damaged record (type"},
      {"deep nesting",
       [](TraceBuilder& b) {
         for (int i = 0; i < 100; ++i)
           b.IndirectStart();
       },
       "nested deeper than 64"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    TraceBuilder b;
    b.Packet(0x100, kDraw).Packet(0x200, kSwap, false).Swap().PacketEnd().Packet(0x300, kDraw);
    c.damage(b);
    TraceReader reader;
    ASSERT_TRUE(reader.Open(b.Write(folder))) << c.label;
    EXPECT_TRUE(log.Has(c.message)) << c.label;
    ASSERT_EQ(reader.frame_count(), 2u) << c.label;
    EXPECT_EQ(reader.frame(0)->commands.size(), 2u) << c.label;
    EXPECT_EQ(reader.frame(1)->commands.size(), 1u) << c.label;
  }
  TraceReader reader;
  EXPECT_FALSE(reader.Open(filesystem::PathToUtf8(folder.Write("short.xtr", "\1\0\0\0"))));
}

// Payload decoding with bounds: a raw payload up to the destination's size; a snappy block only
// when it states exactly the destination's size and is whole.
TEST(TracePlayerDecodeTest, PayloadBounds) {
  const std::string data(64, 'x');
  std::string block;
  snappy::Compress(data.data(), data.size(), &block);
  const std::string cut = block.substr(0, block.size() - 2);
  struct Case {
    MemoryEncodingFormat format;
    const std::string* payload;
    size_t destination;
    bool ok;
  };
  const Case cases[] = {
      {MemoryEncodingFormat::None, &data, 64, true},
      {MemoryEncodingFormat::None, &data, 100, true},
      {MemoryEncodingFormat::None, &data, 63, false},
      {MemoryEncodingFormat::Snappy, &block, 64, true},
      {MemoryEncodingFormat::Snappy, &block, 65, false},
      {MemoryEncodingFormat::Snappy, &block, 63, false},
      {MemoryEncodingFormat::Snappy, &cut, 64, false},
      {MemoryEncodingFormat(2), &data, 64, false},
  };
  for (const Case& c : cases) {
    // The destination is exactly as large as it claims, so AddressSanitizer sees any overrun.
    std::vector<uint8_t> destination(c.destination, 0);
    EXPECT_EQ(
        TracePlayer::DecodePayload(c.format, reinterpret_cast<const uint8_t*>(c.payload->data()),
                                   c.payload->size(), destination.data(), destination.size()),
        c.ok)
        << static_cast<uint32_t>(c.format) << " " << c.payload->size() << " " << c.destination;
    if (c.ok) {
      EXPECT_EQ(std::string(destination.begin(), destination.begin() + 64), data);
    }
  }
}

// A back end that logs what playback hands it.
class PlaybackCommandProcessor final : public CommandProcessor {
 public:
  using CommandProcessor::CommandProcessor;

  void ClearCaches() override { Log("clear"); }
  void IssueSwap(uint32_t ptr, uint32_t width, uint32_t height) override {
    Log("swap " + std::to_string(ptr) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  void NotifyTraceMemoryWritten(uint32_t base, uint32_t length) override {
    Log("memory " + std::to_string(base) + " " + std::to_string(length));
  }
  void RestoreEdramSnapshot(const void* snapshot) override {
    const auto* bytes = static_cast<const uint8_t*>(snapshot);
    Log("edram " + std::to_string(bytes[0]) + " " +
        std::to_string(bytes[xenos::GetEdramSizeBytes() - 1]));
  }
  bool SetupContext() override { return CommandProcessor::SetupContext(); }
  void TeardownContext() override { CommandProcessor::TeardownContext(); }
  Shader* LoadGuestShader(uint32_t, uint32_t, const uint32_t*, uint32_t) override {
    return nullptr;
  }
  bool IssueDraw(xenos::PrimitiveType, uint32_t, IndexBufferInfo*, bool) override { return true; }
  bool IssueCopy() override { return true; }

  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(log_);
    return taken;
  }

 private:
  void Log(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
};

class PlaybackGraphicsSystem final : public GraphicsSystem {
 public:
  std::string name() const override { return "Playback"; }
  PlaybackCommandProcessor* processor() const {
    return static_cast<PlaybackCommandProcessor*>(command_processor());
  }

 protected:
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override {
    return std::make_unique<PlaybackCommandProcessor>(this, kernel_state());
  }
};

class TracePlayerTest : public test::KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.tool_mode = false;
    auto graphics = std::make_unique<PlaybackGraphicsSystem>();
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
  }
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    cp_ = graphics_->processor();
    ASSERT_NE(cp_, nullptr);
  }
  uint32_t Reg(uint32_t index) const { return cp_->ReadRegisterValue(index); }
  // Plays the whole record area on "GPU Commands" and waits for the end.
  void PlayAll(TracePlayer& player, size_t size, TracePlaybackMode mode) {
    const uint8_t* records = player.trace_data() + sizeof(TraceHeader);
    cp_->CallInThread([&player, records, size, mode] {
      player.PlayTrace(records, size - sizeof(TraceHeader), mode, false);
    });
    player.WaitOnPlayback();
  }
  uint32_t PhysicalBE(uint32_t physical) const {
    uint32_t word;
    std::memcpy(&word, memory()->PhysicalToHost(physical), 4);
    return __builtin_bswap32(word);
  }

  PlaybackGraphicsSystem* graphics_ = nullptr;
  PlaybackCommandProcessor* cp_ = nullptr;
  test::TempFolder folder_;
};

// A frame of three draws and a swap, each draw after a memory read of its own and a register
// write: SeekCommand(1) from -1 plays from the frame start to the second draw's end with cache
// clearing; SeekCommand(3) goes on from there to the swap without it; going back to 0 starts over.
// The packets' words land at their recorded addresses.
TEST_F(TracePlayerTest, SeeksPlayTheirRanges) {
  TraceBuilder b;
  for (uint32_t i = 0; i < 3; ++i) {
    b.MemoryRead(0x10000 * (i + 1), std::vector<uint8_t>(16, uint8_t(i)), i == 1);
    b.Packet(0x20000 + 0x100 * i, {Type0(0x2000 + i, 1), 10 + i});
    b.Packet(0x30000 + 0x100 * i, kDraw);
  }
  b.Packet(0x40000, kSwap, false).Swap().PacketEnd();
  TracePlayer player(graphics_);
  ASSERT_TRUE(player.Open(b.Write(folder_)));
  ASSERT_EQ(player.frame_count(), 1u);
  ASSERT_EQ(player.GetCurrentFrame()->commands.size(), 4u);

  // Frame 0 is already current: nothing is queued.
  player.SeekFrame(0);
  EXPECT_FALSE(player.is_playing());
  player.SeekCommand(1);
  player.WaitOnPlayback();
  EXPECT_EQ(cp_->TakeLog(),
            (std::vector<std::string>{"clear", "memory 65536 16", "memory 131072 16"}));
  EXPECT_EQ(Reg(0x2001), 11u);
  EXPECT_EQ(Reg(0x2002), 0u);
  EXPECT_EQ(PhysicalBE(0x30100), Type3(PM4_DRAW_INDX, 2));
  EXPECT_FALSE(player.is_playing());
  // Progress stands at the last record's start: the second draw's packet end.
  const TraceReader::Frame& frame = *player.GetCurrentFrame();
  const float range = static_cast<float>(frame.commands[1].end_ptr - frame.start_ptr);
  EXPECT_EQ(player.playback_percent(), static_cast<uint32_t>((range - 4) / range * 10000.0f));

  player.SeekCommand(3);
  player.WaitOnPlayback();
  EXPECT_EQ(cp_->TakeLog(), (std::vector<std::string>{"memory 196608 16", "swap 4096 64x32"}));
  EXPECT_EQ(Reg(0x2002), 12u);

  player.SeekCommand(0);
  player.WaitOnPlayback();
  EXPECT_EQ(cp_->TakeLog(), (std::vector<std::string>{"clear", "memory 65536 16"}));
  EXPECT_EQ(player.current_command_index(), 0);

  player.ReplayCurrentFrame();
  player.WaitOnPlayback();
  EXPECT_EQ(player.current_command_index(), 3);
  EXPECT_EQ(cp_->TakeLog().size(), 4u);
}

// The replay thread's sequence over a trace of two frames: frame 0 plays up to its swap (the
// packet with the swap event ends the playback, not the frame's range), the snapshots reach the
// command processor, and a packet end without a start executes nothing.
TEST_F(TracePlayerTest, ReplaySequenceAndSnapshots) {
  std::vector<uint32_t> gamma(kTraceGammaRampBytes / 4);
  for (uint32_t i = 0; i < gamma.size(); ++i) {
    gamma[i] = i * 3;
  }
  std::vector<uint8_t> edram(xenos::GetEdramSizeBytes(), 0);
  edram.front() = 7;
  edram.back() = 9;
  TraceBuilder b;
  b.Registers(0x2100, {0xAB, 0xCD}, true).Gamma(gamma, 2).Edram(edram);
  b.PacketEnd();
  b.Packet(0x40000, kSwap, false).Swap().PacketEnd();
  b.Packet(0x40100, {Type0(0x2102, 1), 1});
  b.Packet(0x40200, kSwap, false).Swap().PacketEnd();
  TracePlayer player(graphics_);
  ASSERT_TRUE(player.Open(b.Write(folder_)));
  ASSERT_EQ(player.frame_count(), 2u);
  player.SeekFrame(0);
  player.SeekCommand(static_cast<int>(player.GetCurrentFrame()->commands.size()) - 1);
  player.WaitOnPlayback();
  EXPECT_EQ(cp_->TakeLog(), (std::vector<std::string>{"clear", "edram 7 9", "swap 4096 64x32"}));
  EXPECT_EQ(Reg(0x2100), 0xABu);
  EXPECT_EQ(Reg(0x2101), 0xCDu);
  EXPECT_EQ(cp_->gamma_ramp_table()[5], 15u);
  EXPECT_EQ(cp_->gamma_ramp_pwl()[0], 256u * 3);
  EXPECT_EQ(cp_->gamma_ramp_rw_component(), 2u);

  // The whole trace with a break on swap stops after the first swap packet.
  PlayAll(player, player.trace_size(), TracePlaybackMode::kBreakOnSwap);
  EXPECT_EQ(cp_->TakeLog().back(), "swap 4096 64x32");
  EXPECT_EQ(Reg(0x2102), 0u);
  PlayAll(player, player.trace_size(), TracePlaybackMode::kUntilEnd);
  EXPECT_EQ(cp_->TakeLog().size(), 3u);  // edram and two swaps
  EXPECT_EQ(Reg(0x2102), 1u);
}

// Hostile records: each ends playback (or, for a payload that does not decode, skips its restore)
// with an error line, writes nothing outside the physical view and still signals the end. The
// register after the bad record shows whether playback went on.
TEST_F(TracePlayerTest, HostileRecords) {
  struct Case {
    const char* label;
    void (*record)(TraceBuilder&);
    const char* message;
    bool goes_on;
  };
  const Case cases[] = {
      {"packet past the view",
       [](TraceBuilder& b) {
         b.Packet(0x1FFFFFFC, {0, 0});
       },
       "runs past the end of physical memory", false},
      {"packet at 0xFFFFFFFF", [](TraceBuilder& b) { b.Packet(0xFFFFFFFF, {0}); },
       "runs past the end of physical memory", false},
      {"memory read past the view",
       [](TraceBuilder& b) { b.MemoryRead(0x1FFFFFF8, std::vector<uint8_t>(16, 1)); },
       "runs past the end of physical memory", false},
      {"raw payload longer than its decoded length",
       [](TraceBuilder& b) { b.MemoryRead(0x50000, std::vector<uint8_t>(16, 1), false, 8); },
       "could not be decoded", true},
      {"snappy block of another size",
       [](TraceBuilder& b) { b.MemoryRead(0x50000, std::vector<uint8_t>(16, 1), true, 0x1000000); },
       "could not be decoded", true},
      {"register count of 0xFFFFFFFF",
       [](TraceBuilder& b) {
         b.Registers(0, {1, 2}, false, 0xFFFFFFFF);
       },
       "larger than the register file", false},
      {"register block of another size",
       [](TraceBuilder& b) {
         b.Registers(0x2103, {1, 2}, true, 3);
       },
       "not restored", true},
      {"EDRAM of an unknown format",
       [](TraceBuilder& b) {
         b.Edram({1, 2, 3}, 7);
       },
       "not restored", true},
      {"unknown record type", [](TraceBuilder& b) { b.Put32(12).Put32(0).Put32(0); },
       "TracePlayer: damaged record (type 12)", false},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    cp_->register_file().Set(0x2104, 0);
    TraceBuilder b;
    c.record(b);
    b.Packet(0x60000, {Type0(0x2104, 1), 4});
    TracePlayer player(cp_);
    ASSERT_TRUE(player.Open(b.Write(folder_)));
    // The whole record area, also where parsing stopped.
    PlayAll(player, b.size(), TracePlaybackMode::kUntilEnd);
    EXPECT_TRUE(log.Has(c.message)) << c.label;
    EXPECT_EQ(Reg(0x2104), c.goes_on ? 4u : 0u) << c.label;
    EXPECT_EQ(Reg(0x2103), 0u) << c.label;
    for (const std::string& line : cp_->TakeLog()) {
      EXPECT_EQ(line.rfind("edram", 0), std::string::npos) << c.label;
    }
  }
}

// A gamma-ramp record whose read/write component is above 2 is skipped with one warning: its
// tables are not restored and the component counter keeps a value the ports can use, so the PWL
// port write that follows (at row 0x7F, every component enabled, set without side effects) lands
// in the table's last row instead of hundreds of bytes past the command processor.
TEST_F(TracePlayerTest, GammaRampOfAComponentAbove2IsSkipped) {
  std::vector<uint32_t> ramp(kTraceGammaRampBytes / 4, 0x155);
  TraceBuilder b;
  b.Gamma(ramp, 200);
  b.Registers(reg::DC_LUT_RW_INDEX, {0x7F, 0, 0, 0, 0, 0xFFFFFFFF}, false);
  b.Packet(0x60000, {Type0(reg::DC_LUT_PWL_DATA, 1), 0x12345678});
  const uint32_t entry5 = cp_->gamma_ramp_table()[5];
  test::LogCapture log;
  TracePlayer player(cp_);
  ASSERT_TRUE(player.Open(b.Write(folder_)));
  PlayAll(player, b.size(), TracePlaybackMode::kUntilEnd);
  EXPECT_EQ(log.Count("TracePlayer: gamma ramp with read/write component 200"), 1u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(cp_->gamma_ramp_table()[5], entry5);
  EXPECT_EQ(cp_->gamma_ramp_pwl()[127 * 3 + 0], 0x12345678u & 0xFFC0FFC0u);
  EXPECT_EQ(cp_->gamma_ramp_rw_component(), 1u);
}

// A playback range is one submission: twenty recorded calls of a 1 Mi-word buffer of long NOPs
// (20 Mi words) spend one word budget, so playback ends with one error line before the register
// write after them, instead of giving every recorded packet a budget of its own.
TEST_F(TracePlayerTest, PlaybackRangeSpendsOneWordBudget) {
  constexpr uint32_t kBigWords = 0xFFFFF;
  uint32_t big = 0;
  const uint32_t big_guest = recording::AllocateNopBuffer(memory(), kBigWords, &big);
  ASSERT_NE(big_guest, 0u);
  TraceBuilder b;
  for (uint32_t i = 0; i < 20; ++i) {
    b.Packet(0x60000 + 12 * i, {Type3(PM4_INDIRECT_BUFFER, 2), big, kBigWords});
  }
  b.Packet(0x61000, {Type0(0x2104, 1), 4});
  cp_->register_file().Set(0x2104, 0);
  test::LogCapture log;
  TracePlayer player(cp_);
  ASSERT_TRUE(player.Open(b.Write(folder_)));
  PlayAll(player, b.size(), TracePlaybackMode::kUntilEnd);
  EXPECT_EQ(log.Count("word budget"), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(Reg(0x2104), 0u);
  memory()->SystemHeapFree(big_guest);
}

// A stream trace that the command processor recorded from its ring plays back to the same state
// and swaps. Its middle packet wrapped at the ring's end: it was recorded as executed, and playback
// writes it in one piece from its header's address (running on past the ring's end) and executes
// it there.
TEST_F(TracePlayerTest, RecordedRingReplaysWithItsWrappedPacket) {
  constexpr uint32_t kRingWords = 1024;
  const uint32_t block = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
  ASSERT_NE(block, 0u);
  const uint32_t ring = memory()->ToPhysicalAddress(block);
  ASSERT_EQ(cp_->InitializeRingBuffer(ring, 9), kRingWords * 4);
  cp_->EnableReadPointerWriteBack(ring + 0x8000, 6);
  uint32_t write_index = 0;
  auto put = [&](const std::vector<uint32_t>& words) {
    for (uint32_t word : words) {
      StoreBE32(block + (write_index % kRingWords) * 4, word);
      write_index = (write_index + 1) % kRingWords;
    }
  };
  auto kick = [&] {
    graphics_->WriteRegister(GraphicsSystem::kRegisterWindowBase + 0x714, write_index);
    return Eventually([&] { return LoadBE32(block + 0x8000) == write_index; });
  };
  // Up to three words before the ring's end, before the trace starts.
  std::vector<uint32_t> nop(kRingWords - 3, 0);
  nop[0] = Type3(PM4_NOP, kRingWords - 4);
  put(nop);
  ASSERT_TRUE(kick());
  cp_->BeginTracing(folder_.path());
  put({Type0(0x2110, 4), 1, 2, 3, 4});  // wraps after its third word
  put(kSwap);
  put({Type0(0x2114, 1), 5});
  ASSERT_TRUE(kick());
  EXPECT_EQ(Reg(0x2113), 4u);
  cp_->StopTracing();
  ASSERT_TRUE(Eventually([&] { return log().Has("TraceWriter: Closed trace file"); }));
  EXPECT_EQ(cp_->TakeLog(), std::vector<std::string>{"swap 4096 64x32"});

  for (uint32_t index = 0x2110; index <= 0x2114; ++index) {
    cp_->register_file().Set(index, 0);
  }
  TracePlayer player(graphics_);
  ASSERT_TRUE(player.Open(filesystem::PathToUtf8(folder_ / "00000000_stream.xtr")));
  ASSERT_EQ(player.frame_count(), 2u);
  player.SeekFrame(0);
  player.SeekCommand(static_cast<int>(player.GetCurrentFrame()->commands.size()) - 1);
  player.WaitOnPlayback();
  EXPECT_EQ(cp_->TakeLog(), (std::vector<std::string>{"clear", "swap 4096 64x32"}));
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Reg(0x2110 + i), i + 1);
  }
  EXPECT_EQ(Reg(0x2114), 0u);  // after the swap: the next frame
  // The wrapped packet's last two words now follow it past the ring's end.
  EXPECT_EQ(PhysicalBE(ring + kRingWords * 4), 3u);
  EXPECT_EQ(PhysicalBE(ring + kRingWords * 4 + 4), 4u);
  player.SeekFrame(1);
  player.WaitOnPlayback();
  EXPECT_EQ(Reg(0x2114), 5u);
}

// The player commits the free runs of the 64 KiB-page physical heap and leaves what start-up (and
// the system heap, through another window) holds as it was.
TEST_F(TracePlayerTest, CommitsTheFreeRunsOfThePhysicalHeap) {
  const uint32_t block = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
  ASSERT_NE(block, 0u);
  const uint32_t physical = memory()->ToPhysicalAddress(block);
  memory::PhysicalHeap* heap = memory()->vA0000000();
  constexpr uint32_t kFree = 0xA0000000 + 0x10000000;
  memory::RegionInfo before;
  ASSERT_TRUE(heap->QueryRegionInfo(kFree, &before));
  ASSERT_EQ(before.state, 0u);
  TracePlayer player(graphics_);
  memory::RegionInfo after;
  ASSERT_TRUE(heap->QueryRegionInfo(kFree, &after));
  EXPECT_EQ(after.state, memory::kPageStateCommitted);
  EXPECT_EQ(after.protect, memory::kGuestProtectRead | memory::kGuestProtectWrite);
  memory::RegionInfo held;
  ASSERT_TRUE(heap->QueryRegionInfo(0xA0000000 + (physical & ~0xFFFFu), &held));
  EXPECT_EQ(held.state, 0u);  // the page belongs to the 0xE0000000 window
}

}  // namespace
}  // namespace qov::graphics
