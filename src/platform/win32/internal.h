// What the files of the Windows backend share among themselves. Each
// function of the backend is the Win32 call named on its declaration in
// platform.h, with the arguments given there, and nothing more.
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

#include "platform/platform.h"

namespace platform {
namespace win32 {

// Puts code in the last-error slot and returns false.
inline bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

}  // namespace win32
}  // namespace platform

#endif  // VELMORA_PLATFORM_WIN32_INTERNAL_H
