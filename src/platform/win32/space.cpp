// Sizes and free room, for a plan that must know whether an update fits
// before anything is written.
#include "platform/win32/internal.h"

namespace platform {

bool FreeSpace(const char* folder, unsigned long long* bytes) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(folder, &available, NULL, NULL)) return false;
  *bytes = available.QuadPart;
  return true;
}

bool FileSize(const char* path, unsigned long long* bytes) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  ULARGE_INTEGER size;
  size.LowPart = data.nFileSizeLow;
  size.HighPart = data.nFileSizeHigh;
  *bytes = size.QuadPart;
  return true;
}

}  // namespace platform
