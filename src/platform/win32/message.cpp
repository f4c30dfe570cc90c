// Messages: one modal box each.
#include "platform/win32/internal.h"

namespace platform {

void ShowMessageBox(const char* text, const char* caption) {
  MessageBoxA(NULL, text, caption, MB_OK | MB_SETFOREGROUND);
}

}  // namespace platform
