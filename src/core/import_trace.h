#pragma once

// The import trace: one "krnl" line per call of an emulated system function when the environment
// variable QOV_IMPORT_TRACE asks for it. The trampolines of the export units test the flag (one
// byte compare when off) and call ImportTraceLog after the import returned.

#include <cstdint>

namespace qov::detail {

// 1 when QOV_IMPORT_TRACE is set, not empty and does not begin with '0'; fixed during static
// initialisation and never changed.
extern uint8_t import_trace_enabled;

// The flag value for a QOV_IMPORT_TRACE text (null when the variable is not set).
uint8_t ImportTraceFlagFor(const char* value);

// Logs one traced call: `import_name` is the import's "__imp__..." literal (its address
// identifies the import), `lr` the guest return address, r3 to r6 the argument registers before
// the call, `result` r3 after it. Frequently called imports are numbered per thread, import and
// call site and logged for their first 40 calls, then every 5000th; other imports are always
// logged, numbered 0.
void ImportTraceLog(const char* import_name, uint32_t lr, uint32_t r3, uint32_t r4, uint32_t r5,
                    uint32_t r6, uint32_t result);

}  // namespace qov::detail
