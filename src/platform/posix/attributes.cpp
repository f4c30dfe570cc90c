// Windows attributes and files in use, emulated: read-only from the write
// bits, hidden and system from user.DOSATTRIB (the form Samba and Wine
// use), in use from ETXTBSY and write leases.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "platform/posix/internal.h"

namespace platform {
namespace posix {

namespace {

// The hidden and system bits that Samba and Wine keep in user.DOSATTRIB as
// the text "0x" and hex digits. Absent, unsupported or another form: none.
unsigned long DosAttributeBits(const std::string& path) {
  const ssize_t size = getxattr(path.c_str(), kDosAttributeName, nullptr, 0);
  if (size <= 0 || static_cast<std::size_t>(size) > kDosAttributeMaxBytes) {
    return 0;
  }
  std::vector<char> text(static_cast<std::size_t>(size));
  const ssize_t got =
      getxattr(path.c_str(), kDosAttributeName, text.data(), text.size());
  if (got < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return 0;
  }
  unsigned long bits = 0;
  for (ssize_t i = 2; i < got; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    bits = (bits << 4) | static_cast<unsigned long>(digit);
  }
  return bits & (kAttributeHidden | kAttributeSystem);
}

}  // namespace

bool IsReadOnly(const struct stat& info) {
  return (info.st_mode & kWriteBits) == 0;
}

unsigned long AttributesFrom(const struct stat& info, const std::string& path) {
  // A leading dot hides nothing: Windows shows such names like any other.
  unsigned long attributes = 0;
  if (S_ISDIR(info.st_mode)) attributes |= kAttributeDirectory;
  if (IsReadOnly(info)) attributes |= kAttributeReadOnly;
  attributes |= DosAttributeBits(path);
  if (attributes == 0) attributes = kAttributeArchive;
  return attributes;
}

// ---- Files in use -----------------------------------------------------------

// Windows will not open a file for writing while a program runs from it,
// nor, as a rule, while another process holds it open. Linux refuses only
// the first (ETXTBSY); the second shows up when asking for a write lease,
// which the kernel grants only when no other open file description, mapping
// or running program refers to the file. The lease is given back at once.
// A file whose lease cannot be asked for (another user's file without
// CAP_LEASE, leases disabled, a file system without them) counts as free,
// as it did before this check: in doubt, the update goes on.
//
// fd is open on the file; returns kErrorSharingViolation or kErrorSuccess.
ErrorCode InUseByOthers(int fd) {
  // A lease broken in the instant it is held is announced by a signal,
  // SIGIO by default, which would end the tool; SIGURG is ignored unless
  // handled.
  if (fcntl(fd, F_SETSIG, SIGURG) != 0) return kErrorSuccess;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return kErrorSuccess;
  }
  return errno == EAGAIN ? kErrorSharingViolation : kErrorSuccess;
}

// The same for a file that is about to be replaced by a rename, which Linux
// would allow in both cases.
ErrorCode InUseByOthers(const std::string& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ETXTBSY ? kErrorSharingViolation : kErrorSuccess;
  }
  const ErrorCode error = InUseByOthers(fd);
  close(fd);
  return error;
}

}  // namespace posix

using posix_path::Resolution;
using namespace posix;

bool GetAttributes(const char* path, unsigned long* attributes) {
  if (attributes == nullptr) return Fail(kErrorInvalidParameter);
  Resolution resolution;
  if (!ResolveExisting(path, &resolution)) return false;
  struct stat info;
  if (stat(resolution.path.c_str(), &info) != 0) return FailErrno(errno);
  *attributes = AttributesFrom(info, resolution.path);
  return Succeed();
}

namespace {

bool ProbeOnce(const char* path) {
  Resolution resolution;
  if (!ResolveExisting(path, &resolution)) return false;
  struct stat info;
  if (stat(resolution.path.c_str(), &info) != 0) return FailErrno(errno);
  if (S_ISDIR(info.st_mode) || IsReadOnly(info)) {
    return Fail(kErrorAccessDenied);
  }
  // A running executable gives ETXTBSY here, Windows' sharing violation.
  const int fd =
      open(resolution.path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno);
  const ErrorCode in_use = InUseByOthers(fd);
  close(fd);
  if (in_use != kErrorSuccess) return Fail(in_use);
  return Succeed();
}

}  // namespace

bool ProbeOpenForUpdate(const char* path) {
  // A scanner may hold the module for a moment (held.h).
  HolderWait wait;
  while (!ProbeOnce(path)) {
    if (!RetryWhileHeld(&wait, path)) return false;
  }
  return true;
}

}  // namespace platform
