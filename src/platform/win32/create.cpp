// A new file written whole: the one call that creates a file with given
// content rather than copying one.
#include "platform/win32/internal.h"

namespace platform {

using win32::Fail;

namespace {

// WriteFile takes a DWORD count.
constexpr std::size_t kLargestWrite = 1u << 30;

}  // namespace

bool WriteNewFile(const char* path, const unsigned char* data,
                  std::size_t size) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD error = ERROR_SUCCESS;
  while (size > 0 && error == ERROR_SUCCESS) {
    const DWORD chunk =
        static_cast<DWORD>(size < kLargestWrite ? size : kLargestWrite);
    DWORD put = 0;
    if (!WriteFile(file, data, chunk, &put, NULL)) {
      error = GetLastError();
    } else if (put == 0) {
      error = ERROR_DISK_FULL;
    }
    data += put;
    size -= put;
  }
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) {
    error = GetLastError();
  }
  CloseHandle(file);
  if (error != ERROR_SUCCESS) {
    DeleteFileA(path);
    return Fail(error);
  }
  return true;
}

}  // namespace platform
