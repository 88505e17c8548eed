#pragma once

// The GPU trace file (".xtr"): what the emulated GPU executed, so that it can be replayed without
// the game. A fixed 48-byte header is followed by a flat sequence of records; there is no index,
// footer or checksum, and the header's version is the only compatibility check.
//
// Every integer of the header and of a record's fixed part is a 32-bit little-endian value (the
// two one-byte flags are followed by three zero bytes). Payloads are copied as they are: packet
// dwords and guest memory keep the guest's big-endian order; register values and gamma tables are
// host-order 32-bit values. Lengths and addresses are 32 bits wide.
//
// Record sequence: at the start of a trace one `Registers` record (all registers from index 0),
// one `GammaRamp` record, then (on the Vulkan back end) an `EdramSnapshot` and `MemoryRead`
// records of the ranges the GPU had written. Each primary-buffer execution is bracketed by
// `PrimaryBufferStart` / `PrimaryBufferEnd`; each packet by `PacketStart` (with its dwords) and
// `PacketEnd`, with the records its execution produced in between (memory reads and writes, and
// for an indirect buffer `IndirectBufferStart`, the buffer's packets, `IndirectBufferEnd`). An
// `IndirectBufferEnd` is always followed directly by the `PacketEnd` of the packet that called it.
// After the `PacketEnd` of a swap packet comes an `Event` of type `Swap`.
//
// The structures below are the exact on-disk layouts of a little-endian host.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qov::graphics {

static_assert(std::endian::native == std::endian::little,
              "the trace structures are the file's little-endian layouts");

inline constexpr uint32_t kTraceFormatVersion = 1;
// The text of the header's build_commit field, zero-padded to its 40 bytes.
inline constexpr char kTraceBuildCommit[] = "qovkit-dev";

enum class TraceCommandType : uint32_t {
  PrimaryBufferStart = 0,
  PrimaryBufferEnd = 1,
  IndirectBufferStart = 2,
  IndirectBufferEnd = 3,
  PacketStart = 4,
  PacketEnd = 5,
  MemoryRead = 6,
  MemoryWrite = 7,
  EdramSnapshot = 8,
  Event = 9,
  Registers = 10,
  GammaRamp = 11,
};
inline constexpr uint32_t kTraceCommandTypeCount = 12;

// How a payload is stored. `None`: the data itself (encoded length = data length). `Snappy`: one
// block in snappy's raw (unframed) format; the encoded length is that block's exact length.
enum class MemoryEncodingFormat : uint32_t {
  None = 0,
  Snappy = 1,
};

enum class TraceEventType : uint32_t {
  Swap = 0,  // the end of a frame
};

#pragma pack(push, 1)

struct TraceHeader {
  uint32_t version;       // kTraceFormatVersion
  char build_commit[40];  // kTraceBuildCommit, then zero bytes
  uint32_t title_id;      // of the running game's executable
};

// PrimaryBufferStart, IndirectBufferStart and PacketStart share one layout; `count` dwords follow.
// The writer stores 0 for the two buffer starts (nothing follows them). For a packet, `base_ptr`
// is the guest physical address of its header dword and the dwords are the packet as executed,
// header first, in guest byte order.
struct BufferStartCommand {
  TraceCommandType type;
  uint32_t base_ptr;
  uint32_t count;
};
using PrimaryBufferStartCommand = BufferStartCommand;
using IndirectBufferStartCommand = BufferStartCommand;
using PacketStartCommand = BufferStartCommand;

// PrimaryBufferEnd, IndirectBufferEnd and PacketEnd: the type alone.
struct BufferEndCommand {
  TraceCommandType type;
};
using PrimaryBufferEndCommand = BufferEndCommand;
using IndirectBufferEndCommand = BufferEndCommand;
using PacketEndCommand = BufferEndCommand;

// MemoryRead and MemoryWrite: `decoded_length` bytes of guest memory from `base_ptr` (whose low 29
// bits are the physical address to restore them at); `encoded_length` payload bytes follow.
struct MemoryCommand {
  TraceCommandType type;
  uint32_t base_ptr;
  MemoryEncodingFormat encoding_format;
  uint32_t encoded_length;
  uint32_t decoded_length;
};

// The whole EDRAM; the decoded length is not stored: it is xenos::GetEdramSizeBytes().
struct EdramSnapshotCommand {
  TraceCommandType type;
  MemoryEncodingFormat encoding_format;
  uint32_t encoded_length;
};

struct EventCommand {
  TraceCommandType type;
  TraceEventType event_type;
};

// `register_count` host-order 32-bit values from register `first_register` (decoded length
// 4 * register_count). `execute_callbacks` 1: the player passes each value through the register
// write with its side effects; 0: it copies the values into the register file.
struct RegistersCommand {
  TraceCommandType type;
  uint32_t first_register;
  uint32_t register_count;
  uint8_t execute_callbacks;
  uint8_t padding[3];
  MemoryEncodingFormat encoding_format;
  uint32_t encoded_length;
};

// The decoded payload is always kTraceGammaRampBytes: the 256-entry table (256 values of 32 bits),
// then the piecewise-linear table (128 entries of 3 components of 32 bits). `rw_component` is the
// read/write component index (0 to 2) of the piecewise-linear table's port.
struct GammaRampCommand {
  TraceCommandType type;
  uint8_t rw_component;
  uint8_t padding[3];
  MemoryEncodingFormat encoding_format;
  uint32_t encoded_length;
};

#pragma pack(pop)

inline constexpr uint32_t kTraceGammaTableBytes = 256 * 4;
inline constexpr uint32_t kTraceGammaPwlBytes = 128 * 3 * 4;
inline constexpr uint32_t kTraceGammaRampBytes = kTraceGammaTableBytes + kTraceGammaPwlBytes;

static_assert(sizeof(TraceHeader) == 48 && offsetof(TraceHeader, build_commit) == 4 &&
              offsetof(TraceHeader, title_id) == 44);
static_assert(sizeof(BufferStartCommand) == 12 && offsetof(BufferStartCommand, count) == 8);
static_assert(sizeof(BufferEndCommand) == 4);
static_assert(sizeof(MemoryCommand) == 20 && offsetof(MemoryCommand, encoding_format) == 8 &&
              offsetof(MemoryCommand, encoded_length) == 12 &&
              offsetof(MemoryCommand, decoded_length) == 16);
static_assert(sizeof(EdramSnapshotCommand) == 12 &&
              offsetof(EdramSnapshotCommand, encoded_length) == 8);
static_assert(sizeof(EventCommand) == 8);
static_assert(sizeof(RegistersCommand) == 24 &&
              offsetof(RegistersCommand, execute_callbacks) == 12 &&
              offsetof(RegistersCommand, encoding_format) == 16 &&
              offsetof(RegistersCommand, encoded_length) == 20);
static_assert(sizeof(GammaRampCommand) == 16 && offsetof(GammaRampCommand, rw_component) == 4 &&
              offsetof(GammaRampCommand, encoding_format) == 8 &&
              offsetof(GammaRampCommand, encoded_length) == 12);

// The total size in bytes (fixed part and payload) of the record at the start of `data`, or 0
// when the record cannot be read: an unknown type, a fixed part cut short, or a payload that runs
// past the end of `data`. Reads only within `data`.
uint64_t GetTraceRecordSize(std::span<const uint8_t> data);

}  // namespace qov::graphics
