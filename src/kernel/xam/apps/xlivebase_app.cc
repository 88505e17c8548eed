/*
 * Answers the online-service messages from one switch with fixed results. Only the logon id and
 * NAT type queries write to guest memory; the others log their arguments and return a code, and
 * unknown numbers are logged as errors and fail.
 */
#include "kernel/xam/apps/xlivebase_app.h"

#include "core/logging.h"
#include "kernel/xam/apps/app_message.h"

namespace qov::kernel::xam::apps {

XLiveBaseApp::XLiveBaseApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

uint32_t XLiveBaseApp::DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                                           uint32_t buffer_length) {
  switch (message) {
    // Both queries give the same answer, so they share one path and the number only picks the log
    // line.
    case 0x00058004:
    case 0x00058006:
      // The logon id and the NAT type: 1 in the record's first word.
      if (message == 0x00058004)
        QOV_LOG_DEBUG(kLogKrnl, "XLiveBaseGetLogonId({:08X})", buffer_ptr);
      else
        QOV_LOG_DEBUG(kLogKrnl, "XLiveBaseGetNatType({:08X})", buffer_ptr);
      // Here buffer_ptr is the output address itself. The result of the write decides the answer,
      // so a word that could not be stored is not reported as success.
      if (!GuestRecord(memory_, buffer_ptr, 4, GuestRecord::Access::kWrite).set_word(0, 1))
        return kResultInvalidArg;
      return kResultSuccess;
    case 0x00058007:
      QOV_LOG_DEBUG(kLogKrnl, "CXLiveLogon::GetServiceInfo({:08X}, {:08X})", buffer_ptr,
                    buffer_length);
      return kServiceInfoResult;
    case 0x00058020:
      QOV_LOG_DEBUG(kLogKrnl, "CXLiveFriends::Enumerate({:08X}, {:08X}) unimplemented", buffer_ptr,
                    buffer_length);
      return kResultFail;
    case 0x00058023:
      QOV_LOG_DEBUG(kLogKrnl,
                    "CXLiveMessaging::XMessageGameInviteGetAcceptedInfo({:08X}, {:08X}) "
                    "unimplemented",
                    buffer_ptr, buffer_length);
      return kResultFail;
    // Acknowledged, unlike the two requests above, though nothing is written for the title.
    case 0x00058046:
      QOV_LOG_DEBUG(kLogKrnl, "XLiveBaseUnk58046({:08X}, {:08X}) unimplemented", buffer_ptr,
                    buffer_length);
      return kResultSuccess;
    default:
      QOV_LOG_ERROR(kLogKrnl,
                    "Unimplemented XLIVEBASE message app={:08X}, msg={:08X}, arg1={:08X}, "
                    "arg2={:08X}",
                    app_id(), message, buffer_ptr, buffer_length);
      return kResultFail;
  }
}

}  // namespace qov::kernel::xam::apps
