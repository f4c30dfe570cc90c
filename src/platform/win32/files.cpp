// Plain file calls: attributes, folders, deletion, the update probe and
// reading.
#include <new>

#include "platform/win32/internal.h"

namespace platform {

struct ReadFile {
  HANDLE handle;
};

using win32::Fail;

namespace {

// ReadFile takes a DWORD count; larger requests are served in part, which
// the ReadBytes contract allows.
constexpr std::size_t kLargestRead = 1u << 30;

// Forces a new folder's entry to disk. NTFS journals it, but writes its
// journal when it likes; a file system without a journal (FAT, exFAT)
// keeps the entry in its cache. A folder opens only with backup semantics,
// and FlushFileBuffers needs write access to it.
bool FlushFolder(const char* path) {
  HANDLE folder =
      CreateFileA(path, GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (folder == INVALID_HANDLE_VALUE) return false;
  const BOOL flushed = FlushFileBuffers(folder);
  const DWORD error = GetLastError();
  CloseHandle(folder);
  if (!flushed) return Fail(error);
  return true;
}

}  // namespace

ErrorCode LastError() { return GetLastError(); }

namespace win32 {

// Scanners and indexers open a file that was just written or replaced for
// a moment, often without sharing it; the operations that meet them wait
// for them a bounded time (held.h) before failing as they would have.
bool RetryWhileHeld(HolderWait* wait, const char* path) {
  const DWORD error = GetLastError();
  if (IsHolderError(error, path) && PauseForHolder(wait, path)) return true;
  return Fail(error);
}

}  // namespace win32

bool GetAttributes(const char* path, unsigned long* attributes) {
  DWORD found = GetFileAttributesA(path);
  if (found == INVALID_FILE_ATTRIBUTES) return false;
  *attributes = found;
  return true;
}

bool CreateFolder(const char* path) {
  if (!CreateDirectoryA(path, NULL)) return false;
  return FlushFolder(path);
}

bool DeleteOneFile(const char* path) {
  HolderWait wait;
  while (!DeleteFileA(path)) {
    if (!win32::RetryWhileHeld(&wait, path)) return false;
  }
  return true;
}

bool RemoveFolder(const char* path) { return RemoveDirectoryA(path) != FALSE; }

bool ProbeOpenForUpdate(const char* path) {
  HolderWait wait;
  for (;;) {
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return true;
    }
    if (!win32::RetryWhileHeld(&wait, path)) return false;
  }
}

bool OpenReadFile(const char* path, ReadFile** file) {
  HANDLE handle =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ReadFile* wrapper = new (std::nothrow) ReadFile;
  if (wrapper == NULL) {
    CloseHandle(handle);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  wrapper->handle = handle;
  *file = wrapper;
  return true;
}

bool ReadBytes(ReadFile* file, unsigned char* buffer, std::size_t capacity,
               std::size_t* got) {
  DWORD wanted =
      static_cast<DWORD>(capacity < kLargestRead ? capacity : kLargestRead);
  DWORD read = 0;
  if (!::ReadFile(file->handle, buffer, wanted, &read, NULL)) return false;
  *got = read;
  return true;
}

void CloseReadFile(ReadFile* file) {
  if (file == NULL) return;
  CloseHandle(file->handle);
  delete file;
}

}  // namespace platform
