#pragma once

// Test hooks of the runtime routines that translated code calls by name (ppc_runtime.cc).

namespace qov::runtime {

// Forgets which indirect-call targets the missing-function handler has reported, so that a test
// run again in the same process sees its first reports again.
void ResetMissingFunctionReportsForTesting();

}  // namespace qov::runtime
