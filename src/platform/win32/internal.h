// What the files of the Windows backend share among themselves. Each
// function of the backend is the Win32 call named on its declaration in
// platform.h, with the arguments given there, and nothing more; only
// CopyFileOver is made of several calls, the replacement protocol below.
//
// Errors are not translated: Windows' numbers are the interface's numbers.
// The code of the last failure is kept where Windows keeps it, in the
// thread's last-error slot, so LastError() is GetLastError(); calls that
// return their code instead of setting the slot put it there themselves.
// Every failure path leaves the slot holding the code of the call that
// failed, even after clean-up calls.
//
// Only this backend and the Windows entries include <windows.h>. The
// backend must stay buildable by MSVC as well as MinGW: no compiler
// extensions.
#ifndef VELMORA_PLATFORM_WIN32_INTERNAL_H
#define VELMORA_PLATFORM_WIN32_INTERNAL_H

#include <windows.h>

#include "platform/held.h"
#include "platform/platform.h"

namespace platform {
namespace win32 {

// Puts code in the last-error slot and returns false.
inline bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// After a failed operation on the existing file `path`: true, after a
// pause, when the failure may come from a process that holds the file for
// a moment and the file's wait is not spent (held.h); false with the
// failure's error kept in the slot otherwise. (files.cpp)
bool RetryWhileHeld(HolderWait* wait, const char* path);

// ---- The replacement protocol (replace.cpp) -------------------------------
//
// Every file the backend replaces goes through four steps, in this order:
//   StageFile      a hidden temporary file in the destination's folder,
//                  delete-pending from its creation, so that the system
//                  deletes it if the process dies before it is published;
//   FlushStaged    its content forced to disk (FlushFileBuffers);
//   PublishStaged  the delete-pending state cleared, the file closed and
//                  renamed over the destination in one MoveFileExA;
//   DiscardStaged  after any failure: the temporary gone, the destination
//                  as it was.
// Each returns false with the last-error slot set on failure; DiscardStaged
// keeps the slot.

// Temporary names: this prefix and six letters or digits. Not ending in
// .dll, the removal search never matches one.
constexpr char kCopyTempPrefix[] = ".velmora-copy-";

struct Staged {
  HANDLE handle;        // open for writing until published
  char path[MAX_PATH];  // the temporary's name; empty when there is none
  bool pending;         // delete-pending: closing the handle deletes it
};

// folder is the destination's folder, empty for the current one. The
// first stage in a folder in a process deletes the temporaries that killed
// runs left there.
bool StageFile(const char* folder, Staged* staged);
bool FlushStaged(Staged* staged);
bool PublishStaged(Staged* staged, const char* destination);
void DiscardStaged(Staged* staged);

}  // namespace win32
}  // namespace platform

#endif  // VELMORA_PLATFORM_WIN32_INTERNAL_H
