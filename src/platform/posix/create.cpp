// A new file written whole: the one call that creates a file with given
// content rather than copying one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace platform {

using posix_path::LastComponent;
using posix_path::Resolution;
using namespace posix;

bool WriteNewFile(const char* path, const unsigned char* data,
                  std::size_t size) {
  if (path == nullptr) return Fail(kErrorInvalidParameter);
  const Resolution resolution =
      posix_path::Resolve(path, LastComponent::kLookUp);
  if (!CheckResolved(resolution)) return false;
  // CREATE_NEW: whatever is there, in whatever letter case, stays.
  if (resolution.exists) return Fail(kErrorFileExists);
  const int fd = open(resolution.path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return FailErrno(errno);
  ErrorCode error = kErrorSuccess;
  bool written = WriteAll(fd, data, size, &error);
  if (written && posix_syscalls::calls.fsync(fd) != 0) {
    error = FromErrno(errno);
    written = false;
  }
  if (close(fd) != 0 && written) {
    error = FromErrno(errno);
    written = false;
  }
  if (!written) {
    unlink(resolution.path.c_str());
    return Fail(error);
  }
  return Succeed();
}

}  // namespace platform
