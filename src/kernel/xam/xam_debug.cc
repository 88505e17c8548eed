// The debug-output exports: guest code hands a text to the host log, one info line per call on
// the "krnl" logger. A text is read up to its terminator, or up to the end of readable guest
// memory when it has none (so a runaway pointer logs what was readable and never faults).

#include <cstring>
#include <string>
#include <string_view>

#include "kernel/export_unit.h"
#include "system/guest_text.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::kernel::xam {

namespace {

// The 8-bit text at `guest` without its terminator (what was readable when it has none).
std::string ReadNarrowText(uint8_t* base, uint32_t guest) {
  std::string text;
  runtime::ReadGuestNarrowText(base, guest, &text);
  return text;
}

// The big-endian UTF-16 text at `guest` as 8-bit text of the same length: units 0x01-0x7F stay,
// every other unit (surrogate halves included) becomes '?'.
std::string ReadWideTextAsAscii(uint8_t* base, uint32_t guest) {
  std::string text;
  runtime::GuestReadableSpan readable(guest);
  for (uint64_t address = guest; address + 2 <= 0x100000000ull; address += 2) {
    if (!readable.Covers(static_cast<uint32_t>(address), 2))
      break;
    const uint16_t unit = PPCLoadU16(base, static_cast<uint32_t>(address));
    if (unit == 0)
      break;
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}

// The calling guest thread's memory base (null on a thread that runs no guest code).
uint8_t* GuestBase() {
  memory::Memory* memory = runtime::CallerMemory();
  return memory ? memory->virtual_membase() : nullptr;
}

// Logs "<prefix>: <text>" at info on "krnl", the record naming `function`; the text at guest
// address `guest` is read (by `read`) only when the line will be written.
template <typename Reader>
void LogText(uint32_t guest, Reader read, const char* function, int line, std::string_view prefix) {
  if (!guest)
    return;
  spdlog::logger* logger = GetLogger(kLogKrnl);
  if (!logger || !logger->should_log(spdlog::level::info))
    return;
  uint8_t* base = GuestBase();
  if (!base)
    return;
  logger->log(spdlog::source_loc{__FILE__, line, function}, spdlog::level::info, "{}: {}", prefix,
              read(base, guest));
}

}  // namespace

void OutputDebugStringA_entry(ppc_str_t text) {
  LogText(text.guest_address(), ReadNarrowText, "qov::kernel::xam::OutputDebugStringA_entry",
          __LINE__, "OutputDebugStringA");
}
QOV_EXPORT(OutputDebugStringA);

void OutputDebugStringW_entry(ppc_wstr_t text) {
  LogText(text.guest_address(), ReadWideTextAsAscii, "qov::kernel::xam::OutputDebugStringW_entry",
          __LINE__, "OutputDebugStringW");
}
QOV_EXPORT(OutputDebugStringW);

void RtlOutputDebugString_entry(ppc_str_t text) {
  LogText(text.guest_address(), ReadNarrowText, "qov::kernel::xam::RtlOutputDebugString_entry",
          __LINE__, "RtlOutputDebugString");
}
QOV_EXPORT(RtlOutputDebugString);

void RtlDebugTrace_entry(ppc_str_t text) {
  LogText(text.guest_address(), ReadNarrowText, "qov::kernel::xam::RtlDebugTrace_entry", __LINE__,
          "RtlDebugTrace");
}
QOV_EXPORT(RtlDebugTrace);

QOV_EXPORT_UNIT(xam_debug, "xam.xex", QOV_IMPORT(OutputDebugStringA),
                QOV_IMPORT(OutputDebugStringW), QOV_IMPORT(RtlOutputDebugString),
                QOV_IMPORT(RtlDebugTrace));

}  // namespace qov::kernel::xam
