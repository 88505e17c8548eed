#pragma once

// One of the decoder's 320 XMA contexts and the decoding step that runs on it.
//
// The guest describes a context's work in a 64-byte record in guest physical memory: up to two
// input buffers of 2,048-byte packets, a ring of 256-byte output blocks, the stream's sample
// rate and channel count, a loop region and the read position. Each kick makes the "XMA Decoder"
// thread run one step: read the record, cut the next frames out of the packets (a frame may run
// on into a later packet), decode them through the context's frame decoder, convert the samples
// to big-endian 16-bit PCM into the ring until it is full or the input is used up, and write back
// the fields the decoder owns, keeping whatever the guest changed meanwhile.
//
// Everything in a record is guest data: every address and length taken from it is checked in
// 64-bit arithmetic against the 512 MiB physical view and the context's own buffers before use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/log_limiter.h"
#include "audio/xma_frame_decoder.h"

namespace qov {
class RingBuffer;
}

namespace qov::audio {

inline constexpr uint32_t kXmaPhysicalMemorySize = 0x20000000;
inline constexpr uint32_t kXmaPacketSize = 2048;
inline constexpr uint32_t kXmaPacketBits = kXmaPacketSize * 8;
// The packet header is 32 bits; a packet's payload is the rest.
inline constexpr uint32_t kXmaPacketHeaderBits = 32;
inline constexpr uint32_t kXmaPayloadSize = kXmaPacketSize - 4;
inline constexpr uint32_t kXmaOutputBlockSize = 256;
inline constexpr uint32_t kXmaContextRecordSize = 64;
// How long a lock, clear or release waits for a context's decoding step before it gives up
// (logged); a kick waits as long for its step.
inline constexpr uint32_t kXmaContextWaitMs = 1000;

// The 64-byte record as sixteen host-order words (guest memory holds them big-endian).
struct XmaContextRecord {
  uint32_t words[16] = {};

  uint32_t Field(int word, int shift, int bits) const {
    return (words[word] >> shift) & ((uint64_t{1} << bits) - 1);
  }
  void SetField(int word, int shift, int bits, uint32_t value) {
    const uint32_t mask = static_cast<uint32_t>(((uint64_t{1} << bits) - 1) << shift);
    words[word] = (words[word] & ~mask) | ((value << shift) & mask);
  }

  // Word 0.
  uint32_t input_buffer_0_packet_count() const { return Field(0, 0, 12); }
  uint32_t loop_count() const { return Field(0, 12, 8); }
  bool input_buffer_0_valid() const { return Field(0, 20, 1); }
  bool input_buffer_1_valid() const { return Field(0, 21, 1); }
  uint32_t output_buffer_block_count() const { return Field(0, 22, 5); }
  uint32_t output_buffer_write_offset() const { return Field(0, 27, 5); }
  void set_input_buffer_0_packet_count(uint32_t v) { SetField(0, 0, 12, v); }
  void set_loop_count(uint32_t v) { SetField(0, 12, 8, v); }
  void set_input_buffer_0_valid(bool v) { SetField(0, 20, 1, v); }
  void set_input_buffer_1_valid(bool v) { SetField(0, 21, 1, v); }
  void set_output_buffer_block_count(uint32_t v) { SetField(0, 22, 5, v); }
  void set_output_buffer_write_offset(uint32_t v) { SetField(0, 27, 5, v); }
  // Word 1.
  uint32_t input_buffer_1_packet_count() const { return Field(1, 0, 12); }
  uint32_t loop_end_subframe() const { return Field(1, 14, 3); }
  uint32_t loop_start_skip_subframes() const { return Field(1, 17, 3); }
  uint32_t subframes_per_step() const { return Field(1, 20, 4); }
  uint32_t output_padding_blocks() const { return Field(1, 24, 3); }
  uint32_t sample_rate_index() const { return Field(1, 27, 2); }
  bool stereo() const { return Field(1, 29, 1); }
  bool output_buffer_valid() const { return Field(1, 31, 1); }
  void set_input_buffer_1_packet_count(uint32_t v) { SetField(1, 0, 12, v); }
  void set_loop_end_subframe(uint32_t v) { SetField(1, 14, 3, v); }
  void set_loop_start_skip_subframes(uint32_t v) { SetField(1, 17, 3, v); }
  void set_subframes_per_step(uint32_t v) { SetField(1, 20, 4, v); }
  void set_output_padding_blocks(uint32_t v) { SetField(1, 24, 3, v); }
  void set_sample_rate_index(uint32_t v) { SetField(1, 27, 2, v); }
  void set_stereo(bool v) { SetField(1, 29, 1, v); }
  void set_output_buffer_valid(bool v) { SetField(1, 31, 1, v); }
  // Word 2.
  uint32_t input_buffer_read_offset() const { return Field(2, 0, 26); }
  uint32_t decode_status() const { return Field(2, 26, 5); }
  void set_input_buffer_read_offset(uint32_t v) { SetField(2, 0, 26, v); }
  void set_decode_status(uint32_t v) { SetField(2, 26, 5, v); }
  // Words 3 and 4.
  uint32_t loop_start() const { return Field(3, 0, 26); }
  uint32_t loop_end() const { return Field(4, 0, 26); }
  uint32_t packet_metadata() const { return Field(4, 26, 5); }
  uint32_t current_input_buffer() const { return Field(4, 31, 1); }
  void set_loop_start(uint32_t v) { SetField(3, 0, 26, v); }
  void set_loop_end(uint32_t v) { SetField(4, 0, 26, v); }
  void set_current_input_buffer(uint32_t v) { SetField(4, 31, 1, v); }
  // Words 5 to 9.
  uint32_t input_buffer_0_ptr() const { return words[5]; }
  uint32_t input_buffer_1_ptr() const { return words[6]; }
  uint32_t output_buffer_ptr() const { return words[7]; }
  uint32_t output_buffer_read_offset() const { return Field(9, 0, 5); }
  void set_input_buffer_0_ptr(uint32_t v) { words[5] = v; }
  void set_input_buffer_1_ptr(uint32_t v) { words[6] = v; }
  void set_output_buffer_ptr(uint32_t v) { words[7] = v; }
  void set_output_buffer_read_offset(uint32_t v) { SetField(9, 0, 5, v); }

  // The fields of input buffer `index` (0 or 1).
  bool input_buffer_valid(uint32_t index) const {
    return index ? input_buffer_1_valid() : input_buffer_0_valid();
  }
  void set_input_buffer_valid(uint32_t index, bool v) {
    index ? set_input_buffer_1_valid(v) : set_input_buffer_0_valid(v);
  }
  uint32_t input_buffer_ptr(uint32_t index) const {
    return index ? input_buffer_1_ptr() : input_buffer_0_ptr();
  }
  uint32_t input_buffer_packet_count(uint32_t index) const {
    return index ? input_buffer_1_packet_count() : input_buffer_0_packet_count();
  }

  // Sixteen big-endian words from `source` / to `destination`.
  void Load(const uint8_t* source);
  void Store(uint8_t* destination) const;
};

// Converts one decoded frame to big-endian signed 16-bit PCM: each sample times 32,767, rounded
// to nearest (ties to even), saturated; stereo interleaves left and right per sample (2,048
// bytes), mono writes the left plane only (1,024 bytes). Each plane holds 512 floats. NaN becomes
// silence.
void ConvertDecodedFrame(const float* left, const float* right, bool stereo, uint8_t* destination);

class XmaContext {
 public:
  XmaContext();
  ~XmaContext();
  XmaContext(const XmaContext&) = delete;
  XmaContext& operator=(const XmaContext&) = delete;

  // Binds the context to its record: `physical_membase` is the host address of guest physical
  // address 0 (the 512 MiB physical view), `record` the host address of its 64 bytes. Creates
  // the frame decoder through `factory`; 0, or 1 (after logging the reason) when there is none,
  // in which case the context never calls a decoder (its kicks are still answered).
  int Setup(uint32_t id, uint8_t* physical_membase, uint32_t guest_ptr, uint8_t* record,
            XmaFrameDecoderFactory& factory);

  // Runs one decoding step when the context is allocated and kicked, consuming the kick. True
  // when it ran. Only the "XMA Decoder" thread calls it.
  bool RunDecodingStep();

  // Kick flags, without the context's lock (a kick never waits for a running step). MarkKicked
  // returns the kick's number: the step that consumes it has stepped every kick up to that number
  // (see stepped_kick()).
  uint64_t MarkKicked();
  // True when a kick was pending; waiters for it are released (it counts as stepped).
  bool ClearKick();
  // The number of the last kick a finished step consumed.
  uint64_t stepped_kick() const { return stepped_kick_.load(std::memory_order_acquire); }

  // True when no step, clear or release runs; without `poll` waits for the running one to end,
  // at most kXmaContextWaitMs (false after that, logged).
  bool WaitUntilIdle(bool poll);
  // Resets the decoding position and flags in the record; buffers, counts, loop fields and the
  // sample format stay. Waits at most kXmaContextWaitMs for a running step; after that the
  // clear is left to the step, which applies it before it ends (false then, logged).
  bool Clear();
  // Marks the context free and zeroes its record. Waits at most kXmaContextWaitMs for a running
  // step; after that the context is no longer stepped and the step frees it as it ends: false,
  // logged, and TakeDeferredFree() then answers true once (the caller keeps the context from
  // being handed out again until then).
  bool Free();
  // True once after a step finished a release that Free left to it.
  bool TakeDeferredFree() { return deferred_free_done_.exchange(false, std::memory_order_acq_rel); }
  // A flag that, once set, makes a running step stop between frames without reading or writing
  // guest memory again (the decoder sets it when it shuts down). Set before the first step.
  void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }
  // Forgets the record (its memory is about to be freed): every later step, clear or release
  // leaves guest memory alone.
  void Detach();

  // Reads the record, lets `update` change it and writes it back, all under the context's lock,
  // so that neither a decoding step nor a clear can run in between and lose either side's
  // change. False (nothing called) once the record is detached.
  template <typename F>
  bool UpdateRecord(F&& update) {
    std::lock_guard lock(lock_);
    if (record_ == nullptr)
      return false;
    XmaContextRecord d;
    d.Load(record_);
    update(d);
    d.Store(record_);
    return true;
  }
  // The record as it is between steps and clears. False once the record is detached.
  bool LoadRecord(XmaContextRecord* out) {
    std::lock_guard lock(lock_);
    if (record_ == nullptr)
      return false;
    out->Load(record_);
    return true;
  }
  // Holds the context's lock as a decoding step does, for as long as the answer lives.
  std::unique_lock<std::mutex> HoldLock() { return std::unique_lock<std::mutex>(lock_); }
  // How many input buffers the decoding steps have used up and released (their valid bit
  // cleared), over the context's life.
  uint64_t buffers_released() const { return buffers_released_.load(std::memory_order_relaxed); }

  uint32_t id() const { return id_; }
  uint32_t guest_ptr() const { return guest_ptr_; }
  bool is_allocated() const { return allocated_.load(std::memory_order_acquire); }
  void set_allocated(bool allocated) { allocated_.store(allocated, std::memory_order_release); }
  bool has_decoder() const { return decoder_ != nullptr; }

  // Free space, in blocks, of a ring of `block_count` blocks with these offsets in blocks.
  static uint32_t FreeBlocks(uint32_t read_offset, uint32_t write_offset, uint32_t block_count);

 private:
  enum class DecodeOutcome {
    kDone,      // something moved: a frame, the read position, a buffer or the status
    kLoopJump,  // the same, after the read position jumped back at the loop end
    kStalled,   // nothing could move; the step's loop ends
  };

  DecodeOutcome Decode(XmaContextRecord& d);
  void CopyFrameToOutput(RingBuffer& ring, const XmaContextRecord& d);
  void WriteBackMerged(const XmaContextRecord& d, const XmaContextRecord& snapshot);
  // The clear and the release, with lock_ held.
  void ClearLocked();
  void FreeLocked();
  // Drops the decoded frame still waiting for ring space and the loop state (lock_ held).
  void ForgetPendingFrameLocked();
  // The decoder is going, and guest memory with it: a step reads and writes nothing more.
  bool Stopping() const { return stop_ != nullptr && stop_->load(std::memory_order_acquire); }
  // Applies a clear or release that was left to the step (lock_ held).
  void ApplyDeferredLocked();
  // Takes lock_ within kXmaContextWaitMs; false (logged with `what`) when the step keeps it.
  bool LockWithinBound(const char* what);
  // stepped_kick_ = max(stepped_kick_, kick): a cancelled kick and a finishing step may race.
  void RaiseSteppedKick(uint64_t kick);
  // Packet `next` of the current buffer, else packet 0 of the other buffer when it is valid.
  const uint8_t* GetNextPacket(const XmaContextRecord& d, uint32_t next, uint32_t packet_count);
  // The bit offset of the first frame that begins in packets `next` to count - 1, else 32.
  static uint32_t FindNextFrameOffset(const uint8_t* buffer, uint32_t next, uint32_t packet_count);
  struct PacketScan {
    uint32_t frame_count = 0;
    uint32_t frame_index = 0;
    uint32_t frame_length = 0;
  };
  static PacketScan ScanPacketFrames(const uint8_t* packet, uint32_t position);
  int PrepareDecoder(uint32_t sample_rate_index, bool stereo);
  bool DecodePacket(uint32_t length);
  void ConvertDecodedFrame(bool stereo);
  // Clears the current buffer's valid bit and moves to the other one at offset 32.
  void ReleaseCurrentBuffer(XmaContextRecord& d);
  // Refuses valid input buffers that run past physical memory (their valid bit is cleared).
  void CheckInputBuffers(XmaContextRecord& d);
  const uint8_t* InputBuffer(const XmaContextRecord& d, uint32_t index) const;

  uint32_t id_ = 0;
  uint32_t guest_ptr_ = 0;
  uint8_t* physical_membase_ = nullptr;
  uint8_t* record_ = nullptr;
  // The guest's lock, clear and release wait for a step with a bound (LockWithinBound).
  std::mutex lock_;
  std::atomic<bool> allocated_{false};
  // A clear or release that could not wait for the running step, left to it (under lock_ when
  // taken up).
  std::atomic<bool> clear_pending_{false};
  std::atomic<bool> free_pending_{false};
  std::atomic<bool> deferred_free_done_{false};
  const std::atomic<bool>* stop_ = nullptr;
  std::atomic<bool> kicked_{false};
  std::atomic<uint64_t> kick_count_{0};
  std::atomic<uint64_t> stepped_kick_{0};
  std::atomic<uint64_t> buffers_released_{0};

  std::unique_ptr<XmaFrameDecoder> decoder_;
  uint32_t decoder_sample_rate_ = 0;
  uint32_t decoder_channels_ = 0;
  XmaDecodedFrame decoded_frame_;

  // Two packet payloads read as one bit string; a frame may run on from one into the next.
  alignas(16) uint8_t staging_[2 * kXmaPayloadSize] = {};
  alignas(16) uint8_t packet_data_[kXmaPacketDataSize + kXmaPacketPadding] = {};
  alignas(16) uint8_t pcm_frame_[kXmaSamplesPerFrame * 2 * 2] = {};

  // The library's complaints come per frame, up to 160 a second per voice on a bad stream.
  LogLimiter library_error_log_{8, 1000};

  int32_t remaining_output_blocks_ = 0;
  uint8_t frame_subframes_left_ = 0;
  uint8_t loop_end_subframe_limit_ = 0;
  bool loop_start_pending_ = false;
};

}  // namespace qov::audio
