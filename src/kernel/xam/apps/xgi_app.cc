/*
 * Answers the game-interface messages of a title in two passes over the message number. The first
 * pass answers the messages whose record is not read, fails unknown numbers and, for the others,
 * picks how many bytes of the record are needed. The record is then opened once with that size,
 * and the second pass logs its words and answers. One message, the context query, follows an
 * address in its record and writes to guest memory.
 */
#include "kernel/xam/apps/xgi_app.h"

#include "core/logging.h"
#include "kernel/xam/apps/app_message.h"

namespace qov::kernel::xam::apps {

XgiApp::XgiApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

uint32_t XgiApp::DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                                     uint32_t buffer_length) {
  // The bytes of its record each message below reads.
  uint32_t record_size = 0;
  // Each size is the highest word offset read further down plus 4: 0x000B0007 reads up to
  // word(24), so 28. A case that starts to read a later word needs a larger size here as well.
  switch (message) {
    case 0x000B0011:
      QOV_LOG_DEBUG(kLogKrnl, "XGISessionDelete");
      return kResultSuccess;
    case 0x000B0014:
    case 0x000B0015:
      QOV_LOG_DEBUG(kLogKrnl, "XGI_unknown");
      return kResultSuccess;
    case 0x000B0071:
      QOV_LOG_DEBUG(kLogKrnl, "XGI 0x000B0071, unimplemented");
      return kResultSuccess;
    case 0x000B0008:
      record_size = 8;
      break;
    case 0x000B0012:
    case 0x000B0041:
      record_size = 20;
      break;
    case 0x000B0006:
      record_size = 24;
      break;
    case 0x000B0007:
    case 0x000B0010:
      record_size = 28;
      break;
    // Unknown numbers have to return here: in the second switch the default is the context query,
    // which would take them for its own.
    default:
      QOV_LOG_ERROR(kLogKrnl,
                    "Unimplemented XGI message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                    app_id(), message, buffer_ptr, buffer_length);
      return kResultFail;
  }

  // The bounds come from the message number; buffer_length is only logged, for unknown messages.
  const GuestRecord record(memory_, buffer_ptr, record_size);
  if (!record)
    return kResultInvalidArg;
  switch (message) {
    case 0x000B0006:
      QOV_LOG_DEBUG(kLogKrnl, "XGIUserSetContextEx({:08X}, {:08X}, {:08X})", record.word(0),
                    record.word(16), record.word(20));
      return kResultSuccess;
    case 0x000B0007:
      QOV_LOG_DEBUG(kLogKrnl, "XGIUserSetPropertyEx({:08X}, {:08X}, {}, {:08X})", record.word(0),
                    record.word(16), record.word(20), record.word(24));
      return kResultSuccess;
    case 0x000B0008:
      QOV_LOG_DEBUG(kLogKrnl, "XGIUserWriteAchievements({:08X}, {:08X})", record.word(0),
                    record.word(4));
      return kResultSuccess;
    case 0x000B0010:
      QOV_LOG_DEBUG(kLogKrnl,
                    "XGISessionCreateImpl({:08X}, {:08X}, {}, {}, {:08X}, {:08X}, {:08X})",
                    record.word(0), record.word(4), record.word(8), record.word(12),
                    record.word(16), record.word(20), record.word(24));
      return kResultSuccess;
    case 0x000B0012:
      QOV_LOG_DEBUG(kLogKrnl, "XGISessionJoinLocal({:08X}, {}, {}, {:08X}, {:08X})", record.word(0),
                    record.word(4), record.word(8), record.word(12), record.word(16));
      return kResultSuccess;
    // Only 0x000B0041 arrives here, as the other numbers that leave the first switch have their
    // own cases above.
    default: {
      // XGIUserGetContext: the title's context record (+0 id, +4 value) gets its value cleared,
      // and the query still fails.
      const uint32_t user_index = record.word(0);
      // The word at +16 is a guest address, so the context needs a second view, opened for writing
      // over its two words.
      const GuestRecord context(memory_, record.word(16), 8, GuestRecord::Access::kWrite);
      const uint32_t context_id = context.word(0);
      QOV_LOG_DEBUG(kLogKrnl, "XGIUserGetContext({:08X}, {:08X}{:08X}))", user_index,
                    context.address(), context_id);
      context.set_word(4, 0);
      return kResultFail;
    }
  }
}

}  // namespace qov::kernel::xam::apps
