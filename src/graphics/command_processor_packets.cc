// The PM4 packet interpreter: the header decoding, type-0 to type-3 packets, indirect buffers and
// trace replay ranges, the type-3 dispatch with its predicate, and every type-3 handler (state,
// synchronisation, memory writes, draws, shader loads, queries and the swap).
#include "graphics/command_processor.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/byte_order.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/flags.h"
#include "graphics/graphics_system.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/pm4_packet.h"
#include "graphics/register_names.h"
#include "graphics/xenos.h"
#include "system/memory.h"

namespace qov::graphics {

namespace {

using xenos::InPhysicalView;

using Opcode = xenos::PM4Type3Opcode;
using enum xenos::PM4Type3Opcode;

// Reorders the bytes of one word by the low two bits of the mode. For 0x11223344, mode 1 gives
// 0x22114433, mode 2 gives 0x44332211, mode 3 gives 0x33441122, and mode 0 leaves it alone. Each
// swap undoes itself, so ReadGuestWord and WriteGuestWord share this one function.
uint32_t GpuSwap(uint32_t value, uint32_t endian_mode) {
  switch (endian_mode & 3) {
    case 1:  // 8-in-16
      return ((value << 8) & 0xFF00FF00u) | ((value >> 8) & 0x00FF00FFu);
    case 2:  // 8-in-32
      return __builtin_bswap32(value);
    case 3:  // 16-in-32
      return (value << 16) | (value >> 16);
    default:
      return value;
  }
}

// Shared by the waiting and the conditional-write packets. Only the low three bits choose the
// test, so a caller may pass its whole info word. Comparisons are unsigned and the caller has
// already masked the value; function 0 never passes and function 7 always does.
bool CompareWaitValue(uint32_t function, uint32_t value, uint32_t reference) {
  switch (function & 7) {
    case 0:
      return false;
    case 1:
      return value < reference;
    case 2:
      return value <= reference;
    case 3:
      return value == reference;
    case 4:
      return value != reference;
    case 5:
      return value >= reference;
    case 6:
      return value > reference;
    default:
      return true;
  }
}

// Bulk type-0 register writes, unless the environment says "0"; decided once per process.
bool Type0BulkEnabled() {
  // A function-local static is initialised once, even with several threads arriving together, so
  // changing the variable later has no effect. Leaving it unset keeps bulk writes on, and so does
  // text other than exactly "0".
  static const bool enabled = [] {
    const char* value = std::getenv("BRENMOOR_TYPE0_BULK");
    return value == nullptr || std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

// Words a fixed-size handler reads whatever the packet's count says (0: it reads the count).
uint32_t FixedHandlerWords(Opcode opcode) {
  // ExecutePacketType3 compares this with the packet's count before the handler runs, which is why
  // the fixed-size handlers read their words without checks of their own. A handler that starts
  // reading another word must have its number raised here too.
  switch (opcode) {
    case PM4_REG_RMW:
      return 3;
    case PM4_LOAD_ALU_CONSTANT:
      return 3;
    case PM4_INDIRECT_BUFFER:
    case PM4_INDIRECT_BUFFER_PFD:
    case PM4_TYPE3_0x50:
    case PM4_TYPE3_0x51:
    case PM4_REG_TO_MEM:
    case PM4_EVENT_WRITE_EXT:
      return 2;
    case PM4_WAIT_REG_MEM:
      return 5;
    case PM4_COND_WRITE:
      return 6;
    case PM4_EVENT_WRITE_SHD:
      return 3;
    case PM4_WAIT_FOR_IDLE:
    case PM4_INVALIDATE_STATE:
    case PM4_INTERRUPT:
    case PM4_CONTEXT_UPDATE:
    case PM4_SET_BIN_MASK_LO:
    case PM4_SET_BIN_MASK_HI:
    case PM4_SET_BIN_SELECT_LO:
    case PM4_SET_BIN_SELECT_HI:
      return 1;
    case PM4_QOV_SWAP:
      return 4;
    // Two words cover only the fixed part. The immediate form carries its code behind them, and
    // its handler checks that length itself.
    case PM4_IM_LOAD:
    case PM4_IM_LOAD_IMMEDIATE:
      return 2;
    case PM4_VIZ_QUERY:
    case PM4_EVENT_WRITE_ZPD:
      return 1;
    // Zero can never exceed the count, so these opcodes always reach their handler, which works
    // from the count or reads nothing.
    default:
      return 0;
  }
}

}  // namespace

// Runs a nested command buffer to its end before the calling packet finishes. A failing packet
// ends only this buffer: the error is logged and not returned, so the caller carries on after its
// own packet. The caller has already checked the range, the depth and the word budget. The trace
// gets its start and end records even for an empty buffer.
void CommandProcessor::ExecuteIndirectBuffer(uint32_t ptr, uint32_t count) {
  trace_writer_.WriteIndirectBufferStart(ptr, count * 4);
  if (count != 0) {
    RingBuffer reader(membase_ + (ptr & 0x1FFFFFFF), count * 4);
    ++indirect_buffer_depth_;
    // The reader is exactly as large as the buffer, so its offset returns to zero once the last
    // word is consumed. It is also zero at the start, hence a loop that tests at the bottom.
    do {
      if (!ExecutePacket(&reader)) {
        QOV_LOG_ERROR(kLogGpu, "**** INDIRECT RINGBUFFER: Failed to execute packet.");
        break;
      }
    } while (reader.read_offset() != 0 && SubmissionGoesOn());
    --indirect_buffer_depth_;
  }
  trace_writer_.WriteIndirectBufferEnd();
}

// Executes a range of physical memory directly, as trace replay does. An empty range or absent
// guest memory is quietly ignored, and a packet that fails ends the range.
void CommandProcessor::ExecutePacket(uint32_t ptr, uint32_t count, bool continue_submission) {
  const uint32_t address = ptr & 0x1FFFFFFF;
  if (count == 0 || membase_ == nullptr) {
    return;
  }
  // The byte length is computed in 64 bits: a count of 0x40000000 words would become zero in 32
  // bits and pass the check.
  if (!InPhysicalView(address, uint64_t{count} * 4)) {
    QOV_LOG_ERROR(kLogGpu,
                  "ExecutePacket: range 0x{:08X} of {} words runs past the end of "
                  "physical memory",
                  ptr, count);
    return;
  }
  RingBuffer reader(membase_ + address, count * 4);
  // A fresh range begins a new submission. A continued one shares the state of the ranges before
  // it, so if one of those ended the submission, this range is dropped as well.
  if (!continue_submission) {
    BeginSubmission();
  } else if (submission_ended_) {
    return;
  }
  do {
    if (!ExecutePacket(&reader)) {
      QOV_LOG_ERROR(kLogGpu, "**** ExecutePacket: Failed to execute packet.");
      break;
    }
  } while (reader.read_offset() != 0 && SubmissionGoesOn());
}

// Records a packet's words, header included, before its handler acts on them. The header has
// already been read by then, so the caller passes the offset at which the packet began.
void CommandProcessor::TracePacketStart(const RingBuffer& reader, uint32_t packet_offset,
                                        uint32_t dword_count) {
  if (!trace_writer_.is_open()) {
    return;
  }
  // The copy is moved back to the header instead of the live reader, whose position must stay just
  // after it. Copying is put off until a trace is known to be open.
  RingBuffer view = reader;
  view.set_read_offset(packet_offset);
  trace_writer_.WritePacketStart(PhysicalAddressOf(reader.buffer() + packet_offset),
                                 view.BeginRead(dword_count * 4));
}

// Decodes one packet at the reader's position and runs it. The top two header bits give the packet
// type. False tells the enclosing loop to stop reading its buffer; true means that the next packet
// can be read from where the reader now stands.
bool CommandProcessor::ExecutePacket(RingBuffer* reader) {
  const uint32_t packet_offset = reader->read_offset();
  const uint32_t packet = reader->ReadBE32();
  // Only a warning: the word is still decoded. Its top bits are 11, so it goes on as a type-3
  // packet claiming 0xDCD + 1 = 3534 data words, which usually fails the overflow check in a short
  // buffer.
  if (packet == 0xCDCDCDCD) {
    QOV_LOG_WARN(kLogGpu, "GPU packet is CDCDCDCD - probably read uninitialized memory!");
  }
  // A zero word is padding. It must be caught before the switch, where it would decode as a type-0
  // packet that writes the following word to register 0.
  if (packet == 0) {
    TracePacketStart(*reader, packet_offset, 1);
    trace_writer_.WritePacketEnd();
    return true;
  }
  switch (packet >> 30) {
    case 0:
      return ExecutePacketType0(reader, packet_offset, packet);
    case 1: {
      // Two data words must remain after the header. The check comes before the trace record and
      // the reads, so a truncated packet changes no register.
      if (reader->read_count() < 8) {
        QOV_LOG_ERROR(kLogGpu,
                      "ExecutePacketType1 overflow (read count {:08X}, packet count {:08X})",
                      reader->read_count(), 8);
        return false;
      }
      TracePacketStart(*reader, packet_offset, 3);
      const uint32_t value0 = reader->ReadBE32();
      const uint32_t value1 = reader->ReadBE32();
      // The header holds two separate 11-bit register indices, so this packet type reaches only
      // registers 0 to 0x7FF. The first data word goes to the index in the low bits.
      WriteRegister(packet & 0x7FF, value0);
      WriteRegister((packet >> 11) & 0x7FF, value1);
      trace_writer_.WritePacketEnd();
      return true;
    }
    case 2:
      // Type 2 is a lone header with no data: it is recorded and passed over.
      TracePacketStart(*reader, packet_offset, 1);
      trace_writer_.WritePacketEnd();
      return true;
    default:
      return ExecutePacketType3(reader, packet_offset, packet);
  }
}

bool CommandProcessor::ExecutePacketType0(RingBuffer* reader, uint32_t packet_offset,
                                          uint32_t packet) {
  // The field stores the count minus one, so there is at least one data word. For example, header
  // 0x00022000 means three words for registers 0x2000, 0x2001 and 0x2002.
  const uint32_t count = ((packet >> 16) & 0x3FFF) + 1;
  if (reader->read_count() < count * 4) {
    QOV_LOG_ERROR(kLogGpu, "ExecutePacketType0 overflow (read count {:08X}, packet count {:08X})",
                  reader->read_count(), count * 4);
    return false;
  }
  TracePacketStart(*reader, packet_offset, count + 1);
  const uint32_t base_index = packet & 0x7FFF;
  const bool write_one_reg = (packet >> 15) & 1;
  // With bit 15 set, every word goes to the same register in order: header 0x0002A000 writes
  // 0x2000 three times. That cannot use the bulk path, which fills consecutive registers. The loop
  // also serves as the fallback when bulk writes are turned off.
  if (write_one_reg || !Type0BulkEnabled()) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t value = reader->ReadBE32();
      WriteRegister(write_one_reg ? base_index : base_index + i, value);
    }
  } else {
    WriteRegistersFromRing(reader, base_index, count);
  }
  trace_writer_.WritePacketEnd();
  return true;
}

// Checks the packet's length, applies the predicate, runs the handler and then leaves the reader
// at the packet's end. The predicate and the size refusal both return true, so the stream
// continues; only an overflow or a failing handler returns false.
bool CommandProcessor::ExecutePacketType3(RingBuffer* reader, uint32_t packet_offset,
                                          uint32_t packet) {
  const Opcode opcode = xenos::GetPM4Type3Opcode(packet);
  const uint32_t count = ((packet >> 16) & 0x3FFF) + 1;
  if (reader->read_count() < count * 4) {
    QOV_LOG_ERROR(kLogGpu, "ExecutePacketType3 overflow (read count {:08X}, packet count {:08X})",
                  reader->read_count(), count * 4);
    return false;
  }
  TracePacketStart(*reader, packet_offset, opcode == PM4_INDIRECT_BUFFER ? 2 : count + 1);
  // The packet ends after its own words whatever its handler read: the next packet starts there,
  // so no handler can run the reader backwards or on into the words of the next packet. The words
  // are inside the reader (checked above), so the end wraps at most once.
  uint32_t packet_end = reader->read_offset() + count * 4;
  if (packet_end >= reader->capacity()) {
    packet_end -= reader->capacity();
  }

  // These stay true and false when the packet is passed over. The swap steps further down look at
  // the second one, so a swap that was skipped does not count as the end of a frame.
  bool result = true;
  bool ran = false;
  // Bit 0 of the header makes the packet conditional: it runs only if the bin select and the bin
  // mask share a set bit. Select 0b0100 with mask 0b0011 skips it, while mask 0b0110 runs it. A
  // swap that carries the bit is passed over whatever the bins say.
  if ((packet & 1) && !((bin_select_ & bin_mask_) != 0 && opcode != PM4_QOV_SWAP)) {
    // Predicated off: passed over.
  } else if (const uint32_t needed = FixedHandlerWords(opcode); count < needed) {
    // The handler's words would run past the packet: refused, and passed over like a predicated
    // packet (the stream stays in step with the packets after it).
    QOV_LOG_ERROR(kLogGpu, "{}: Packet too small ({} data words, {} needed); skipped",
                  xenos::GetPM4Type3OpcodeName(opcode), count, needed);
  } else {
    result = ExecutePacketType3Handler(reader, opcode, packet, count);
    ran = true;
  }
  // What the handler left is passed over, forward from where it stopped.
  if (const uint32_t offset = reader->read_offset(); offset != packet_end) {
    // The distance must be counted forward across the wrap. With a capacity of 0x1000, a handler
    // that stopped at 0xFF8 and a packet end at 0x10, the reader advances 0x1000 - 0xFF8 + 0x10 =
    // 0x18 bytes.
    reader->AdvanceRead(packet_end >= offset ? packet_end - offset
                                             : reader->capacity() - offset + packet_end);
  }
  if (ran && opcode == PM4_QOV_SWAP) {
    // The trace reader finds a frame's end by the swap event inside the swap packet's records.
    trace_writer_.WriteEvent(TraceEventType::Swap);
  }
  trace_writer_.WritePacketEnd();
  // This runs after the packet's end record, so the swap packet is complete in the trace before
  // the frame step happens.
  if (ran && opcode == PM4_QOV_SWAP) {
    FrameTraceStep();
  }
  return result;
}

// Inlined into its one caller: a call per packet costs the interpreter measurably.
__attribute__((always_inline)) inline bool CommandProcessor::ExecutePacketType3Handler(
    RingBuffer* reader, xenos::PM4Type3Opcode opcode, uint32_t packet, uint32_t count) {
  // Handlers may leave words unread, since the caller moves the reader on. Setting this to false
  // makes the caller stop the buffer it is reading, so it is kept for packets after which the
  // stream should not continue.
  bool result = true;
  switch (opcode) {
    case PM4_NOP:
    case PM4_INVALIDATE_STATE:
      break;
    // Computes (register AND first mask) OR second mask. A register holding 0xFF with masks 0xF0
    // and 0x01 ends as 0xF1. Bits 31 and 30 of the info word turn the matching mask word into the
    // index of a register that holds the mask. The result goes through WriteRegister, so a write's
    // side effects still happen.
    case PM4_REG_RMW: {
      const uint32_t info = reader->ReadBE32();
      uint32_t and_mask = reader->ReadBE32();
      uint32_t or_mask = reader->ReadBE32();
      const uint32_t index = info & 0x1FFF;
      if (info & 0x80000000u) {
        and_mask = register_file_->Get(and_mask & 0x1FFF);
      }
      if (info & 0x40000000u) {
        or_mask = register_file_->Get(or_mask & 0x1FFF);
      }
      WriteRegister(index, (register_file_->Get(index) & and_mask) | or_mask);
      break;
    }
    case PM4_WAIT_FOR_IDLE: {
      const uint32_t word = reader->ReadBE32();
      QOV_LOG_INFO(kLogGpu, "GPU wait for idle = {:08X}", word);
      break;
    }
    case PM4_SET_CONSTANT: {
      const uint32_t word = reader->ReadBE32();
      uint32_t index;
      // Another kind writes nothing.
      if (xenos::GetConstantKindRegister(word, &index)) {
        // One word of the count was the kind and index word; the rest are values. The count is at
        // least one, so the subtraction cannot go below zero.
        WriteRegistersFromRing(reader, index, count - 1);
      }
      break;
    }
    case PM4_LOAD_ALU_CONSTANT: {
      const uint32_t address_word = reader->ReadBE32();
      const uint32_t kind_index = reader->ReadBE32();
      const uint32_t size_word = reader->ReadBE32();
      uint32_t index;
      // An unrecognised kind ends the packet as a success, before guest memory is touched.
      if (!xenos::GetConstantKindRegister(kind_index, &index)) {
        break;
      }
      const uint32_t address = address_word & 0x1FFFFFFF;
      // Twelve bits, so at most 4095 words are loaded by one packet.
      const uint32_t size = size_word & 0xFFF;
      if (!InPhysicalView(address, uint64_t{size} * 4)) {
        QOV_LOG_ERROR(kLogGpu,
                      "PM4_LOAD_ALU_CONSTANT: {} words at 0x{:08X} run past the end of "
                      "physical memory",
                      size, address);
        result = false;
        break;
      }
      // Recorded before the registers are loaded, so that the trace has the memory contents ahead
      // of their use.
      trace_writer_.WriteMemoryRead(address, size * 4);
      WriteRegistersFromMemory(index, reinterpret_cast<const uint32_t*>(membase_ + address), size);
      break;
    }
    case PM4_SET_CONSTANT2:
    case PM4_SET_SHADER_CONSTANTS: {
      const uint32_t word = reader->ReadBE32();
      // Here the low 16 bits are the register index itself, with no mapping from a constant kind.
      WriteRegistersFromRing(reader, word & 0xFFFF, count - 1);
      break;
    }
    case PM4_INDIRECT_BUFFER:
    case PM4_INDIRECT_BUFFER_PFD: {
      const uint32_t address = reader->ReadBE32() & 0x1FFFFFFF;
      // Twenty bits of size, so one call covers at most 0xFFFFF words, just under 4 MiB.
      const uint32_t size = reader->ReadBE32() & 0xFFFFF;
      if (!InPhysicalView(address, uint64_t{size} * 4)) {
        QOV_LOG_ERROR(kLogGpu,
                      "PM4_INDIRECT_BUFFER: {} words at 0x{:08X} run past the end of "
                      "physical memory",
                      size, address);
        // A bad range fails the packet and stops the calling buffer. The depth refusal below is
        // milder: it skips the call and lets the caller continue.
        result = false;
      } else if (indirect_buffer_depth_ >= kMaxIndirectBufferDepth) {
        // Nested deeper than the console nests (a buffer that calls itself ends here). Once per
        // frame: a stream that does it in a loop would log a line per call.
        if (!depth_refusal_reported_ || depth_refusal_frame_ != swap_count()) {
          // The flag covers the first refusal, when no frame number has been stored yet; after
          // that, the frame number alone decides whether to log again.
          depth_refusal_reported_ = true;
          depth_refusal_frame_ = swap_count();
          QOV_LOG_ERROR(kLogGpu, "**** INDIRECT RINGBUFFER: Failed to execute packet.");
        }
      } else if (size > submission_words_left_) {
        // Each call spends its buffer's words: within the nesting limit, calls of large buffers
        // can still ask for far more work than any frame.
        submission_words_left_ = 0;
        // The result stays true. The stop comes from this flag instead, which the packet loops see
        // through SubmissionGoesOn at every nesting level and which a continued ExecutePacket
        // range tests on entry.
        submission_ended_ = true;
        QOV_LOG_ERROR(kLogGpu,
                      "GPU submission exceeded its word budget of {} words at the indirect buffer "
                      "of {} words at 0x{:08X}; the rest of the submission is dropped",
                      kSubmissionWordBudget, size, address);
      } else {
        // Charged before the buffer runs, so nested calls draw on what is left. With 100 words
        // left, a 60-word buffer leaves 40, and a 50-word call inside it is refused.
        submission_words_left_ -= size;
        ExecuteIndirectBuffer(address, size);
      }
      break;
    }
    case PM4_WAIT_REG_MEM:
      result = ExecutePacketType3_WAIT_REG_MEM(reader);
      break;
    case PM4_MEM_WRITE: {
      // The low two bits of the address select the byte order, and adding 4 preserves them.
      // Starting at 0x1002, the words land at 0x1000, 0x1004 and so on, all with mode 2. A packet
      // with only the address word writes nothing.
      uint32_t address = reader->ReadBE32();
      for (uint32_t i = 1; i < count; ++i) {
        const uint32_t value = reader->ReadBE32();
        WriteGuestWord(address, value);
        address += 4;
      }
      break;
    }
    case PM4_REG_TO_MEM: {
      const uint32_t index = reader->ReadBE32();
      const uint32_t address = reader->ReadBE32();
      WriteGuestWord(address, ReadRegisterValue(index));
      break;
    }
    // Tests once and never waits, unlike WAIT_REG_MEM. Bit 4 of the info word polls memory instead
    // of a register, and bit 8 writes to memory instead of a register. Info 0x113 therefore reads
    // memory, tests for equality and writes memory.
    case PM4_COND_WRITE: {
      const uint32_t info = reader->ReadBE32();
      const uint32_t poll_address = reader->ReadBE32();
      const uint32_t reference = reader->ReadBE32();
      const uint32_t mask = reader->ReadBE32();
      const uint32_t write_address = reader->ReadBE32();
      const uint32_t write_data = reader->ReadBE32();
      uint32_t value;
      if (info & 0x10) {
        trace_writer_.WriteMemoryRead(poll_address & 0x1FFFFFFC, 4);
        value = ReadGuestWord(poll_address);
      } else {
        value = ReadRegisterValue(poll_address);
      }
      if (CompareWaitValue(info, value & mask, reference)) {
        if (info & 0x100) {
          WriteGuestWord(write_address, write_data);
        } else {
          WriteRegister(write_address, write_data);
        }
      }
      break;
    }
    case PM4_EVENT_WRITE: {
      // The event is only a register write; later words of the packet are passed over by the
      // caller.
      const uint32_t initiator = reader->ReadBE32();
      WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      break;
    }
    case PM4_EVENT_WRITE_SHD: {
      const uint32_t initiator = reader->ReadBE32();
      const uint32_t address = reader->ReadBE32();
      const uint32_t value = reader->ReadBE32();
      WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      // Bit 31 of the initiator stores the current swap count in place of the packet's value. The
      // count rises only after a swap has been issued, so during a frame this is the number of
      // swaps completed before it.
      WriteGuestWord(address, (initiator & 0x80000000u) ? swap_count() : value);
      break;
    }
    case PM4_EVENT_WRITE_EXT: {
      const uint32_t initiator = reader->ReadBE32();
      const uint32_t address = reader->ReadBE32() & 0x1FFFFFFC;
      // The event register is written before the range check, so the event still happens when the
      // extents cannot be stored.
      WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      if (!InPhysicalView(address, 12)) {
        QOV_LOG_ERROR(kLogGpu,
                      "PM4_EVENT_WRITE_EXT: extents at 0x{:08X} run past the end of "
                      "physical memory",
                      address);
        result = false;
        break;
      }
      // Screen extents: min x, max x, min y, max y, min z, max z (big-endian halves).
      static constexpr uint16_t kExtents[6] = {0, 0x0400, 0, 0x0400, 0, 1};
      // Each half is swapped on its way out, so 0x0400 lies in guest memory as the bytes 04 00.
      memory::CopyAndSwap16Unaligned(membase_ + address, kExtents, 6);
      trace_writer_.WriteMemoryWrite(address, 12);
      break;
    }
    case PM4_ME_INIT:
      // Resizing to the count discards the tail of a longer earlier packet.
      me_init_words_.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        me_init_words_[i] = reader->ReadBE32();
      }
      break;
    case PM4_TYPE3_0x50:
    case PM4_TYPE3_0x51: {
      // The high half comes first in the packet. It is read in its own statement because two reads
      // within one expression have no guaranteed order, and the halves could change places.
      const uint64_t high = reader->ReadBE32();
      const uint64_t value = (high << 32) | reader->ReadBE32();
      (opcode == PM4_TYPE3_0x50 ? bin_mask_ : bin_select_) = value;
      break;
    }
    case PM4_INTERRUPT: {
      const uint32_t cpu_mask = reader->ReadBE32();
      // Bits 0 to 5 each name one of six processors; higher bits are ignored. Mask 0x05 interrupts
      // processors 0 and 2, in that order.
      for (int cpu = 0; cpu < 6; ++cpu) {
        if (cpu_mask & (1u << cpu)) {
          graphics_system_->DispatchInterruptCallback(1, cpu);
        }
      }
      break;
    }
    case PM4_CONTEXT_UPDATE: {
      const uint32_t word = reader->ReadBE32();
      QOV_LOG_INFO(kLogGpu, "GPU context update = {:08X}", word);
      break;
    }
    case PM4_SET_BIN_MASK_LO:
      // This and the next three cases replace one half of a 64-bit value and keep the other. The
      // predicate in ExecutePacketType3 uses the result from the next packet on.
      bin_mask_ = (bin_mask_ & 0xFFFFFFFF00000000ull) | reader->ReadBE32();
      break;
    case PM4_SET_BIN_MASK_HI:
      // The word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
      bin_mask_ = (bin_mask_ & 0xFFFFFFFFull) | (uint64_t{reader->ReadBE32()} << 32);
      break;
    case PM4_SET_BIN_SELECT_LO:
      bin_select_ = (bin_select_ & 0xFFFFFFFF00000000ull) | reader->ReadBE32();
      break;
    case PM4_SET_BIN_SELECT_HI:
      bin_select_ = (bin_select_ & 0xFFFFFFFFull) | (uint64_t{reader->ReadBE32()} << 32);
      break;
    case PM4_EVENT_WRITE_ZPD:
      result = ExecutePacketType3_EVENT_WRITE_ZPD(reader, packet, count);
      break;
    case PM4_DRAW_INDX:
      if (cvars::gpu_content_probe) {
        ++content_probe_.draw_count;
      }
      result = ExecutePacketType3_DRAW_INDX(reader, count);
      break;
    case PM4_DRAW_INDX_2:
      if (cvars::gpu_content_probe) {
        ++content_probe_.draw_count;
      }
      result = ExecutePacketType3Draw(reader, "PM4_DRAW_INDX_2", count);
      break;
    case PM4_VIZ_QUERY:
      result = ExecutePacketType3_VIZ_QUERY(reader);
      break;
    case PM4_IM_LOAD:
      result = ExecutePacketType3_IM_LOAD(reader);
      break;
    case PM4_IM_LOAD_IMMEDIATE:
      result = ExecutePacketType3_IM_LOAD_IMMEDIATE(reader, count);
      break;
    case PM4_QOV_SWAP:
      result = ExecutePacketType3_QOV_SWAP(reader);
      break;
    default:
      QOV_LOG_INFO(kLogGpu, "Unimplemented GPU OPCODE: 0x{:02X}\t\tCOUNT: {}\n",
                   static_cast<uint32_t>(opcode), count);
      // An unknown opcode stops the buffer being read, although the caller has still moved the
      // reader past the packet.
      result = false;
      break;
  }
  return result;
}

// Writes the event, then fills the guest's sample-count block with a configured count instead of a
// measured one. A negative setting turns the faking off and leaves the block untouched. Every path
// returns true, so an unusable address costs the result but not the rest of the stream.
bool CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(RingBuffer* reader, uint32_t,
                                                          uint32_t count) {
  const uint32_t initiator = reader->ReadBE32();
  WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
  const int32_t fake_sample_count = cvars::query_occlusion_fake_sample_count;
  if (fake_sample_count < 0 || membase_ == nullptr) {
    return true;
  }
  const uint32_t address = register_file_->Get(reg::RB_SAMPLE_COUNT_ADDR) & 0x1FFFFFFF;
  // The block is eight words, 32 bytes, and all of it is cleared below, so the whole of it must be
  // inside physical memory.
  if (!InPhysicalView(address, 32)) {
    QOV_LOG_ERROR(kLogGpu,
                  "PM4_EVENT_WRITE_ZPD: sample-count block at 0x{:08X} runs past the end of "
                  "physical memory",
                  address);
    return true;
  }
  uint32_t* block = reinterpret_cast<uint32_t*>(membase_ + address);
  // The end marker: the bytes FF FF FE ED in a pair of words.
  auto is_marker = [&](int i) {
    uint32_t word;
    std::memcpy(&word, block + i, 4);
    return __builtin_bswap32(word) == 0xFFFFFEEDu;
  };
  // The marker may sit in words 4 and 5 or in words 2 and 3. It has to be looked for before the
  // clear, which erases it.
  const bool ended = (is_marker(4) && is_marker(5)) || (is_marker(2) && is_marker(3));
  std::memset(block, 0, 32);
  if (ended) {
    // The guest reads the count in host byte order here.
    const uint32_t value = static_cast<uint32_t>(fake_sample_count);
    // Words 0 and 4 receive the same count and the other six stay zero. Without a marker the block
    // is left all zero.
    std::memcpy(block, &value, 4);
    std::memcpy(block + 4, &value, 4);
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3_DRAW_INDX(RingBuffer* reader, uint32_t count) {
  if (count == 0) {
    QOV_LOG_ERROR(kLogGpu, "PM4_DRAW_INDX: Packet too small, can't read the viz query token");
    return false;
  }
  // The token is not used. Skipping it leaves the reader at the draw initiator, the layout
  // PM4_DRAW_INDX_2 has from the start, so both share ExecutePacketType3Draw with one word fewer
  // counted here.
  reader->AdvanceRead(4);  // the visibility query token
  return ExecutePacketType3Draw(reader, "PM4_DRAW_INDX", count - 1);
}

// Mirrors the draw words into their registers, decodes them and hands the draw to the back end.
// False is returned only when the packet is too short; a draw that is skipped, unsupported or
// refused by the back end returns true, so one lost draw does not stop the stream.
bool CommandProcessor::ExecutePacketType3Draw(RingBuffer* reader, const char* opcode_name,
                                              uint32_t count) {
  if (count == 0) {
    QOV_LOG_ERROR(kLogGpu, "{}: Packet too small, can't read VGT_DRAW_INITIATOR", opcode_name);
    return false;
  }
  const uint32_t initiator = reader->ReadBE32();
  WriteRegister(reg::VGT_DRAW_INITIATOR, initiator);
  uint32_t remaining = count - 1;

  // For example, 0x00060004 is primitive type 4 with six indices fetched from memory (source 0),
  // while 0x00060084 has source 2, six generated indices and no index buffer.
  const uint32_t primitive_type = initiator & 0x3F;
  const uint32_t source_select = (initiator >> 6) & 3;
  const uint32_t major_mode = (initiator >> 8) & 3;
  const uint32_t index_count = initiator >> 16;
  IndexBufferInfo index_buffer;
  // Stays null unless the indices come from guest memory, which is how IssueDraw is told that
  // there is no index buffer.
  IndexBufferInfo* index_buffer_ptr = nullptr;
  switch (source_select) {
    case 0: {  // DMA
      if (remaining == 0) {
        QOV_LOG_ERROR(kLogGpu, "{}: Packet too small, can't read VGT_DMA_BASE", opcode_name);
        return false;
      }
      const uint32_t base = reader->ReadBE32();
      WriteRegister(reg::VGT_DMA_BASE, base);
      if (remaining == 1) {
        QOV_LOG_ERROR(kLogGpu, "{}: Packet too small, can't read VGT_DMA_SIZE", opcode_name);
        return false;
      }
      const uint32_t size = reader->ReadBE32();
      WriteRegister(reg::VGT_DMA_SIZE, size);
      // Bit 11 chooses the index width: 0 for 16-bit and 1 for 32-bit indices. The base alignment
      // and the byte length below both follow from it.
      index_buffer.format = (initiator >> 11) & 1;
      index_buffer.endianness = size >> 30;
      index_buffer.count = index_count;
      // The base is rounded down to a whole index: to 4 bytes for wide indices, to 2 for narrow
      // ones.
      index_buffer.guest_base = base & (index_buffer.format ? 0xFFFFFFFCu : 0xFFFFFFFEu);
      // The low 24 bits of the size word count indices; the shift makes them bytes. A size of
      // 0x100 gives 0x200 bytes for 16-bit indices and 0x400 for 32-bit ones. The number drawn
      // comes separately from the initiator.
      index_buffer.length = uint64_t{size & 0xFFFFFF} << (index_buffer.format + 1);
      index_buffer_ptr = &index_buffer;
      break;
    }
    case 1:  // immediate
      QOV_LOG_ERROR(kLogGpu,
                    "{}: Using immediate vertex indices, which are not supported yet. Report the "
                    "game to Ombrel developers!",
                    opcode_name);
      return true;
    case 2:  // auto-generated
      break;
    default:
      return true;
  }

  // Both bits: the draw only feeds a visibility query, whose result is faked as visible.
  if ((register_file_->Get(reg::PA_SC_VIZ_QUERY) & 0x81) == 0x81) {
    // The registers have been written by this point, so later packets see them. The visible result
    // itself is set by ExecutePacketType3_VIZ_QUERY when the query ends.
    return true;
  }

  const uint32_t edram_mode = register_file_->Get(reg::RB_MODECONTROL) & 7;
  // All four conditions must hold: the setting is on, a pixel shader is active, the EDRAM mode is
  // 4 and the shader's code hash matches. Testing the pointer before the hash matters, as no pixel
  // shader may be active.
  if (cvars::brenmoor_dof_composite_nop && active_pixel_shader_ != nullptr && edram_mode == 4 &&
      active_pixel_shader_->ucode_data_hash() == kDofCompositePixelShaderHash) {
    // The exchange lets one draw per process log the message, however many are skipped.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      QOV_LOG_INFO(kLogGpu,
                   "[brenmoor-dof] skipped depth-of-field composite PS hash={:016X} (explicit "
                   "CVar)",
                   kDofCompositePixelShaderHash);
    }
    return true;
  }

  // The mode counts as explicit when its field is non-zero or the primitive type is 0x10 or above,
  // so type 0x11 with a zero field is still explicit.
  const bool major_mode_explicit = major_mode != 0 || primitive_type >= 0x10;
  // The index buffer description lives on this stack frame, so the pointer is valid only for the
  // duration of the call.
  if (!IssueDraw(static_cast<xenos::PrimitiveType>(primitive_type), index_count, index_buffer_ptr,
                 major_mode_explicit)) {
    QOV_LOG_ERROR(kLogGpu,
                  "{}({}, {}, {}): Failed in backend (major_mode={}, explicit_major={}, "
                  "path_select={}, tess_mode={}, edram_mode={})",
                  opcode_name, index_count, primitive_type, source_select, major_mode,
                  major_mode_explicit ? 1 : 0, register_file_->Get(reg::VGT_OUTPUT_PATH_CNTL) & 3,
                  register_file_->Get(reg::VGT_HOS_CNTL) & 3, edram_mode);
  }
  return true;
}

// Bit 8 of the word separates the end of a query from its beginning, and the low six bits are the
// query's id. The matching event number, 8 or 7, goes to the event register.
bool CommandProcessor::ExecutePacketType3_VIZ_QUERY(RingBuffer* reader) {
  const uint32_t word = reader->ReadBE32();
  const uint32_t id = word & 0x3F;
  if (word & 0x100) {
    WriteRegister(reg::VGT_EVENT_INITIATOR, 8);
    QOV_LOG_INFO(kLogGpu, "End viz query ID {:02X}", id);
    // Every query reports its id as visible (in the value directly: no side effects).
    const uint32_t status = id < 32 ? reg::PA_SC_VIZ_QUERY_STATUS_0 : reg::PA_SC_VIZ_QUERY_STATUS_1;
    // The 64 ids are spread over two 32-bit status registers: id 37 sets bit 5 of the second. The
    // OR keeps the results of other queries.
    register_file_->Set(status, register_file_->Get(status) | (1u << (id % 32)));
  } else {
    WriteRegister(reg::VGT_EVENT_INITIATOR, 7);
    QOV_LOG_INFO(kLogGpu, "Begin viz query ID {:02X}", id);
  }
  return true;
}

// Loads a shader from guest memory and makes it active. The low two bits of the first word are the
// shader type and the rest is the address, which is therefore word-aligned.
bool CommandProcessor::ExecutePacketType3_IM_LOAD(RingBuffer* reader) {
  const uint32_t address_type = reader->ReadBE32();
  const uint32_t start_size = reader->ReadBE32();
  const uint32_t type = address_type & 3;
  const uint32_t address = address_type & 0x1FFFFFFC;
  const uint32_t size = start_size & 0xFFFF;
  if (!InPhysicalView(address, uint64_t{size} * 4)) {
    QOV_LOG_ERROR(kLogGpu, "PM4_IM_LOAD: {} words at 0x{:08X} run past the end of physical memory",
                  size, address);
    return false;
  }
  trace_writer_.WriteMemoryRead(address, size * 4);
  // The shader is identified by the address as the guest gave it, upper bits included, while the
  // code is read through the masked physical address.
  Shader* shader = LoadGuestShader(type, address_type & 0xFFFFFFFC,
                                   reinterpret_cast<const uint32_t*>(membase_ + address), size);
  return SetActiveShader(type, shader);
}

bool CommandProcessor::ExecutePacketType3_IM_LOAD_IMMEDIATE(RingBuffer* reader, uint32_t count) {
  const uint32_t type = reader->ReadBE32();
  const uint32_t start_size = reader->ReadBE32();
  const uint32_t size = start_size & 0xFFFF;
  // The code lies in the packet after the type and size words: only the packet's own words go to
  // the back end.
  if (uint64_t{size} + 2 > count) {
    // The subtraction cannot wrap: FixedHandlerWords has already refused a packet with fewer than
    // two words. A packet of 10 words may hold up to 8 words of code.
    QOV_LOG_ERROR(kLogGpu,
                  "PM4_IM_LOAD_IMMEDIATE: {} code words claimed in a packet of {} code words", size,
                  uint64_t{count} - 2);
    return false;
  }
  // The range comes in two pieces when the code crosses the end of the ring. Moving the reader
  // beyond the code is left to ExecutePacketType3.
  const RingBuffer::ReadRange range = reader->BeginRead(size * 4);
  const uint32_t* code = reinterpret_cast<const uint32_t*>(range.first);
  if (range.second_length != 0) {
    // Code that wraps the ring's end reaches the back end as one run.
    immediate_code_.resize(size);
    // The piece lengths are in bytes, so the second copy offsets a byte pointer and not a word
    // pointer.
    std::memcpy(immediate_code_.data(), range.first, range.first_length);
    std::memcpy(reinterpret_cast<uint8_t*>(immediate_code_.data()) + range.first_length,
                range.second, range.second_length);
    // This storage is reused, so the pointer holds only until the next load that wraps.
    code = immediate_code_.data();
  }
  // The address names the code's place in the ring even when a joined copy is used. Empty code has
  // no first word to locate and gets address 0.
  const uint32_t guest_address = size != 0 ? PhysicalAddressOf(range.first) : 0;
  Shader* shader = LoadGuestShader(type, guest_address, code, size);
  return SetActiveShader(type, shader);
}

// Type 0 is the vertex shader and type 1 the pixel shader. Other types change neither and return
// false, which stops the buffer being read. The pointer is stored as it comes, without a null
// test.
bool CommandProcessor::SetActiveShader(uint32_t type, Shader* shader) {
  switch (type) {
    case 0:
      active_vertex_shader_ = shader;
      return true;
    case 1:
      active_pixel_shader_ = shader;
      return true;
    default:
      return false;
  }
}

bool CommandProcessor::ExecutePacketType3_QOV_SWAP(RingBuffer* reader) {
  reader->AdvanceRead(4);  // the swap export's marker
  const uint32_t frontbuffer_ptr = reader->ReadBE32();
  const uint32_t width = reader->ReadBE32();
  const uint32_t height = reader->ReadBE32();
  IssueSwap(frontbuffer_ptr, width, height);
  // Raised after the swap is issued, so code running inside IssueSwap still sees the old count.
  // The new value also starts a new frame for the once-per-frame depth message.
  IncrementSwapCount();
  return true;
}

// Polls a register or a memory word until the masked value passes the test, blocking the packets
// behind it. It returns false only when the worker is told to stop, and that ends the surrounding
// packet loop as well.
bool CommandProcessor::ExecutePacketType3_WAIT_REG_MEM(RingBuffer* reader) {
  const uint32_t info = reader->ReadBE32();
  const uint32_t poll_address = reader->ReadBE32();
  const uint32_t reference = reader->ReadBE32();
  const uint32_t mask = reader->ReadBE32();
  const uint32_t wait = reader->ReadBE32();
  const bool from_memory = (info & 0x10) != 0;
  const uint32_t function = info & 7;

  const bool census = diagnostics::rate_census::IsEnabled();
  const uint64_t census_start = census ? diagnostics::rate_census::NowNanoseconds() : 0;
  const uint64_t start_ns = SteadyNanoseconds();
  uint64_t next_report_ms = 2000;
  uint32_t passes = 0;
  uint64_t wait_sum = 0;
  bool result;
  for (;;) {
    uint32_t value;
    if (from_memory) {
      // Recorded on every pass, because the word may have changed since the last poll.
      trace_writer_.WriteMemoryRead(poll_address & 0x1FFFFFFC, 4);
      value = ReadGuestWord(poll_address);
    } else {
      if (poll_address == reg::COHER_STATUS_HOST) {
        // Polling this register is what triggers the coherency work, and it must come before the
        // read for the status to reflect it.
        MakeCoherent();
      }
      value = ReadRegisterValue(poll_address);
    }
    // Function 7 passes whatever the value, but only after one read, so the coherency step and the
    // trace record above still take place.
    if (function == 7) {
      return true;
    }
    if (CompareWaitValue(function, value & mask, reference)) {
      result = true;
      break;
    }
    const uint64_t waited_ms = (SteadyNanoseconds() - start_ns) / 1'000'000;
    // The first warning comes after 2 seconds and later ones are due at 12, 22 and so on. The wait
    // itself continues; the warning only makes a stall visible.
    if (waited_ms >= next_report_ms) {
      QOV_LOG_WARN(kLogCore,
                   "[gpu-stall] WAIT_REG_MEM unsatisfied for {} ms: {}=0x{:08X} value=0x{:08X} "
                   "mask=0x{:08X} ref=0x{:08X} func={} wait=0x{:X} ring_read=0x{:X}",
                   waited_ms, from_memory ? "mem" : "reg", poll_address, value, mask, reference,
                   function, wait, read_index_.load());
      next_report_ms += 10000;
    }
    if (census) {
      // The phase is entered on the first failed pass, so a wait satisfied at once never appears
      // in the census.
      if (passes == 0) {
        diagnostics::rate_census::EnterCommandProcessorPhase(
            0, diagnostics::rate_census::NowNanoseconds());
      }
      ++passes;
      wait_sum += wait >> 8;
    }
    // The bits above the low eight give the sleep length, so anything under 0x100 asks for none
    // and just yields. A wait word of 0x300 sleeps with a timeout of 3.
    if (wait < 0x100) {
      thread::Yield();
    } else {
      BeforeIdleWait();
      if (cvars::vsync) {
        // The sleep between polls ends early when Shutdown signals: a wait word can ask for hours.
        thread::Wait(stop_event_.get(), false, wait >> 8);
      } else {
        thread::Yield();
      }
      // Orders memory accesses before the pause against those after it, ahead of the next poll of
      // a word that other threads may write.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      AfterIdleWait();
    }
    // Checked after the comparison, so a condition that is already met still succeeds during
    // shutdown. Without this check an unsatisfied wait would keep the worker from ending.
    if (!worker_running_.load(std::memory_order_acquire)) {
      result = false;
      break;
    }
  }
  // A non-zero pass count means the phase was entered above, so each entry has its exit, including
  // when shutdown breaks the loop.
  if (passes != 0) {
    const uint64_t now = diagnostics::rate_census::NowNanoseconds();
    diagnostics::rate_census::ExitCommandProcessorPhase(now);
    diagnostics::rate_census::RecordWaitRegMem(from_memory, poll_address, now - census_start,
                                               wait >> 8, passes, wait_sum);
  }
  return result;
}

// The low two address bits are the byte-order mode and not part of the location. Address 0x1002
// reads the word at 0x1000 with mode 2, so the bytes 00 00 00 05 give 5 on a little-endian host.
// The mask also keeps the location within the 512 MiB physical range.
uint32_t CommandProcessor::ReadGuestWord(uint32_t address) const {
  uint32_t value;
  std::memcpy(&value, membase_ + (address & 0x1FFFFFFC), 4);
  return GpuSwap(value, address & 3);
}

// The counterpart of ReadGuestWord: the same address bits choose the swap, so a value written
// through an address reads back unchanged through it. The trace record carries only the address
// and length, so it follows the store.
void CommandProcessor::WriteGuestWord(uint32_t address, uint32_t value) {
  const uint32_t swapped = GpuSwap(value, address & 3);
  std::memcpy(membase_ + (address & 0x1FFFFFFC), &swapped, 4);
  trace_writer_.WriteMemoryWrite(address & 0x1FFFFFFC, 4);
}

}  // namespace qov::graphics
