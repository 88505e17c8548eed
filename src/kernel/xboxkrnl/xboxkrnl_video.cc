// The kernel's video exports: the guest video mode and display queries, the frame swap, the GPU
// ring-buffer, write-back and interrupt set-up (forwarded to the graphics system), the command
// buffer helpers, the video data exports, the exports that answer a constant and the video
// exports without behaviour.

#include "kernel/xboxkrnl/xboxkrnl_video.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/byte_order.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "core/resolution.h"
#include "kernel/export_unit.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "kernel/xboxkrnl/xboxkrnl_rtl.h"
#include "system/base_heap.h"
#include "system/export_table.h"
#include "system/guest_range.h"
#include "system/guest_video_mode.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/runtime.h"
#include "system/thread_state.h"

namespace {
constexpr int32_t kDefaultWidth = 1280;
constexpr int32_t kDefaultHeight = 720;
constexpr double kDefaultRefreshRate = 60.0;
}  // namespace

// The settings keep what was given: the parsers check no range (the registry does where it
// validates, but command-line and environment values skip it), so the mode clamps again.
QOV_DEFINE_INT32(video_mode_width, kDefaultWidth, "Guest video mode width in pixels", "GPU");
QOV_CVAR_RANGE(video_mode_width, 640, 4095);
QOV_CVAR_LIFECYCLE(video_mode_width, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(video_mode_height, kDefaultHeight, "Guest video mode height in pixels", "GPU");
QOV_CVAR_RANGE(video_mode_height, 480, 4095);
QOV_CVAR_LIFECYCLE(video_mode_height, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_STRING(resolution, "",
                  "Common resolution preset for both guest video mode and startup window (for "
                  "example: 720p, 1080p, 1440p, 4k, 1280x720)",
                  "GPU");
QOV_CVAR_LIFECYCLE(resolution, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_DOUBLE(video_mode_refresh_rate, kDefaultRefreshRate,
                  "Guest video mode refresh rate in Hz", "GPU");
QOV_CVAR_RANGE(video_mode_refresh_rate, 24, 240);
QOV_CVAR_LIFECYCLE(video_mode_refresh_rate, qov::cvar::FlagLifecycle::kRequiresRestart);

namespace qov::kernel::xboxkrnl {

// The video exports without behaviour (each logs one warning per call).
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdBlockUntilGUIIdle);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdDisplayFatalError);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdEnableClosedCaption);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdEnableDisablePowerSavingMode);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdGenerateGPUCSCCoefficients);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdGetClosedCaptionReadyStatus);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdGetDisplayModeOverride);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdInitializeScaler);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdQuerySystemCommandBuffer);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdReadDVERegisterUlong);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdReadWriteHSIOCalibrationFlag);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdRegisterGraphicsNotification);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdRegisterXamGraphicsNotification);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSendClosedCaptionData);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSetColorProfileAdjustment);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSetCscMatricesOverride);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSetSystemCommandBuffer);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSetWSSData);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSetWSSOption);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdTurnDisplayOff);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdTurnDisplayOn);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdWriteDVERegisterUlong);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdInitializeEDRAM);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdReadEEDIDBlock);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdEnumerateVideoModes);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdGetDisplayDiscoveryData);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdStartDisplayDiscovery);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdEnableWMAProOverHDMI);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdQueryRealVideoMode);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdGetOption);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSetOption);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdQueryVideoCapabilities);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdGet3dVideoFormat);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdGetWSS2Data);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSet3dVideoFormat);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSetWSS2Data);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, VdSetStudioRGBMode);

namespace {

// VdGlobalDevice's guest address once published (VdSwap reads the game's device record there).
std::atomic<uint32_t> g_global_device{0};

// Where the game's graphics device record keeps its present interval.
constexpr uint32_t kDevicePresentIntervalOffset = 0x36B0;

// A setting of another unit, read through the registry by name: its value when it is registered,
// differs from its default text and parses as a 32-bit integer.
std::optional<int32_t> ModifiedInt32Setting(std::string_view name) {
  const cvar::FlagInfo* flag = cvar::FindFlag(name);
  if (flag == nullptr || !flag->getter) {
    return std::nullopt;
  }
  const std::string text = flag->getter();
  if (text == flag->default_value) {
    return std::nullopt;
  }
  return cvar::ParseInt32Text(text);
}

using runtime::CallerMemory;

// The runtime's graphics system as the calling guest thread reaches it, or null (tool mode, or a
// thread without a kernel state).
system::IGraphicsSystem* CallerGraphicsSystem() {
  Runtime* runtime = system::CallerRuntime();
  return runtime ? runtime->graphics_system() : nullptr;
}

// The present interval of the game's device record, for the rate census. The census is a
// diagnostic, so a device pointer that names no readable memory is skipped rather than followed.
void CountDevicePresentInterval(memory::Memory* memory) {
  const uint32_t global = g_global_device.load(std::memory_order_acquire);
  if (global == 0 || !runtime::IsGuestRangeReadable(global, 4)) {
    return;
  }
  const uint32_t device = LoadBE32(memory->GuestToHost(global));
  if (device == 0) {
    return;
  }
  const uint64_t field = uint64_t{device} + kDevicePresentIntervalOffset;
  if (field > 0xFFFFFFFCu || !runtime::IsGuestRangeReadable(static_cast<uint32_t>(field), 4)) {
    return;
  }
  diagnostics::rate_census::CountPresentInterval(
      LoadBE32(memory->GuestToHost(static_cast<uint32_t>(field))));
}

// A resolution text the parser refused, named once (per text) with the size the mode reports
// instead: the mode is queried again and again, and the text changes only with the setting.
void WarnUnreadableResolution(const std::string& text, int32_t width, int32_t height) {
  static std::mutex mutex;
  static std::string last_warned;
  {
    std::lock_guard lock(mutex);
    if (text == last_warned)
      return;
    last_warned = text;
  }
  QOV_LOG_WARN(kLogKrnl,
               "Setting resolution \"{}\" is neither WIDTHxHEIGHT nor a preset; using {}x{}", text,
               width, height);
}

}  // namespace

void qovVdQueryVideoMode(X_VIDEO_MODE* mode) {
  // The unit's own settings are read from their variables: for an integer, "its text differs from
  // the default text" is "its value differs from the default value", and the resolution's
  // default text is empty. The window's settings belong to another unit and go through the
  // registry by name.
  const int32_t mode_width = cvars::video_mode_width;
  const int32_t mode_height = cvars::video_mode_height;
  const double refresh_setting = cvars::video_mode_refresh_rate;

  // The resolution text is parsed at most once, and only when a dimension falls through to it.
  bool resolution_tried = false;
  bool resolution_valid = false;
  int32_t resolution_width = 0;
  int32_t resolution_height = 0;
  std::string refused_resolution;
  auto resolution = [&]() {
    if (!resolution_tried) {
      resolution_tried = true;
      const std::string text = cvars::resolution.get();
      resolution_valid =
          !text.empty() && ParseResolution(text, resolution_width, resolution_height);
      if (!text.empty() && !resolution_valid)
        refused_resolution = text;
    }
    return resolution_valid;
  };

  int32_t width = mode_width;
  if (mode_width == kDefaultWidth) {
    if (std::optional<int32_t> window = ModifiedInt32Setting("window_width"); window && *window > 0)
      width = *window;
    else if (resolution())
      width = resolution_width;
  }
  int32_t height = mode_height;
  if (mode_height == kDefaultHeight) {
    if (std::optional<int32_t> window = ModifiedInt32Setting("window_height");
        window && *window > 0)
      height = *window;
    else if (resolution())
      height = resolution_height;
  }
  width = width < 640 ? 640 : (width > 4095 ? 4095 : width);
  height = height < 480 ? 480 : (height > 4095 ? 4095 : height);
  if (!refused_resolution.empty()) [[unlikely]]
    WarnUnreadableResolution(refused_resolution, width, height);

  // A NaN passes every comparison below as false; it reports the default instead. The infinities
  // clamp like any other value.
  double refresh = refresh_setting;
  if (std::isnan(refresh))
    refresh = kDefaultRefreshRate;
  else if (refresh > 240.0)
    refresh = 240.0;
  else if (refresh < 24.0)
    refresh = 24.0;

  X_VIDEO_MODE result{};
  result.display_width = static_cast<uint32_t>(width);
  result.display_height = static_cast<uint32_t>(height);
  result.mode_word_8 = 0;
  result.is_widescreen = 3 * width >= 4 * height ? 1 : 0;
  result.is_hi_def = (width >= 1280 || height >= 720) ? 1 : 0;
  result.refresh_rate = static_cast<float>(refresh);
  result.mode_word_24 = 1;
  result.mode_word_28 = 0x4A;
  result.mode_word_32 = 1;
  std::memcpy(mode, &result, sizeof(result));
}

namespace {

// The GPU core reads the mode through the system's seam (it does not link the kernel).
system::GuestVideoMode QueryModeForGraphics() {
  X_VIDEO_MODE mode;
  qovVdQueryVideoMode(&mode);
  system::GuestVideoMode result;
  result.display_width = mode.display_width;
  result.display_height = mode.display_height;
  result.refresh_rate = mode.refresh_rate;
  return result;
}

const bool g_mode_query_installed = [] {
  system::SetGuestVideoModeQuery(&QueryModeForGraphics);
  return true;
}();

}  // namespace

void WriteSwapBlock(void* block, const uint32_t fetch_constant[6], uint32_t front_buffer_physical,
                    uint32_t width, uint32_t height) {
  uint32_t words[kSwapBlockWords];
  words[0] = kSwapFetchHeader;
  for (int i = 0; i < 6; ++i)
    words[1 + i] = fetch_constant[i];
  words[7] = kSwapPacketHeader;
  words[8] = kSwapMarker;
  words[9] = front_buffer_physical;
  words[10] = width;
  words[11] = height;
  for (size_t i = 12; i < kSwapBlockWords; ++i)
    words[i] = kPm4Type2Nop;
  memory::CopyAndSwap32Unaligned(block, words, kSwapBlockWords);
}

uint32_t GlobalDeviceAddress() {
  return g_global_device.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// Video mode and display queries.

void VdGetCurrentDisplayGamma_entry(ppc_pu32_t ramp_type, ppc_pu32_t power) {
  if (!ramp_type || !power) {
    QOV_LOG_WARN(kLogKrnl,
                 "VdGetCurrentDisplayGamma: null pointer ({:08X}, {:08X}); nothing written",
                 ramp_type.guest_address(), power.guest_address());
    return;
  }
  *ramp_type = 2;
  *power = 0x400E38E4;  // 2.2222223f
}
QOV_EXPORT(VdGetCurrentDisplayGamma);

void VdGetCurrentDisplayInformation_entry(PPCPointer<X_DISPLAY_INFO> info) {
  if (!info) {
    QOV_LOG_WARN(kLogKrnl, "VdGetCurrentDisplayInformation: null pointer; nothing written");
    return;
  }
  X_VIDEO_MODE mode;
  qovVdQueryVideoMode(&mode);
  const uint32_t width = mode.display_width;
  const uint32_t height = mode.display_height;
  X_DISPLAY_INFO result{};
  result.width = static_cast<uint16_t>(width);
  result.height = static_cast<uint16_t>(height);
  result.width_10 = width;
  result.height_14 = height;
  result.width_18 = width;
  result.height_1c = height;
  result.word_20 = 1;
  result.word_30 = 1;
  result.quarter_width_40 = static_cast<uint16_t>(width / 4);
  result.quarter_height_42 = static_cast<uint16_t>(height / 4);
  result.quarter_width_44 = static_cast<uint16_t>(width / 4);
  result.quarter_height_46 = static_cast<uint16_t>(height / 4);
  result.width_48 = static_cast<uint16_t>(width);
  result.height_4a = static_cast<uint16_t>(height);
  result.refresh_rate = mode.refresh_rate;
  result.width_56 = static_cast<uint16_t>(width);
  std::memcpy(info.get(), &result, sizeof(result));
}
QOV_EXPORT(VdGetCurrentDisplayInformation);

void VdQueryVideoMode_entry(PPCPointer<X_VIDEO_MODE> mode) {
  if (!mode) {
    QOV_LOG_WARN(kLogKrnl, "VdQueryVideoMode: null pointer; nothing written");
    return;
  }
  qovVdQueryVideoMode(mode.get());
}
QOV_EXPORT(VdQueryVideoMode);

uint32_t VdQueryVideoFlags_entry() {
  X_VIDEO_MODE mode;
  qovVdQueryVideoMode(&mode);
  uint32_t flags = 0;
  if (mode.is_widescreen != 0)
    flags |= 1;
  if (mode.display_width >= 1024)
    flags |= 2;
  if (mode.display_width >= 1920)
    flags |= 4;
  return flags;
}
QOV_EXPORT(VdQueryVideoFlags);

// The display mode follows the settings: a request to change it is accepted and ignored.
uint32_t VdSetDisplayMode_entry() {
  return 0;
}
QOV_EXPORT(VdSetDisplayMode);

uint32_t VdSetDisplayModeOverride_entry() {
  return 0;
}
QOV_EXPORT(VdSetDisplayModeOverride);

// ---------------------------------------------------------------------------------------------
// Exports that answer a constant.

uint32_t VdInitializeEngines_entry() {
  return 1;
}
QOV_EXPORT(VdInitializeEngines);

void VdShutdownEngines_entry() {}
QOV_EXPORT(VdShutdownEngines);

uint32_t VdGetGraphicsAsicID_entry() {
  return 0x11;
}
QOV_EXPORT(VdGetGraphicsAsicID);

uint32_t VdEnableDisableClockGating_entry() {
  return 0;
}
QOV_EXPORT(VdEnableDisableClockGating);

// ---------------------------------------------------------------------------------------------
// GPU set-up: forwarded unchanged to the graphics system, which owns the ring, the read-pointer
// write-back and the interrupt callback (and logs what reaches it). Without one they do nothing.

void VdSetGraphicsInterruptCallback_entry(ppc_u32_t callback, ppc_u32_t user_data) {
  if (system::IGraphicsSystem* graphics = CallerGraphicsSystem())
    graphics->SetInterruptCallback(callback, user_data);
}
QOV_EXPORT(VdSetGraphicsInterruptCallback);

void VdInitializeRingBuffer_entry(ppc_u32_t physical_address, ppc_u32_t size_log2) {
  if (system::IGraphicsSystem* graphics = CallerGraphicsSystem())
    graphics->InitializeRingBuffer(physical_address, size_log2);
}
QOV_EXPORT(VdInitializeRingBuffer);

void VdEnableRingBufferRPtrWriteBack_entry(ppc_u32_t physical_address, ppc_u32_t block_size_log2) {
  if (system::IGraphicsSystem* graphics = CallerGraphicsSystem())
    graphics->EnableReadPointerWriteBack(physical_address, block_size_log2);
}
QOV_EXPORT(VdEnableRingBufferRPtrWriteBack);

// ---------------------------------------------------------------------------------------------
// Command buffers, answered from guest memory alone.

constexpr uint32_t kSystemCommandBufferRecordSize = 148;

void VdGetSystemCommandBuffer_entry(ppc_pu32_t record, ppc_pu32_t identifier) {
  if (!record || !identifier) {
    QOV_LOG_WARN(kLogKrnl,
                 "VdGetSystemCommandBuffer: null pointer ({:08X}, {:08X}); nothing written",
                 record.guest_address(), identifier.guest_address());
    return;
  }
  std::memset(record.get(), 0, kSystemCommandBufferRecordSize);
  record[0] = 0xBEEF0000;
  *identifier = 0xBEEF0001;
}
QOV_EXPORT(VdGetSystemCommandBuffer);

void VdSetSystemCommandBufferGpuIdentifierAddress_entry() {}
QOV_EXPORT(VdSetSystemCommandBufferGpuIdentifierAddress);

// The array and its length come from the guest's stack (arguments 11 and 12): the whole range
// must be writable guest memory, or nothing is written.
uint32_t VdInitializeScalerCommandBuffer_entry(ppc_u32_t, ppc_u32_t, ppc_u32_t, ppc_u32_t,
                                               ppc_u32_t, ppc_u32_t, ppc_u32_t, ppc_u32_t,
                                               ppc_u32_t, ppc_u32_t, ppc_pu32_t words,
                                               ppc_u32_t count) {
  if (count == 0)
    return 0;
  const uint64_t bytes = uint64_t{count} * 4;
  if (!runtime::IsGuestRangeWritable(words.guest_address(), bytes)) {
    QOV_LOG_WARN(kLogKrnl,
                 "VdInitializeScalerCommandBuffer: {} words at {:08X} are not writable guest "
                 "memory; nothing written",
                 static_cast<uint32_t>(count), words.guest_address());
    return 0;
  }
  endian_store<uint32_t>* out = words.get();
  for (uint32_t i = 0; i < count; ++i)
    out[i] = kPm4Type2Nop;
  return count;
}
QOV_EXPORT(VdInitializeScalerCommandBuffer);

uint32_t VdCallGraphicsNotificationRoutines_entry() {
  return 0;
}
QOV_EXPORT(VdCallGraphicsNotificationRoutines);

uint32_t VdIsHSIOTrainingSucceeded_entry() {
  return 1;
}
QOV_EXPORT(VdIsHSIOTrainingSucceeded);

// A new 64-byte block per call (never freed), its address stored at `out`; 0 there when the heap
// has none.
uint32_t VdPersistDisplay_entry(ppc_u32_t, ppc_pu32_t out) {
  if (!out)
    return 1;
  uint32_t address = 0;
  if (memory::Memory* memory = CallerMemory()) {
    memory::BaseHeap* heap = memory->HeapForAllocation(true, 0x4000);
    if (heap == nullptr ||
        !heap->Alloc(64, 32, memory::kGuestAllocReserveCommit, 0, false, &address)) {
      address = 0;
    }
  }
  *out = address;
  return 1;
}
QOV_EXPORT(VdPersistDisplay);

uint32_t VdRetrainEDRAMWorker_entry() {
  return 0;
}
QOV_EXPORT(VdRetrainEDRAMWorker);

uint32_t VdRetrainEDRAM_entry() {
  return 0;
}
QOV_EXPORT(VdRetrainEDRAM);

// ---------------------------------------------------------------------------------------------
// The frame swap. Nothing is presented here: the swap command goes into the 256 bytes the guest
// reserved in its command buffer, and takes effect when the GPU reaches it.

void VdSwap_entry(ppc_pu32_t buffer, ppc_pu32_t fetch_constant, ppc_u32_t, ppc_u32_t, ppc_u32_t,
                  ppc_u32_t, ppc_u32_t, ppc_u32_t, ppc_pu32_t width, ppc_pu32_t height) {
  diagnostics::rate_census::CountVdSwap();
  memory::Memory* memory = CallerMemory();
  if (memory == nullptr) {
    QOV_LOG_ERROR(kLogKrnl, "VdSwap: called on a thread without guest memory");
    return;
  }
  if (diagnostics::rate_census::IsEnabled())
    CountDevicePresentInterval(memory);

  if (!buffer || !fetch_constant || !width || !height) {
    QOV_LOG_WARN(kLogKrnl,
                 "VdSwap: null pointer (buffer {:08X}, fetch constant {:08X}, width {:08X}, height "
                 "{:08X}); nothing written",
                 buffer.guest_address(), fetch_constant.guest_address(), width.guest_address(),
                 height.guest_address());
    return;
  }

  uint32_t fetch[6];
  memory::CopyAndSwap32Unaligned(fetch, fetch_constant.get(), 6);
  const uint32_t frontbuffer_virtual = fetch[1] & 0xFFFFF000u;
  const uint32_t frontbuffer_physical = memory->ToPhysicalAddress(frontbuffer_virtual);
  if (frontbuffer_physical == 0xFFFFFFFFu) {
    QOV_LOG_ERROR(kLogKrnl, "VdSwap: Invalid front buffer virtual address 0x{:08X}",
                  frontbuffer_virtual);
    return;
  }
  // The low 12 bits are other fields of the fetch constant's word; only the base changes.
  fetch[1] = (fetch[1] & 0x00000FFFu) | (frontbuffer_physical & 0xFFFFF000u);
  // Loaded and stored big-endian again, the width and height words keep the guest's bytes.
  WriteSwapBlock(buffer.get(), fetch, frontbuffer_physical, *width, *height);
}
QOV_EXPORT(VdSwap);

// ---------------------------------------------------------------------------------------------
// The data exports.

X_STATUS RegisterVideoExports(runtime::ExportTableRegistry* export_tables,
                              system::KernelState* kernel_state) {
  memory::Memory* memory = kernel_state->memory();
  g_global_device.store(0, std::memory_order_release);

  struct DataExport {
    const char* name;
    uint16_t ordinal;
    uint32_t size;
  };
  constexpr DataExport kDataExports[] = {
      {"VdGlobalDevice", 446, 4},
      {"VdGlobalXamDevice", 447, 4},
      {"VdGpuClockInMHz", 448, 4},
      {"VdHSIOCalibrationLock", 449, sizeof(X_RTL_CRITICAL_SECTION)},
  };
  for (const DataExport& data : kDataExports) {
    // 2: the physical part of the system heap.
    const uint32_t address = memory->SystemHeapAlloc(data.size, 32, 2);
    if (address == 0) {
      QOV_LOG_ERROR(kLogKrnl,
                    "RegisterVideoExports: the system heap has no {} bytes for {} (ordinal {})",
                    data.size, data.name, data.ordinal);
      return X_STATUS_NO_MEMORY;
    }
    if (data.ordinal == 446)
      g_global_device.store(address, std::memory_order_release);
    if (!export_tables->SetVariableMapping(XboxkrnlModule::kTableName, data.ordinal, address)) {
      QOV_LOG_ERROR(kLogKrnl, "RegisterVideoExports: {} (ordinal {}) cannot be mapped", data.name,
                    data.ordinal);
      return X_STATUS_UNSUCCESSFUL;
    }
    uint8_t* host = memory->GuestToHost(address);
    switch (data.ordinal) {
      case 448:
        StoreBE32(host, 500);  // the clock rate in MHz
        break;
      case 449:
        qovRtlInitializeCriticalSectionAndSpinCount(reinterpret_cast<X_RTL_CRITICAL_SECTION*>(host),
                                                    address, 10000);
        break;
      default:
        break;  // zero-filled by the heap
    }
  }
  return X_STATUS_SUCCESS;
}

namespace {
const DataExportRegistrar kVideoDataExports(RegisterVideoExports);
}  // namespace

QOV_EXPORT_UNIT(
    xboxkrnl_video, "xboxkrnl.exe",
    // Stubs.
    QOV_IMPORT(VdBlockUntilGUIIdle), QOV_IMPORT(VdDisplayFatalError),
    QOV_IMPORT(VdEnableClosedCaption), QOV_IMPORT(VdEnableDisablePowerSavingMode),
    QOV_IMPORT(VdGenerateGPUCSCCoefficients), QOV_IMPORT(VdGetClosedCaptionReadyStatus),
    QOV_IMPORT(VdGetDisplayModeOverride), QOV_IMPORT(VdInitializeScaler),
    QOV_IMPORT(VdQuerySystemCommandBuffer), QOV_IMPORT(VdReadDVERegisterUlong),
    QOV_IMPORT(VdReadWriteHSIOCalibrationFlag), QOV_IMPORT(VdRegisterGraphicsNotification),
    QOV_IMPORT(VdRegisterXamGraphicsNotification), QOV_IMPORT(VdSendClosedCaptionData),
    QOV_IMPORT(VdSetColorProfileAdjustment), QOV_IMPORT(VdSetCscMatricesOverride),
    QOV_IMPORT(VdSetSystemCommandBuffer), QOV_IMPORT(VdSetWSSData), QOV_IMPORT(VdSetWSSOption),
    QOV_IMPORT(VdTurnDisplayOff), QOV_IMPORT(VdTurnDisplayOn), QOV_IMPORT(VdWriteDVERegisterUlong),
    QOV_IMPORT(VdInitializeEDRAM), QOV_IMPORT(VdReadEEDIDBlock), QOV_IMPORT(VdEnumerateVideoModes),
    QOV_IMPORT(VdGetDisplayDiscoveryData), QOV_IMPORT(VdStartDisplayDiscovery),
    QOV_IMPORT(VdEnableWMAProOverHDMI), QOV_IMPORT(VdQueryRealVideoMode), QOV_IMPORT(VdGetOption),
    QOV_IMPORT(VdSetOption), QOV_IMPORT(VdQueryVideoCapabilities), QOV_IMPORT(VdGet3dVideoFormat),
    QOV_IMPORT(VdGetWSS2Data), QOV_IMPORT(VdSet3dVideoFormat), QOV_IMPORT(VdSetWSS2Data),
    QOV_IMPORT(VdSetStudioRGBMode),
    // Implemented exports.
    QOV_IMPORT(VdGetCurrentDisplayGamma), QOV_IMPORT(VdGetCurrentDisplayInformation),
    QOV_IMPORT(VdQueryVideoMode), QOV_IMPORT(VdQueryVideoFlags), QOV_IMPORT(VdSetDisplayMode),
    QOV_IMPORT(VdSetDisplayModeOverride), QOV_IMPORT(VdInitializeEngines),
    QOV_IMPORT(VdShutdownEngines), QOV_IMPORT(VdGetGraphicsAsicID),
    QOV_IMPORT(VdEnableDisableClockGating), QOV_IMPORT(VdSetGraphicsInterruptCallback),
    QOV_IMPORT(VdInitializeRingBuffer), QOV_IMPORT(VdEnableRingBufferRPtrWriteBack),
    QOV_IMPORT(VdGetSystemCommandBuffer), QOV_IMPORT(VdSetSystemCommandBufferGpuIdentifierAddress),
    QOV_IMPORT(VdInitializeScalerCommandBuffer), QOV_IMPORT(VdCallGraphicsNotificationRoutines),
    QOV_IMPORT(VdIsHSIOTrainingSucceeded), QOV_IMPORT(VdPersistDisplay),
    QOV_IMPORT(VdRetrainEDRAMWorker), QOV_IMPORT(VdRetrainEDRAM), QOV_IMPORT(VdSwap));

}  // namespace qov::kernel::xboxkrnl
