// Plain file calls: folders, deletion, reading, the write loop that every
// writer of the backend shares, and the fault seam it writes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace posix_syscalls {

Table calls = {::write, ::fsync, ::linkat, ::rename};

void Reset() { calls = Table{::write, ::fsync, ::linkat, ::rename}; }

}  // namespace posix_syscalls

namespace platform {

struct ReadFile {
  int fd;
};

namespace posix {

// Writes all of data. A write that makes no progress means the file can
// grow no further: with SIGXFSZ ignored the size limit shows up as a short
// write, then EFBIG, and both are a full disk to the caller.
bool WriteAll(int fd, const unsigned char* data, std::size_t size,
              ErrorCode* error) {
  while (size > 0) {
    const ssize_t put = posix_syscalls::calls.write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      *error = FromErrno(errno);
      return false;
    }
    if (put == 0) {
      *error = kErrorDiskFull;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace posix

using posix_path::LastComponent;
using posix_path::Resolution;
using namespace posix;

bool CreateFolder(const char* path) {
  if (path == nullptr) return Fail(kErrorInvalidParameter);
  const Resolution resolution =
      posix_path::Resolve(path, LastComponent::kLookUp);
  if (!CheckResolved(resolution)) return false;
  // Whatever the existing entry is, as CreateDirectoryA says.
  if (resolution.exists) return Fail(kErrorAlreadyExists);
  if (mkdir(resolution.path.c_str(), kNewFolderMode) != 0) {
    return FailErrno(errno);
  }
  // What is put in the folder next (the backups) counts on it: until its
  // parent is on disk a power cut may take it away with all it holds.
  if (!SyncFolder(resolution.folder)) return FailErrno(errno);
  return Succeed();
}

namespace {

bool DeleteOnce(const char* path) {
  Resolution resolution;
  if (!ResolveExisting(path, &resolution)) return false;
  struct stat info;
  if (lstat(resolution.path.c_str(), &info) != 0) return FailErrno(errno);
  if (S_ISDIR(info.st_mode) || IsReadOnly(info)) {
    return Fail(kErrorAccessDenied);
  }
  // Windows refuses to delete a file that another process holds open
  // without sharing its deletion; Linux would unlink it under the holder.
  if (S_ISREG(info.st_mode)) {
    const ErrorCode in_use = InUseByOthers(resolution.path);
    if (in_use != kErrorSuccess) return Fail(in_use);
  }
  if (unlink(resolution.path.c_str()) != 0) return FailErrno(errno);
  return Succeed();
}

}  // namespace

bool DeleteOneFile(const char* path) {
  // A scanner may hold the file for a moment (held.h).
  HolderWait wait;
  while (!DeleteOnce(path)) {
    if (!RetryWhileHeld(&wait, path)) return false;
  }
  return true;
}

bool RemoveFolder(const char* path) {
  Resolution resolution;
  if (!ResolveExisting(path, &resolution)) return false;
  if (rmdir(resolution.path.c_str()) != 0) {
    // POSIX lets rmdir report a folder that is not empty either way.
    return FailErrno(errno == EEXIST ? ENOTEMPTY : errno);
  }
  return Succeed();
}

namespace posix {

bool OpenRegularFile(const std::string& path, int flags, mode_t mode, int* fd) {
  const int opened =
      open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (opened < 0) {
    // ENXIO: a FIFO without a reader, opened for writing.
    return errno == ENXIO ? Fail(kErrorAccessDenied) : FailErrno(errno);
  }
  struct stat info;
  if (fstat(opened, &info) != 0) {
    const int error = errno;
    close(opened);
    return FailErrno(error);
  }
  if (!S_ISREG(info.st_mode)) {
    close(opened);
    return Fail(kErrorAccessDenied);
  }
  fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  *fd = opened;
  return true;
}

}  // namespace posix

bool OpenReadFile(const char* path, ReadFile** file) {
  if (file == nullptr) return Fail(kErrorInvalidParameter);
  Resolution resolution;
  if (!ResolveExisting(path, &resolution)) return false;
  int fd = -1;
  if (!OpenRegularFile(resolution.path, O_RDONLY, 0, &fd)) return false;
  *file = new ReadFile{fd};
  return Succeed();
}

bool ReadBytes(ReadFile* file, unsigned char* buffer, std::size_t capacity,
               std::size_t* got) {
  if (file == nullptr) return Fail(kErrorInvalidHandle);
  if (got == nullptr || (buffer == nullptr && capacity != 0)) {
    return Fail(kErrorInvalidParameter);
  }
  for (;;) {
    const ssize_t count = read(file->fd, buffer, capacity);
    if (count >= 0) {
      *got = static_cast<std::size_t>(count);
      return Succeed();
    }
    if (errno != EINTR) return FailErrno(errno);
  }
}

void CloseReadFile(ReadFile* file) {
  if (file == nullptr) return;
  close(file->fd);
  delete file;
}

}  // namespace platform
