// What the files of the POSIX backend share among themselves: the error
// slot and its one errno table, path resolution to Windows numbers, the
// attribute rules, and the replacement protocol that copies and the
// registry file both use. Nothing outside src/platform/posix includes it.
#ifndef VELMORA_PLATFORM_POSIX_INTERNAL_H
#define VELMORA_PLATFORM_POSIX_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/held.h"
#include "platform/platform.h"
#include "platform/posix/path.h"

namespace platform {
namespace posix {

// ---- Errors (error.cpp) ---------------------------------------------------

// errno to Windows numbers, through the backend's one table.
ErrorCode FromErrno(int error);

// Each sets the slot that LastError() reads and returns its boolean.
bool Fail(ErrorCode code);
bool FailErrno(int error);
bool Succeed();

// Fails with the Windows number for a resolution that did not resolve.
bool CheckResolved(const posix_path::Resolution& resolution);

// After a failed operation on the existing file `path`: true, after a
// pause, when the failure may come from a process that holds the file for
// a moment and the file's wait is not spent (held.h); false with the
// failure's error kept otherwise.
bool RetryWhileHeld(HolderWait* wait, const char* path);

// Resolves a path that must name an existing entry; fails with 2 or 3 (or
// 123, or the system's error) otherwise.
bool ResolveExisting(const char* path, posix_path::Resolution* resolution);

// ---- Attributes (attributes.cpp) ------------------------------------------

constexpr char kDosAttributeName[] = "user.DOSATTRIB";
constexpr std::size_t kDosAttributeMaxBytes = 4096;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t kNewFolderMode = 0777;  // less the umask, as mkdir does
constexpr mode_t kNewFileMode = 0666;    // less the umask

// Read-only is the absence of every write bit.
bool IsReadOnly(const struct stat& info);

// The Windows attributes of the entry at `path`, described by info: hidden
// and system only from user.DOSATTRIB.
unsigned long AttributesFrom(const struct stat& info, const std::string& path);

// kErrorSharingViolation when another process has the file open (fd is
// open on it) or runs it, else kErrorSuccess. Never blocks.
ErrorCode InUseByOthers(int fd);
ErrorCode InUseByOthers(const std::string& path);

// ---- Plain I/O (files.cpp) ------------------------------------------------

// Opens path (resolved) with flags and O_NONBLOCK, and keeps it only when
// it is a regular file, as a Windows folder holds nothing else: a FIFO or
// device is refused as a folder is (kErrorAccessDenied), and the open
// itself never waits for a FIFO's other end. The descriptor returned is
// blocking again. False with the Windows number otherwise.
bool OpenRegularFile(const std::string& path, int flags, mode_t mode, int* fd);

constexpr std::size_t kCopyBufferBytes = 64 * 1024;

// Writes all of data through the fault seam; a write that makes no
// progress is a full disk. On failure *error holds the Windows number.
bool WriteAll(int fd, const unsigned char* data, std::size_t size,
              ErrorCode* error);

// ---- The replacement protocol (replace.cpp) -------------------------------
//
// Every file the backend replaces goes through four steps, in this order:
//   StageFile      a temporary file in the destination's folder, with no
//                  name where the file system allows (O_TMPFILE), so that a
//                  killed process leaves nothing behind; the named ones
//                  that killed runs left there are deleted first;
//   FlushStaged    its content and metadata forced to disk;
//   PublishStaged  one rename over the destination;
//   DiscardStaged  after any failure: the temporary gone, the destination
//                  as it was.
// Each returns false with errno set on failure.

// Temporary names, unique through the last six characters.
constexpr char kCopyTempName[] = ".velmora-copy-XXXXXX";
constexpr char kRegistryTempName[] = ".velmora-registry-XXXXXX";

struct Staged {
  int fd = -1;
  std::string folder;
  std::string name_pattern;  // kCopyTempName or kRegistryTempName
  std::string path;          // empty while the file has no name
};

bool StageFile(const std::string& folder, const char* name_pattern,
               Staged* staged);
bool FlushStaged(Staged* staged);
bool PublishStaged(Staged* staged, const std::string& destination);
void DiscardStaged(Staged* staged);  // keeps errno

// The last two steps for a file whose content is complete, and the folder
// made durable after them. On failure *error holds the Windows number and
// the caller discards.
bool FlushAndPublishStaged(Staged* staged, const std::string& destination,
                           ErrorCode* error);

// Makes the entries of a folder durable (after a rename, a link or a mkdir
// in it): until then a power cut may undo them. False with errno set.
bool SyncFolder(const std::string& folder);

mode_t CurrentUmask();

}  // namespace posix
}  // namespace platform

#endif  // VELMORA_PLATFORM_POSIX_INTERNAL_H
