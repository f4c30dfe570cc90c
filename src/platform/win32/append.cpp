// Files opened for appending, such as a log: created when missing, never
// truncated, each write landing at the end whoever else appends.
#include <new>

#include "platform/win32/internal.h"

namespace platform {

struct AppendFile {
  HANDLE handle;
};

using win32::Fail;

namespace {

// WriteFile takes a DWORD count.
constexpr std::size_t kLargestWrite = 1u << 30;

}  // namespace

bool OpenAppendFile(const char* path, AppendFile** file) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write
  // at the end of the file, as one step, whatever another writer did.
  const HANDLE handle =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (handle == INVALID_HANDLE_VALUE) return false;
  AppendFile* wrapper = new (std::nothrow) AppendFile;
  if (wrapper == NULL) {
    CloseHandle(handle);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  wrapper->handle = handle;
  *file = wrapper;
  // OPEN_ALWAYS reports an existing file as ERROR_ALREADY_EXISTS on
  // success: not a failure, and not left for LastError to report.
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool AppendBytes(AppendFile* file, const unsigned char* data,
                 std::size_t size) {
  while (size > 0) {
    const DWORD chunk =
        static_cast<DWORD>(size < kLargestWrite ? size : kLargestWrite);
    DWORD put = 0;
    if (!WriteFile(file->handle, data, chunk, &put, NULL)) return false;
    if (put == 0) return Fail(ERROR_DISK_FULL);
    data += put;
    size -= put;
  }
  return true;
}

void CloseAppendFile(AppendFile* file) {
  if (file == NULL) return;
  CloseHandle(file->handle);
  delete file;
}

}  // namespace platform
