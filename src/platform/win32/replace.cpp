// The replacement protocol of the Windows backend (stage, flush, publish,
// discard; see internal.h): a replaced file is either whole and old or
// whole and new, whenever the process stops.
#include <cstring>

#include "platform/win32/internal.h"

namespace platform {
namespace win32 {

namespace {

constexpr std::size_t kTemporaryPrefixLength = sizeof kCopyTempPrefix - 1;
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr int kTemporaryNameAttempts = 100;
constexpr char kTemporaryNameLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// True when name is one of this backend's temporary names.
bool IsTemporaryName(const char* name) {
  if (std::strncmp(name, kCopyTempPrefix, kTemporaryPrefixLength) != 0) {
    return false;
  }
  return std::strlen(name) == kTemporaryPrefixLength + kTemporarySuffixLength;
}

// folder (empty for the current one) and name joined into path, or false
// when the result would not fit MAX_PATH, the limit of the A functions.
bool JoinPath(const char* folder, const char* name, char* path) {
  const std::size_t folder_length = std::strlen(folder);
  const std::size_t name_length = std::strlen(name);
  const std::size_t separator = folder_length == 0 ? 0 : 1;
  if (folder_length + separator + name_length >= MAX_PATH) return false;
  std::memcpy(path, folder, folder_length);
  if (separator != 0) path[folder_length] = '\\';
  std::memcpy(path + folder_length + separator, name, name_length + 1);
  return true;
}

// The delete-pending state of an open file: while it is set, the system
// deletes the file when its last handle closes, also when the process is
// killed.
bool SetDeletePending(HANDLE handle, bool pending) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = pending ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != FALSE;
}

// The folders whose leftovers this process has deleted. A leftover comes
// only from a process killed in the instant before its rename, and runs
// never overlap (the run guard), so the first stage in a folder finds all
// there will be: the later ones there need not search again. A search
// costs a round trip to the file system per copy, more under Wine. When
// the table is full, folders beyond it are searched every time.
constexpr int kSweptFolderCapacity = 8;
struct SweptFolders {
  int count;
  char folders[kSweptFolderCapacity][MAX_PATH];
};
SweptFolders swept;

// True when folder was swept already; otherwise remembers it, if there is
// room, and returns false.
bool SweptBefore(const char* folder) {
  for (int i = 0; i < swept.count; ++i) {
    if (lstrcmpiA(swept.folders[i], folder) == 0) return true;
  }
  const std::size_t length = std::strlen(folder);
  if (swept.count < kSweptFolderCapacity && length < MAX_PATH) {
    std::memcpy(swept.folders[swept.count], folder, length + 1);
    ++swept.count;
  }
  return false;
}

// Deletes temporaries that a process killed between clearing the delete-
// pending state and its rename left in folder. A temporary that another
// running copy still holds open refuses to go, and is left to it.
void SweepLeftovers(const char* folder) {
  if (SweptBefore(folder)) return;
  char pattern[MAX_PATH];
  char wildcard[sizeof kCopyTempPrefix + 1];
  std::memcpy(wildcard, kCopyTempPrefix, kTemporaryPrefixLength);
  std::memcpy(wildcard + kTemporaryPrefixLength, "*", 2);
  if (!JoinPath(folder, wildcard, pattern)) return;
  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA(pattern, &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    char path[MAX_PATH];
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !IsTemporaryName(data.cFileName) ||
        !JoinPath(folder, data.cFileName, path)) {
      continue;
    }
    // A leftover may already carry its source's read-only attribute.
    if (!DeleteFileA(path) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL)) {
      DeleteFileA(path);
    }
  } while (FindNextFileA(search, &data));
  FindClose(search);
}

}  // namespace

bool StageFile(const char* folder, Staged* staged) {
  staged->handle = INVALID_HANDLE_VALUE;
  staged->path[0] = '\0';
  staged->pending = false;
  SweepLeftovers(folder);
  static unsigned long counter = 0;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    unsigned long bits = GetTickCount() ^ (GetCurrentProcessId() << 12) ^
                         (++counter * 2654435761u);
    char name[sizeof kCopyTempPrefix + kTemporarySuffixLength];
    std::memcpy(name, kCopyTempPrefix, kTemporaryPrefixLength);
    for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) {
      name[kTemporaryPrefixLength + i] =
          kTemporaryNameLetters[bits % (sizeof kTemporaryNameLetters - 1)];
      bits /= sizeof kTemporaryNameLetters - 1;
    }
    name[kTemporaryPrefixLength + kTemporarySuffixLength] = '\0';
    if (!JoinPath(folder, name, staged->path)) {
      return Fail(ERROR_FILENAME_EXCED_RANGE);
    }
    // Hidden, so that no file test sees it; no sharing, so that a sweep by
    // another run cannot delete it while it is written.
    HANDLE handle =
        CreateFileA(staged->path, GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                    NULL, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      staged->path[0] = '\0';
      return false;
    }
    staged->handle = handle;
    if (!SetDeletePending(handle, true)) {
      const DWORD error = GetLastError();
      DiscardStaged(staged);
      return Fail(error);
    }
    staged->pending = true;
    return true;
  }
  staged->path[0] = '\0';
  return Fail(ERROR_FILE_EXISTS);
}

bool FlushStaged(Staged* staged) {
  return FlushFileBuffers(staged->handle) != FALSE;
}

bool PublishStaged(Staged* staged, const char* destination) {
  // A delete-pending file cannot be renamed. From here until the rename a
  // kill leaves the temporary behind, for the next stage in its folder to
  // sweep.
  if (!SetDeletePending(staged->handle, false)) return false;
  staged->pending = false;
  const HANDLE handle = staged->handle;
  staged->handle = INVALID_HANDLE_VALUE;
  if (!CloseHandle(handle)) return false;
  // A scanner that opened the destination since it was checked makes the
  // rename fail with a sharing violation or access denied; it is given a
  // moment to let go (held.h).
  HolderWait wait;
  while (!MoveFileExA(staged->path, destination,
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (!RetryWhileHeld(&wait, destination)) return false;
  }
  staged->path[0] = '\0';
  return true;
}

void DiscardStaged(Staged* staged) {
  const DWORD saved = GetLastError();
  // Closing a delete-pending file deletes it; otherwise it goes by name.
  if (staged->handle != INVALID_HANDLE_VALUE) CloseHandle(staged->handle);
  staged->handle = INVALID_HANDLE_VALUE;
  if (!staged->pending && staged->path[0] != '\0') {
    SetFileAttributesA(staged->path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(staged->path);
  }
  staged->pending = false;
  staged->path[0] = '\0';
  SetLastError(saved);
}

}  // namespace win32
}  // namespace platform
