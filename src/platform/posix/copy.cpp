// CopyFileA over an existing file, the backend's replacement protocol at
// work: the new content is staged beside the destination, flushed, and
// published by one rename, so a module is never torn.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace platform {

using posix_path::LastComponent;
using posix_path::Resolution;
using namespace posix;

namespace {

// A copy asks the kernel for this much at a time, and starts writing out
// what it has copied in pieces of at least this size.
constexpr std::size_t kKernelCopyPieceBytes = 2 * 1024 * 1024;
constexpr std::size_t kWritebackPieceBytes = 2 * 1024 * 1024;

// How much of a copy is in the target, and how much of that has been sent
// on its way to disk.
struct CopyProgress {
  off_t copied = 0;
  off_t sent = 0;
};

// Starts writing out each piece as soon as it is copied, so that the flush
// before the rename finds the file mostly on disk already rather than all
// of it in memory: copying and writing overlap. Only a hint, and its errors
// are the flush's to report.
void NoteCopied(int out, ssize_t count, CopyProgress* progress) {
  progress->copied += count;
  ProgressAdvance(static_cast<unsigned long long>(count));
  if (progress->copied - progress->sent >=
      static_cast<off_t>(kWritebackPieceBytes)) {
    sync_file_range(out, progress->sent, progress->copied - progress->sent,
                    SYNC_FILE_RANGE_WRITE);
    progress->sent = progress->copied;
  }
}

// The answers that mean "not for this pair of files" rather than a failure:
// another file system, an old kernel, a file system without the call.
// (ENOTSUP is EOPNOTSUPP on Linux; ENOTTY is an ioctl the file system does
// not know.)
bool KernelCannotCopy(int error) {
  return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP ||
         error == EINVAL || error == ENOTTY;
}

// Copies inside the kernel: a reflink shares the source's blocks where the
// file system has them (Btrfs, XFS), copy_file_range copies without a trip
// through this process. Stops, successfully, at the end of the source or
// wherever the kernel declines; the file offsets then stand where the
// read/write loop takes over. False only for a real failure.
bool KernelCopy(int in, int out, CopyProgress* progress, ErrorCode* error) {
  if (ioctl(out, FICLONE, in) == 0) {
    // All of the source is in; the loop after this one finds its end.
    const off_t end = lseek(in, 0, SEEK_END);
    if (end >= 0 && lseek(out, 0, SEEK_END) >= 0) {
      ProgressAdvance(static_cast<unsigned long long>(end));
      return true;
    }
    *error = FromErrno(errno);
    return false;
  }
  for (;;) {
    const ssize_t put =
        copy_file_range(in, nullptr, out, nullptr, kKernelCopyPieceBytes, 0);
    // 0 is the end of the source, or a file the kernel believes empty
    // (procfs and the like): the read/write loop tells which.
    if (put == 0) return true;
    if (put > 0) {
      NoteCopied(out, put, progress);
      continue;
    }
    if (errno == EINTR) continue;
    if (KernelCannotCopy(errno)) return true;
    *error = FromErrno(errno);
    return false;
  }
}

// The check of a CopyFileOverChecked: the hash of the bytes read so far,
// and what they must come to.
struct Check {
  const Sha256Digest* expected = nullptr;
  unsigned long long expected_bytes = 0;
  Hash* hash = nullptr;
  unsigned long long bytes = 0;
};

// Hashes the bytes just read, before they are written. More bytes than
// expected fail at once: a module swapped for a larger file must not fill
// the disk first.
bool CheckRead(Check* check, const unsigned char* data, std::size_t size,
               ErrorCode* error) {
  check->bytes += size;
  if (check->bytes > check->expected_bytes) {
    *error = kErrorInvalidData;
    return false;
  }
  if (!HashData(check->hash, data, size)) {
    *error = LastError();
    return false;
  }
  return true;
}

// After the last byte: true when what was read is the expected content.
bool CheckPassed(Check* check, ErrorCode* error) {
  Sha256Digest digest;
  Hash* hash = check->hash;
  check->hash = nullptr;
  if (!HashEnd(hash, &digest)) {
    *error = LastError();
    return false;
  }
  if (check->bytes != check->expected_bytes ||
      std::memcmp(digest.bytes, check->expected->bytes, kSha256Bytes) != 0) {
    *error = kErrorInvalidData;
    return false;
  }
  return true;
}

// Copies all of `in` into the empty `out`. A test that has taken over write
// through posix_syscalls sees every byte go through it, so the kernel copy,
// which would go round it, stays out of the way; so does a checked copy,
// whose bytes must pass through its hash.
bool CopyData(int in, int out, Check* check, ErrorCode* error) {
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  CopyProgress progress;
  if (check == nullptr && posix_syscalls::calls.write == &::write &&
      !KernelCopy(in, out, &progress, error)) {
    return false;
  }
  unsigned char buffer[kCopyBufferBytes];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = FromErrno(errno);
      return false;
    }
    if (got == 0) return check == nullptr || CheckPassed(check, error);
    if (check != nullptr &&
        !CheckRead(check, buffer, static_cast<std::size_t>(got), error)) {
      return false;
    }
    if (!WriteAll(out, buffer, static_cast<std::size_t>(got), error)) {
      return false;
    }
    NoteCopied(out, got, &progress);
  }
}

// The source of a copy, open for reading.
struct Source {
  int fd = -1;
  std::string path;
  struct stat info;
};

// Opens the source as CopyFileA would: only a regular file copies, and a
// FIFO or device can never hang the open.
bool OpenSource(const char* from, Source* source) {
  Resolution resolution;
  if (!ResolveExisting(from, &resolution)) return false;
  source->path = resolution.path;
  int fd = -1;
  if (!OpenRegularFile(source->path, O_RDONLY, 0, &fd)) return false;
  if (fstat(fd, &source->info) != 0) {
    const int error = errno;
    close(fd);
    return FailErrno(error);
  }
  source->fd = fd;
  return true;
}

// The destination of a copy, and what stands there now.
struct Destination {
  Resolution resolution;
  bool replacing = false;
  struct stat info;
};

// Finds the destination and refuses what CopyFileA would refuse to
// overwrite, with its number, before anything is written.
bool CheckDestination(const char* to, const Source& source,
                      Destination* destination) {
  if (to == nullptr) return Fail(kErrorInvalidParameter);
  destination->resolution = posix_path::Resolve(to, LastComponent::kLookUp);
  if (!CheckResolved(destination->resolution)) return false;
  destination->replacing =
      destination->resolution.exists &&
      stat(destination->resolution.path.c_str(), &destination->info) == 0;
  if (!destination->replacing) return true;
  const struct stat& info = destination->info;
  ErrorCode refusal = kErrorSuccess;
  // Root could write it; Windows refuses a read-only file to everyone, and
  // CopyFileA refuses to overwrite a hidden one or a folder.
  const unsigned long attributes =
      AttributesFrom(info, destination->resolution.path);
  if (S_ISDIR(info.st_mode) ||
      (attributes & kAttributesRefusingReplacement) != 0) {
    refusal = kErrorAccessDenied;
  }
  // CopyFileA holds the source open without write sharing, so the
  // destination's open fails.
  if (info.st_dev == source.info.st_dev && info.st_ino == source.info.st_ino) {
    refusal = kErrorSharingViolation;
  }
  if (refusal == kErrorSuccess && S_ISREG(info.st_mode)) {
    // A scanner may hold the destination for a moment (held.h).
    HolderWait wait;
    for (;;) {
      refusal = InUseByOthers(destination->resolution.path);
      if (refusal == kErrorSuccess) break;
      Fail(refusal);
      if (!RetryWhileHeld(&wait, to)) break;
    }
  }
  if (refusal != kErrorSuccess) return Fail(refusal);
  return true;
}

// Gives the staged copy what CopyFileA gives the new file: the source's
// DOS attributes, permission bits and times, and, for root, the owner of
// the file it replaces.
bool CarryMetadata(const Source& source, const Destination& destination,
                   int out, ErrorCode* error) {
  std::vector<char> dos(kDosAttributeMaxBytes);
  const ssize_t dos_size =
      getxattr(source.path.c_str(), kDosAttributeName, dos.data(), dos.size());
  // Set before the permission bits: a read-only file refuses it.
  if (dos_size > 0 &&
      fsetxattr(out, kDosAttributeName, dos.data(),
                static_cast<std::size_t>(dos_size), 0) != 0 &&
      errno != ENOTSUP) {
    *error = FromErrno(errno);
    return false;
  }
  // Overwriting keeps the destination's owner, as writing into it would.
  if (destination.replacing && geteuid() == 0 &&
      fchown(out, destination.info.st_uid, destination.info.st_gid) != 0) {
    *error = FromErrno(errno);
    return false;
  }
  if (fchmod(out, source.info.st_mode & kPermissionBits) != 0) {
    *error = FromErrno(errno);
    return false;
  }
  const struct timespec times[2] = {source.info.st_atim, source.info.st_mtim};
  if (futimens(out, times) != 0) {
    *error = FromErrno(errno);
    return false;
  }
  return true;
}

// CopyFileOver, checked when check is set.
// The refusals of a copy, decided before anything is written: the source,
// then the destination. On success the source is open.
bool CheckCopy(const char* from, const char* to, Source* source,
               Destination* destination) {
  if (!OpenSource(from, source)) return false;
  if (!CheckDestination(to, *source, destination)) {
    close(source->fd);
    return false;
  }
  return true;
}

bool Copy(const char* from, const char* to, Check* check) {
  Source source;
  Destination destination;
  if (!CheckCopy(from, to, &source, &destination)) return false;
  const std::string& folder = destination.resolution.folder;
  Staged staged;
  if (!StageFile(folder, kCopyTempName, &staged)) {
    const int error = errno;
    close(source.fd);
    return FailErrno(error);
  }
  ErrorCode error = kErrorSuccess;
  bool ok = CopyData(source.fd, staged.fd, check, &error);
  close(source.fd);
  ok = ok && CarryMetadata(source, destination, staged.fd, &error);
  ok =
      ok && FlushAndPublishStaged(&staged, destination.resolution.path, &error);
  if (!ok) {
    DiscardStaged(&staged);
    return Fail(error);
  }
  return Succeed();
}

}  // namespace

bool CheckCopyFileOver(const char* from, const char* to) {
  Source source;
  Destination destination;
  if (!CheckCopy(from, to, &source, &destination)) return false;
  close(source.fd);
  return Succeed();
}

bool CopyFileOver(const char* from, const char* to) {
  return Copy(from, to, nullptr);
}

bool CopyFileOverChecked(const char* from, const char* to,
                         const Sha256Digest& expected,
                         unsigned long long expected_bytes) {
  Check check;
  check.expected = &expected;
  check.expected_bytes = expected_bytes;
  if (!HashBegin(&check.hash)) return false;
  const bool copied = Copy(from, to, &check);
  HashAbandon(check.hash);
  return copied;
}

}  // namespace platform
