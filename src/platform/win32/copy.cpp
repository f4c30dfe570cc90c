// CopyFileA over an existing file.
#include "platform/win32/internal.h"

namespace platform {

bool CopyFileOver(const char* from, const char* to) {
  return CopyFileA(from, to, FALSE) != FALSE;
}

}  // namespace platform
