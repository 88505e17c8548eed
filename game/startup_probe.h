#pragma once

// The start-up probe: 36 functions of the game's own code that run while the game starts are
// wrapped, so that with TOLVANE_STARTUP_PROBE=1 (else BRENMOOR_STARTUP_PROBE=1; read once) each
// call logs its argument registers, its result and a few fields of the guest objects it works
// on, repeated identical calls staying quiet, and a summary thread logs every 2 seconds how often
// each function was called. With the probe off a wrapper tests one flag and calls the
// translation.
//
// The wrappers are the host functions bound to those guest addresses (cmake/generated.cmake),
// named StartupProbe_sub_XXXXXXXX; each calls the translation under its second name.

#include <cstdint>

#include "qov/ppc/context.h"

namespace qov::game::startup_probe {

// The guest addresses wrapped; the first seven are of kind state (they also watch a 32-byte
// entry of the object in r3).
inline constexpr uint32_t kStateFunctions[] = {0x827E18B0, 0x827E18E0, 0x827E1950, 0x827E19F0,
                                               0x827E1A58, 0x827E1AC0, 0x827E1B30};
inline constexpr uint32_t kSeqFunction = 0x827DEAB8;
inline constexpr uint32_t kGFunctions[] = {0x827E74D0, 0x827E7F90, 0x82804D78};
inline constexpr uint32_t kLgalFunction = 0x82804D78;

// Whether the probe is on (decided at the first call of this or of a wrapper).
bool IsEnabled();

}  // namespace qov::game::startup_probe

#define QOV_STARTUP_PROBE_DECLARE(address) \
  extern "C" void StartupProbe_sub_##address(PPCContext& ctx, uint8_t* base);
QOV_STARTUP_PROBE_DECLARE(827E18B0)
QOV_STARTUP_PROBE_DECLARE(827E18E0)
QOV_STARTUP_PROBE_DECLARE(827E1950)
QOV_STARTUP_PROBE_DECLARE(827E19F0)
QOV_STARTUP_PROBE_DECLARE(827E1A58)
QOV_STARTUP_PROBE_DECLARE(827E1AC0)
QOV_STARTUP_PROBE_DECLARE(827E1B30)
QOV_STARTUP_PROBE_DECLARE(827DEAB8)
QOV_STARTUP_PROBE_DECLARE(827E74D0)
QOV_STARTUP_PROBE_DECLARE(827E7F90)
QOV_STARTUP_PROBE_DECLARE(82804D78)
QOV_STARTUP_PROBE_DECLARE(827E0F28)
QOV_STARTUP_PROBE_DECLARE(827E0FA0)
QOV_STARTUP_PROBE_DECLARE(827E0FD8)
QOV_STARTUP_PROBE_DECLARE(827E1030)
QOV_STARTUP_PROBE_DECLARE(827E1210)
QOV_STARTUP_PROBE_DECLARE(827E12D0)
QOV_STARTUP_PROBE_DECLARE(827E1440)
QOV_STARTUP_PROBE_DECLARE(827E1588)
QOV_STARTUP_PROBE_DECLARE(827E15E0)
QOV_STARTUP_PROBE_DECLARE(827E16D8)
QOV_STARTUP_PROBE_DECLARE(827E16F0)
QOV_STARTUP_PROBE_DECLARE(827E1B80)
QOV_STARTUP_PROBE_DECLARE(827E1D20)
QOV_STARTUP_PROBE_DECLARE(827E1E20)
QOV_STARTUP_PROBE_DECLARE(827E2200)
QOV_STARTUP_PROBE_DECLARE(827E2310)
QOV_STARTUP_PROBE_DECLARE(827E2430)
QOV_STARTUP_PROBE_DECLARE(827E2610)
QOV_STARTUP_PROBE_DECLARE(827E27B0)
QOV_STARTUP_PROBE_DECLARE(827E29E0)
QOV_STARTUP_PROBE_DECLARE(827E5578)
QOV_STARTUP_PROBE_DECLARE(827E55E0)
QOV_STARTUP_PROBE_DECLARE(827E58B0)
QOV_STARTUP_PROBE_DECLARE(827E5988)
QOV_STARTUP_PROBE_DECLARE(82804E98)
#undef QOV_STARTUP_PROBE_DECLARE
