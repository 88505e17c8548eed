#include "audio/xma_context.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio/xma_bit_stream.h"
#include "core/logging.h"
#include "core/ring_buffer.h"

namespace qov::audio {

namespace {

constexpr uint32_t kSampleRates[4] = {24000, 32000, 44100, 48000};
// A frame begins in a packet when its offset, counted from the header's end, is at most this.
constexpr uint32_t kLastFrameStart = 16320;
// The same test on the offset counted from the packet's start, where the search for the next
// frame uses it.
constexpr uint32_t kLastFrameStartInPacket = 16352;
constexpr uint32_t kFrameLengthBits = 15;
constexpr uint32_t kInvalidFrameLength = 0x7FFF;
constexpr uint32_t kStatusFrameIncomplete = 4;
// A step whose decoding produces this many frames in a row without a decoded one ends its loop:
// undecodable frames inside a loop region that repeats for ever would otherwise never end it.
constexpr uint32_t kMaxFramesWithoutOutput = 4096;

struct PacketHeader {
  uint32_t frame_count;
  uint32_t first_frame_offset;
  uint32_t metadata;
  uint32_t skip;
};

PacketHeader ReadPacketHeader(const uint8_t* packet) {
  uint32_t word;
  std::memcpy(&word, packet, 4);
  word = __builtin_bswap32(word);
  return {word >> 26, (word >> 11) & 0x7FFF, (word >> 8) & 7, word & 0xFF};
}

}  // namespace

void XmaContextRecord::Load(const uint8_t* source) {
  std::memcpy(words, source, sizeof(words));
  for (uint32_t& word : words)
    word = __builtin_bswap32(word);
}

void XmaContextRecord::Store(uint8_t* destination) const {
  uint32_t swapped[16];
  for (int i = 0; i < 16; ++i)
    swapped[i] = __builtin_bswap32(words[i]);
  std::memcpy(destination, swapped, sizeof(swapped));
}

void ConvertDecodedFrame(const float* left, const float* right, bool stereo, uint8_t* destination) {
  const __m256 scale = _mm256_set1_ps(32767.0f);
  const __m256 low = _mm256_set1_ps(-32768.0f);
  const __m256 high = _mm256_set1_ps(32767.0f);
  // Swaps the bytes of every 16-bit lane.
  const __m256i swap16 = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1,
                                          0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  // The default rounding mode of the conversion is to nearest, ties to even; the clamp in float
  // keeps large values from wrapping, and the ordered compare turns NaN into 0.
  auto to_int = [&](const float* source) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(source), scale);
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    v = _mm256_min_ps(_mm256_max_ps(v, low), high);
    return _mm256_cvtps_epi32(v);
  };
  if (stereo) {
    for (uint32_t i = 0; i < kXmaSamplesPerFrame; i += 8) {
      const __m256i l = to_int(left + i);
      const __m256i r = to_int(right + i);
      // Per 128-bit lane: L0 R0 L1 R1 and L2 R2 L3 R3, packed to L0 R0 ... L3 R3.
      const __m256i packed =
          _mm256_packs_epi32(_mm256_unpacklo_epi32(l, r), _mm256_unpackhi_epi32(l, r));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i * 4),
                          _mm256_shuffle_epi8(packed, swap16));
    }
  } else {
    for (uint32_t i = 0; i < kXmaSamplesPerFrame; i += 16) {
      const __m256i a = to_int(left + i);
      const __m256i b = to_int(left + i + 8);
      // packs interleaves the two sources by lane: a0-3 b0-3 | a4-7 b4-7; put the quarters back.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i * 2),
                          _mm256_shuffle_epi8(packed, swap16));
    }
  }
}

XmaContext::XmaContext() = default;

XmaContext::~XmaContext() = default;

int XmaContext::Setup(uint32_t id, uint8_t* physical_membase, uint32_t guest_ptr, uint8_t* record,
                      XmaFrameDecoderFactory& factory) {
  id_ = id;
  physical_membase_ = physical_membase;
  guest_ptr_ = guest_ptr;
  record_ = record;
  decoder_sample_rate_ = 0;
  decoder_channels_ = 0;
  XmaDecoderSetupError error = XmaDecoderSetupError::kNone;
  decoder_ = factory.Create(&error);
  if (decoder_)
    return 0;
  switch (error) {
    case XmaDecoderSetupError::kContextAllocation:
      QOV_LOG_ERROR(kLogApu, "XmaContext {}: Couldn't allocate context", id_);
      break;
    case XmaDecoderSetupError::kFrameAllocation:
      QOV_LOG_ERROR(kLogApu, "XmaContext {}: Couldn't allocate frame", id_);
      break;
    default:
      QOV_LOG_ERROR(kLogApu, "XmaContext {}: Codec not found", id_);
      break;
  }
  return 1;
}

uint64_t XmaContext::MarkKicked() {
  // Without the step's lock, so that a kick never waits for a running step. The count goes up
  // before the flag: a step that clears the flag and then reads the count either sees this kick
  // or leaves the flag set for the next step.
  const uint64_t kick = kick_count_.fetch_add(1, std::memory_order_seq_cst) + 1;
  kicked_.store(true, std::memory_order_seq_cst);
  return kick;
}

bool XmaContext::ClearKick() {
  const bool was_kicked = kicked_.exchange(false, std::memory_order_seq_cst);
  // A cancelled kick counts as answered: nobody waits for a step that will not come.
  RaiseSteppedKick(kick_count_.load(std::memory_order_seq_cst));
  return was_kicked;
}

void XmaContext::RaiseSteppedKick(uint64_t kick) {
  uint64_t stepped = stepped_kick_.load(std::memory_order_relaxed);
  while (stepped < kick &&
         !stepped_kick_.compare_exchange_weak(stepped, kick, std::memory_order_release)) {
  }
}

bool XmaContext::LockWithinBound(const char* what) {
  // Polled rather than a timed mutex: the thread sanitizer does not see the timed lock, and a
  // step normally ends within microseconds of the first attempt.
  if (lock_.try_lock())
    return true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kXmaContextWaitMs);
  auto pause = std::chrono::microseconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    if (lock_.try_lock())
      return true;
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  QOV_LOG_WARN(kLogApu, "XMA: context {} is still inside a decoding step after {} ms; {}", id_,
               kXmaContextWaitMs, what);
  return false;
}

bool XmaContext::WaitUntilIdle(bool poll) {
  if (lock_.try_lock()) {
    lock_.unlock();
    return true;
  }
  if (poll || !LockWithinBound("the lock did not wait for it"))
    return false;
  lock_.unlock();
  return true;
}

bool XmaContext::Clear() {
  if (!LockWithinBound("the clear is left to the step")) {
    clear_pending_.store(true, std::memory_order_release);
    return false;
  }
  std::lock_guard lock(lock_, std::adopt_lock);
  ClearLocked();
  return true;
}

void XmaContext::ClearLocked() {
  QOV_LOG_DEBUG(kLogApu, "XmaContext: reset context {}", id_);
  clear_pending_.store(false, std::memory_order_relaxed);
  if (record_ == nullptr)
    return;
  XmaContextRecord d;
  d.Load(record_);
  d.set_input_buffer_read_offset(32);
  d.set_output_buffer_read_offset(0);
  d.set_input_buffer_0_valid(false);
  d.set_input_buffer_1_valid(false);
  d.set_output_buffer_write_offset(0);
  d.set_output_buffer_valid(false);
  d.Store(record_);
  ForgetPendingFrameLocked();
}

void XmaContext::ForgetPendingFrameLocked() {
  frame_subframes_left_ = 0;
  loop_end_subframe_limit_ = 0;
  loop_start_pending_ = false;
}

bool XmaContext::Free() {
  if (!LockWithinBound("its release is left to the step")) {
    // No further step starts on it; the running one frees it as it ends.
    allocated_.store(false, std::memory_order_release);
    free_pending_.store(true, std::memory_order_release);
    return false;
  }
  std::lock_guard lock(lock_, std::adopt_lock);
  FreeLocked();
  return true;
}

void XmaContext::FreeLocked() {
  allocated_.store(false, std::memory_order_release);
  kicked_.store(false, std::memory_order_seq_cst);
  RaiseSteppedKick(kick_count_.load(std::memory_order_seq_cst));
  clear_pending_.store(false, std::memory_order_relaxed);
  // The library's stream state goes with the owner (a next owner's first frame opens it again).
  if (decoder_ != nullptr && decoder_sample_rate_ != 0)
    decoder_->Close();
  decoder_sample_rate_ = 0;
  decoder_channels_ = 0;
  // The next owner starts without the previous owner's pending samples.
  ForgetPendingFrameLocked();
  if (record_ != nullptr)
    std::memset(record_, 0, kXmaContextRecordSize);
}

void XmaContext::ApplyDeferredLocked() {
  if (free_pending_.exchange(false, std::memory_order_acq_rel)) {
    FreeLocked();
    deferred_free_done_.store(true, std::memory_order_release);
  } else if (clear_pending_.load(std::memory_order_acquire)) {
    ClearLocked();
  }
}

void XmaContext::Detach() {
  std::lock_guard lock(lock_);
  allocated_.store(false, std::memory_order_release);
  record_ = nullptr;
}

uint32_t XmaContext::FreeBlocks(uint32_t read_offset, uint32_t write_offset, uint32_t block_count) {
  if (read_offset == write_offset)
    return block_count;
  if (read_offset > write_offset)
    return read_offset - write_offset;
  return read_offset + block_count - write_offset;
}

const uint8_t* XmaContext::InputBuffer(const XmaContextRecord& d, uint32_t index) const {
  return physical_membase_ + (d.input_buffer_ptr(index) & (kXmaPhysicalMemorySize - 1));
}

void XmaContext::CheckInputBuffers(XmaContextRecord& d) {
  for (uint32_t index = 0; index < 2; ++index) {
    if (!d.input_buffer_valid(index))
      continue;
    const uint64_t start = d.input_buffer_ptr(index) & (kXmaPhysicalMemorySize - 1);
    // Packet 0 of the other buffer is read even when its count is 0.
    const uint64_t packets = std::max<uint32_t>(d.input_buffer_packet_count(index), 1);
    if (start + packets * kXmaPacketSize > kXmaPhysicalMemorySize) {
      QOV_LOG_ERROR(kLogApu,
                    "XmaContext {}: Input buffer {} at {:08X} ({} packets) runs past physical "
                    "memory; refused",
                    id_, index, d.input_buffer_ptr(index), d.input_buffer_packet_count(index));
      d.set_input_buffer_valid(index, false);
    }
  }
}

bool XmaContext::RunDecodingStep() {
  if (!allocated_.load(std::memory_order_acquire) || !kicked_.load(std::memory_order_seq_cst)) {
    return false;
  }
  std::lock_guard lock(lock_);
  kicked_.store(false, std::memory_order_seq_cst);
  const uint64_t kick = kick_count_.load(std::memory_order_seq_cst);
  // Runs as the step ends, whichever way: the kick counts as stepped, and a clear or release
  // that gave up waiting for this step is applied (unless guest memory is going).
  struct EndOfStep {
    XmaContext& context;
    uint64_t kick;
    ~EndOfStep() {
      if (!context.Stopping())
        context.ApplyDeferredLocked();
      context.RaiseSteppedKick(kick);
    }
  } end_of_step{*this, kick};
  if (record_ == nullptr || Stopping())
    return true;

  XmaContextRecord d;
  d.Load(record_);
  const XmaContextRecord snapshot = d;
  if (!d.output_buffer_valid())
    return true;

  const uint32_t block_count = d.output_buffer_block_count();
  const uint64_t ring_start = d.output_buffer_ptr() & (kXmaPhysicalMemorySize - 1);
  const uint32_t capacity = block_count * kXmaOutputBlockSize;
  if (ring_start + capacity > kXmaPhysicalMemorySize) {
    QOV_LOG_ERROR(kLogApu,
                  "XmaContext {}: Output buffer at {:08X} ({} blocks) runs past physical memory; "
                  "refused",
                  id_, d.output_buffer_ptr(), block_count);
    WriteBackMerged(d, snapshot);
    return true;
  }
  RingBuffer ring(physical_membase_ + ring_start, capacity);
  ring.set_read_offset(d.output_buffer_read_offset() * kXmaOutputBlockSize);
  ring.set_write_offset(d.output_buffer_write_offset() * kXmaOutputBlockSize);
  remaining_output_blocks_ =
      static_cast<int32_t>(FreeBlocks(ring.read_offset() / kXmaOutputBlockSize,
                                      ring.write_offset() / kXmaOutputBlockSize, block_count));
  if (block_count == 0) {
    QOV_LOG_ERROR(kLogApu, "XmaContext {}: Error - Received 0 for output_buffer_block_count!", id_);
    return true;
  }

  const int32_t needed =
      static_cast<int32_t>(d.output_padding_blocks() + std::max(d.subframes_per_step(), 1u));
  if (d.input_buffer_0_packet_count() != 0 || d.input_buffer_1_packet_count() != 0) {
    CheckInputBuffers(d);
    if (needed <= remaining_output_blocks_) {
      // The status tells why the previous step stopped; this one starts afresh (a frame that
      // waited for its next packet is retried).
      d.set_decode_status(0);
      uint32_t frames_without_output = 0;
      // The step ends because every pass of its loop either moves forward through the input
      // (which is finite) or takes ring space (which is bounded); a loop jump moves backwards,
      // so a pass over the loop region that took no ring space would repeat for ever: the
      // second jump without output ends the step.
      bool jumped = false;
      int32_t blocks_at_jump = 0;
      do {
        if (Stopping()) [[unlikely]]
          return true;
        const uint8_t subframes_before = frame_subframes_left_;
        const int32_t blocks_before = remaining_output_blocks_;
        const uint32_t position_before = d.words[2];
        const uint32_t buffers_before = d.words[0] & 0x00300000u;
        const uint32_t current_before = d.current_input_buffer();
        const DecodeOutcome outcome = Decode(d);
        // The decode may have waited in the library while the decoder went away.
        if (Stopping()) [[unlikely]]
          return true;
        if (outcome == DecodeOutcome::kStalled)
          break;
        if (outcome == DecodeOutcome::kLoopJump) {
          if (jumped && remaining_output_blocks_ == blocks_at_jump) {
            QOV_LOG_DEBUG(kLogApu,
                          "XmaContext {}: a pass over the loop region output nothing; "
                          "step ended",
                          id_);
            break;
          }
          jumped = true;
          blocks_at_jump = remaining_output_blocks_;
        } else if (subframes_before == frame_subframes_left_ && position_before == d.words[2] &&
                   buffers_before == (d.words[0] & 0x00300000u) &&
                   current_before == d.current_input_buffer() &&
                   blocks_before == remaining_output_blocks_ && frame_subframes_left_ == 0) {
          // Nothing moved and nothing can: the next pass would find the same record.
          QOV_LOG_DEBUG(kLogApu, "XmaContext {}: a decoding pass changed nothing; step ended", id_);
          break;
        }
        if (subframes_before == 0 && frame_subframes_left_ == 0) {
          if (++frames_without_output >= kMaxFramesWithoutOutput) {
            QOV_LOG_DEBUG(kLogApu, "XmaContext {}: {} frames in a row decoded nothing; step ended",
                          id_, frames_without_output);
            break;
          }
        } else {
          frames_without_output = 0;
        }
        CopyFrameToOutput(ring, d);
      } while ((d.input_buffer_0_valid() || d.input_buffer_1_valid()) &&
               d.decode_status() != kStatusFrameIncomplete && remaining_output_blocks_ >= needed);
      d.set_output_buffer_write_offset(ring.write_offset() / kXmaOutputBlockSize);
      if (ring.write_offset() == ring.read_offset())
        d.set_output_buffer_valid(false);
    }
    WriteBackMerged(d, snapshot);
  } else if (frame_subframes_left_ != 0) {
    // Only what the ring has room for; the rest waits for the next kick.
    if (remaining_output_blocks_ >= needed)
      CopyFrameToOutput(ring, d);
    d.set_output_buffer_write_offset(ring.write_offset() / kXmaOutputBlockSize);
    WriteBackMerged(d, snapshot);
  }
  return true;
}

void XmaContext::ReleaseCurrentBuffer(XmaContextRecord& d) {
  if (d.input_buffer_valid(d.current_input_buffer()))
    buffers_released_.fetch_add(1, std::memory_order_relaxed);
  d.set_input_buffer_valid(d.current_input_buffer(), false);
  d.set_current_input_buffer(d.current_input_buffer() ^ 1);
  d.set_input_buffer_read_offset(32);
}

XmaContext::DecodeOutcome XmaContext::Decode(XmaContextRecord& d) {
  if (!d.input_buffer_0_valid() && !d.input_buffer_1_valid())
    return DecodeOutcome::kDone;
  if (frame_subframes_left_ != 0)
    return DecodeOutcome::kDone;
  if (!d.input_buffer_valid(d.current_input_buffer())) {
    d.set_current_input_buffer(d.current_input_buffer() ^ 1);
    d.set_input_buffer_read_offset(32);
    if (!d.input_buffer_valid(d.current_input_buffer()))
      return DecodeOutcome::kDone;
  }
  const uint32_t current = d.current_input_buffer();
  const uint8_t* buffer = InputBuffer(d, current);
  const uint32_t packet_count = d.input_buffer_packet_count(current);
  std::memset(staging_, 0, sizeof(staging_));

  // At the loop end the read position jumps back to the loop start.
  bool at_loop_end = false;
  if (d.loop_count() != 0) {
    const uint32_t loop_end = d.loop_end() < 33 ? 32 : d.loop_end();
    if (d.input_buffer_read_offset() == loop_end) {
      at_loop_end = true;
      d.set_input_buffer_read_offset(d.loop_start() < 33 ? 32 : d.loop_start());
      loop_start_pending_ = true;
      if (d.loop_count() != 255)
        d.set_loop_count(d.loop_count() - 1);
    }
  }

  const DecodeOutcome done = at_loop_end ? DecodeOutcome::kLoopJump : DecodeOutcome::kDone;
  if (d.input_buffer_read_offset() < 32)
    d.set_input_buffer_read_offset(32);
  const uint64_t offset = d.input_buffer_read_offset();
  if (offset >= uint64_t{packet_count} * kXmaPacketBits) {
    QOV_LOG_ERROR(kLogApu, "XmaContext {}: Invalid packet index. Input read offset: {}", id_,
                  offset);
    return DecodeOutcome::kStalled;
  }
  const uint32_t packet_index = static_cast<uint32_t>(offset / kXmaPacketBits);
  uint32_t position = static_cast<uint32_t>(offset % kXmaPacketBits);
  const uint8_t* packet = buffer + uint64_t{packet_index} * kXmaPacketSize;
  const PacketHeader header = ReadPacketHeader(packet);
  const uint32_t first = header.first_frame_offset + kXmaPacketHeaderBits;
  if (position < first) {
    // The offset lies in the header or in the tail of a frame that began in an earlier packet.
    d.set_input_buffer_read_offset(packet_index * kXmaPacketBits + first);
    position = first;
  }

  if (header.skip == 255) {
    for (uint32_t q = packet_index + 1; q < packet_count; ++q) {
      const PacketHeader other = ReadPacketHeader(buffer + uint64_t{q} * kXmaPacketSize);
      if (other.first_frame_offset <= kLastFrameStart) {
        d.set_input_buffer_read_offset(q * kXmaPacketBits + kXmaPacketHeaderBits +
                                       other.first_frame_offset);
        return done;
      }
    }
    ReleaseCurrentBuffer(d);
    return done;
  }

  const PacketScan scan = ScanPacketFrames(packet, position);
  uint32_t length = scan.frame_length;
  const uint32_t next = packet_index + header.skip + 1;
  bool next_staged = false;
  if (length == 0) {
    // The frame's length field itself runs over the packet's end.
    const uint8_t* next_packet = GetNextPacket(d, next, packet_count);
    if (next_packet == nullptr) {
      ReleaseCurrentBuffer(d);
      return done;
    }
    std::memcpy(staging_, packet + 4, kXmaPayloadSize);
    std::memcpy(staging_ + kXmaPayloadSize, next_packet + 4, kXmaPayloadSize);
    next_staged = true;
    BitStream staged(staging_, sizeof(staging_) * 8);
    staged.SetOffset(position - kXmaPacketHeaderBits);
    length = static_cast<uint32_t>(staged.Peek(kFrameLengthBits));
    if (length == kInvalidFrameLength) {
      d.set_decode_status(kStatusFrameIncomplete);
      return done;
    }
  }

  // The bits of the frame inside packet `packet_index`.
  BitStream in_packet(buffer, (uint64_t{packet_index} + 1) * kXmaPacketBits);
  in_packet.SetOffset(d.input_buffer_read_offset());
  const uint64_t available = in_packet.BitsRemaining();
  const uint64_t in_this_packet = std::min<uint64_t>(length, available);
  if (in_this_packet == 0) {
    QOV_LOG_ERROR(kLogApu, "XmaContext {}: There are no bits to copy!", id_);
    ReleaseCurrentBuffer(d);
    return done;
  }

  const bool last_in_packet = scan.frame_count == 0 || scan.frame_index == scan.frame_count - 1;
  if (last_in_packet && available < length && !next_staged) {
    // The frame continues in the stream's next packet.
    const uint8_t* next_packet = GetNextPacket(d, next, packet_count);
    if (next_packet == nullptr) {
      d.set_decode_status(kStatusFrameIncomplete);
      return done;
    }
    std::memcpy(staging_ + kXmaPayloadSize, next_packet + 4, kXmaPayloadSize);
    next_staged = true;
  }
  // The length field is guest data: a frame longer than the bits present is corrupt.
  const uint64_t present = available + (next_staged ? kXmaPayloadSize * 8 : 0);
  if (length > present) {
    QOV_LOG_ERROR(kLogApu,
                  "XmaContext {}: Frame of {} bits runs past the {} bits present; buffer dropped",
                  id_, length, present);
    ReleaseCurrentBuffer(d);
    return done;
  }
  std::memcpy(staging_, packet + 4, kXmaPayloadSize);
  BitStream stream(staging_, sizeof(staging_) * 8);
  stream.SetOffset(position - kXmaPacketHeaderBits);

  std::memset(packet_data_, 0, sizeof(packet_data_));
  const uint32_t lead = stream.Copy(packet_data_ + 1, length);
  std::memset(pcm_frame_, 0, sizeof(pcm_frame_));
  const bool stereo = d.stereo();
  PrepareDecoder(d.sample_rate_index(), stereo);
  const uint32_t pad = (8 - ((lead + length) & 7)) & 7;
  packet_data_[0] = static_cast<uint8_t>((lead << 5) | (pad << 2));
  const uint32_t packet_length = (lead + length + 7) / 8 + 1;

  if (DecodePacket(packet_length)) {
    ConvertDecodedFrame(stereo);
    frame_subframes_left_ = static_cast<uint8_t>(4 << stereo);
    loop_end_subframe_limit_ =
        at_loop_end ? static_cast<uint8_t>((d.loop_end_subframe() + 1) << stereo) : 0;
    if (loop_start_pending_) {
      const uint32_t skip = d.loop_start_skip_subframes() << stereo;
      if (skip < frame_subframes_left_)
        frame_subframes_left_ -= static_cast<uint8_t>(skip);
      loop_start_pending_ = false;
    }
  }

  if (last_in_packet) {
    const uint32_t resume = FindNextFrameOffset(buffer, next, packet_count);
    if (resume != 32) {
      d.set_input_buffer_read_offset(resume);
    } else {
      ReleaseCurrentBuffer(d);
      const uint32_t other = d.current_input_buffer();
      if (d.input_buffer_valid(other)) {
        const PacketHeader other_header = ReadPacketHeader(InputBuffer(d, other));
        if (other_header.first_frame_offset + kXmaPacketHeaderBits <= kLastFrameStartInPacket) {
          d.set_input_buffer_read_offset(other_header.first_frame_offset + kXmaPacketHeaderBits);
        } else {
          d.set_input_buffer_valid(other, false);
          d.set_current_input_buffer(other ^ 1);
        }
      }
    }
  } else {
    d.set_input_buffer_read_offset(
        static_cast<uint32_t>(packet_index * kXmaPacketBits +
                              (d.input_buffer_read_offset() + in_this_packet) % kXmaPacketBits));
  }
  return done;
}

XmaContext::PacketScan XmaContext::ScanPacketFrames(const uint8_t* packet, uint32_t position) {
  PacketScan scan;
  const PacketHeader header = ReadPacketHeader(packet);
  const uint32_t first = header.first_frame_offset + kXmaPacketHeaderBits;
  BitStream stream(packet, kXmaPacketBits);
  stream.SetOffset(first);
  if (first > position) {
    // The position lies in a frame that began in an earlier packet.
    scan.frame_index = 0;
    scan.frame_length = first - position;
  }
  for (uint32_t i = 0;; ++i) {
    if (stream.BitsRemaining() < kFrameLengthBits)
      break;
    const uint32_t size = static_cast<uint32_t>(stream.Peek(kFrameLengthBits));
    if (size == 0 || size == kInvalidFrameLength)
      break;
    if (stream.offset() == position) {
      scan.frame_index = i & 0xFF;
      scan.frame_length = size;
    }
    scan.frame_count = (i + 1) & 0xFF;
    if (size > stream.BitsRemaining())
      break;
    stream.Advance(size - 1);
    if (stream.Read(1) == 0)
      break;
  }
  if (header.metadata == 1 && header.frame_count > scan.frame_count) {
    if (scan.frame_length == 0)
      scan.frame_index = scan.frame_count;
    scan.frame_count = header.frame_count;
  }
  return scan;
}

const uint8_t* XmaContext::GetNextPacket(const XmaContextRecord& d, uint32_t next,
                                         uint32_t packet_count) {
  const uint32_t current = d.current_input_buffer();
  if (next < packet_count) {
    return InputBuffer(d, current) + uint64_t{next} * kXmaPacketSize;
  }
  const uint32_t other = current ^ 1;
  if (!d.input_buffer_valid(other))
    return nullptr;
  if (d.input_buffer_ptr(other) == 0) {
    QOV_LOG_ERROR(kLogApu, "XmaContext {}: Buffer marked valid but has null pointer!", id_);
    return nullptr;
  }
  return InputBuffer(d, other);
}

uint32_t XmaContext::FindNextFrameOffset(const uint8_t* buffer, uint32_t next,
                                         uint32_t packet_count) {
  for (uint32_t q = next; q < packet_count; ++q) {
    const PacketHeader header = ReadPacketHeader(buffer + uint64_t{q} * kXmaPacketSize);
    if (header.first_frame_offset + kXmaPacketHeaderBits <= kLastFrameStartInPacket) {
      return q * kXmaPacketBits + kXmaPacketHeaderBits + header.first_frame_offset;
    }
  }
  return 32;
}

int XmaContext::PrepareDecoder(uint32_t sample_rate_index, bool stereo) {
  const uint32_t rate = kSampleRates[std::min(sample_rate_index, 3u)];
  const uint32_t channels = stereo ? 2 : 1;
  // A context without a decoder never calls into the library.
  if (decoder_ == nullptr)
    return -1;
  if (decoder_sample_rate_ == rate && decoder_channels_ == channels)
    return 0;
  QOV_LOG_DEBUG(kLogApu, "XmaContext {}: Codec reinit: rate {} -> {}, channels {} -> {}", id_,
                decoder_sample_rate_, rate, decoder_channels_, channels);
  decoder_sample_rate_ = rate;
  decoder_channels_ = channels;
  if (decoder_->Open(rate, channels) < 0) {
    QOV_LOG_ERROR(kLogApu, "XmaContext: Failed to reopen FFmpeg context");
    return -1;
  }
  return 1;
}

bool XmaContext::DecodePacket(uint32_t length) {
  if (decoder_ == nullptr)
    return false;
  decoded_frame_ = {};
  const XmaDecodeResult result =
      decoder_->Decode(std::span<const uint8_t>(packet_data_, length), &decoded_frame_);
  switch (result.kind) {
    case XmaDecodeResult::Kind::kFrame:
      return true;
    case XmaDecodeResult::Kind::kTryAgain:
      return false;
    case XmaDecodeResult::Kind::kSendFailed:
      if (const uint64_t n = library_error_log_.Next()) {
        QOV_LOG_ERROR(kLogApu, "XmaContext {}: Error sending packet for decoding: {} ({}){}", id_,
                      result.text, result.code, library_error_log_.Suffix(n));
      }
      return false;
    case XmaDecodeResult::Kind::kReceiveFailed:
      if (const uint64_t n = library_error_log_.Next()) {
        QOV_LOG_ERROR(kLogApu, "XmaContext {}: Error during decoding: {} ({}){}", id_, result.text,
                      result.code, library_error_log_.Suffix(n));
      }
      return false;
  }
  return false;
}

void XmaContext::ConvertDecodedFrame(bool stereo) {
  // A frame with fewer samples or planes than asked for is completed with silence.
  alignas(32) static thread_local float padded[2][kXmaSamplesPerFrame];
  const float* planes[2];
  for (uint32_t c = 0; c < 2; ++c) {
    const float* plane = c < decoded_frame_.plane_count ? decoded_frame_.planes[c] : nullptr;
    if (plane != nullptr && decoded_frame_.sample_count >= kXmaSamplesPerFrame) {
      planes[c] = plane;
    } else {
      const uint32_t have = plane ? std::min(decoded_frame_.sample_count, kXmaSamplesPerFrame) : 0;
      if (have)
        std::memcpy(padded[c], plane, have * sizeof(float));
      std::fill(padded[c] + have, padded[c] + kXmaSamplesPerFrame, 0.0f);
      planes[c] = padded[c];
    }
  }
  audio::ConvertDecodedFrame(planes[0], planes[1], stereo, pcm_frame_);
}

void XmaContext::CopyFrameToOutput(RingBuffer& ring, const XmaContextRecord& d) {
  if (frame_subframes_left_ == 0)
    return;
  const uint32_t total = 4u << d.stereo();
  const uint32_t per_step = std::max(d.subframes_per_step(), 1u);
  uint32_t count;
  if (loop_end_subframe_limit_ != 0) {
    const uint32_t done = total - frame_subframes_left_;
    if (done >= loop_end_subframe_limit_) {
      // The rest of the frame lies past the loop end.
      remaining_output_blocks_ -= static_cast<int32_t>(d.output_padding_blocks());
      frame_subframes_left_ = 0;
      loop_end_subframe_limit_ = 0;
      return;
    }
    count = std::min({uint32_t{frame_subframes_left_}, per_step, loop_end_subframe_limit_ - done});
  } else {
    count = std::min(uint32_t{frame_subframes_left_}, per_step);
  }
  ring.Write(pcm_frame_ + (total - frame_subframes_left_) * kXmaOutputBlockSize,
             count * kXmaOutputBlockSize);
  remaining_output_blocks_ -= static_cast<int32_t>(count);
  if (count == frame_subframes_left_) {
    remaining_output_blocks_ -= static_cast<int32_t>(d.output_padding_blocks());
  }
  frame_subframes_left_ = static_cast<uint8_t>(frame_subframes_left_ - count);
}

void XmaContext::WriteBackMerged(const XmaContextRecord& d, const XmaContextRecord& snapshot) {
  XmaContextRecord g;
  g.Load(record_);
  constexpr uint32_t kWord0Owned = 0x000FF000u | 0xF8000000u;
  uint32_t word0 = (d.words[0] & kWord0Owned) | (g.words[0] & ~kWord0Owned);
  // A buffer this step used up is released even when the guest touched the word meanwhile.
  for (uint32_t index = 0; index < 2; ++index) {
    const uint32_t bit = 1u << (20 + index);
    if (snapshot.input_buffer_valid(index) && !d.input_buffer_valid(index))
      word0 &= ~bit;
  }
  g.words[0] = word0;
  if (snapshot.output_buffer_valid() && !d.output_buffer_valid())
    g.words[1] &= 0x7FFFFFFFu;
  g.words[2] = (d.words[2] & 0x7FFFFFFFu) | (g.words[2] & 0x80000000u);
  g.words[4] = (d.words[4] & 0x80000000u) | (g.words[4] & 0x7FFFFFFFu);
  g.words[9] = (d.words[9] & 0x1Fu) | (g.words[9] & ~0x1Fu);
  g.Store(record_);
}

}  // namespace qov::audio
