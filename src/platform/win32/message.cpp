// Messages: one modal box each, and whether anyone could see it.
#include "platform/win32/internal.h"

namespace platform {

bool HasVisibleDesktop() {
  const DWORD saved = GetLastError();
  // A service, a program a deployment tool starts as SYSTEM, and one given
  // a window station of its own all run on a station without WSF_VISIBLE,
  // where a box waits for a click that cannot come. Where the question
  // cannot be asked, the answer stays the one given before it was asked:
  // seen.
  bool visible = true;
  const HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags;
  DWORD needed = 0;
  if (station != NULL && GetUserObjectInformationA(station, UOI_FLAGS, &flags,
                                                   sizeof flags, &needed)) {
    visible = (flags.dwFlags & WSF_VISIBLE) != 0;
  }
  SetLastError(saved);
  return visible;
}

void ShowMessageBox(const char* text, const char* caption) {
  MessageBoxA(NULL, text, caption, MB_OK | MB_SETFOREGROUND);
}

}  // namespace platform
