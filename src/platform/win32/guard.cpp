// Pauses and the folder guard. The guard is a named mutex whose name is the
// folder's identity on its volume (serial number and file index), so every
// path that reaches the folder, in any letter case or form, names the same
// mutex; in the Global namespace, so that the runs of every user and
// session meet there. Windows gives a mutex up when its owner ends, however
// it ends, and deletes it with its last handle: nothing is created in the
// folder, and a killed run never locks the installation out.
#include <cstdio>
#include <new>

#include "platform/win32/internal.h"

namespace platform {

struct FolderGuard {
  HANDLE mutex;
};

using win32::Fail;

namespace {

constexpr char kGuardNameFormat[] = "Global\\Velmora4Update-%08lx-%08lx%08lx";
constexpr std::size_t kGuardNameCapacity = 64;

// How often a mutex that another user's process keeps (which this user
// may not open) is asked for again.
constexpr unsigned long kGuardPollMilliseconds = 20;

bool GuardName(const char* folder, char* name) {
  const HANDLE handle =
      CreateFileA(folder, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(handle, &info);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!known) return Fail(error);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(ERROR_DIRECTORY);
  }
  std::snprintf(name, kGuardNameCapacity, kGuardNameFormat,
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  return true;
}

// Opens or creates the mutex, waiting while another user's process keeps
// it out of this user's reach.
bool OpenGuardMutex(const char* name, unsigned long wait_milliseconds,
                    HANDLE* mutex) {
  unsigned long waited = 0;
  for (;;) {
    *mutex = CreateMutexA(NULL, FALSE, name);
    if (*mutex != NULL) return true;
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    if (waited >= wait_milliseconds) return Fail(ERROR_LOCK_VIOLATION);
    Pause(kGuardPollMilliseconds);
    waited += kGuardPollMilliseconds;
  }
}

}  // namespace

void Pause(unsigned long milliseconds) { Sleep(milliseconds); }

bool TakeFolderGuard(const char* folder, unsigned long wait_milliseconds,
                     FolderGuard** guard) {
  char name[kGuardNameCapacity];
  if (!GuardName(folder, name)) return false;
  HANDLE mutex = NULL;
  if (!OpenGuardMutex(name, wait_milliseconds, &mutex)) return false;
  // An abandoned mutex is one whose owner ended without giving it up: free.
  const DWORD waited = WaitForSingleObject(mutex, wait_milliseconds);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const DWORD error =
        waited == WAIT_TIMEOUT ? ERROR_LOCK_VIOLATION : GetLastError();
    CloseHandle(mutex);
    return Fail(error);
  }
  FolderGuard* taken = new (std::nothrow) FolderGuard;
  if (taken == NULL) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  taken->mutex = mutex;
  *guard = taken;
  return true;
}

bool IsFolderGuardHeld(const char* folder, bool* held) {
  char name[kGuardNameCapacity];
  if (!GuardName(folder, name)) return false;
  // Opening never creates: no run going on leaves no mutex behind.
  const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (mutex == NULL) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      *held = false;
      return true;
    }
    if (error == ERROR_ACCESS_DENIED) {
      *held = true;
      return true;
    }
    return false;
  }
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
  *held = waited == WAIT_TIMEOUT;
  return true;
}

void ReleaseFolderGuard(FolderGuard* guard) {
  if (guard == NULL) return;
  ReleaseMutex(guard->mutex);
  CloseHandle(guard->mutex);
  delete guard;
}

}  // namespace platform
