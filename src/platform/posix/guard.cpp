// Pauses and the folder guard. The guard is an flock(2) lock on the folder
// itself: the kernel drops it when the last descriptor closes, so when the
// process ends, however it ends; any user who can read the folder can take
// it; and every path that resolves to the folder, in any letter case,
// reaches the same lock. Nothing is created in the folder for it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/posix/internal.h"

namespace platform {

struct FolderGuard {
  int fd;
};

namespace {

// How often a guard that another process holds is asked for again.
constexpr unsigned long kGuardPollMilliseconds = 20;

bool OpenFolder(const char* folder, int* fd) {
  posix_path::Resolution resolution;
  if (!posix::ResolveExisting(folder, &resolution)) return false;
  *fd = open(resolution.path.c_str(),
             O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0) return posix::FailErrno(errno);
  return true;
}

// flock without waiting; EINTR is asked again.
int TryLock(int fd, int operation) {
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

void Pause(unsigned long milliseconds) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool TakeFolderGuard(const char* folder, unsigned long wait_milliseconds,
                     FolderGuard** guard) {
  if (guard == nullptr) return posix::Fail(kErrorInvalidParameter);
  int fd = -1;
  if (!OpenFolder(folder, &fd)) return false;
  unsigned long waited = 0;
  for (;;) {
    const int error = TryLock(fd, LOCK_EX);
    if (error == 0) break;
    if (error != EWOULDBLOCK || waited >= wait_milliseconds) {
      close(fd);
      return error == EWOULDBLOCK ? posix::Fail(kErrorLockViolation)
                                  : posix::FailErrno(error);
    }
    Pause(kGuardPollMilliseconds);
    waited += kGuardPollMilliseconds;
  }
  *guard = new FolderGuard{fd};
  return posix::Succeed();
}

bool IsFolderGuardHeld(const char* folder, bool* held) {
  if (held == nullptr) return posix::Fail(kErrorInvalidParameter);
  int fd = -1;
  if (!OpenFolder(folder, &fd)) return false;
  // A shared lock: two askers never disturb each other.
  const int error = TryLock(fd, LOCK_SH);
  close(fd);  // drops the shared lock, if it was taken
  if (error != 0 && error != EWOULDBLOCK) return posix::FailErrno(error);
  *held = error == EWOULDBLOCK;
  return posix::Succeed();
}

void ReleaseFolderGuard(FolderGuard* guard) {
  if (guard == nullptr) return;
  close(guard->fd);
  delete guard;
}

}  // namespace platform
