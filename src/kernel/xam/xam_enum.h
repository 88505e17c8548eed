#pragma once

// The generic enumerator exports: XamEnumerate drives any enumerator (content packages, devices,
// achievements, songs) through its own item writer, at once or as an overlapped request that
// "Kernel Dispatch" completes about 100 ms later; XamCreateEnumeratorHandle makes the music
// player's song enumerator; XamGetPrivateEnumStructureFromHandle reports an enumerator's header.

namespace qov::kernel::xam {

// Tests only: clears the once-per-process flag of the unsupported-app-id warning.
void ResetEnumeratorWarningForTesting();

}  // namespace qov::kernel::xam
