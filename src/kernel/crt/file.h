#pragma once

// The Win32 file functions of the guest's C runtime, answered over the virtual file system and the
// kernel's file objects (file.cc). Guest code reaches them by import name, "__imp__CreateFileA"
// and so on (the same functions answer the system library's export rows of those names), or
// through the unregistered trampolines "qovcrt_CreateFileA" and so on, which differ only in the
// name the import trace prints.
//
// Every function answers TRUE (1), FALSE (0) or 0xFFFFFFFF as Win32 does, and none ever sets the
// guest's last-error value. A file opened here is a synchronous file object held by its handle
// alone: closing the handle closes the host file. Paths are read up to their terminator within
// readable guest memory; a path without one answers FALSE or 0xFFFFFFFF before the file system is
// asked. Output records must lie in writable guest memory, else nothing is written and the call
// fails.
//
// The guest records below are big-endian; each 64-bit value is two 32-bit words, in the order
// each record gives.

#include <cstddef>
#include <cstdint>

#include "qov/ppc/context.h"
#include "system/ppc_value.h"

namespace qov::kernel::crt {

// A file time (100-ns units since 1601): low word first.
struct X_FILETIME {
  be<uint32_t> low;
  be<uint32_t> high;
};
static_assert(sizeof(X_FILETIME) == 8);

// The overlapped record of ReadFile and WriteFile in its Win32 layout.
struct X_WIN32_OVERLAPPED {
  be<uint32_t> status;       // +0  written 0 after the transfer
  be<uint32_t> bytes;        // +4  written with the bytes transferred
  be<uint32_t> offset_low;   // +8
  be<uint32_t> offset_high;  // +12
  be<uint32_t> event;        // +16 a kernel event handle, set after the transfer when not 0
};
static_assert(sizeof(X_WIN32_OVERLAPPED) == 20);

// The standard attribute data of GetFileAttributesExA; the find-data record begins with the same
// fields.
struct X_WIN32_FILE_ATTRIBUTE_DATA {
  be<uint32_t> attributes;
  X_FILETIME creation_time;
  X_FILETIME last_access_time;
  X_FILETIME last_write_time;
  be<uint32_t> size_high;
  be<uint32_t> size_low;
};
static_assert(sizeof(X_WIN32_FILE_ATTRIBUTE_DATA) == 36);

// The find-data record of FindFirstFileA and FindNextFileA (8-bit names).
inline constexpr size_t kFindDataNameSize = 260;
struct X_WIN32_FIND_DATAA {
  X_WIN32_FILE_ATTRIBUTE_DATA data;
  be<uint32_t> reserved0;
  be<uint32_t> reserved1;
  char name[kFindDataNameSize];  // at most 259 bytes, zero-padded
  char short_name[14];
  uint8_t padding[2];
};
static_assert(sizeof(X_WIN32_FIND_DATAA) == 320);
static_assert(offsetof(X_WIN32_FIND_DATAA, reserved0) == 36);
static_assert(offsetof(X_WIN32_FIND_DATAA, name) == 44);
static_assert(offsetof(X_WIN32_FIND_DATAA, short_name) == 304);

// Win32 creation dispositions (CreateFileA's r7).
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;

// Move methods of SetFilePointer and SetFilePointerEx.
inline constexpr uint32_t kFileBegin = 0;
inline constexpr uint32_t kFileCurrent = 1;
inline constexpr uint32_t kFileEnd = 2;

// The replacement trampolines (C linkage, like the registered "__imp__" ones): the same glue as
// the import of the same name, traced as "qovcrt_" plus the name. Nothing registers or binds them;
// FindClose, RemoveDirectoryA and GetFileType have no other trampoline.
#define QOVCRT_REPLACEMENTS(X)                                                              \
  X(CreateFileA)                                                                            \
  X(ReadFile)                                                                               \
  X(WriteFile) X(SetFilePointer) X(GetFileSize) X(GetFileSizeEx) X(SetEndOfFile)            \
      X(FlushFileBuffers) X(DeleteFileA) X(CloseHandle) X(FindFirstFileA) X(FindNextFileA)  \
          X(CreateDirectoryA) X(MoveFileA) X(SetFileAttributesA) X(GetFileAttributesA)      \
              X(GetFileAttributesExA) X(SetFilePointerEx) X(SetFileTime) X(CompareFileTime) \
                  X(CopyFileA) X(FindClose) X(RemoveDirectoryA) X(GetFileType)
#define QOVCRT_DECLARE(name) extern "C" void qovcrt_##name(PPCContext& ctx, uint8_t* base);
QOVCRT_REPLACEMENTS(QOVCRT_DECLARE)
#undef QOVCRT_DECLARE

}  // namespace qov::kernel::crt
