// File search: FindFirstFileA and FindNextFileA, their names copied whole.
#include <new>

#include "platform/win32/internal.h"

namespace platform {

struct Search {
  HANDLE handle;
};

using win32::Fail;

namespace {

// FillEntry copies cFileName, which holds at most MAX_PATH bytes with its terminator, so with
// equal capacities its loop never cuts a name short.
static_assert(kFoundNameCapacity == MAX_PATH,
              "a found name must fit the interface's entry");

void FillEntry(const WIN32_FIND_DATAA& data, FoundEntry* entry) {
  std::size_t length = 0;
  // The loop stops at the name's terminator or one byte short of the capacity, which keeps room
  // for the '\0' written after it.
  while (length + 1 < kFoundNameCapacity && data.cFileName[length] != '\0') {
    entry->name[length] = data.cFileName[length];
    ++length;
  }
  entry->name[length] = '\0';
  entry->attributes = data.dwFileAttributes;
}

}  // namespace

bool SearchFirst(const char* pattern, Search** search, FoundEntry* entry) {
  WIN32_FIND_DATAA data;
  HANDLE handle = FindFirstFileA(pattern, &data);
  // On failure neither *search nor entry is touched, and the reason stays as FindFirstFileA left
  // it in the thread's last error.
  if (handle == INVALID_HANDLE_VALUE) return false;
  // With nothrow, a failed allocation yields NULL instead of throwing, so the open find handle can
  // still be closed before reporting.
  Search* wrapper = new (std::nothrow) Search;
  if (wrapper == NULL) {
    FindClose(handle);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  wrapper->handle = handle;
  FillEntry(data, entry);
  *search = wrapper;
  return true;
}

bool SearchNext(Search* search, FoundEntry* entry) {
  WIN32_FIND_DATAA data;
  // FindNextFileA also returns false at the end of the listing, and entry is then left as it was.
  if (!FindNextFileA(search->handle, &data)) return false;
  FillEntry(data, entry);
  return true;
}

void SearchClose(Search* search) {
  // A null search is accepted, so a caller can close without first checking whether a search was
  // opened.
  if (search == NULL) return;
  FindClose(search->handle);
  delete search;
}

}  // namespace platform
