// The replacement protocol every writer of this backend follows (stage,
// flush, publish, discard; see internal.h): a replaced file is either
// whole and old or whole and new, whenever the process stops.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace platform {
namespace posix {

namespace {

constexpr std::size_t kTemporarySuffixLength = 6;
constexpr int kTemporaryNameAttempts = 100;
constexpr char kTemporaryNameLetters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr mode_t kTemporaryMode = 0600;  // until the final mode is set
constexpr char kOwnFileDescriptors[] = "/proc/self/fd";

// Gives an unnamed staged file a unique hidden name in its folder, the
// step before it is renamed over its destination. A kill after this step
// and before the rename is the one moment that leaves a file behind.
bool NameStaged(Staged* staged) {
  if (!staged->path.empty()) return true;
  const std::string fd_path =
      std::string(kOwnFileDescriptors) + "/" + std::to_string(staged->fd);
  const std::string pattern =
      posix_path::Join(staged->folder, staged->name_pattern);
  const std::size_t suffix_at = pattern.size() - kTemporarySuffixLength;
  static unsigned long counter = 0;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long bits =
        (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
        (static_cast<unsigned long long>(getpid()) << 8) ^ ++counter;
    std::string path = pattern;
    for (std::size_t i = suffix_at; i < path.size(); ++i) {
      path[i] =
          kTemporaryNameLetters[bits % (sizeof kTemporaryNameLetters - 1)];
      bits /= sizeof kTemporaryNameLetters - 1;
    }
    if (posix_syscalls::calls.linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD,
                                     path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      staged->path = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Deletes the temporaries of this pattern that a process killed between
// naming one and renaming it left in folder.
void SweepLeftovers(const std::string& folder, const std::string& pattern) {
  const std::string prefix =
      pattern.substr(0, pattern.size() - kTemporarySuffixLength);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> leftovers;
  for (struct dirent* found = readdir(dir); found != nullptr;
       found = readdir(dir)) {
    const std::string name = found->d_name;
    if (name.size() == pattern.size() &&
        name.compare(0, prefix.size(), prefix) == 0) {
      leftovers.push_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : leftovers) {
    unlink(posix_path::Join(folder, name).c_str());
  }
}

}  // namespace

bool StageFile(const std::string& folder, const char* name_pattern,
               Staged* staged) {
  staged->folder = folder;
  staged->name_pattern = name_pattern;
  staged->path.clear();
  SweepLeftovers(folder, name_pattern);
  // Naming it later goes through /proc; without /proc, a named file.
  if (access(kOwnFileDescriptors, X_OK) == 0) {
    staged->fd =
        open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kTemporaryMode);
    if (staged->fd >= 0) return true;
  }
  // Not supported here (or any other refusal, which mkostemp will then
  // report with its own errno).
  std::string pattern = posix_path::Join(folder, name_pattern);
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  staged->fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (staged->fd < 0) return false;
  staged->path.assign(buffer.data());
  return true;
}

bool FlushStaged(Staged* staged) {
  return posix_syscalls::calls.fsync(staged->fd) == 0;
}

bool PublishStaged(Staged* staged, const std::string& destination) {
  if (!NameStaged(staged)) return false;
  const int fd = staged->fd;
  staged->fd = -1;
  if (close(fd) != 0) return false;
  return posix_syscalls::calls.rename(staged->path.c_str(),
                                      destination.c_str()) == 0;
}

bool FlushAndPublishStaged(Staged* staged, const std::string& destination,
                           ErrorCode* error) {
  if (FlushStaged(staged) && PublishStaged(staged, destination)) {
    // The temporary's name is the destination's now: nothing to discard.
    staged->path.clear();
    // Until the folder is on disk a power cut may undo the rename: a
    // destination that may still turn old is not a copy that succeeded.
    if (SyncFolder(staged->folder)) return true;
  }
  *error = FromErrno(errno);
  return false;
}

void DiscardStaged(Staged* staged) {
  const int saved = errno;
  if (staged->fd >= 0) close(staged->fd);
  staged->fd = -1;
  if (!staged->path.empty()) unlink(staged->path.c_str());
  staged->path.clear();
  errno = saved;
}

bool SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = posix_syscalls::calls.fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return synced;
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace posix
}  // namespace platform
