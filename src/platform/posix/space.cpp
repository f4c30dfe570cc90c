// Sizes and free room, for a plan that must know whether an update fits
// before anything is written.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/posix/internal.h"

namespace platform {

using namespace posix;
using posix_path::Resolution;

bool FreeSpace(const char* folder, unsigned long long* bytes) {
  if (bytes == nullptr) return Fail(kErrorInvalidParameter);
  Resolution resolution;
  if (!ResolveExisting(folder, &resolution)) return false;
  struct statvfs info;
  if (statvfs(resolution.path.c_str(), &info) != 0) return FailErrno(errno);
  // f_bavail, not f_bfree: the blocks kept for root are not the caller's,
  // as GetDiskFreeSpaceExA reports what the caller's quota allows.
  *bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
  return Succeed();
}

bool FileSize(const char* path, unsigned long long* bytes) {
  if (bytes == nullptr) return Fail(kErrorInvalidParameter);
  Resolution resolution;
  if (!ResolveExisting(path, &resolution)) return false;
  struct stat info;
  if (stat(resolution.path.c_str(), &info) != 0) return FailErrno(errno);
  *bytes = static_cast<unsigned long long>(info.st_size);
  return Succeed();
}

}  // namespace platform
