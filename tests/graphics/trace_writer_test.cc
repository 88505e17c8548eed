#include "graphics/trace_writer.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "graphics/xenos.h"
#include "trace_parser.h"

namespace qov::graphics {
namespace {

namespace fs = std::filesystem;
using recording::Le32;
using recording::Parse;
using recording::ReadFile;
using recording::Record;
using recording::Trace;

// The payload of a record with an encoding field, decoded to `decoded_length` bytes.
std::vector<uint8_t> Decode(const Record& r, uint32_t encoding, size_t decoded_length) {
  if (encoding == 0) {
    EXPECT_EQ(r.payload.size(), decoded_length);
    return r.payload;
  }
  EXPECT_EQ(encoding, 1u);
  const char* data = reinterpret_cast<const char*>(r.payload.data());
  EXPECT_TRUE(snappy::IsValidCompressedBuffer(data, r.payload.size()));
  size_t length = 0;
  EXPECT_TRUE(snappy::GetUncompressedLength(data, r.payload.size(), &length));
  EXPECT_EQ(length, decoded_length);
  std::vector<uint8_t> out(length);
  EXPECT_TRUE(snappy::RawUncompress(data, r.payload.size(), reinterpret_cast<char*>(out.data())));
  return out;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Bytes that compress somewhat, like real guest data: runs with a changing pattern.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525 + 1013904223;
    v[i] = static_cast<uint8_t>((i / 7) ^ (x >> 28));
  }
  return v;
}

class TraceWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    folder_ = temp_.path();
    memory_ = Pattern(64 * 1024, 1);
  }
  test::TempFolder temp_{"qov-trace"};
  fs::path folder_;
  std::vector<uint8_t> memory_;  // stands in for the physical view
};

TEST_F(TraceWriterTest, EveryRecordKindReadsBack) {
  std::vector<uint32_t> registers(0x5003);
  std::iota(registers.begin(), registers.end(), 0x1000u);
  const std::vector<uint8_t> gamma_table = Pattern(kTraceGammaTableBytes, 2);
  const std::vector<uint8_t> gamma_pwl = Pattern(kTraceGammaPwlBytes, 3);
  const std::vector<uint8_t> edram = Pattern(xenos::GetEdramSizeBytes(), 4);
  const std::vector<uint8_t> host_copy = Pattern(2000, 5);
  const std::vector<uint8_t> packet = {0xC0, 0x01, 0x22, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  const uint32_t one_register = 0xCAFEF00D;

  const fs::path path = folder_ / "not" / "yet" / "there" / "frame.xtr";
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(path, 0x4D5307E6));
  EXPECT_TRUE(writer.is_open());
  writer.WriteRegisters(0, registers.data(), registers.size(), false);
  writer.WriteRegisters(7, &one_register, 1, true);
  writer.WriteGammaRamp(gamma_table.data(), gamma_pwl.data(), 2);
  writer.WriteEdramSnapshot(edram.data());
  writer.WritePrimaryBufferStart(0x80001000, 100);
  writer.WritePacketStart(0x2000, packet);
  writer.WriteMemoryRead(0x100, 1024);
  writer.WriteMemoryRead(0x200, 1025);
  writer.WriteMemoryWrite(0x300, host_copy.size(), host_copy.data());
  writer.WriteIndirectBufferStart(0x4000, 5);
  writer.WriteIndirectBufferEnd();
  writer.WritePacketEnd();
  writer.WritePrimaryBufferEnd();
  writer.WriteEvent(TraceEventType::Swap);
  writer.Close();
  EXPECT_FALSE(writer.is_open());

  const Trace trace = Parse(path);
  ASSERT_TRUE(trace.complete);
  ASSERT_EQ(trace.records.size(), 14u);
  // Header: version 1, "qovkit-dev" and 30 zero bytes, the title ID at 44.
  const std::vector<uint8_t>& b = trace.bytes;
  EXPECT_EQ(Le32(&b[0]), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4]), 10), "qovkit-dev");
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 14, b.begin() + 44), std::vector<uint8_t>(30, 0));
  EXPECT_EQ(Le32(&b[44]), 0x4D5307E6u);

  const std::vector<Record>& r = trace.records;
  std::vector<uint32_t> types;
  for (const Record& record : r)
    types.push_back(record.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{10, 10, 11, 8, 0, 4, 6, 6, 7, 2, 3, 5, 1, 9}));

  // Registers: first, count, execute_callbacks byte then zero padding, always compressed.
  EXPECT_EQ(r[0].fixed[1], 0u);
  EXPECT_EQ(r[0].fixed[2], 0x5003u);
  EXPECT_EQ(r[0].fixed[3], 0u);
  EXPECT_EQ(r[0].fixed[4], 1u);
  EXPECT_EQ(Decode(r[0], r[0].fixed[4], 0x5003 * 4), Bytes(registers.data(), 0x5003 * 4));
  EXPECT_EQ(r[1].fixed[1], 7u);
  EXPECT_EQ(r[1].fixed[3], 1u) << "execute_callbacks 1 and three zero bytes";
  EXPECT_EQ(r[1].fixed[4], 1u) << "a single register is compressed too";
  EXPECT_EQ(Decode(r[1], r[1].fixed[4], 4), Bytes(&one_register, 4));
  // Gamma: rw_component byte, compressed, 2,560 bytes with the table first.
  EXPECT_EQ(r[2].fixed[1], 2u);
  std::vector<uint8_t> ramp = gamma_table;
  ramp.insert(ramp.end(), gamma_pwl.begin(), gamma_pwl.end());
  EXPECT_EQ(r[2].fixed[2], 1u);
  EXPECT_EQ(Decode(r[2], r[2].fixed[2], 2560), ramp);
  // EDRAM: compressed, decoding to the EDRAM size.
  EXPECT_EQ(r[3].fixed[1], 1u);
  EXPECT_EQ(Decode(r[3], r[3].fixed[1], edram.size()), edram);
  // The buffer start is exactly 12 bytes with a zero count, whatever the count passed.
  EXPECT_EQ(r[4].fixed, (std::vector<uint32_t>{0, 0x80001000, 0}));
  EXPECT_EQ(r[5].offset - r[4].offset, 12u);
  // The packet: its dwords as given, in guest order.
  EXPECT_EQ(r[5].fixed, (std::vector<uint32_t>{4, 0x2000, 3}));
  EXPECT_EQ(r[5].payload, packet);
  // 1,024 bytes are raw; 1,025 compressed with the final length, the next record right after.
  EXPECT_EQ(r[6].fixed, (std::vector<uint32_t>{6, 0x100, 0, 1024, 1024}));
  EXPECT_EQ(r[6].payload, Bytes(memory_.data() + 0x100, 1024));
  EXPECT_EQ(r[7].fixed[2], 1u);
  EXPECT_EQ(r[7].fixed[4], 1025u);
  std::string block;
  snappy::Compress(reinterpret_cast<const char*>(memory_.data() + 0x200), 1025, &block);
  EXPECT_EQ(r[7].fixed[3], block.size()) << "the final length, not the provisional one";
  EXPECT_EQ(r[8].offset, r[7].offset + 20 + r[7].fixed[3]);
  EXPECT_EQ(Decode(r[7], 1, 1025), Bytes(memory_.data() + 0x200, 1025));
  // A host copy: base_ptr as given, bytes from the copy.
  EXPECT_EQ(r[8].fixed[1], 0x300u);
  EXPECT_EQ(Decode(r[8], r[8].fixed[2], 2000), host_copy);
  EXPECT_EQ(r[9].fixed, (std::vector<uint32_t>{2, 0x4000, 0}));
  EXPECT_EQ(r[13].fixed, (std::vector<uint32_t>{9, 0}));

  // The format's own record-size rule walks the same records.
  for (const Record& record : r) {
    const std::span<const uint8_t> rest(b.data() + record.offset, b.size() - record.offset);
    EXPECT_EQ(GetTraceRecordSize(rest), record.fixed.size() * 4 + record.payload.size());
  }
}

TEST_F(TraceWriterTest, WithoutCompressionEveryPayloadIsRaw) {
  const uint32_t registers[3] = {1, 2, 3};
  const std::vector<uint8_t> table = Pattern(kTraceGammaTableBytes, 6);
  const std::vector<uint8_t> pwl = Pattern(kTraceGammaPwlBytes, 7);
  const fs::path path = folder_ / "raw.xtr";
  TraceWriter writer(memory_.data(), false);
  ASSERT_TRUE(writer.Open(path, 1));
  writer.WriteMemoryRead(0x10, 5000);
  writer.WriteRegisters(4, registers, 3, false);
  writer.WriteGammaRamp(table.data(), pwl.data(), 1);
  writer.Close();
  const Trace trace = Parse(path);
  ASSERT_TRUE(trace.complete);
  ASSERT_EQ(trace.records.size(), 3u);
  EXPECT_EQ(trace.records[0].fixed, (std::vector<uint32_t>{6, 0x10, 0, 5000, 5000}));
  EXPECT_EQ(trace.records[0].payload, Bytes(memory_.data() + 0x10, 5000));
  EXPECT_EQ(trace.records[1].fixed, (std::vector<uint32_t>{10, 4, 3, 0, 0, 12}));
  EXPECT_EQ(trace.records[1].payload, Bytes(registers, 12));
  std::vector<uint8_t> ramp = table;
  ramp.insert(ramp.end(), pwl.begin(), pwl.end());
  EXPECT_EQ(trace.records[2].fixed, (std::vector<uint32_t>{11, 1, 0, 2560}));
  EXPECT_EQ(trace.records[2].payload, ramp);
}

TEST_F(TraceWriterTest, CachedReadsWriteEachPairOncePerFile) {
  TraceWriter writer(memory_.data());
  // Reads reported while no trace runs are not remembered.
  writer.WriteMemoryReadCached(0x10, 4);
  ASSERT_TRUE(writer.Open(folder_ / "a.xtr", 0));
  writer.WriteMemoryReadCached(0x10, 4);
  writer.WriteMemoryReadCached(0x10, 4);
  writer.WriteMemoryReadCached(0x10, 8);  // another length: another pair
  writer.WriteMemoryReadCachedNop(0x20, 4);
  writer.WriteMemoryReadCached(0x20, 4);
  writer.Close();
  ASSERT_TRUE(writer.Open(folder_ / "b.xtr", 0));
  writer.WriteMemoryReadCached(0x10, 4);  // the cache was emptied with the first file
  writer.Close();

  auto pairs = [](const Trace& trace) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Record& r : trace.records)
      out.emplace_back(r.fixed[1], r.fixed[4]);
    return out;
  };
  const Trace a = Parse(folder_ / "a.xtr");
  const Trace b = Parse(folder_ / "b.xtr");
  ASSERT_TRUE(a.complete && b.complete);
  EXPECT_EQ(pairs(a), (std::vector<std::pair<uint32_t, uint32_t>>{{0x10, 4}, {0x10, 8}}));
  EXPECT_EQ(pairs(b), (std::vector<std::pair<uint32_t, uint32_t>>{{0x10, 4}}));
}

TEST_F(TraceWriterTest, OpenWhileOpenClosesTheFirstFile) {
  test::LogCapture log;
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(folder_ / "first.xtr", 0));
  writer.WriteEvent(TraceEventType::Swap);
  ASSERT_TRUE(writer.Open(folder_ / "second.xtr", 0));
  // The first file is complete on disk while the second is still open.
  const Trace first = Parse(folder_ / "first.xtr");
  ASSERT_TRUE(first.complete);
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.records[0].type, 9u);
  writer.Close();

  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    if (line.find("TraceWriter") != std::string::npos)
      lines.push_back(line);
  }
  const std::string folder = fs::absolute(folder_).string();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[info] [gpu] TraceWriter: Opened trace file: " + folder + "/first.xtr",
                       "[info] [gpu] TraceWriter: Closed trace file",
                       "[info] [gpu] TraceWriter: Opened trace file: " + folder + "/second.xtr",
                       "[info] [gpu] TraceWriter: Closed trace file",
                   }));
}

TEST_F(TraceWriterTest, HeaderOnlyFileIsValid) {
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(folder_ / "empty.xtr", 0x12345678));
  writer.Close();
  writer.Close();  // a second close does nothing
  const Trace trace = Parse(folder_ / "empty.xtr");
  EXPECT_EQ(trace.bytes.size(), 48u);
  EXPECT_TRUE(trace.complete);
  EXPECT_TRUE(trace.records.empty());
}

TEST_F(TraceWriterTest, FailedOpenReportsAndStaysClosed) {
  test::LogCapture log;
  temp_.Write("plain_file", "x");
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(folder_ / "open.xtr", 0));
  // A folder that cannot be made (a file is in the way), and a path that is a folder.
  for (const fs::path& bad : {folder_ / "plain_file" / "sub" / "t.xtr", folder_}) {
    EXPECT_FALSE(writer.Open(bad, 0));
    EXPECT_FALSE(writer.is_open());
    EXPECT_TRUE(log.Has("[error] [gpu] TraceWriter: Failed to open trace file: " +
                        fs::absolute(bad).string()));
  }
  EXPECT_FALSE(writer.Open("", 0));
  // The first file was closed by the failed open, and nothing written since lands anywhere.
  EXPECT_EQ(ReadFile(folder_ / "open.xtr").size(), 48u);
  writer.WriteEvent(TraceEventType::Swap);
  writer.WriteMemoryRead(0, 16);
  writer.WriteMemoryReadCached(0, 16);
  writer.WriteRegisters(0, nullptr, 0, false);
  writer.WriteEdramSnapshot(nullptr);
  writer.WritePacketStart(0, std::span<const uint8_t>());
  writer.Flush();
  writer.Close();
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder_))
    ++entries;
  EXPECT_EQ(entries, 2u) << "only plain_file and open.xtr";
  EXPECT_EQ(ReadFile(folder_ / "open.xtr").size(), 48u);
}

// Over a byte array of the full 512 MiB of physical memory, so that AddressSanitizer sees any
// read outside the view (the array is zero pages until touched).
class TraceWriterBoundsTest : public TraceWriterTest {
 protected:
  static constexpr uint32_t kPhysicalSize = 0x20000000;
  void SetUp() override {
    TraceWriterTest::SetUp();
    physical_.reset(static_cast<uint8_t*>(std::calloc(kPhysicalSize, 1)));
    ASSERT_NE(physical_, nullptr);
  }
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> physical_;
};

TEST_F(TraceWriterBoundsTest, RangesStayInsidePhysicalMemory) {
  uint8_t* m = physical_.get();
  for (uint32_t i = 0; i < 8; ++i)
    m[kPhysicalSize - 8 + i] = static_cast<uint8_t>(0xA0 + i);
  for (uint32_t i = 0; i < 16; ++i)
    m[0x1000 + i] = static_cast<uint8_t>(0x10 + i);
  const std::vector<uint8_t> tail = Pattern(0x1000, 8);
  std::memcpy(m + kPhysicalSize - tail.size(), tail.data(), tail.size());

  TraceWriter writer(m);
  ASSERT_TRUE(writer.Open(folder_ / "bounds.xtr", 0));
  writer.WriteMemoryRead(0x1FFFFFF8, 16);       // runs past the end: recorded as 8 bytes
  writer.WriteMemoryRead(0x20001000, 16);       // above physical memory: its low 29 bits
  writer.WriteMemoryWrite(0xFFFFF000, 0x2000);  // both: compressed, cut to 0x1000
  writer.WriteMemoryRead(0x1FFFFFFF, 0xFFFFFFFF);
  writer.Close();

  const Trace trace = Parse(folder_ / "bounds.xtr");
  ASSERT_TRUE(trace.complete);
  ASSERT_EQ(trace.records.size(), 4u);
  const std::vector<Record>& r = trace.records;
  EXPECT_EQ(r[0].fixed, (std::vector<uint32_t>{6, 0x1FFFFFF8, 0, 8, 8}));
  EXPECT_EQ(r[0].payload, Bytes(m + kPhysicalSize - 8, 8));
  EXPECT_EQ(r[1].fixed, (std::vector<uint32_t>{6, 0x20001000, 0, 16, 16}));
  EXPECT_EQ(r[1].payload, Bytes(m + 0x1000, 16));
  EXPECT_EQ(r[2].fixed[1], 0xFFFFF000u);
  EXPECT_EQ(r[2].fixed[4], 0x1000u);
  EXPECT_EQ(Decode(r[2], r[2].fixed[2], 0x1000), tail);
  EXPECT_EQ(r[3].fixed, (std::vector<uint32_t>{6, 0x1FFFFFFF, 0, 1, 1}));
}

TEST_F(TraceWriterBoundsTest, WrappedPacketIsRecordedInExecutionOrder) {
  // A 64-byte ring at the very end of physical memory; a four-dword packet starts 8 bytes before
  // the ring's end, so its last two dwords are at the ring's start. Copying 16 bytes from the
  // header's address would read past the end of memory.
  constexpr uint32_t kRingBase = kPhysicalSize - 64;
  uint8_t* ring_memory = physical_.get() + kRingBase;
  for (uint32_t i = 0; i < 64; ++i)
    ring_memory[i] = static_cast<uint8_t>(i);
  RingBuffer ring(ring_memory, 64);
  ring.set_read_offset(56);
  const RingBuffer::ReadRange words = ring.BeginRead(16);
  ASSERT_NE(words.second, nullptr);

  TraceWriter writer(physical_.get());
  ASSERT_TRUE(writer.Open(folder_ / "wrap.xtr", 0));
  writer.WritePacketStart(kRingBase + 56, words);
  writer.WritePacketEnd();
  writer.Close();

  const Trace trace = Parse(folder_ / "wrap.xtr");
  ASSERT_TRUE(trace.complete);
  ASSERT_EQ(trace.records.size(), 2u);
  EXPECT_EQ(trace.records[0].fixed, (std::vector<uint32_t>{4, kRingBase + 56, 4}));
  EXPECT_EQ(trace.records[0].payload,
            (std::vector<uint8_t>{56, 57, 58, 59, 60, 61, 62, 63, 0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(TraceFormatTest, RecordSizesOfDamagedRecords) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dwords;
    uint64_t size;
  };
  const Case cases[] = {
      {"UnknownType", {12, 0, 0}, 0},
      {"FixedPartCutShort", {6, 0, 0}, 0},
      {"PayloadPastTheEnd", {4, 0, 2, 0}, 0},
      {"CountAsLargeAsItGets", {4, 0, 0xFFFFFFFF}, 0},
      {"PacketWithItsDwords", {4, 0, 2, 0, 0}, 20},
      {"EndRecordInALongerBuffer", {5, 4, 4}, 4},
      {"GammaLengthInItsFourthDword", {11, 0, 1, 4, 0}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.dwords.size() * 4);
    std::memcpy(bytes.data(), c.dwords.data(), bytes.size());
    EXPECT_EQ(GetTraceRecordSize(bytes), c.size);
  }
  EXPECT_EQ(GetTraceRecordSize({}), 0u);
}

}  // namespace
}  // namespace qov::graphics
