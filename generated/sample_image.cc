// The sample title's function rows.

#include "sample_title.h"

namespace sample {

// Pairs guest code addresses with the host functions that stand for them, ending at the row whose
// address is 0. A null function alone does not mark the end: the kUntranslated row has one in
// mid-table, and a scan that stopped there would lose kSumTenArgs and every row after it. Several
// addresses may share one host function, as both kTitleIdThunks entries do, so a function does not
// identify a single address. Rows are not sorted (sub_82251800 comes before sub_82251000), which
// rules out a binary search over the table as it stands. The extern gives the array external
// linkage, which a namespace-scope const otherwise lacks unless already declared extern.
extern const GuestFunctionMapping kFunctionMappings[] = {
    {kAdd, sub_82250000},
    {kCallIndirect, sub_82250010},
    {kTailAdd, sub_82250050},
    {kReadTimeBase, sub_82250060},
    {kEnterCritical, sub_82250068},
    {kLeaveCritical, sub_82250070},
    {kReadMsr, sub_82250078},
    {kServiceTrap, sub_82250080},
    {kSetjmpRoundTrip, sub_82250090},
    {kSetjmpRoundTrip, sub_82250090},  // rows may repeat an address with the same function
    {kJmpDeeper1, sub_82250100},
    {kJmpDeeper2, sub_82250140},
    {kNestedCritical, sub_82250180},
    {kUntranslated, nullptr},
    {kSumTenArgs, sub_822501D0},
    {kMain, sub_82250200},
    {kFormatHex, sub_82250420},
    {kReportImports, sub_82250480},
    {kStoreWord, sub_82250600},
    {kXmaProgramAndKick, sub_82250A00},
    {kFormatDecimal, sub_82250B00},
    {kGraphicsInterrupt, sub_82250B40},
    {kReportVideoValue, sub_82250B50},
    {kVideoChecks, sub_82250C40},
    {kFileChecks, sub_82251800},
    {kThreads, sub_82251000},
    {kThreadWorker, sub_822511C0},
    {kThreadLockedRead, sub_82251300},
    {kThreadLockedWrite, sub_82251340},
    {kThreadApc, sub_82251380},
    {kReportValue, sub_822513A0},
    {kAudioRenderCallback, sub_82251C00},
    {kXmaReport, sub_82251D00},
    {kAvatarInitializeThunk, __imp__XamAvatarInitialize},  // an import thunk
    {kTitleIdQueries, sub_82250700},
    {kDownloadStatus, sub_822507A0},
    {kSystemExportChecks, sub_82250840},
    {kInputReport, sub_82252400},
    {kFormatWords, sub_82252600},
    {kTitleIdThunks[0], __imp__XNetLogonGetTitleID},
    {kTitleIdThunks[1], __imp__XNetLogonGetTitleID},
    {kDownloadStatusThunks[0], __imp__XamBackgroundDownloadItemGetStatus},
    {kDownloadStatusThunks[1], __imp__XamBackgroundDownloadItemGetStatus},
    {kDownloadHistoryStatusThunks[0], __imp__XamBackgroundDownloadItemGetHistoryStatus},
    {kDownloadHistoryStatusThunks[1], __imp__XamBackgroundDownloadItemGetHistoryStatus},
    {kGpuSubmit, sub_82252800},
    {kGpuReadRegister, sub_82252880},
    {kGpuInterruptCallback, sub_822528C0},
    {kFibers, sub_82253800},
    {kFiberWorker, sub_82253900},
    {kFiberBody, sub_82253A00},
    // The title's fiber routines, replaced by the runtime's.
    {kGuestConvertThreadToFiber, qovcrt_ConvertThreadToFiber},
    {kGuestConvertFiberToThread, qovcrt_ConvertFiberToThread},
    {kGuestCreateFiber, qovcrt_CreateFiber},
    {kGuestDeleteFiber, qovcrt_DeleteFiber},
    {kGuestSwitchToFiber, qovcrt_SwitchToFiber},
    {0, nullptr},
};

}  // namespace sample
