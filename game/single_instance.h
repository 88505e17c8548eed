#pragma once

// One user data folder serves one running copy of the program at a time. Windows names a mutex
// after the folder; Linux has no named mutex, so the guard is an exclusive flock on a lock file
// named the same way, in $XDG_RUNTIME_DIR (else the temporary folder). The file stays open
// (close-on-exec) until the process ends, and the kernel releases the lock on any exit or crash.
//
// The key is a hash of the folder's canonical path with ASCII letters lower-cased, so that two
// spellings of one folder (through "..", ".", a symbolic link) share a guard. As on the system the
// program was made for, folders whose names differ only in letter case share one guard too.

#include <filesystem>
#include <string>

namespace tolvane {

// 16 lower-case hexadecimal digits of the FNV-1a hash (start value 0x14650FB0739D0383, the 64-bit
// FNV prime) of the folder's canonical path: the longest existing leading part resolved (links
// followed), the rest appended, normalised lexically ("." removed, ".." folded, no trailing "/"),
// "/" separators, ASCII A-Z lower-cased. A path that cannot be resolved for another reason than a
// missing part is hashed as given. The same in every run and on every machine.
std::string SingleInstanceKey(const std::filesystem::path& folder);
// "Local\TOLVANEZaradu-" and the key. The lock file is named by the part after "Local\".
std::string SingleInstanceMutexName(const std::string& key);
// The lock file that stands in for the named mutex of `folder`.
std::filesystem::path SingleInstanceLockPath(const std::filesystem::path& folder);

// True when this process may go on: the folder is empty (no guard), the guard could not be made
// (the program runs unguarded), or this process now holds it (until it ends). False when another
// open of the same guard holds it - another process, or an earlier call of this one.
bool AcquireSingleInstance(const std::filesystem::path& folder);

}  // namespace tolvane
