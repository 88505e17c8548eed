#pragma once

// The sample title: our own small guest program in the translated form. Later work grows it until
// it drives the whole system; the guest addresses below are its function entries.

#include "qov/ppc/image.h"
#include "sample_picture.h"
#include "sample_ppc.h"

namespace sample {

// r3 <- r3 + r4.
inline constexpr uint32_t kAdd = 0x82250000;
// r3 <- (call of guest r3 with r3 = r4, r4 = r5) + 1, through the function table.
inline constexpr uint32_t kCallIndirect = 0x82250010;
// r3 += 100, then a tail call of kAdd.
inline constexpr uint32_t kTailAdd = 0x82250050;
// r3 <- the guest time base.
inline constexpr uint32_t kReadTimeBase = 0x82250060;
// mtmsrd r13 (enter the critical region), mtmsrd r12 (leave), mfmsr r3.
inline constexpr uint32_t kEnterCritical = 0x82250068;
inline constexpr uint32_t kLeaveCritical = 0x82250070;
inline constexpr uint32_t kReadMsr = 0x82250078;
// Service trap (type 20): prints the r4 bytes at guest r3.
inline constexpr uint32_t kServiceTrap = 0x82250080;
// setjmp into a buffer in its own frame, call kJmpDeeper1 -> kJmpDeeper2, which longjmps back
// with 1; after the return through longjmp it calls guest r3 (a probe) and returns r3.
inline constexpr uint32_t kSetjmpRoundTrip = 0x82250090;
inline constexpr uint32_t kJmpDeeper1 = 0x82250100;
inline constexpr uint32_t kJmpDeeper2 = 0x82250140;
// enter, enter, leave, leave, then mfmsr r3.
inline constexpr uint32_t kNestedCritical = 0x82250180;
// A function row with no host function (the runtime skips it).
inline constexpr uint32_t kUntranslated = 0x822501C0;
// Sums its ten arguments: r3 <- r3 + r4 + ... + r10 + 3 * stack argument 8 + 5 * stack argument 9.
inline constexpr uint32_t kSumTenArgs = 0x822501D0;
// The title's main function (the image's entry point): writes "sample main: ok" on its stack,
// checks the title update's mark in the image, reads the time base, enters and leaves the critical
// region, runs kSystemExportChecks, kFileChecks, kThreads, kFibers, kInputReport, kCrtChecks,
// kContentChecks, kNetworkReport and kMessageChecks, prints the text through the service trap,
// starts the end event's waiter (kEndEventStart), reports the system information (kInfoReport),
// the XMA decoder (kXmaReport; the runtime needs an audio system for that), the imports and the
// video checks, shows its frames (kFrames), releases the waiter (kEndEventRelease) and ends the
// title (kEndTitle) with the failed checks' bits. When a check failed (or should the title's end
// return) it returns them: r3 <- the failed checks' bits.
// While the image's word at offset 0x200 is not 0 it first runs that many seconds (at most 60),
// counting passes in the image's word at offset 0x204.
// After the save data it runs kEnumTaskChecks.
// After the app messages it runs kDeviceChecks.
// Before its checks it runs the start-up work (kStartupCalls).
inline constexpr uint32_t kMain = 0x82250200;
inline constexpr uint32_t kMainRunSecondsOffset = 0x200;
inline constexpr uint32_t kMainCounterOffset = 0x204;
// The image's imports (generated/title_image.cmake writes their records): the variable import
// "xam.xex" 987 (g_XuiAutomation), whose word the loader fills, and the import thunks of
// "xam.xex" 1500 (XamAvatarInitialize, bound by a function row) and "xboxkrnl.exe" 131.
inline constexpr uint32_t kXuiAutomationImport = 0x82000400;
inline constexpr uint32_t kAvatarInitializeThunk = 0x82250400;
inline constexpr uint32_t kPerformanceFrequencyThunk = 0x82250410;
// Writes r4 as eight upper-case hexadecimal digits and a terminator at guest r3.
inline constexpr uint32_t kFormatHex = 0x82250420;
// Reports through OutputDebugStringA: "sample: avatar <XamAvatarInitialize's answer>",
// "sample: import <the variable import's word>", "sample: checks <r3>" (the main function's
// failed checks); called by the main function at its end, it ends in a tail call of
// kVideoChecks.
inline constexpr uint32_t kReportImports = 0x82250480;
// Stores the word r4 at guest r3 (big-endian).
inline constexpr uint32_t kStoreWord = 0x82250600;
// Programs an XMA context's record from the parameter block at guest r3 (big-endian words: +0
// the record's guest address, +4 and +8 input buffer 0's physical address and packet count, +12
// and +16 those of buffer 1, +20 and +24 the output ring's physical address and size in blocks,
// +28 the guest address of the context's kick register, +32 the kick value, +36 the ring's guest
// address): both buffers valid, 48 kHz stereo, eight subframes per copy. Then kicks it with a
// store to the register window and returns r3 = the decoder's write offset in the ring (blocks)
// and r4 = the ring's first word.
inline constexpr uint32_t kXmaProgramAndKick = 0x82250A00;
// The import thunks of three system-library exports without behaviour of their own, two each (the
// image's function-thunk records; function rows bind them): "xam.xex" 310 (XNetLogonGetTitleID),
// 2511 (XamBackgroundDownloadItemGetStatus) and 2513 (XamBackgroundDownloadItemGetHistoryStatus).
inline constexpr uint32_t kTitleIdThunks[2] = {0x82250540, 0x82250550};
inline constexpr uint32_t kDownloadStatusThunks[2] = {0x82250560, 0x82250570};
inline constexpr uint32_t kDownloadHistoryStatusThunks[2] = {0x82250580, 0x82250590};
// Calls __imp__XNetLogonGetTitleID with the title id (6E1F0C37) from four call sites, whose
// return addresses are kTitleIdCallSites; r3 <- 0, or 8 when an answer was not the selector.
inline constexpr uint32_t kTitleIdQueries = 0x82250700;
inline constexpr uint32_t kTitleIdCallSites[4] = {0x82250728, 0x8225073C, 0x82250750, 0x82250764};
// The title's background-download status query (r3 = the item, r4 = a status block, r5 = where
// the answer goes): zeroes three words on its stack and passes their addresses in r7 to r9 to
// __imp__XamBackgroundDownloadItemGetStatus (r3 and r4 handed on); calls
// __imp__XamBackgroundDownloadItemGetHistoryStatus only when the first two words are not both
// zero; with the third word zero it stores 1168 (big-endian) at r5 and returns 0, otherwise it
// stores r3 there and returns the third word.
inline constexpr uint32_t kDownloadStatus = 0x822507A0;
// Two passes of kTitleIdQueries, then kDownloadStatus; reports "sample: download <the answer>"
// through OutputDebugStringA; r3 <- the failed checks (8: a title id answer, 16: the download
// query's result or answer). Called by the main function.
inline constexpr uint32_t kSystemExportChecks = 0x82250840;
// The file checks (sample_files.cc) over the game folder's data files (title_image.cmake):
// CreateFileA opens "game:\data\sample.bin" for reading; ReadFile reads 16 bytes at the current
// position and 16 at offset 16 through an overlapped record; SetFilePointer (to 4) and
// SetFilePointerEx (8 on from there) move to 12, where ReadFile reads 4 bytes again; GetFileSize
// (48) and GetFileAttributesA (0x81: the game disc is read-only) answer; CloseHandle closes it and
// "sample: file <checksum>" is reported (c = c * 31 + byte over the 32 bytes read). Then
// FindFirstFileA and FindNextFileA list "game:\data\*.bin", reporting "sample: found <name>"
// for each, and CloseHandle ends the search. All through OutputDebugStringA. r3 <- the failed
// checks: 32 no file, 64 a read, 128 a seek, the size or the attributes, 256 the search (two
// names expected).
inline constexpr uint32_t kFileChecks = 0x82251800;
inline constexpr uint32_t kFileChecksum = 0x379F137F;
// The title's threads (sample_threads.cc), run by the main function: creates two workers with
// ExCreateThread (worker 1 suspended and resumed with NtResumeThread, worker 2 on processor 2 by
// flag 0x04000000, its thread block returned by flag 0x80), queues an APC to worker 1 with
// NtQueueApcThread and polls the workers' done flags with not-alertable delays; reads worker 2's
// processor from its thread block while it waits for the go flag; reports "sample: counter
// <count>", "sample: tls1 is <value>", "sample: tls2 is <value>", "sample: apc ran <sum>" and
// "sample: cpu2 is <processor>" through OutputDebugStringA; r3 <- the failed checks (0x200: a
// worker not created, 0x400: the counter, 0x800: a TLS value, 0x1000: the APC, 0x2000: the
// processor).
inline constexpr uint32_t kThreads = 0x82251000;
// A worker (r3 = 1 or 2): allocates a TLS slot, stores 0x715A0000 + r3 there and keeps what it
// reads back; adds 1 to the shared counter 100,000 times under KfAcquireSpinLock /
// KfReleaseSpinLock; worker 1 then sleeps alertably (KeDelayExecutionThread, 1 ms) until the APC
// has run, worker 2 sets its done flag and waits for the go flag; frees its slot.
inline constexpr uint32_t kThreadWorker = 0x822511C0;
// r3 <- the word at r3, and: stores r4 at r3; both under the shared block's spin lock.
inline constexpr uint32_t kThreadLockedRead = 0x82251300;
inline constexpr uint32_t kThreadLockedWrite = 0x82251340;
// The APC routine: stores r3 + r4 + r5 at kThreadBlock + 20.
inline constexpr uint32_t kThreadApc = 0x82251380;
// Reports "sample: " + the eight characters of r3 and r4 + r5 in hexadecimal; r3 <- r5.
inline constexpr uint32_t kReportValue = 0x822513A0;
// The threads' shared block in the image's data: lock, counter, done flags, go flag, APC sum, TLS
// values (sample_threads.cc).
inline constexpr uint32_t kThreadBlock = 0x82000800;
// The title's synchronisation (sample_sync.cc), run at the end of kThreads: creates a named event
// twice (the second NtCreateEvent answers 0x40000000 with the same handle), a semaphore, a mutant,
// done and release events and a read-write lock; signals and waits on a header-bound event
// (KeInitializeEvent, KeSetEvent, KeWaitForSingleObject); starts three workers (kSyncWorker);
// sets the named event, waits for workers 1 and 2 with NtWaitForMultipleObjectsEx (wait all on
// their done events), then wait-any on the semaphore beside an unset event; catches a timer
// routine (NtCreateTimer, NtSetTimerEx at -10 ms) in an alertable wait; pops the four work items
// the workers queued; reads the table under the shared lock; releases worker 3 and waits for its
// end with NtSignalAndWaitForSingleObjectEx (the release event, the worker's thread handle).
// Reports "sample: sync is <failed checks>" (0x1 the named event, 0x2 the header-bound event,
// 0x4 the wait-all, 0x8 the wait-any, 0x10 the timer routine, 0x20 the work items, 0x40 the
// table, 0x80 the signal-and-wait, 0x100 a worker not created); r3 <- 0x4000 when any failed.
inline constexpr uint32_t kSyncThreads = 0x82252000;
// A worker (r3 = the shared block | its number). 1 and 2: wait for the named event, take the
// mutant, add their number to the table under the exclusive lock, release the mutant, push two
// work items on the interlocked list, release the semaphore once and set their done event. 3:
// waits on the release event and reads the table under the shared lock.
inline constexpr uint32_t kSyncWorker = 0x82252200;
// The timer routine: stores 0x7713E000 at the word r3 names.
inline constexpr uint32_t kSyncTimerRoutine = 0x82252380;
// An audio client's render callback. r3 is the guest cell holding the address of its argument
// block (big-endian words): +0 the client's slot index, +4 the frame's guest address (6,144 bytes),
// +8 the frames rendered so far, +12 a scale (float), +16 to +36 one base value (float) per plane,
// +40 the guest function that submits a frame (called with r3 = the slot index, r4 = the frame),
// +44 0 or a guest function told of each frame (called with r3 = the block). It renders frame n
// (the count at +8) with plane k sample i = base k + scale x (n x 256 + i), submits it, adds 1 to
// the count, calls the function at +44 if there is one and returns r3 = 0.
inline constexpr uint32_t kAudioRenderCallback = 0x82251C00;
// Reads the XMA decoder's context-array register through the register window, runs
// kXmaProgramAndKick on context 0's record (inside the array; no context is kicked, since none
// is allocated to the title) and reports "sample: xma <array's physical address> <r3>" through
// OutputDebugStringA; then goes on to kAudioClientRoad.
inline constexpr uint32_t kXmaReport = 0x82251D00;
// The title's own sound (sample_audio_exports.cc): registers a render client of
// kAudioRenderCallback through XAudioRegisterRenderDriverClient with its argument block at
// kAudioBlock (the expected handle 41550000 at +0, the frame at kAudioBlock + 256, scale 1/262144,
// bases 0.1 to 0.6, kAudioSubmit as its submission, kAudioFrameSignal told of each frame, the
// first-frame event at +48), sets up the first-frame event through
// kAudioFrameEventInit before and waits up to 10 s for it through kAudioAwaitFirstFrame after the
// registration, then waits with twenty not-alertable 10 ms
// KeDelayExecutionThread calls while the callbacks run, unregisters it and reports "sample: audio
// <status> <handle>"; then goes on to kXmaContextRoad.
inline constexpr uint32_t kAudioClientRoad = 0x82251E00;
// The render client's first-frame event at +48 of the argument block in r3: set up (a
// notification event, not signalled), waited for (not alertable, 10 s at most; r3 the wait's
// status) and signalled for each frame the callback renders.
inline constexpr uint32_t kAudioFrameEventInit = 0x82255400;
inline constexpr uint32_t kAudioAwaitFirstFrame = 0x82255440;
inline constexpr uint32_t kAudioFrameSignal = 0x82255480;
// The title's own XMA context: XMACreateContext, XMAInitializeContext with two one-packet input
// buffers whose packets skip themselves and a ring of four blocks (in unused records of the
// context array), the read offset, the three valid bits set and the input ones read back,
// XMAEnableContext, the write offset and the input valid bits after the decoder's step,
// XMADisableContext with a wait and XMAReleaseContext; reports "sample: xmactx" and the eleven
// answers in that order (create, init, read offset, valid 0, valid 1, enable, write offset,
// valid 0, valid 1, disable, release; all but the first 0 when no context was created).
inline constexpr uint32_t kXmaContextRoad = 0x82251F40;
// The client's submission: a tail call of XAudioSubmitRenderDriverFrame (r3 the handle, r4 the
// frame).
inline constexpr uint32_t kAudioSubmit = 0x82251FF8;
// The render client's argument block and frame in the image's data (6,400 bytes).
inline constexpr uint32_t kAudioBlock = 0x8200C000;
// The controller report, called by the main function: calls the host functions of
// XamInputGetCapabilities (user 0, gamepad), XamInputGetState (user 0, then the any-user index
// 0xFF) and XamInputGetKeystrokeEx (a user word of 0xFF, gamepad) directly, and reports each answer
// with its record through OutputDebugStringA: "sample: input caps <answer> <the five words of the
// capabilities>", "sample: input state <answer> <the four words of the state>", "sample: input any
// <answer> <packet number>", "sample: input key <answer> <the user word after the call>"; r3 <- 0.
inline constexpr uint32_t kInputReport = 0x82252400;
// Writes r5 words from guest r4 at guest r3, each as a space and eight hexadecimal digits, then a
// terminator; r3 <- the terminator's address.
inline constexpr uint32_t kFormatWords = 0x82252600;
// Copies r6 big-endian words from guest r5 into the PM4 ring at guest r3 (r7 words, a power of
// two) from word r4 on, wrapping; then stores the new write index, r3 <- (r4 + r6) & (r7 - 1),
// into CP_RB_WPTR through the GPU register window (0x7FC80714).
inline constexpr uint32_t kGpuSubmit = 0x82252800;
// r3 <- the GPU register window's word at byte offset r3 (0x7FC80000 + r3).
inline constexpr uint32_t kGpuReadRegister = 0x82252880;
// The graphics interrupt callback: r3 = the source, r4 = a record block {count, entries}; appends
// (source << 8) | the calling processor's number to the entries and counts it.
inline constexpr uint32_t kGpuInterruptCallback = 0x822528C0;
// The title's frames (sample_frames.cc), run by the main function at its end. kFrames reads the
// run file "game:\data\run.txt" through the Win32 file functions (kReadRunFile: its decimal frame
// count, 0 = until the window closes, and the word "linear" for a linear front buffer; no file:
// no frames), sets up ring, read-pointer write-back and interrupt callback in kFrameMemory through
// the video exports, fills the front buffer with the picture (kFillPicture; sample_picture.h),
// builds its fetch constant, and then for each frame writes an auto-indexed draw and the swap
// block (VdSwap) into the ring, advances CP_RB_WPTR through the register window, stores the
// frame's release word (kFrameRelease) that its ring words wait for, waits for the
// written-back read pointer and for the next vertical blank, then polls the controller
// (kInputPoll). At the end it reports "sample: frames <count>", "sample: vblanks <blanks during
// the frames>", "sample: guest ticks <time base ticks during the frames>" and "sample: vblank
// other <calls not from source 0 on processor 2>" through OutputDebugStringA (decimal); r3 <- 0.
inline constexpr uint32_t kFrames = 0x82252900;
// r3 <- the run file's frame count (0xFFFFFFFF without a run file), r4 <- 1 for "linear".
inline constexpr uint32_t kReadRunFile = 0x82252B00;
// r3 <- the byte offset of texel (r3, r4) in a tiled 32-bit surface r5 texels wide.
inline constexpr uint32_t kTiledOffset = 0x82252C00;
// r3 <- the picture's texel (r3, r4), as sample::PictureTexel.
inline constexpr uint32_t kPictureTexel = 0x82252C80;
// Fills the 1280x720 front buffer at guest r3 with the picture, as big-endian words (read with
// the 8-in-32 endian swap), tiled or, with r4 = 1, linear.
inline constexpr uint32_t kFillPicture = 0x82252D00;
// The title's shaders (sample_frames.cc): copies every shader of the shader block (kSampleShaders)
// into kShaderMemory and loads each through the ring with PM4_IM_LOAD, in one submission of
// kFrameWords ring words from word 0 (type-2 fillers after the loads), then waits for the
// written-back read pointer; r3 <- the ring's new write index (kFrameWords). kFrames calls it
// before its first frame.
inline constexpr uint32_t kLoadShaders = 0x82252F00;
// The shader block, the image's resource "shaders" (title_image.cmake; written by the microcode
// assembler): the shader count, then per shader its type (0 vertex, 1 pixel), its offset in words
// from the block's start and its word count, then the words; all big-endian.
inline constexpr uint32_t kSampleShaders = 0x82018000;
// The frames' interrupt callback: r3 = the source, r4 = kFrameData; adds 1 to the blank count
// (+0) for source 0 on processor 2, else to the other calls (+4), with reserved stores.
inline constexpr uint32_t kFrameInterrupt = 0x82252E00;
// The title's fixed physical range (the 0xA0000000 window), which the application reserves and
// commits at start-up from the image record: the front buffer (tiled 1280x736 at most) at its
// start, the ring (16 KiB) at +0x400000, the read-pointer write-back word at +0x404000 and the
// frames' data at +0x405000 (kFrameData: blank count +0, other calls +4, fetch constant +0x10,
// width and height +0x30 and +0x34, the run file's text +0x40, its length +0x80, the frames'
// release word +0x90).
inline constexpr uint32_t kFrameMemory = 0xA4000000;
inline constexpr uint32_t kFrameMemorySize = 0x00410000;
inline constexpr uint32_t kFrontBuffer = kFrameMemory;
inline constexpr uint32_t kFrameRing = kFrameMemory + 0x400000;
inline constexpr uint32_t kFrameRingWords = 4096;
inline constexpr uint32_t kFrameWriteBack = kFrameMemory + 0x404000;
inline constexpr uint32_t kFrameData = kFrameMemory + 0x405000;
// Each frame's ring words wait (PM4_WAIT_REG_MEM) until this word holds the frame's number (from
// 1), which the frame stores after advancing CP_RB_WPTR.
inline constexpr uint32_t kFrameRelease = kFrameData + 0x90;
// The shaders' words as kLoadShaders copies them, in the free part of the range (up to +0x410000).
inline constexpr uint32_t kShaderMemory = kFrameMemory + 0x406000;
// Each frame takes 128 ring words: its render targets, the draws, the copy, a float-constant
// write and the wait for its release word (kFrameWaitWords), type-2 fillers, then the 64-word
// swap block.
inline constexpr uint32_t kFrameWords = 128;
inline constexpr uint32_t kFrameWaitWords = 8;
// The frame's primitive draws (sample_frame_draws.cc): writes the index data at guest r4 (a
// 16-bit strip at +0, a 32-bit list at +kFrameListIndicesOffset) and, at guest r3, the ring words
// of an auto-indexed fan of 6 and line loop of 4, the reset enable and reset index 0x1234 with a
// strip of 7 16-bit indices (8-in-16), and a list of 6 32-bit indices (8-in-32); r3 <- the words
// written (kFrameDrawWords).
inline constexpr uint32_t kFrameDraws = 0x82256E00;
inline constexpr uint32_t kFrameDrawWords = 20;
inline constexpr uint32_t kFrameIndices = kFrameMemory + 0x407000;
inline constexpr uint32_t kFrameListIndicesOffset = 0x10;
// The frame's render targets and copy (sample_frame_copy.cc): writes at guest r3 the ring words
// that program the surface (1280 pixels, 1x), colour render target 0 (k_8_8_8_8 at tile 0), depth
// (kD24S8 at tile kFrameDepthBaseTiles), the screen and window scissors (1280x720), the colour
// mask, depth control and EDRAM mode 4 (kFrameTargetWords, placed before the frame's draws); at
// guest r4 the words of a copy after the draws (kFrameCopyWords): EDRAM mode 6, the copy
// registers (colour 0 to kFrameCopyDestination, 64x32 k_8_8_8_8, then a clear of the copied
// EDRAM rectangle to kFrameCopyClearColor), the vertex fetch constant 0 of
// its three vertices, which it writes at guest r5 (kFrameCopyVertices: (0, 0), (64, 0), (0, 32)),
// and an auto-indexed rectangle list of 3; r3 <- kFrameTargetWords, r4 <- kFrameCopyWords. VdSwap's
// block sets the fetch constant 0 again after it.
inline constexpr uint32_t kFrameTargets = 0x82256F00;
inline constexpr uint32_t kFrameTargetWords = 16;
inline constexpr uint32_t kFrameCopyWords = 15;
inline constexpr uint32_t kFrameSurfaceInfo = 1280;
inline constexpr uint32_t kFrameColorInfo = 0;
inline constexpr uint32_t kFrameDepthBaseTiles = 720;
inline constexpr uint32_t kFrameCopyVertices = kFrameMemory + 0x407100;
inline constexpr uint32_t kFrameCopyDestination = kFrameMemory + 0x408000;
// The copy's clear colour, a k_8_8_8_8 word as it lands in EDRAM.
inline constexpr uint32_t kFrameCopyClearColor = 0xFF4080C0;

// The title's own C-runtime routines, each bound by a function row to the host replacement of the
// same name: memcpy, strncmp and the four heap functions (sample_crt.cc).
inline constexpr uint32_t kCrtMemcpy = 0x82253400;
inline constexpr uint32_t kCrtStrncmp = 0x82253410;
inline constexpr uint32_t kCrtAllocateHeap = 0x82253420;
inline constexpr uint32_t kCrtFreeHeap = 0x82253430;
inline constexpr uint32_t kCrtSizeHeap = 0x82253440;
inline constexpr uint32_t kCrtReAllocateHeap = 0x82253450;
// Calls them through the function table and reports through OutputDebugStringA: "sample: crt
// memcpy <the destination's offset in its frame>" (its text copied by memcpy), "sample: crt
// strncmp <'abc' against 'abd' over 2 bytes> <over 3 bytes>"; in the build that asks for the heap
// (QOV_SAMPLE_CRT_HEAP) also "sample: crt heap <RtlSizeHeap of a 100-byte block> <RtlSizeHeap
// after resizing it to 5000 bytes> <RtlFreeHeap's answer>"; r3 <- 0. The main function calls it
// after the controller report.
inline constexpr uint32_t kCrtChecks = 0x82253500;
// Video and configuration (sample_video.cc). kFormatDecimal writes r4 in decimal and a terminator
// at guest r3 (r3 <- the terminator's address); kGraphicsInterrupt is the title's GPU interrupt
// callback (it counts calls in the word at kVideoData + 0x100); kReportVideoValue writes one
// "sample: <label> <values>" line; kVideoChecks queries the video mode ("sample: mode <w> x <h>"),
// its refresh rate, flags, display information and gamma, reads VdGpuClockInMHz through the
// variable import at kGpuClockImport ("sample: gpu clock 500"; 0 in an image without that import),
// sets the ring buffer up, writes a swap block at the ring's start ("sample: swap <physical>",
// "sample: swap size <w> x <h>"), reads the language and country through ExGetXConfigSetting and
// reports its failed checks ("sample: video checks <r3>").
inline constexpr uint32_t kFormatDecimal = 0x82250B00;
inline constexpr uint32_t kGraphicsInterrupt = 0x82250B40;
inline constexpr uint32_t kReportVideoValue = 0x82250B50;
inline constexpr uint32_t kVideoChecks = 0x82250C40;
// The variable import "xboxkrnl.exe" 448 (VdGpuClockInMHz).
inline constexpr uint32_t kGpuClockImport = 0x82000410;
// kVideoChecks's data in the image: the ring (4 KiB at kVideoRing; the swap block at its start),
// and at kVideoData the read-pointer write-back word (+0), the fetch constant (+0x10), the front
// buffer's width and height (+0x30, +0x34), the video mode (+0x40), the display information
// (+0x80), the gamma (+0xE0, +0xE4), the configuration value and its required size (+0xF0, +0xF4)
// and the interrupt count (+0x100).
inline constexpr uint32_t kVideoRing = 0x82001000;
inline constexpr uint32_t kVideoData = 0x82002000;

// The title's fibers (sample_fibers.cc), run by the main function: kFibers starts kFiberWorker
// with ExCreateThread and polls its result cell with not-alertable delays, then reports "sample:
// fibers: <the switch count>" through OutputDebugStringA; r3 <- 0, or 0x4000 when the count is not
// 1,000 (bit 31 of the count: a fiber found a mark changed after a switch). The worker converts
// itself to a fiber, creates two fibers running kFiberBody (16 KiB and 64 KiB stacks), switches to
// the first and, when the 1,000th switch has brought it back, deletes both and converts back.
inline constexpr uint32_t kFibers = 0x82253800;
inline constexpr uint32_t kFiberWorker = 0x82253900;
inline constexpr uint32_t kFiberBody = 0x82253A00;
// The title's fiber routines, which its function rows bind to the runtime's replacements.
inline constexpr uint32_t kGuestConvertThreadToFiber = 0x82253B00;
inline constexpr uint32_t kGuestConvertFiberToThread = 0x82253B10;
inline constexpr uint32_t kGuestCreateFiber = 0x82253B20;
inline constexpr uint32_t kGuestDeleteFiber = 0x82253B30;
inline constexpr uint32_t kGuestSwitchToFiber = 0x82253B40;
// The network report (sample_net.cc), called by the main function: starts Winsock, binds a UDP
// socket on 127.0.0.1 at a dynamic-range port picked from the time base (the next port while the
// bind answers 10048), sets a 2,000 ms receive time-out, sends "ping" to itself, receives it with
// NetDll_recvfrom, reads the title's XNet address and reports "sample: net <recvfrom's answer>
// <the datagram's first word> <the title's IPv4 address>" through OutputDebugStringA; r3 <- 0.
inline constexpr uint32_t kNetworkReport = 0x82254400;
// The system-information report (sample_info.cc), run by the main function before the XMA
// report: lines "sample: console language <XGetLanguage>", "sample: locale <XamGetLocale>",
// "sample: locale text <XamGetLocaleString>", "sample: today <date> <time>" (XamFormatDateString
// and XamFormatTimeString of KeQuerySystemTime), "sample: locator <the gamercard locator of abc>",
// "sample: launch size <size>" and "sample: launch data <first word>" (16 bytes set, 8 read
// back), "sample: alloc <XamAlloc's answer | address & 31 | 0x100 for no block | XamFree's>".
inline constexpr uint32_t kInfoReport = 0x82254000;
// The title's end, called last by the main function with the failed checks' bits in r3. First it
// starts two threads that the title's end must stop where no wait of the kernel reaches them:
// kEndReceiver, blocked in NetDll_recvfrom on a datagram socket of its own that nothing sends to,
// and kEndRequester, which makes an overlapped XamEnumerate request every millisecond (each
// completed on "Kernel Dispatch" 100 ms later), and waits until the receiver receives and the
// requester has made three requests. With bits set it then reports "sample: checks failed, not
// ending through the loader" and returns, so the main function returns the bits and its thread
// ends with them (the loader's end would end it with 0 and hide the failure), the workers still
// running. Otherwise it creates an event no one sets and a thread (kEndWaiter) that waits on it,
// and once that thread waits, ends the title with XamLoaderTerminateTitle, which does not
// return. The workers' words lie at kEndWorkersBlock:
// +0 the receiver's ready flag, +4 the requests made, +8 the enumerator's handle, +12 its buffer
// size, +16 the 1 ms delay (be64), +32 the overlapped record, +64 the receiver's address record,
// +128 its receive buffer (64 bytes), +256 the enumeration buffer (one 308-byte item).
inline constexpr uint32_t kEndTitle = 0x82254200;
inline constexpr uint32_t kEndWaiter = 0x82254280;
inline constexpr uint32_t kEndReceiver = 0x822542C0;
inline constexpr uint32_t kEndRequester = 0x822542E0;
inline constexpr uint32_t kEndWorkersBlock = 0x82018000;
// Appends the UTF-16 text at r4 to r3 as 8-bit text; r3 <- the terminator's address.
inline constexpr uint32_t kAppendWideText = 0x82254300;
// Writes " <r4 in hexadecimal>" at r3 and the line that begins at r5 through OutputDebugStringA.
inline constexpr uint32_t kReportHexLine = 0x82254340;

// The end event (sample_end_event.cc): kEndEventStart, run by the main function before its
// frames, creates the named event "sample.end" (manual reset) and a guest thread
// (kEndEventWaiter) that waits on it without a time-out, then reports "sample: endwait <the
// wait's answer>" and sets a done word; kEndEventRelease, run after the frames, sets the event,
// waits for the done word and closes the event. Their words are at kEndEventBlock in the image's
// data: the event's handle, the thread's handle, the name, its X_ANSI_STRING and
// X_OBJECT_ATTRIBUTES, the done word and a 1 ms delay.
inline constexpr uint32_t kEndEventStart = 0x82255000;
inline constexpr uint32_t kEndEventWaiter = 0x82255100;
inline constexpr uint32_t kEndEventRelease = 0x82255180;
inline constexpr uint32_t kEndEventBlock = 0x8200E000;

// The title's save data (sample_content.cc), run by the main function: asks
// XamContentGetDeviceState and XamContentGetDeviceData about device 1 ("sample: devstat <answer>",
// "sample: devtype <type>"); creates its save package "slot0" under the root "save" with
// XamContentCreateEx (OPEN_ALWAYS, an overlapped record as the first stack argument whose event it
// waits on: "sample: create <answer>", "sample: saveres <result>", "sample: savedsp
// <disposition>"); when the disposition is 2 (a later run found the package) reads
// "save:\slot0.bin" back ("sample: slotrd <bytes read>", "sample: slotw0 <first word>",
// "sample: slotw1 <second word>"); writes the eight bytes "QOVSAVE1" there ("sample: slotwr
// <bytes written>"), closes the file and the package ("sample: close <answer>") and creates
// enumerators over its own packages ("sample: enum <answer>", "sample: enumsz <buffer size>")
// and over the aggregate view ("sample: aggr <answer>"), each read to its end by kEnumerateRows
// ("crow" and "arow" lines); r3 <- 0, or 0x10000 when the package
// could not be created, opened or written.
inline constexpr uint32_t kContentChecks = 0x82253C00;
// The per-frame controller poll (sample_input_poll.cc), called by kFrames after each frame: calls
// the host functions of XamInputGetState (user 0) and XamInputGetKeystrokeEx (a user word of 0xFF,
// gamepad; up to 16 keystrokes a frame) directly, keeps the answers in kInputPollBlock and reports
// each change through OutputDebugStringA: "sample: poll state <answer> <the four words of the
// state>" on the first poll and whenever the answer, the buttons, the triggers or the sticks
// change (not for the packet number alone), "sample: poll key <answer> <the two words of the
// keystroke>" for each keystroke and whenever the answer without a keystroke changes; r3 <- 0.
inline constexpr uint32_t kInputPoll = 0x82256C00;
// The poll's status block in the image's data: +0 set once a state was reported, +4 the reported
// state answer and +8 its record, +0x20 the last keystroke answer and +0x24 its record, +0x30 the
// user word, +0x40 this frame's state answer and +0x44 its record.
inline constexpr uint32_t kInputPollBlock = 0x82006C00;
// The title's app messages and notifications (sample_messages.cc), run by the main function after
// the network report: creates a listener with mask 1 and drains it ("sample: notify <id in the
// upper half, parameter in the lower>" per notification, then "sample: drained <count>", eight
// at the process's first such listener); sends the online service app 0x00058004 through
// XMsgInProcessCall ("sample: msgsync <answer>", "sample: logonid <the record's word>") and again
// through XMsgStartIORequest with a record naming an event and kMessageCompletion ("sample: msgio
// <answer>"); waits on the event ("sample: msgwait <status>"), sleeps alertably for 1 ms, where
// the routine runs ("sample: msgapc <status>"), and reads XamGetOverlappedResult ("sample: msgres
// <answer>"); r3 <- 0, or 0x20000 when a check failed.
inline constexpr uint32_t kMessageChecks = 0x82255800;
// Its completion routine (r3 result, r4 length, r5 record): keeps result, length and a call count
// in the three words after the record and reports "sample: msgcall <result>".
inline constexpr uint32_t kMessageCompletion = 0x82255A00;
// The background tasks and enumerations (sample_enum.cc), run by the main function after the save
// data: schedules two tasks (kTaskBody, each given {index, event}) with XamTaskSchedule ("sample:
// tasksch <answer>" twice, "sample: taskhdl <the task handle>"), waits for both events, closes
// the task handle ("sample: tasks ok <failed checks>"); opens the music player's song enumerator
// (one row per call: "sample: songenum <answer>"), enumerates it at once ("sample: songsync
// <answer>", 18 without custom songs, 0 for a row) and with an overlapped record naming an event,
// waiting through XamGetOverlappedResult ("sample: songovl <answer>", 997, then "sample: songres
// <its answer, the record's result>"), closes it and reports "sample: enums ok <failed checks>"; r3
// <- 0, or 0x40000 when a check failed.
inline constexpr uint32_t kEnumTaskChecks = 0x82255C00;
// A task of kEnumTaskChecks (r3 = {index, event}): "sample: taskdone <index>", then sets the
// event; r3 <- 0.
inline constexpr uint32_t kTaskBody = 0x82255E80;
// Reads a content enumerator with XamEnumerate until it ends (r3 = handle, r4 = row size, r5 =
// four characters of tag) and closes it: one line "sample: <tag> <the row's file name>" per
// row; r3 <- the number of rows. kContentChecks reads its two enumerators with it ("crow" for its
// own packages, "arow" for the aggregate view).
inline constexpr uint32_t kEnumerateRows = 0x82255F00;
// The custom music (sample_xmp.cc), run by the render client's road while its client is still
// registered (an output driver is open, which is what mixes the music): reports the playback
// client that XMPGetPlaybackController answers ("sample: xmpctrl <client>"), counts the music
// player's songs through its song enumerator ("sample: xmpsongs <count>"); with at least two, sends
// the play request for the second song's row (XMsgInProcessCall 0x7003B, "sample: xmpplay
// <answer>"), reads the state at once ("sample: xmpstat <state>", 1 while the song is queued)
// and polls it every 5 ms, for at most 30 s, until it is idle ("sample: xmpended <state>");
// r3 <- 0.
inline constexpr uint32_t kXmpSongChecks = 0x82257800;
// The title's questions about hardware the system does not have (sample_devices.cc), run by the
// main function after the app messages: XGetVideoMode over a record of 0xFF bytes ("sample: xvmode
// <width> <height> <interlaced> <widescreen> <high definition> <the refresh rate's bits>"),
// XGetVideoCapabilities through the import thunk kVideoCapabilitiesThunk ("sample: xvcaps
// <answer>"), XamVoiceCreate with an out word ("sample: voice <answer>", "sample: vobject <the
// word>") and XamPartyGetUserList ("sample: party <answer>"), then "sample: devices <failed
// checks>"; r3 <- 0, or 0x800000 when a check failed.
inline constexpr uint32_t kDeviceChecks = 0x82257400;
// The import thunk of "xam.xex" 1182 (XGetVideoCapabilities; a function row binds it).
inline constexpr uint32_t kVideoCapabilitiesThunk = 0x822577F0;
// The title's system dialogs (sample_dialogs.cc), run by the main function after its frames: asks
// "Continue?" through XamShowMessageBoxUI with the buttons "Yes" and "No" (active 0) and an
// overlapped record naming an event ("sample: msgbox <answer>", 997), waits on the event
// ("sample: boxwait <status>"), reports the record's result and the chosen button ("sample:
// boxres <result>", "sample: button <index>"), then asks for a name through XamShowKeyboardUI
// synchronously (default "qov", 32 units: "sample: keybd <answer>", "sample: name <the text>");
// r3 <- 0, or 0x80000 when an answer was not the expected one.
inline constexpr uint32_t kDialogChecks = 0x82257C00;

// The user checks (sample_user.cc), run by the main function after the app messages: reports
// the sign-in state of user 0 ("sample: signin <state>"), its XUID ("sample: xuid <answer>",
// "sample: xuidhi <high word>", "sample: xuidlo <low word>") and the first four bytes of its name
// ("sample: name <bytes>"); reads the settings 0x10040003 and 0x10040006 ("sample: profrd
// <answer>", "sample: set0003 <value>", "sample: set0006 <value>"); reads the title setting
// 0x63E83FFF ("sample: ctrread <answer>"), adds 1 to the counter it holds (0 when it holds
// none) and writes it back ("sample: ctrwr <answer>", "sample: counter <the new value>");
// enumerates the achievements of its data block with their labels, five a batch ("sample:
// achenum <answer>", "sample: achsize <buffer size>", "sample: achbat <count>" per batch with
// "sample: ach <label>" per achievement, "sample: achend <the final answer, 18>"); calls
// XamShowSigninUI with a listener of mask 1 of its own ("sample: signui <answer>", then
// "sample: signote <id in the upper half, parameter in the lower>" per notification) and reports
// "sample: userchk <failed checks>"; r3 <- 0, or 0x200000 when a check failed.
inline constexpr uint32_t kUserChecks = 0x82257000;
// The user checks' image data: setting ids, the size word, the write record, the counter and the
// read buffer (0x82014000-0x820147FF), and the title's data block, the image's resource
// "6E1F0C37" (from 0x82014800; title_image.cmake).
inline constexpr uint32_t kUserData = 0x82014000;
inline constexpr uint32_t kUserDataBlock = 0x82014800;
// The content tree of the sample's game folder: one package for content type 1.
inline constexpr const char* kGameContentPackage =
    "Content/0000000000000000/6E1F0C37/00000001/SAMPLE_CONTENT_00001";

// The game's functions that the game layer binds to host functions of its own
// (cmake/generated.cmake), in their translated form (sample_startup.cc).
// The presentation-interval setter (r3 = the presentation object, r4 = the interval): stores r4 at
// r3 + 0x36B0; the getter returns that word.
inline constexpr uint32_t kPresentIntervalSetter = 0x82CAE118;
inline constexpr uint32_t kPresentIntervalGetter = 0x82CAE120;
inline constexpr uint32_t kPresentIntervalOffset = 0x36B0;
// The start-of-cloth handshake: with the object whose address is the word at kClothObject (0: none)
// and a start event (+0x68) that is not 0, stores 1 at +0x64, sets the start event (kClothSetEvent,
// return address 0x8251E708) and then clears the end event (+0x6C; kClothClearEvent, return
// address 0x8251E710).
inline constexpr uint32_t kClothHandshake = 0x8251E6D0;
inline constexpr uint32_t kClothObject = 0x83763088;
// NtClearEvent(r3) and NtSetEvent(r3, null). Each first appends the LR it was called with to
// kClothCallLog (+0 the count, then one word per call, at most 8).
inline constexpr uint32_t kClothClearEvent = 0x82C929E0;
inline constexpr uint32_t kClothSetEvent = 0x822622E0;
inline constexpr uint32_t kClothCallLog = 0x83763100;
// The untile routine (r3 = destination, r6 = source, r7 = width, r8 = height, r10 = texel pitch):
// reads the resolved surface's first word, r3 <- that word (0 without a source).
inline constexpr uint32_t kUntile = 0x82CFD800;
// The 36 start-up functions the game layer's probe watches. The first seven keep state: with
// r4 < 64 they store r5 at r3 + r4 * 32 + 0x860, r3 <- 0; the others return r4 in r3.
inline constexpr uint32_t kStartupStateFunctions[7] = {
    0x827E18B0, 0x827E18E0, 0x827E1950, 0x827E19F0, 0x827E1A58, 0x827E1AC0, 0x827E1B30};
inline constexpr uint32_t kStartupPlainFunctions[29] = {
    0x827DEAB8, 0x827E74D0, 0x827E7F90, 0x82804D78, 0x827E0F28, 0x827E0FA0, 0x827E0FD8, 0x827E1030,
    0x827E1210, 0x827E12D0, 0x827E1440, 0x827E1588, 0x827E15E0, 0x827E16D8, 0x827E16F0, 0x827E1B80,
    0x827E1D20, 0x827E1E20, 0x827E2200, 0x827E2310, 0x827E2430, 0x827E2610, 0x827E27B0, 0x827E29E0,
    0x827E5578, 0x827E55E0, 0x827E58B0, 0x827E5988, 0x82804E98};
// The title's start-up work, run by the main function first: fills the objects of
// kStartupObjects, asks the presentation-interval setter for 2, 2 and then 1 (object
// kStartupObjects), calls every start-up function once with r3 = kStartupObject (the state ones
// with r4 = 3, r5 = their index) and then kStartupLoopFunction 240 times with unchanged r3 and r4.
inline constexpr uint32_t kStartupCalls = 0x82257E00;
inline constexpr uint32_t kStartupLoopFunction = 0x827E0F28;
inline constexpr uint32_t kStartupLoopCount = 240;
// In the fixed physical range (heap-like for the probe): the presentation object at +0, the
// object the start-up functions work on at +0x4000 (+0x40 a sequence object at +0x5000, +0x78
// 0x78, +0x7C 0x7C, +0x80 an object at +0x5800 whose +0x3C is 0x3C, +0x84 an object at +0x6000
// whose +0x590 is 0x590, +0x860 to +0x874 the words 0x860 to 0x874), the sequence object (its
// first word a virtual table in the image, kStartupVtable, whose +0x24 and +0x30 hold 0x24 and
// 0x30; word k of the object is 0x5E000000 + k).
inline constexpr uint32_t kStartupObjects = kFrameMemory + 0x408000;
inline constexpr uint32_t kStartupObject = kStartupObjects + 0x4000;
inline constexpr uint32_t kStartupSequence = kStartupObjects + 0x5000;
inline constexpr uint32_t kStartupObject80 = kStartupObjects + 0x5800;
inline constexpr uint32_t kStartupObject84 = kStartupObjects + 0x6000;
inline constexpr uint32_t kStartupVtable = 0x83763200;

PPC_EXTERN_FUNC(sub_82CAE118);
PPC_EXTERN_FUNC(sub_82CAE120);
PPC_EXTERN_FUNC(sub_8251E6D0);
PPC_EXTERN_FUNC(sub_82C929E0);
PPC_EXTERN_FUNC(sub_822622E0);
PPC_EXTERN_FUNC(sub_82CFD800);
PPC_EXTERN_FUNC(sub_82257E00);
PPC_EXTERN_FUNC(sub_827E18B0);
PPC_EXTERN_FUNC(sub_827E18E0);
PPC_EXTERN_FUNC(sub_827E1950);
PPC_EXTERN_FUNC(sub_827E19F0);
PPC_EXTERN_FUNC(sub_827E1A58);
PPC_EXTERN_FUNC(sub_827E1AC0);
PPC_EXTERN_FUNC(sub_827E1B30);
PPC_EXTERN_FUNC(sub_827DEAB8);
PPC_EXTERN_FUNC(sub_827E74D0);
PPC_EXTERN_FUNC(sub_827E7F90);
PPC_EXTERN_FUNC(sub_82804D78);
PPC_EXTERN_FUNC(sub_827E0F28);
PPC_EXTERN_FUNC(sub_827E0FA0);
PPC_EXTERN_FUNC(sub_827E0FD8);
PPC_EXTERN_FUNC(sub_827E1030);
PPC_EXTERN_FUNC(sub_827E1210);
PPC_EXTERN_FUNC(sub_827E12D0);
PPC_EXTERN_FUNC(sub_827E1440);
PPC_EXTERN_FUNC(sub_827E1588);
PPC_EXTERN_FUNC(sub_827E15E0);
PPC_EXTERN_FUNC(sub_827E16D8);
PPC_EXTERN_FUNC(sub_827E16F0);
PPC_EXTERN_FUNC(sub_827E1B80);
PPC_EXTERN_FUNC(sub_827E1D20);
PPC_EXTERN_FUNC(sub_827E1E20);
PPC_EXTERN_FUNC(sub_827E2200);
PPC_EXTERN_FUNC(sub_827E2310);
PPC_EXTERN_FUNC(sub_827E2430);
PPC_EXTERN_FUNC(sub_827E2610);
PPC_EXTERN_FUNC(sub_827E27B0);
PPC_EXTERN_FUNC(sub_827E29E0);
PPC_EXTERN_FUNC(sub_827E5578);
PPC_EXTERN_FUNC(sub_827E55E0);
PPC_EXTERN_FUNC(sub_827E58B0);
PPC_EXTERN_FUNC(sub_827E5988);
PPC_EXTERN_FUNC(sub_82804E98);
PPC_EXTERN_IMPORT(__imp__NtClearEvent);
PPC_EXTERN_FUNC(sub_82250000);
PPC_EXTERN_FUNC(sub_82250010);
PPC_EXTERN_FUNC(sub_82250050);
PPC_EXTERN_FUNC(sub_82250060);
PPC_EXTERN_FUNC(sub_82250068);
PPC_EXTERN_FUNC(sub_82250070);
PPC_EXTERN_FUNC(sub_82250078);
PPC_EXTERN_FUNC(sub_82250080);
PPC_EXTERN_FUNC(sub_82250090);
PPC_EXTERN_FUNC(sub_82250100);
PPC_EXTERN_FUNC(sub_82250140);
PPC_EXTERN_FUNC(sub_82250180);
PPC_EXTERN_FUNC(sub_822501D0);
PPC_EXTERN_FUNC(sub_82250200);
PPC_EXTERN_FUNC(sub_82250420);
PPC_EXTERN_FUNC(sub_82250480);
PPC_EXTERN_FUNC(sub_82250600);
PPC_EXTERN_FUNC(sub_82250A00);
PPC_EXTERN_FUNC(sub_82250700);
PPC_EXTERN_FUNC(sub_822507A0);
PPC_EXTERN_FUNC(sub_82250840);
PPC_EXTERN_FUNC(sub_82250B00);
PPC_EXTERN_FUNC(sub_82250B40);
PPC_EXTERN_FUNC(sub_82250B50);
PPC_EXTERN_FUNC(sub_82250C40);
PPC_EXTERN_FUNC(sub_82251800);
PPC_EXTERN_FUNC(sub_82251000);
PPC_EXTERN_FUNC(sub_822511C0);
PPC_EXTERN_FUNC(sub_82251300);
PPC_EXTERN_FUNC(sub_82251340);
PPC_EXTERN_FUNC(sub_82251380);
PPC_EXTERN_FUNC(sub_822513A0);
PPC_EXTERN_FUNC(sub_82251C00);
PPC_EXTERN_FUNC(sub_82251D00);
PPC_EXTERN_FUNC(sub_82251E00);
PPC_EXTERN_FUNC(sub_82251F40);
PPC_EXTERN_FUNC(sub_82251FF8);
PPC_EXTERN_FUNC(sub_82255400);
PPC_EXTERN_FUNC(sub_82255440);
PPC_EXTERN_FUNC(sub_82255480);
PPC_EXTERN_FUNC(sub_82252400);
PPC_EXTERN_FUNC(sub_82252600);
PPC_EXTERN_FUNC(sub_82252800);
PPC_EXTERN_FUNC(sub_82252880);
PPC_EXTERN_FUNC(sub_822528C0);
PPC_EXTERN_FUNC(sub_82252900);
PPC_EXTERN_FUNC(sub_82252B00);
PPC_EXTERN_FUNC(sub_82252C00);
PPC_EXTERN_FUNC(sub_82252C80);
PPC_EXTERN_FUNC(sub_82252D00);
PPC_EXTERN_FUNC(sub_82252E00);
PPC_EXTERN_FUNC(sub_82252F00);
PPC_EXTERN_FUNC(sub_82256E00);
PPC_EXTERN_FUNC(sub_82256F00);
PPC_EXTERN_FUNC(sub_82253500);
PPC_EXTERN_FUNC(sub_82252000);
PPC_EXTERN_FUNC(sub_82252200);
PPC_EXTERN_FUNC(sub_82252380);

PPC_EXTERN_FUNC(sub_82255800);
PPC_EXTERN_FUNC(sub_82257000);
PPC_EXTERN_FUNC(sub_82255A00);
PPC_EXTERN_FUNC(sub_82253800);
PPC_EXTERN_FUNC(sub_82253900);
PPC_EXTERN_FUNC(sub_82253A00);
PPC_EXTERN_FUNC(sub_82253C00);
PPC_EXTERN_FUNC(sub_82254400);
PPC_EXTERN_FUNC(sub_82256C00);
PPC_EXTERN_FUNC(sub_82255C00);
PPC_EXTERN_FUNC(sub_82255E80);
PPC_EXTERN_FUNC(sub_82255F00);
PPC_EXTERN_FUNC(sub_82257800);

PPC_EXTERN_FUNC(sub_82254000);
PPC_EXTERN_FUNC(sub_82254200);
PPC_EXTERN_FUNC(sub_82254280);
PPC_EXTERN_FUNC(sub_822542C0);
PPC_EXTERN_FUNC(sub_822542E0);
PPC_EXTERN_FUNC(sub_82254300);
PPC_EXTERN_FUNC(sub_82254340);
PPC_EXTERN_FUNC(sub_82255000);
PPC_EXTERN_FUNC(sub_82255100);
PPC_EXTERN_FUNC(sub_82255180);
PPC_EXTERN_FUNC(sub_82257400);
PPC_EXTERN_FUNC(sub_82257C00);

PPC_EXTERN_IMPORT(__imp__OutputDebugStringA);
PPC_EXTERN_IMPORT(__imp__XamShowMessageBoxUI);
PPC_EXTERN_IMPORT(__imp__XamShowKeyboardUI);
PPC_EXTERN_IMPORT(__imp__XamGetOverlappedResult);
PPC_EXTERN_IMPORT(__imp__XMsgStartIORequest);
PPC_EXTERN_IMPORT(__imp__XMsgInProcessCall);
PPC_EXTERN_IMPORT(__imp__XNotifyGetNext);
PPC_EXTERN_IMPORT(__imp__XamNotifyCreateListener);
PPC_EXTERN_IMPORT(__imp__NetDll_WSAStartup);
PPC_EXTERN_IMPORT(__imp__NetDll_WSAGetLastError);
PPC_EXTERN_IMPORT(__imp__NetDll_socket);
PPC_EXTERN_IMPORT(__imp__NetDll_bind);
PPC_EXTERN_IMPORT(__imp__NetDll_setsockopt);
PPC_EXTERN_IMPORT(__imp__NetDll_sendto);
PPC_EXTERN_IMPORT(__imp__NetDll_recvfrom);
PPC_EXTERN_IMPORT(__imp__NetDll_closesocket);
PPC_EXTERN_IMPORT(__imp__NetDll_XNetGetTitleXnAddr);
PPC_EXTERN_IMPORT(__imp__XamAvatarInitialize);
PPC_EXTERN_IMPORT(__imp__XNetLogonGetTitleID);
PPC_EXTERN_IMPORT(__imp__XamBackgroundDownloadItemGetStatus);
PPC_EXTERN_IMPORT(__imp__XamBackgroundDownloadItemGetHistoryStatus);
PPC_EXTERN_IMPORT(__imp__CreateFileA);
PPC_EXTERN_IMPORT(__imp__ReadFile);
PPC_EXTERN_IMPORT(__imp__SetFilePointer);
PPC_EXTERN_IMPORT(__imp__SetFilePointerEx);
PPC_EXTERN_IMPORT(__imp__GetFileSize);
PPC_EXTERN_IMPORT(__imp__GetFileAttributesA);
PPC_EXTERN_IMPORT(__imp__FindFirstFileA);
PPC_EXTERN_IMPORT(__imp__FindNextFileA);
PPC_EXTERN_IMPORT(__imp__CloseHandle);
PPC_EXTERN_IMPORT(__imp__ExCreateThread);
PPC_EXTERN_IMPORT(__imp__NtResumeThread);
PPC_EXTERN_IMPORT(__imp__NtQueueApcThread);
PPC_EXTERN_IMPORT(__imp__KeDelayExecutionThread);
PPC_EXTERN_IMPORT(__imp__KeTlsAlloc);
PPC_EXTERN_IMPORT(__imp__KeTlsFree);
PPC_EXTERN_IMPORT(__imp__KeTlsGetValue);
PPC_EXTERN_IMPORT(__imp__KeTlsSetValue);
PPC_EXTERN_IMPORT(__imp__KfAcquireSpinLock);
PPC_EXTERN_IMPORT(__imp__KfReleaseSpinLock);
PPC_EXTERN_IMPORT(__imp__XamInputGetCapabilities);
PPC_EXTERN_IMPORT(__imp__XamInputGetState);
PPC_EXTERN_IMPORT(__imp__XamInputGetKeystrokeEx);
PPC_EXTERN_IMPORT(__imp__VdQueryVideoMode);
PPC_EXTERN_IMPORT(__imp__VdQueryVideoFlags);
PPC_EXTERN_IMPORT(__imp__VdGetCurrentDisplayInformation);
PPC_EXTERN_IMPORT(__imp__VdGetCurrentDisplayGamma);
PPC_EXTERN_IMPORT(__imp__VdInitializeRingBuffer);
PPC_EXTERN_IMPORT(__imp__VdEnableRingBufferRPtrWriteBack);
PPC_EXTERN_IMPORT(__imp__VdSetGraphicsInterruptCallback);
PPC_EXTERN_IMPORT(__imp__VdSwap);
PPC_EXTERN_IMPORT(__imp__ExGetXConfigSetting);
PPC_EXTERN_IMPORT(qovcrt_ConvertThreadToFiber);
PPC_EXTERN_IMPORT(qovcrt_ConvertFiberToThread);
PPC_EXTERN_IMPORT(qovcrt_CreateFiber);
PPC_EXTERN_IMPORT(qovcrt_DeleteFiber);
PPC_EXTERN_IMPORT(qovcrt_SwitchToFiber);
PPC_EXTERN_IMPORT(__imp__XAudioRegisterRenderDriverClient);
PPC_EXTERN_IMPORT(__imp__XAudioUnregisterRenderDriverClient);
PPC_EXTERN_IMPORT(__imp__XAudioSubmitRenderDriverFrame);
PPC_EXTERN_IMPORT(__imp__XMACreateContext);
PPC_EXTERN_IMPORT(__imp__XMAReleaseContext);
PPC_EXTERN_IMPORT(__imp__XMAInitializeContext);
PPC_EXTERN_IMPORT(__imp__XMAGetInputBufferReadOffset);
PPC_EXTERN_IMPORT(__imp__XMASetInputBuffer0Valid);
PPC_EXTERN_IMPORT(__imp__XMASetInputBuffer1Valid);
PPC_EXTERN_IMPORT(__imp__XMASetOutputBufferValid);
PPC_EXTERN_IMPORT(__imp__XMAIsInputBuffer0Valid);
PPC_EXTERN_IMPORT(__imp__XMAIsInputBuffer1Valid);
PPC_EXTERN_IMPORT(__imp__XMAEnableContext);
PPC_EXTERN_IMPORT(__imp__XMAGetOutputBufferWriteOffset);
PPC_EXTERN_IMPORT(__imp__XMADisableContext);
// The host replacements the C-runtime rows bind (src/kernel/crt).
PPC_EXTERN_IMPORT(qovcrt_memcpy);
PPC_EXTERN_IMPORT(qovcrt_strncmp);
PPC_EXTERN_IMPORT(qovcrt_RtlAllocateHeap);
PPC_EXTERN_IMPORT(qovcrt_RtlFreeHeap);
PPC_EXTERN_IMPORT(qovcrt_RtlSizeHeap);
PPC_EXTERN_IMPORT(qovcrt_RtlReAllocateHeap);
PPC_EXTERN_IMPORT(__imp__NtCreateEvent);
PPC_EXTERN_IMPORT(__imp__NtSetEvent);
PPC_EXTERN_IMPORT(__imp__NtCreateSemaphore);
PPC_EXTERN_IMPORT(__imp__NtReleaseSemaphore);
PPC_EXTERN_IMPORT(__imp__NtCreateMutant);
PPC_EXTERN_IMPORT(__imp__NtReleaseMutant);
PPC_EXTERN_IMPORT(__imp__NtCreateTimer);
PPC_EXTERN_IMPORT(__imp__NtSetTimerEx);
PPC_EXTERN_IMPORT(__imp__NtWaitForSingleObjectEx);
PPC_EXTERN_IMPORT(__imp__WriteFile);
PPC_EXTERN_IMPORT(__imp__XamContentGetDeviceState);
PPC_EXTERN_IMPORT(__imp__XamContentGetDeviceData);
PPC_EXTERN_IMPORT(__imp__XamContentCreateEx);
PPC_EXTERN_IMPORT(__imp__XamContentClose);
PPC_EXTERN_IMPORT(__imp__XamContentCreateEnumerator);
PPC_EXTERN_IMPORT(__imp__XamContentAggregateCreateEnumerator);
PPC_EXTERN_IMPORT(__imp__XamTaskSchedule);
PPC_EXTERN_IMPORT(__imp__XamTaskCloseHandle);
PPC_EXTERN_IMPORT(__imp__XamCreateEnumeratorHandle);
PPC_EXTERN_IMPORT(__imp__XamEnumerate);
PPC_EXTERN_IMPORT(__imp__NtWaitForMultipleObjectsEx);
PPC_EXTERN_IMPORT(__imp__NtSignalAndWaitForSingleObjectEx);
PPC_EXTERN_IMPORT(__imp__KeInitializeEvent);
PPC_EXTERN_IMPORT(__imp__KeSetEvent);
PPC_EXTERN_IMPORT(__imp__KeWaitForSingleObject);
PPC_EXTERN_IMPORT(__imp__ExInitializeReadWriteLock);
PPC_EXTERN_IMPORT(__imp__ExAcquireReadWriteLockExclusive);
PPC_EXTERN_IMPORT(__imp__ExAcquireReadWriteLockShared);
PPC_EXTERN_IMPORT(__imp__ExReleaseReadWriteLock);
PPC_EXTERN_IMPORT(__imp__InterlockedPushEntrySList);
PPC_EXTERN_IMPORT(__imp__InterlockedPopEntrySList);
PPC_EXTERN_IMPORT(__imp__KeQuerySystemTime);
PPC_EXTERN_IMPORT(__imp__XGetLanguage);
PPC_EXTERN_IMPORT(__imp__XamGetLocale);
PPC_EXTERN_IMPORT(__imp__XamGetLocaleString);
PPC_EXTERN_IMPORT(__imp__XamFormatDateString);
PPC_EXTERN_IMPORT(__imp__XamFormatTimeString);
PPC_EXTERN_IMPORT(__imp__XamBuildGamercardResourceLocator);
PPC_EXTERN_IMPORT(__imp__XamLoaderSetLaunchData);
PPC_EXTERN_IMPORT(__imp__XamLoaderGetLaunchDataSize);
PPC_EXTERN_IMPORT(__imp__XamLoaderGetLaunchData);
PPC_EXTERN_IMPORT(__imp__XamLoaderTerminateTitle);
PPC_EXTERN_IMPORT(__imp__XamAlloc);
PPC_EXTERN_IMPORT(__imp__XamFree);
PPC_EXTERN_IMPORT(__imp__XGetVideoMode);
PPC_EXTERN_IMPORT(__imp__XGetVideoCapabilities);
PPC_EXTERN_IMPORT(__imp__XamVoiceCreate);
PPC_EXTERN_IMPORT(__imp__XamPartyGetUserList);
PPC_EXTERN_IMPORT(__imp__XamUserGetSigninState);
PPC_EXTERN_IMPORT(__imp__XamUserGetXUID);
PPC_EXTERN_IMPORT(__imp__XamUserGetName);
PPC_EXTERN_IMPORT(__imp__XamUserReadProfileSettings);
PPC_EXTERN_IMPORT(__imp__XamUserWriteProfileSettings);
PPC_EXTERN_IMPORT(__imp__XamUserCreateAchievementEnumerator);
PPC_EXTERN_IMPORT(__imp__XamShowSigninUI);

// The title's function rows (ending at a zero row) and its image record.
extern const GuestFunctionMapping kFunctionMappings[];
// The title asks for no C-runtime heap, like the game; the test-only build of the program with
// QOV_SAMPLE_CRT_HEAP asks for it.
#if defined(QOV_SAMPLE_CRT_HEAP)
inline constexpr bool kWantsCrtHeap = true;
#else
inline constexpr bool kWantsCrtHeap = false;
#endif
inline constexpr GuestImageLayout kImageLayout = {
    kCodeBase,         kCodeSize,     kImageBase,   kImageSize,
    kFunctionMappings, kWantsCrtHeap, kFrameMemory, kFrameMemorySize,
};

// Calls kReportValue ("sample: " + the eight characters of `tag_high` and `tag_low` + `value` in
// hexadecimal) with the return address `return_address` in LR, as a bl from there does.
inline void CallReportValue(PPCContext& ctx, uint8_t* base, uint32_t tag_high, uint32_t tag_low,
                            uint64_t value, uint32_t return_address) {
  ctx.r3.u64 = tag_high;
  ctx.r4.u64 = tag_low;
  ctx.r5.u64 = value;
  ctx.lr.u64 = return_address;
  sub_822513A0(ctx, base);
}

}  // namespace sample
