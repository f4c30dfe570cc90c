// Files opened for appending, such as a log: created when missing, never
// truncated, each write landing at the end whoever else appends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal.h"

namespace platform {

struct AppendFile {
  int fd;
};

using posix_path::LastComponent;
using posix_path::Resolution;
using namespace posix;

bool OpenAppendFile(const char* path, AppendFile** file) {
  if (path == nullptr || file == nullptr) return Fail(kErrorInvalidParameter);
  const Resolution resolution =
      posix_path::Resolve(path, LastComponent::kLookUp);
  if (!CheckResolved(resolution)) return false;
  if (resolution.exists) {
    struct stat info;
    if (stat(resolution.path.c_str(), &info) != 0) return FailErrno(errno);
    // Root could write it; Windows refuses a read-only file to everyone.
    if (S_ISDIR(info.st_mode) || IsReadOnly(info)) {
      return Fail(kErrorAccessDenied);
    }
  }
  // A FIFO put where the file should be is neither waited on nor written.
  int fd = -1;
  if (!OpenRegularFile(resolution.path, O_WRONLY | O_APPEND | O_CREAT,
                       kNewFileMode, &fd)) {
    return false;
  }
  *file = new AppendFile{fd};
  return Succeed();
}

bool AppendBytes(AppendFile* file, const unsigned char* data,
                 std::size_t size) {
  if (file == nullptr) return Fail(kErrorInvalidHandle);
  if (data == nullptr && size != 0) return Fail(kErrorInvalidParameter);
  // O_APPEND puts each write at the end as one step; WriteAll writes the
  // whole in one call unless the file system takes less.
  ErrorCode error = kErrorSuccess;
  if (!WriteAll(file->fd, data, size, &error)) return Fail(error);
  return Succeed();
}

void CloseAppendFile(AppendFile* file) {
  if (file == nullptr) return;
  close(file->fd);
  delete file;
}

}  // namespace platform
