#pragma once

// The GPU trace writer: writes the records of trace_format.h into one file while a frame trace or
// a streaming trace runs. The command processor owns it and reports buffers, packets and events;
// the shared memory, primitive processor, render-target cache, draw extent estimator and CPU
// vertex interpreter hold a plain (possibly null) pointer to the same writer and add the guest
// memory they read. Every record writer does nothing while no file is open, so callers need not
// test `is_open` first.
//
// Records land in the file in call order. Memory payloads longer than 1,024 bytes, and always the
// EDRAM, register and gamma snapshots, are compressed with snappy straight into the file (no
// intermediate buffer): the record's head is written with a provisional length, the block is
// streamed after it, and the head is rewritten in place with the final length.
//
// Guest memory is read through the physical view given at construction: an address is reduced to
// its low 29 bits and a range is cut at the end of the 512 MiB of physical memory (the record then
// holds the shorter length), so no record reads outside the view.
//
// Not thread-safe: all calls come from the GPU thread. Write, seek and position errors of an open
// file are not checked; only a failed `Open` is reported (logged, and the writer stays closed).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <span>

#include "core/ring_buffer.h"
#include "graphics/trace_format.h"

namespace qov::graphics {

class TraceWriter {
 public:
  // Memory payloads of at most this many bytes are stored raw.
  static constexpr uint32_t kCompressionThreshold = 1024;

  // `membase`: the host address of guest physical address 0 (Memory::physical_membase()), whose
  // 512 MiB are readable. With `compress_output` false every payload is stored raw.
  explicit TraceWriter(const uint8_t* membase, bool compress_output = true);
  // Closes a file that is still open.
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Closes any open file, makes `path` absolute, creates its missing parent folders, creates or
  // truncates the file and writes the header {version 1, "qovkit-dev", title_id}. Logs
  // "TraceWriter: Opened trace file: {}" on success and "TraceWriter: Failed to open trace
  // file: {}" (error) on any failure, after which no file is open. Never throws. Returns
  // `is_open()`.
  bool Open(const std::filesystem::path& path, uint32_t title_id);
  // Flushes and closes the file and logs "TraceWriter: Closed trace file"; nothing without a file.
  void Close();
  void Flush();
  bool is_open() const { return file_ != nullptr; }

  // The buffer starts store a count of 0 and no dwords: the count argument is not recorded.
  void WritePrimaryBufferStart(uint32_t base_ptr, uint32_t count);
  void WritePrimaryBufferEnd();
  void WriteIndirectBufferStart(uint32_t base_ptr, uint32_t count);
  void WriteIndirectBufferEnd();

  // A PacketStart record at `base_ptr` (the guest physical address of the header dword) holding
  // the packet's dwords as the ring reader holds them: `first` and then `second` (the part after
  // a wrap to the ring's start), in execution order. The record holds (first + second) / 4 whole
  // dwords.
  void WritePacketStart(uint32_t base_ptr, std::span<const uint8_t> first,
                        std::span<const uint8_t> second = {});
  // The same for a range that RingBuffer::BeginRead returned.
  void WritePacketStart(uint32_t base_ptr, const RingBuffer::ReadRange& words);
  void WritePacketEnd();

  // A MemoryRead / MemoryWrite record of `length` bytes at guest address `base_ptr`. The bytes come
  // from `host_ptr` when it is given (a host copy of the range), else from the physical view. The
  // range is cut at the end of physical memory.
  void WriteMemoryRead(uint32_t base_ptr, uint32_t length, const void* host_ptr = nullptr);
  void WriteMemoryWrite(uint32_t base_ptr, uint32_t length, const void* host_ptr = nullptr);
  // WriteMemoryRead only for a (base_ptr, length) pair not written through this cache since the
  // file was opened; two lengths at one address are two pairs.
  void WriteMemoryReadCached(uint32_t base_ptr, uint32_t length);
  // Marks the pair as written without writing anything.
  void WriteMemoryReadCachedNop(uint32_t base_ptr, uint32_t length);

  // The whole EDRAM: xenos::GetEdramSizeBytes() bytes from `snapshot`.
  void WriteEdramSnapshot(const void* snapshot);
  void WriteEvent(TraceEventType event_type);
  // `register_count` host-order values from `register_values`.
  void WriteRegisters(uint32_t first_register, const uint32_t* register_values,
                      uint32_t register_count, bool execute_callbacks);
  // The 256-entry table (kTraceGammaTableBytes) and the piecewise-linear table
  // (kTraceGammaPwlBytes), stored as one payload, table first.
  void WriteGammaRamp(const void* gamma_table, const void* gamma_pwl, uint8_t rw_component);

 private:
  void WriteMemoryCommand(TraceCommandType type, uint32_t base_ptr, uint32_t length,
                          const void* host_ptr);
  // Writes `head` (a record's fixed part with `encoding_format` and `encoded_length` fields) and
  // `length` payload bytes: raw, or with `compress` as one snappy block, the head rewritten with
  // the block's length afterwards.
  template <typename Head>
  void WriteRecord(Head head, const void* payload, size_t length, bool compress);
  // One write of a record that has no payload; nothing without a file.
  template <typename Command>
  void WriteCommand(const Command& command);
  void WriteBytes(const void* bytes, size_t length);

  std::set<uint64_t> cached_memory_reads_;
  const uint8_t* membase_;
  FILE* file_ = nullptr;
  std::unique_ptr<char[]> file_buffer_;  // the stream's buffer, kept across files
  bool compress_output_;
};

}  // namespace qov::graphics
