// The XMA context exports over the audio system's decoder (see xboxkrnl_audio_xma.h).

#include "kernel/xboxkrnl/xboxkrnl_audio_xma.h"

#include <atomic>
#include <optional>
#include <utility>

#include "audio/audio_system.h"
#include "audio/log_limiter.h"
#include "audio/xma_decoder.h"
#include "core/logging.h"
#include "core/threading.h"
#include "kernel/export_unit.h"
#include "kernel/xboxkrnl/xboxkrnl_audio.h"
#include "system/guest_range.h"
#include "system/memory.h"
#include "system/xtypes.h"

namespace qov::kernel::xboxkrnl {

namespace {

// Zero cannot mark a failed translation here, because XMAInitializeContext stores 0 as the pointer
// of an input buffer the title left out.
constexpr uint32_t kNoPhysicalAddress = 0xFFFFFFFF;
// The bytes of the init record the export reads, and the words of a loop record.
constexpr uint32_t kInitRecordSize = 0x37;
// Five 32-bit words, the 5 * 4 bytes that XMASetLoopData loads.
constexpr uint32_t kLoopRecordSize = 20;
constexpr uint64_t kBlockWhileInUsePollUs = 1000;
// Refusals are logged a limited number of times: a title that repeats one every frame must not
// flood the log.
audio::LogLimiter g_refusal_log{16, 1000};

// A context an export may act on.
struct Context {
  audio::XmaDecoder* decoder;
  memory::Memory* memory;
  // The context's bit number across a register group, split by WriteRegister into a register and a
  // bit.
  uint32_t index;
  // The record's address as the decoder knows it (the caller may name it through another view).
  uint32_t guest_ptr;

  // False when the decoder did not change the record, so callers must test it even after
  // FindContext succeeded. Fields that belong together go into one `update`, so that the decoder
  // thread never meets half of a change.
  template <typename F>
  bool Update(F&& update) const {
    return decoder->UpdateContextRecord(guest_ptr, std::forward<F>(update));
  }
  // Hands out a copy, so a caller that looks at several fields judges them all from one moment; it
  // goes stale as soon as the decoder thread moves on.
  std::optional<audio::XmaContextRecord> Read() const {
    audio::XmaContextRecord record;
    if (!decoder->ReadContextRecord(guest_ptr, &record))
      return std::nullopt;
    return record;
  }
  // Writes the register of group `base` that holds this context's bit, with only that bit set,
  // in guest byte order as a store into the window delivers it.
  void WriteRegister(uint32_t base) const {
    // Context 37 with the kick group: 37 / 32 = 1 gives register 0x1940 + 4 = 0x1944, and 37 % 32
    // = 5 gives bit 0x00000020, passed byte-swapped as 0x20000000.
    decoder->WriteRegister(audio::XmaDecoder::kWindowAddress + base + 4 * (index / 32),
                           __builtin_bswap32(uint32_t{1} << (index % 32)));
  }
};

// The limiter answers 0 for a refusal that is to stay silent; any other number is this refusal's
// count, from which Suffix builds the end of the line. All exports here share the one limiter, so
// a title that repeats one refusal also uses up the lines of the others.
void LogRefusal(const char* export_name, uint32_t context_ptr, const char* reason) {
  if (const uint64_t n = g_refusal_log.Next()) {
    QOV_LOG_WARN(kLogKrnl, "{}: {:08X} is no usable XMA context ({}); refused{}", export_name,
                 context_ptr, reason, g_refusal_log.Suffix(n));
  }
}

// For XMACreateContext, which has no context address to check yet and so cannot go through
// FindContext.
audio::XmaDecoder* CallerDecoder() {
  audio::AudioSystem* audio_system = CallerAudioSystem();
  return audio_system != nullptr ? audio_system->xma_decoder() : nullptr;
}

// The allocated context whose record begins at `context_ptr`, or nothing (logged).
std::optional<Context> FindContext(uint32_t context_ptr, const char* export_name) {
  // The audio system is kept in its own variable because the result needs its guest memory as well
  // as its decoder. The answer holds only for the moment of the check: no lock outlives the
  // return, and another guest thread may release the context right after it.
  audio::AudioSystem* audio_system = CallerAudioSystem();
  audio::XmaDecoder* decoder = audio_system != nullptr ? audio_system->xma_decoder() : nullptr;
  if (decoder == nullptr) {
    LogRefusal(export_name, context_ptr, "audio is disabled");
    return std::nullopt;
  }
  const audio::XmaDecoder::ContextAt found = decoder->AllocatedContextAt(context_ptr);
  if (found.context == nullptr) {
    LogRefusal(export_name, context_ptr, found.refusal);
    return std::nullopt;
  }
  // From here on the exports use the decoder's own address of the record, not `context_ptr`, which
  // may name the same record through another view.
  return Context{decoder, audio_system->memory(), found.index, found.guest_ptr};
}

// The physical address of a guest buffer, or kNoPhysicalAddress (logged with `message`).
uint32_t BufferPhysicalAddress(memory::Memory* memory, uint32_t address, const char* message) {
  const uint32_t physical = memory->ToPhysicalAddress(address);
  if (physical == kNoPhysicalAddress)
    QOV_LOG_ERROR(kLogKrnl, "{} {:08X}", message, address);
  return physical;
}

// The setters and getters of one field: the context checked, the field read or changed.
template <typename F>
uint32_t UpdateField(ppc_u32_t context_ptr, const char* export_name, F&& update) {
  const std::optional<Context> context = FindContext(context_ptr, export_name);
  // The order of the two tests matters: an empty `context` must not be dereferenced. A failed
  // lookup and a failed update give the guest the same answer, but FindContext logs only the
  // first.
  if (!context || !context->Update(std::forward<F>(update)))
    return kXmaFailure;
  return X_STATUS_SUCCESS;
}
// The guest gets value and refusal through the same return register, so `field` has to yield
// something that converts to uint32_t; a valid bit arrives as 0 or 1, a refusal as 0x80000000.
template <typename F>
uint32_t ReadField(ppc_u32_t context_ptr, const char* export_name, F&& field) {
  const std::optional<Context> context = FindContext(context_ptr, export_name);
  if (!context)
    return kXmaFailure;
  const std::optional<audio::XmaContextRecord> record = context->Read();
  return record ? field(*record) : kXmaFailure;
}

// XMASetInputBuffer0 / 1: the buffer's physical address and packet count; its valid bit stays.
uint32_t SetInputBuffer(ppc_u32_t context_ptr, uint32_t buffer, uint32_t packet_count,
                        uint32_t which, const char* export_name, const char* message) {
  const std::optional<Context> context = FindContext(context_ptr, export_name);
  if (!context)
    return kXmaFailure;
  // Translated before the update, so that a bad address leaves pointer and count as they were.
  // Address 0 gets no special treatment here, unlike in XMAInitializeContext.
  const uint32_t physical = BufferPhysicalAddress(context->memory, buffer, message);
  if (physical == kNoPhysicalAddress)
    return kXmaFailure;
  // Pointer and count change in one update; in two, the decoder thread could pair the new buffer
  // with the old packet count.
  const bool updated = context->Update([&](audio::XmaContextRecord& d) {
    if (which == 0) {
      d.set_input_buffer_0_ptr(physical);
      d.set_input_buffer_0_packet_count(packet_count);
    } else {
      d.set_input_buffer_1_ptr(physical);
      d.set_input_buffer_1_packet_count(packet_count);
    }
  });
  return updated ? X_STATUS_SUCCESS : kXmaFailure;
}

}  // namespace

uint32_t XMACreateContext_entry(ppc_pu32_t context_out) {
  QOV_LOG_DEBUG(kLogKrnl, "XMACreateContext called!");
  // Checked before the allocation: a context whose address could not be delivered would stay
  // allocated with no way for the title to release it.
  if (!runtime::IsGuestRangeWritable(context_out, 4))
    return X_STATUS_INVALID_PARAMETER;
  audio::XmaDecoder* decoder = CallerDecoder();
  // With audio disabled the title sees the same result as with no context left: 0 in its cell and
  // X_STATUS_NO_MEMORY.
  const uint32_t context = decoder != nullptr ? decoder->AllocateContext() : 0;
  *context_out = context;
  return context != 0 ? X_STATUS_SUCCESS : X_STATUS_NO_MEMORY;
}
QOV_EXPORT(XMACreateContext);

uint32_t XMAReleaseContext_entry(ppc_u32_t context_ptr) {
  const std::optional<Context> context = FindContext(context_ptr, "XMAReleaseContext");
  if (!context)
    return X_STATUS_INVALID_PARAMETER;
  context->decoder->ReleaseContext(context->guest_ptr);
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XMAReleaseContext);

uint32_t XMAInitializeContext_entry(ppc_u32_t context_ptr, ppc_ptr_t init) {
  const std::optional<Context> context = FindContext(context_ptr, "XMAInitializeContext");
  if (!context)
    return kXmaFailure;
  // The last byte read is at 0x36, so 0x37 bytes are enough; asking for a rounded 0x38 could
  // refuse a record that ends right at a readable range's end.
  if (!runtime::IsGuestRangeReadable(init, kInitRecordSize)) {
    QOV_LOG_ERROR(kLogKrnl, "XMAInitializeContext: init record {:08X} is not readable",
                  init.guest_address());
    return kXmaFailure;
  }
  const auto* bytes = static_cast<const uint8_t*>(init.get());
  // Loads byte by offset in guest order, so the offsets below are the init record's own. The word
  // at 0x1C is not read.
  auto word = [bytes](uint32_t offset) { return LoadBE32(bytes + offset); };

  uint32_t input_0 = 0;
  // Address 0 means that the title gives no such buffer: the pointer stays 0 and no translation is
  // tried. The same holds for input buffer 1 below.
  if (const uint32_t address = word(0x00); address != 0) {
    input_0 = BufferPhysicalAddress(context->memory, address,
                                    "XMAInitializeContext: Invalid input buffer 0 virtual address");
    if (input_0 == kNoPhysicalAddress)
      return kXmaFailure;
  }
  uint32_t input_1 = 0;
  if (const uint32_t address = word(0x08); address != 0) {
    input_1 = BufferPhysicalAddress(context->memory, address,
                                    "XMAInitializeContext: Invalid input buffer 1 virtual address");
    if (input_1 == kNoPhysicalAddress)
      return kXmaFailure;
  }
  // The output buffer is not optional: its address is translated even when it is 0. All three
  // translations come before the update, so a failure in any of them leaves the old record whole.
  const uint32_t output = BufferPhysicalAddress(
      context->memory, word(0x14), "XMAInitializeContext: Invalid output buffer virtual address");
  if (output == kNoPhysicalAddress)
    return kXmaFailure;

  const bool updated = context->Update([&](audio::XmaContextRecord& d) {
    // Must come before the setters, which it would otherwise undo. It also returns the fields that
    // the init record does not carry, such as the valid bits and the output write offset, to their
    // initial values.
    d = audio::XmaContextRecord{};
    d.set_input_buffer_0_ptr(input_0);
    d.set_input_buffer_0_packet_count(word(0x04));
    d.set_input_buffer_1_ptr(input_1);
    d.set_input_buffer_1_packet_count(word(0x0C));
    d.set_input_buffer_read_offset(word(0x10));
    d.set_output_buffer_ptr(output);
    d.set_output_buffer_block_count(word(0x18));
    d.set_subframes_per_step(word(0x20));
    // Any non-zero word counts as stereo, not just 1.
    d.set_stereo(word(0x24) != 0);
    d.set_sample_rate_index(word(0x28));
    d.set_loop_start(word(0x2C));
    d.set_loop_end(word(0x30));
    // The last three values are single bytes at 0x34 to 0x36, not words, so they need no byte
    // swap.
    d.set_loop_count(bytes[0x34]);
    d.set_loop_end_subframe(bytes[0x35]);
    d.set_loop_start_skip_subframes(bytes[0x36]);
  });
  // The clear register is written only for a record that was really programmed, and only after the
  // update: written earlier, the read position it sets would be replaced by the one from word
  // 0x10.
  if (!updated)
    return kXmaFailure;
  // The reset puts the read position on the first packet's first frame (offset 32).
  context->WriteRegister(kXmaClearRegisters);
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XMAInitializeContext);

// The loop record has the context's own layout, big-endian like every guest record: loop count
// in word 0 bits 12-19, loop subframe end and skip in word 1 bits 14-16 and 17-19, loop start and
// end in words 3 and 4 bits 0-25.
uint32_t XMASetLoopData_entry(ppc_u32_t context_ptr, ppc_ptr_t loop) {
  const std::optional<Context> context = FindContext(context_ptr, "XMASetLoopData");
  if (!context)
    return kXmaFailure;
  if (!runtime::IsGuestRangeReadable(loop, kLoopRecordSize))
    return kXmaFailure;
  // Serves as a parser: with the loop words loaded, the context's own getters pick out the fields.
  // Words past the fifth are never filled, so only the loop getters may be used on it.
  audio::XmaContextRecord source;
  const auto* bytes = static_cast<const uint8_t*>(loop.get());
  for (int i = 0; i < 5; ++i)
    source.words[i] = LoadBE32(bytes + 4 * i);
  // Copies field by field, not word by word, because the remaining bits of these words belong to
  // other fields of a context that may be running.
  const bool updated = context->Update([&](audio::XmaContextRecord& d) {
    d.set_loop_count(source.loop_count());
    d.set_loop_end_subframe(source.loop_end_subframe());
    d.set_loop_start_skip_subframes(source.loop_start_skip_subframes());
    d.set_loop_start(source.loop_start());
    d.set_loop_end(source.loop_end());
  });
  return updated ? X_STATUS_SUCCESS : kXmaFailure;
}
QOV_EXPORT(XMASetLoopData);

uint32_t XMAGetInputBufferReadOffset_entry(ppc_u32_t context_ptr) {
  return ReadField(context_ptr, "XMAGetInputBufferReadOffset",
                   [](const audio::XmaContextRecord& d) { return d.input_buffer_read_offset(); });
}
QOV_EXPORT(XMAGetInputBufferReadOffset);

// Changes the record alone; no register is written, so this neither starts nor resets the context.
uint32_t XMASetInputBufferReadOffset_entry(ppc_u32_t context_ptr, ppc_u32_t offset) {
  return UpdateField(context_ptr, "XMASetInputBufferReadOffset",
                     [&](audio::XmaContextRecord& d) { d.set_input_buffer_read_offset(offset); });
}
QOV_EXPORT(XMASetInputBufferReadOffset);

uint32_t XMASetInputBuffer0_entry(ppc_u32_t context_ptr, ppc_u32_t buffer, ppc_u32_t packet_count) {
  return SetInputBuffer(context_ptr, buffer, packet_count, 0, "XMASetInputBuffer0",
                        "XMASetInputBuffer0: Invalid buffer virtual address");
}
QOV_EXPORT(XMASetInputBuffer0);

uint32_t XMAIsInputBuffer0Valid_entry(ppc_u32_t context_ptr) {
  return ReadField(context_ptr, "XMAIsInputBuffer0Valid",
                   [](const audio::XmaContextRecord& d) { return d.input_buffer_0_valid(); });
}
QOV_EXPORT(XMAIsInputBuffer0Valid);

// Belongs after XMASetInputBuffer0, which leaves this bit alone: set first, the bit would vouch
// for the previous pointer and count. No export here clears the bit by itself; only the fresh
// record in XMAInitializeContext does away with it.
uint32_t XMASetInputBuffer0Valid_entry(ppc_u32_t context_ptr) {
  return UpdateField(context_ptr, "XMASetInputBuffer0Valid",
                     [](audio::XmaContextRecord& d) { d.set_input_buffer_0_valid(true); });
}
QOV_EXPORT(XMASetInputBuffer0Valid);

uint32_t XMASetInputBuffer1_entry(ppc_u32_t context_ptr, ppc_u32_t buffer, ppc_u32_t packet_count) {
  return SetInputBuffer(context_ptr, buffer, packet_count, 1, "XMASetInputBuffer1",
                        "XMASetInputBuffer1: Invalid buffer virtual address");
}
QOV_EXPORT(XMASetInputBuffer1);

uint32_t XMAIsInputBuffer1Valid_entry(ppc_u32_t context_ptr) {
  return ReadField(context_ptr, "XMAIsInputBuffer1Valid",
                   [](const audio::XmaContextRecord& d) { return d.input_buffer_1_valid(); });
}
QOV_EXPORT(XMAIsInputBuffer1Valid);

uint32_t XMASetInputBuffer1Valid_entry(ppc_u32_t context_ptr) {
  return UpdateField(context_ptr, "XMASetInputBuffer1Valid",
                     [](audio::XmaContextRecord& d) { d.set_input_buffer_1_valid(true); });
}
QOV_EXPORT(XMASetInputBuffer1Valid);

uint32_t XMAIsOutputBufferValid_entry(ppc_u32_t context_ptr) {
  return ReadField(context_ptr, "XMAIsOutputBufferValid",
                   [](const audio::XmaContextRecord& d) { return d.output_buffer_valid(); });
}
QOV_EXPORT(XMAIsOutputBufferValid);

// The output buffer's address and block count come from XMAInitializeContext alone, so this marks
// that same buffer valid again and cannot name another one.
uint32_t XMASetOutputBufferValid_entry(ppc_u32_t context_ptr) {
  return UpdateField(context_ptr, "XMASetOutputBufferValid",
                     [](audio::XmaContextRecord& d) { d.set_output_buffer_valid(true); });
}
QOV_EXPORT(XMASetOutputBufferValid);

uint32_t XMAGetOutputBufferReadOffset_entry(ppc_u32_t context_ptr) {
  return ReadField(context_ptr, "XMAGetOutputBufferReadOffset",
                   [](const audio::XmaContextRecord& d) { return d.output_buffer_read_offset(); });
}
QOV_EXPORT(XMAGetOutputBufferReadOffset);

uint32_t XMASetOutputBufferReadOffset_entry(ppc_u32_t context_ptr, ppc_u32_t offset) {
  return UpdateField(context_ptr, "XMASetOutputBufferReadOffset",
                     [&](audio::XmaContextRecord& d) { d.set_output_buffer_read_offset(offset); });
}
QOV_EXPORT(XMASetOutputBufferReadOffset);

// A title can read this offset but has no export to set it; within this unit only the fresh record
// in XMAInitializeContext changes it.
uint32_t XMAGetOutputBufferWriteOffset_entry(ppc_u32_t context_ptr) {
  return ReadField(context_ptr, "XMAGetOutputBufferWriteOffset",
                   [](const audio::XmaContextRecord& d) { return d.output_buffer_write_offset(); });
}
QOV_EXPORT(XMAGetOutputBufferWriteOffset);

uint32_t XMAGetPacketMetadata_entry(ppc_u32_t context_ptr) {
  return ReadField(context_ptr, "XMAGetPacketMetadata",
                   [](const audio::XmaContextRecord& d) { return d.packet_metadata(); });
}
QOV_EXPORT(XMAGetPacketMetadata);

// Returns once the decoder thread has stepped the context.
uint32_t XMAEnableContext_entry(ppc_u32_t context_ptr) {
  const std::optional<Context> context = FindContext(context_ptr, "XMAEnableContext");
  if (!context)
    return kXmaFailure;
  // The waiting happens inside this register write, as nothing after it waits. The record is not
  // looked at first, so success says that the kick was delivered, not that there was input to
  // decode.
  context->WriteRegister(kXmaKickRegisters);
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XMAEnableContext);

// The lock register cancels a pending kick and waits until the decoder thread is outside the
// context. With `wait` 0 the answer is a poll: 0x80000000 when the decoder is inside it again.
uint32_t XMADisableContext_entry(ppc_u32_t context_ptr, ppc_u32_t wait) {
  const std::optional<Context> context = FindContext(context_ptr, "XMADisableContext");
  if (!context)
    return kXmaFailure;
  // Must precede the wait below: while a kick is still pending, the decoder thread could enter the
  // context again after the wait had ended.
  context->WriteRegister(kXmaLockRegisters);
  // The second argument asks for a poll, the reverse of the guest's `wait`: 0 becomes true and
  // looks once, any other value becomes false and blocks.
  return context->decoder->WaitForContext(context->guest_ptr, wait == 0) ? X_STATUS_SUCCESS
                                                                         : kXmaFailure;
}
QOV_EXPORT(XMADisableContext);

// Waits, polling every millisecond, while an input buffer is valid and word 8 is not 0. Ends
// when the context stops being usable (released, or the decoder gone).
uint32_t XMABlockWhileInUse_entry(ppc_u32_t context_ptr) {
  // Only an address that is unusable at the call is a logged failure; a context that goes away
  // during the loop ends it with success, since it is no longer in use.
  const std::optional<Context> context = FindContext(context_ptr, "XMABlockWhileInUse");
  if (!context)
    return kXmaFailure;
  for (;;) {
    // A fresh copy each round, with nothing held during the sleep, so the decoder thread can go on
    // and use up the input.
    const std::optional<audio::XmaContextRecord> record = context->Read();
    // Both tests are needed: a released context's record may still be readable, and its old valid
    // bits would keep the loop going.
    if (!record || !context->decoder->context(context->index)->is_allocated())
      return X_STATUS_SUCCESS;
    // With buffer 0 valid, buffer 1 not and word 8 non-zero the loop sleeps; once word 8 is 0 it
    // returns, although buffer 0 is still valid. Word 8 is tested whole, not field by field.
    if ((!record->input_buffer_0_valid() && !record->input_buffer_1_valid()) ||
        record->words[8] == 0) {
      return X_STATUS_SUCCESS;
    }
    // There is no time limit: the calling guest thread stays here until one of the tests above
    // ends the loop.
    thread::Sleep(kBlockWhileInUsePollUs);
  }
}
QOV_EXPORT(XMABlockWhileInUse);

// Each QOV_EXPORT above has its entry in this list; a new export needs both.
QOV_EXPORT_UNIT(xboxkrnl_audio_xma, "xboxkrnl.exe", QOV_IMPORT(XMACreateContext),
                QOV_IMPORT(XMAReleaseContext), QOV_IMPORT(XMAInitializeContext),
                QOV_IMPORT(XMASetLoopData), QOV_IMPORT(XMAGetInputBufferReadOffset),
                QOV_IMPORT(XMASetInputBufferReadOffset), QOV_IMPORT(XMASetInputBuffer0),
                QOV_IMPORT(XMAIsInputBuffer0Valid), QOV_IMPORT(XMASetInputBuffer0Valid),
                QOV_IMPORT(XMASetInputBuffer1), QOV_IMPORT(XMAIsInputBuffer1Valid),
                QOV_IMPORT(XMASetInputBuffer1Valid), QOV_IMPORT(XMAIsOutputBufferValid),
                QOV_IMPORT(XMASetOutputBufferValid), QOV_IMPORT(XMAGetOutputBufferReadOffset),
                QOV_IMPORT(XMASetOutputBufferReadOffset), QOV_IMPORT(XMAGetOutputBufferWriteOffset),
                QOV_IMPORT(XMAGetPacketMetadata), QOV_IMPORT(XMAEnableContext),
                QOV_IMPORT(XMADisableContext), QOV_IMPORT(XMABlockWhileInUse));

}  // namespace qov::kernel::xboxkrnl
