#pragma once

// Probes whether a host byte can be read or written, by touching it and catching the fault through
// the process's exception dispatcher. The probe instructions are fixed assembly, so the fault
// callback knows their addresses and lengths and resumes after them with rax = 0.

#include <cstdint>

namespace qov::test {

// ProbeRead and ProbeWrite install the probe's exception callback around each probe.
// True when the byte at `address` reads without a fault.
bool ProbeRead(const void* address);
// True when the byte at `address` reads and writes (its own value back) without a fault.
bool ProbeWrite(void* address);

// Probe addresses, for tests of the dispatcher itself.
extern "C" int qov_probe_read(const void* address);
extern "C" int qov_probe_write(void* address);
extern "C" char qov_probe_read_insn[];
extern "C" char qov_probe_write_insn[];
extern "C" char qov_probe_write_store[];
// Executes ud2 and returns 1 when resumed after it with rax untouched.
extern "C" int qov_probe_ud2();
extern "C" char qov_probe_ud2_insn[];

}  // namespace qov::test
