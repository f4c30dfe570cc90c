// CopyFileA over an existing file, the backend's replacement protocol at
// work: the new content is staged beside the destination, flushed, and
// published by one rename, so a module is never torn.
#include <cstring>
#include <new>

#include "platform/win32/internal.h"

namespace platform {

using namespace win32;

namespace {

// ReadFile and WriteFile take a DWORD count; a copy moves this much at a
// time. Small enough that a piece is still in the processor's cache when
// it is written out: measured under Wine on many modules of a few MiB,
// 1 MiB pieces took more time and processor than these.
constexpr DWORD kCopyChunkBytes = 256 * 1024;

// The attributes CopyFileA gives the new file from its source.
constexpr DWORD kCarriedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE;

// What CopyFileA refuses to overwrite. A read-only or hidden destination
// is documented to fail with ERROR_ACCESS_DENIED; Wine replaces a hidden
// one, and a rename would replace either, so it is checked here.
constexpr DWORD kRefusedDestination = kAttributesRefusingReplacement;
static_assert(kAttributesRefusingReplacement ==
                  (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY |
                   FILE_ATTRIBUTE_HIDDEN),
              "the interface's attribute bits are Windows' own");

// The source of a copy, open for reading, with what the copy carries over
// from it: its attributes and times. Nothing else is asked: under Wine,
// GetFileInformationByHandle also asks for the volume's serial number, a
// round trip through another process for every file.
struct Source {
  HANDLE handle;
  FILE_BASIC_INFO basic;
};

// Opens the source first, as CopyFileA does, so that a missing module or
// folder gives its error before the destination is looked at. Shared for
// reading only: a destination that is the source itself then fails its
// open for writing with ERROR_SHARING_VIOLATION, as under CopyFileA.
bool OpenSource(const char* from, Source* source) {
  // A scanner may hold a module just unpacked into the update folder.
  HolderWait wait;
  for (;;) {
    source->handle =
        CreateFileA(from, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (source->handle != INVALID_HANDLE_VALUE) break;
    if (!RetryWhileHeld(&wait, from)) return false;
  }
  if (!GetFileInformationByHandleEx(source->handle, FileBasicInfo,
                                    &source->basic, sizeof source->basic)) {
    const DWORD error = GetLastError();
    CloseHandle(source->handle);
    return Fail(error);
  }
  return true;
}

// The folder part of `to` (empty for the current folder), the place of the
// temporary: a rename only stays atomic within one volume.
bool FolderOf(const char* to, char* folder) {
  const std::size_t length = std::strlen(to);
  if (length >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::size_t end = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (to[i] == '\\' || to[i] == '/') end = i;
  }
  std::memcpy(folder, to, end);
  folder[end] = '\0';
  // "\name" lives in the root folder.
  if (end == 0 && (to[0] == '\\' || to[0] == '/')) {
    folder[0] = to[0];
    folder[1] = '\0';
  }
  return true;
}

// Refuses what CopyFileA would refuse to overwrite, with its number, before
// anything is written. The destination is then opened for writing and
// deletion without sharing: a file that another process holds open or runs
// from gives ERROR_SHARING_VIOLATION here, the number CopyFileA's own open
// gives, where the rename would fail with ERROR_ACCESS_DENIED (Windows and
// Wine refuse to rename over an open file). A missing destination is a new
// file; a missing folder fails here with ERROR_PATH_NOT_FOUND.
bool CheckDestination(const char* to) {
  const DWORD attributes = GetFileAttributesA(to);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  if ((attributes & kRefusedDestination) != 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // A scanner may hold the installed module for a moment.
  HolderWait wait;
  for (;;) {
    const HANDLE handle =
        CreateFileA(to, GENERIC_WRITE | DELETE, 0, NULL, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return true;
    }
    if (!RetryWhileHeld(&wait, to)) return false;
  }
}

// The check of a CopyFileOverChecked: the hash of the bytes read so far,
// and what they must come to.
struct Check {
  const Sha256Digest* expected;
  unsigned long long expected_bytes;
  Hash* hash;
  unsigned long long bytes;
};

// Hashes the bytes just read, before they are written. More bytes than
// expected fail at once: a module swapped for a larger file must not fill
// the disk first.
bool CheckRead(Check* check, const unsigned char* data, DWORD size) {
  check->bytes += size;
  if (check->bytes > check->expected_bytes) return Fail(ERROR_INVALID_DATA);
  return HashData(check->hash, data, size);
}

// After the last byte: true when what was read is the expected content.
bool CheckPassed(Check* check) {
  Sha256Digest digest;
  Hash* hash = check->hash;
  check->hash = NULL;
  if (!HashEnd(hash, &digest)) return false;
  if (check->bytes != check->expected_bytes ||
      std::memcmp(digest.bytes, check->expected->bytes, kSha256Bytes) != 0) {
    return Fail(ERROR_INVALID_DATA);
  }
  return true;
}

// Copies all of `in` into the empty `out`, a chunk at a time; a checked
// copy hashes each chunk as it is read.
bool CopyData(HANDLE in, HANDLE out, Check* check) {
  unsigned char* buffer = new (std::nothrow) unsigned char[kCopyChunkBytes];
  if (buffer == NULL) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer, kCopyChunkBytes, &got, NULL)) {
      ok = false;
      break;
    }
    if (got == 0) {
      ok = check == NULL || CheckPassed(check);
      break;
    }
    if (check != NULL && !CheckRead(check, buffer, got)) {
      ok = false;
      break;
    }
    DWORD done = 0;
    while (done < got) {
      DWORD put = 0;
      if (!WriteFile(out, buffer + done, got - done, &put, NULL)) {
        ok = false;
        break;
      }
      // A write that makes no progress: the disk can take no more.
      if (put == 0) {
        SetLastError(ERROR_DISK_FULL);
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
    ProgressAdvance(got);
  }
  const DWORD error = GetLastError();
  delete[] buffer;
  if (!ok) return Fail(error);
  return true;
}

bool SetBasicInfo(HANDLE out, const LARGE_INTEGER& last_write,
                  DWORD attributes) {
  FILE_BASIC_INFO basic;
  std::memset(&basic, 0, sizeof basic);  // zero times: left as they are
  basic.LastWriteTime = last_write;
  // No attribute at all is written as "normal": zero would mean "unchanged"
  // and keep the temporary's hidden attribute.
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic) !=
         FALSE;
}

// Gives the staged copy what CopyFileA gives the new file: the source's
// attributes and last-write time. Set through the handle while the file is
// still delete-pending, so a read-only source cannot stop its deletion.
// Read-only comes last, on its own: Wine keeps hidden and system in an
// extended attribute that a file without write permission refuses.
bool CarryMetadata(const Source& source, HANDLE out) {
  const LARGE_INTEGER& last_write = source.basic.LastWriteTime;
  const DWORD carried = source.basic.FileAttributes & kCarriedAttributes;
  if (!SetBasicInfo(out, last_write, carried & ~FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  if ((carried & FILE_ATTRIBUTE_READONLY) == 0) return true;
  return SetBasicInfo(out, last_write, carried);
}

// CopyFileOver, checked when check is set.
// The refusals of a copy, decided before anything is written: the source,
// then the destination (and its folder, the temporary's). On success the
// source is open.
bool CheckCopy(const char* from, const char* to, Source* source, char* folder) {
  if (!OpenSource(from, source)) return false;
  if (!FolderOf(to, folder) || !CheckDestination(to)) {
    const DWORD error = GetLastError();
    CloseHandle(source->handle);
    return Fail(error);
  }
  return true;
}

bool Copy(const char* from, const char* to, Check* check) {
  Source source;
  char folder[MAX_PATH];
  if (!CheckCopy(from, to, &source, folder)) return false;
  Staged staged;
  if (!StageFile(folder, &staged)) {
    const DWORD error = GetLastError();
    CloseHandle(source.handle);
    return Fail(error);
  }
  bool ok = CopyData(source.handle, staged.handle, check) &&
            CarryMetadata(source, staged.handle) && FlushStaged(&staged);
  const DWORD copy_error = GetLastError();
  CloseHandle(source.handle);
  SetLastError(copy_error);
  ok = ok && PublishStaged(&staged, to);
  if (!ok) {
    DiscardStaged(&staged);
    return false;
  }
  return true;
}

}  // namespace

bool CheckCopyFileOver(const char* from, const char* to) {
  Source source;
  char folder[MAX_PATH];
  if (!CheckCopy(from, to, &source, folder)) return false;
  CloseHandle(source.handle);
  return true;
}

bool CopyFileOver(const char* from, const char* to) {
  return Copy(from, to, NULL);
}

bool CopyFileOverChecked(const char* from, const char* to,
                         const Sha256Digest& expected,
                         unsigned long long expected_bytes) {
  Check check;
  check.expected = &expected;
  check.expected_bytes = expected_bytes;
  check.hash = NULL;
  check.bytes = 0;
  if (!HashBegin(&check.hash)) return false;
  const bool copied = Copy(from, to, &check);
  HashAbandon(check.hash);
  return copied;
}

}  // namespace platform
