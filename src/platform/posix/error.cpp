// The POSIX backend's error slot and its one errno table: every Windows
// number this backend reports comes through here.
#include <cerrno>

#include "platform/posix/internal.h"

namespace platform {
namespace posix {

namespace {

// GetLastError's slot. The tool runs one thread, so one slot serves.
ErrorCode last_error = kErrorSuccess;

struct ErrnoMapping {
  int system;
  ErrorCode windows;
};

// errno to Windows numbers. Anything not listed becomes kErrorGenFailure:
// access denied (5) would send a user chasing permissions that are fine.
constexpr ErrnoMapping kErrnoTable[] = {
    {ENOENT, kErrorFileNotFound},      {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},      {EPERM, kErrorAccessDenied},
    {EROFS, kErrorAccessDenied},       {EISDIR, kErrorAccessDenied},
    {ETXTBSY, kErrorSharingViolation}, {EBUSY, kErrorSharingViolation},
    {EEXIST, kErrorAlreadyExists},     {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},          {EFBIG, kErrorDiskFull},
    {ENOTEMPTY, kErrorDirNotEmpty},    {ENAMETOOLONG, kErrorFilenameTooLong},
    {ENOMEM, kErrorNotEnoughMemory},   {EBADF, kErrorInvalidHandle},
    {EINVAL, kErrorInvalidParameter},
};

}  // namespace

ErrorCode FromErrno(int error) {
  for (const ErrnoMapping& mapping : kErrnoTable) {
    if (mapping.system == error) return mapping.windows;
  }
  return kErrorGenFailure;
}

bool Fail(ErrorCode code) {
  last_error = code;
  return false;
}

bool FailErrno(int error) { return Fail(FromErrno(error)); }

bool Succeed() {
  last_error = kErrorSuccess;
  return true;
}

// Fails with the Windows number for a resolution that did not resolve.
bool CheckResolved(const posix_path::Resolution& resolution) {
  switch (resolution.outcome) {
    case posix_path::Outcome::kResolved:
      return true;
    case posix_path::Outcome::kInvalidName:
      return Fail(kErrorInvalidName);
    case posix_path::Outcome::kFolderMissing:
      return Fail(kErrorPathNotFound);
    case posix_path::Outcome::kSystemError:
      break;
  }
  return FailErrno(resolution.system_error);
}

// Resolves a path that must name an existing entry.
bool ResolveExisting(const char* path, posix_path::Resolution* resolution) {
  if (path == nullptr) return Fail(kErrorInvalidParameter);
  *resolution = posix_path::Resolve(path, posix_path::LastComponent::kLookUp);
  if (!CheckResolved(*resolution)) return false;
  if (!resolution->exists) return Fail(kErrorFileNotFound);
  return true;
}

}  // namespace posix

ErrorCode LastError() { return posix::last_error; }

namespace posix {

bool RetryWhileHeld(HolderWait* wait, const char* path) {
  const ErrorCode error = last_error;
  if (IsHolderError(error, path) && PauseForHolder(wait, path)) return true;
  return Fail(error);
}

}  // namespace posix

}  // namespace platform
