#include "kernel/xam/apps/xam_app.h"

#include <cstring>
#include <string>

#include "core/logging.h"
#include "kernel/xam/apps/app_message.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/xenumerator.h"

namespace qov::kernel::xam::apps {

XamApp::XamApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

uint32_t XamApp::DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                                     uint32_t buffer_length) {
  switch (message) {
    case 0x0002000E:
      return EnumerateContentAggregate(buffer_ptr);
    case 0x00020021: {
      // +0x00 a text of 64 bytes, +0x40 and +0x48 words, +0x44 the address of a word that
      // receives 0.
      const GuestRecord record(memory_, buffer_ptr, 0x4C);
      if (!record)
        return kResultInvalidArg;
      const GuestRecord out(memory_, record.word(0x44), 4, GuestRecord::Access::kWrite);
      if (!out)
        return kResultInvalidArg;
      out.set_word(0, 0);
      const char* text = reinterpret_cast<const char*>(record.data());
      QOV_LOG_DEBUG(kLogKrnl, "XamApp(0x00020021)('{}', {:08X}, {:08X}, {:08X})",
                    std::string(text, strnlen(text, 64)), record.word(0x40), record.word(0x44),
                    record.word(0x48));
      return kResultSuccess;
    }
    case 0x00021012:
      QOV_LOG_DEBUG(kLogKrnl, "XamApp(0x00021012)");
      return kResultSuccess;
    case 0x00022005: {
      const GuestRecord record(memory_, buffer_ptr, 8);
      if (!record)
        return kResultInvalidArg;
      QOV_LOG_DEBUG(kLogKrnl, "XamApp(0x00022005)({:08X}, {:08X})", record.word(0), record.word(4));
      return kResultSuccess;
    }
    default:
      QOV_LOG_ERROR(kLogKrnl,
                    "Unimplemented XAM message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                    app_id(), message, buffer_ptr, buffer_length);
      return kResultFail;
  }
}

uint32_t XamApp::EnumerateContentAggregate(uint32_t buffer_ptr) {
  const GuestRecord record(memory_, buffer_ptr, 32);
  if (!record)
    return kResultInvalidArg;
  const uint32_t request = record.word(8);
  const uint32_t buffer = record.word(12);
  const uint32_t buffer_size = record.word(16);
  const uint32_t count_ptr = record.word(24);
  QOV_LOG_DEBUG(kLogKrnl,
                "XamAppEnumerateContentAggregate({}, {:08X}, {:08X}, {:08X}, {}, {:08X}, {:08X}, "
                "{:08X})",
                record.word(0), record.word(4), request, buffer, buffer_size, record.word(20),
                count_ptr, record.word(28));
  const GuestRecord request_record(memory_, request, 8);
  if (!request_record || !buffer)
    return kResultInvalidArg;

  auto enumerator =
      kernel_state_->object_table()->LookupObject<system::XEnumerator>(request_record.word(4));
  if (!enumerator)
    return kResultInvalidArg;

  // A buffer too small for one batch gets nothing (the enumerator stays where it was). Size 0
  // means the caller did not say: the batch is written whole. Both ranges come from the guest,
  // so they are computed in 64 bits and touched only when they are writable guest memory.
  const uint64_t batch_size = enumerator->buffer_size_needed();
  if (buffer_size != 0 && buffer_size < batch_size)
    return kResultInsufficientBuffer;
  if ((buffer_size != 0 && !runtime::IsGuestRangeWritable(memory_, buffer, buffer_size)) ||
      (batch_size != 0 && !runtime::IsGuestRangeWritable(memory_, buffer, batch_size)) ||
      (count_ptr != 0 && !runtime::IsGuestRangeWritable(memory_, count_ptr, 4))) {
    return kResultInvalidArg;
  }

  uint8_t* host_buffer = memory_->GuestToHost(buffer);
  if (buffer_size != 0)
    std::memset(host_buffer, 0, buffer_size);
  uint32_t item_count = 0;
  if (enumerator->WriteItems(host_buffer, &item_count) != 0 || item_count == 0)
    return kResultNoMoreItems;
  // 1 whatever the number of items written.
  if (count_ptr != 0)
    GuestRecord(memory_, count_ptr, 4, GuestRecord::Access::kWrite).set_word(0, 1);
  return kResultSuccess;
}

}  // namespace qov::kernel::xam::apps
