// The crash-state explorer's recorder: a library preloaded into the native
// tool (LD_PRELOAD) that writes down, in call order, every operation the
// tool makes on the file system below one folder, with the data it
// writes, so that the explorer can replay any part of it.
//
//   VELMORA_CRASH_ROOT=DIR    only paths below DIR (absolute) are recorded
//   VELMORA_CRASH_TRACE=FILE  where the records go (appended)
//
// One record a line, fields separated by tabs (trace.h reads them):
//   open H PATH KIND   a handle on PATH; KIND is "file", "dir", "new" (an
//                      O_CREAT that made the file) or "trunc" (O_TRUNC)
//   tmpfile H FOLDER   an unnamed file in FOLDER (O_TMPFILE)
//   write H OFFSET HEX data written at OFFSET through H
//   truncate H SIZE
//   fsync H            fsync or fdatasync of H (a file or a folder)
//   link H PATH        the file of H given the name PATH
//   rename FROM TO | unlink PATH | mkdir PATH | rmdir PATH
//
// The kernel's copy shortcuts (a reflink, copy_file_range) are declined as
// another file system would decline them, so that every byte of a copy
// goes through write() where it is seen; for durability both are writes
// into the page cache all the same.
// The recorder defines open() itself; the fortified inline one would clash.
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxTrackedFd = 4096;
constexpr char kOwnFdPrefix[] = "/proc/self/fd/";

using OpenFn = int (*)(const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using IntFdFn = int (*)(int);
using LinkatFn = int (*)(int, const char*, int, const char*, int);
using PathFn = int (*)(const char*);
using RenameFn = int (*)(const char*, const char*);
using MkdirFn = int (*)(const char*, mode_t);
using MkostempFn = int (*)(char*, int);
using TruncateFn = int (*)(int, off_t);

struct Real {
  OpenFn open;
  WriteFn write;
  IntFdFn fsync;
  IntFdFn fdatasync;
  IntFdFn close;
  LinkatFn linkat;
  RenameFn rename;
  PathFn unlink;
  PathFn rmdir;
  MkdirFn mkdir;
  MkostempFn mkostemp;
  TruncateFn ftruncate;
};

Real real;
bool ready = false;
std::string root;  // with a trailing slash
int trace_fd = -1;
long next_handle = 0;
long handles[kMaxTrackedFd];  // fd to handle; 0: not tracked

template <typename T>
T Next(const char* name) {
  return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

void Init() {
  if (ready) return;
  real.open = Next<OpenFn>("open");
  real.write = Next<WriteFn>("write");
  real.fsync = Next<IntFdFn>("fsync");
  real.fdatasync = Next<IntFdFn>("fdatasync");
  real.close = Next<IntFdFn>("close");
  real.linkat = Next<LinkatFn>("linkat");
  real.rename = Next<RenameFn>("rename");
  real.unlink = Next<PathFn>("unlink");
  real.rmdir = Next<PathFn>("rmdir");
  real.mkdir = Next<MkdirFn>("mkdir");
  real.mkostemp = Next<MkostempFn>("mkostemp");
  real.ftruncate = Next<TruncateFn>("ftruncate");
  ready = true;
  const char* dir = std::getenv("VELMORA_CRASH_ROOT");
  const char* trace = std::getenv("VELMORA_CRASH_TRACE");
  if (dir == nullptr || trace == nullptr || dir[0] != '/') return;
  root = dir;
  if (root.back() != '/') root += '/';
  trace_fd = real.open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

std::string Absolute(const char* path) {
  if (path == nullptr) return std::string();
  if (path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

bool Watched(const std::string& path) {
  return trace_fd >= 0 &&
         (path.compare(0, root.size(), root) == 0 || path + "/" == root);
}

void Emit(const std::string& record) {
  const std::string line = record + "\n";
  real.write(trace_fd, line.data(), line.size());
}

long HandleOf(int fd) {
  if (trace_fd < 0 || fd < 0 || fd >= kMaxTrackedFd) return 0;
  return handles[fd];
}

long Track(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd) return 0;
  handles[fd] = ++next_handle;
  return handles[fd];
}

std::string Hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  Init();
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list list;
    va_start(list, flags);
    mode = static_cast<mode_t>(va_arg(list, int));
    va_end(list);
  }
  const std::string full = Absolute(path);
  const bool watched = Watched(full);
  const bool existed = watched && Exists(full);
  const int fd = real.open(path, flags, mode);
  if (fd < 0 || !watched) return fd;
  const int saved = errno;
  const long handle = Track(fd);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    Emit("tmpfile\t" + std::to_string(handle) + "\t" + full);
  } else {
    const char* kind = "file";
    if (IsFolder(full)) {
      kind = "dir";
    } else if (!existed) {
      kind = "new";
    } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
      kind = "trunc";
    }
    Emit("open\t" + std::to_string(handle) + "\t" + full + "\t" + kind);
  }
  errno = saved;
  return fd;
}

int mkostemp(char* pattern, int flags) {
  Init();
  const int fd = real.mkostemp(pattern, flags);
  if (fd < 0) return fd;
  const std::string full = Absolute(pattern);
  if (Watched(full)) {
    Emit("open\t" + std::to_string(Track(fd)) + "\t" + full + "\tnew");
  }
  return fd;
}

ssize_t write(int fd, const void* data, size_t size) {
  Init();
  const long handle = HandleOf(fd);
  if (handle == 0) return real.write(fd, data, size);
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  const ssize_t put = real.write(fd, data, size);
  if (put > 0) {
    const int saved = errno;
    Emit("write\t" + std::to_string(handle) + "\t" + std::to_string(offset) +
         "\t" + Hex(data, static_cast<size_t>(put)));
    errno = saved;
  }
  return put;
}

int ftruncate(int fd, off_t size) {
  Init();
  const int result = real.ftruncate(fd, size);
  const long handle = HandleOf(fd);
  if (result == 0 && handle != 0) {
    Emit("truncate\t" + std::to_string(handle) + "\t" + std::to_string(size));
  }
  return result;
}

int fsync(int fd) {
  Init();
  const int result = real.fsync(fd);
  const long handle = HandleOf(fd);
  // A failed fsync makes nothing durable.
  if (result == 0 && handle != 0) {
    Emit("fsync\t" + std::to_string(handle));
  }
  return result;
}

int fdatasync(int fd) {
  Init();
  const int result = real.fdatasync(fd);
  const long handle = HandleOf(fd);
  if (result == 0 && handle != 0) {
    Emit("fsync\t" + std::to_string(handle));
  }
  return result;
}

int close(int fd) {
  Init();
  if (fd >= 0 && fd < kMaxTrackedFd) handles[fd] = 0;
  return real.close(fd);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to,
           int flags) {
  Init();
  const int result = real.linkat(from_folder, from, to_folder, to, flags);
  if (result != 0) return result;
  const std::string full = Absolute(to);
  if (!Watched(full)) return result;
  const size_t prefix = sizeof kOwnFdPrefix - 1;
  if (std::strncmp(from, kOwnFdPrefix, prefix) == 0) {
    const long handle = HandleOf(std::atoi(from + prefix));
    Emit("link\t" + std::to_string(handle) + "\t" + full);
  } else {
    // Not a form the tool uses; recorded so that the explorer refuses it.
    Emit("hardlink\t" + Absolute(from) + "\t" + full);
  }
  return result;
}

int rename(const char* from, const char* to) {
  Init();
  const int result = real.rename(from, to);
  const std::string full = Absolute(to);
  if (result == 0 && Watched(full)) {
    Emit("rename\t" + Absolute(from) + "\t" + full);
  }
  return result;
}

int unlink(const char* path) {
  Init();
  const int result = real.unlink(path);
  const std::string full = Absolute(path);
  if (result == 0 && Watched(full)) Emit("unlink\t" + full);
  return result;
}

int rmdir(const char* path) {
  Init();
  const int result = real.rmdir(path);
  const std::string full = Absolute(path);
  if (result == 0 && Watched(full)) Emit("rmdir\t" + full);
  return result;
}

int mkdir(const char* path, mode_t mode) {
  Init();
  const int result = real.mkdir(path, mode);
  const std::string full = Absolute(path);
  if (result == 0 && Watched(full)) Emit("mkdir\t" + full);
  return result;
}

ssize_t copy_file_range(int, off_t*, int, off_t*, size_t, unsigned int) {
  errno = EXDEV;
  return -1;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list list;
  va_start(list, request);
  void* argument = va_arg(list, void*);
  va_end(list);
  if (request == FICLONE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  using IoctlFn = int (*)(int, unsigned long, ...);
  static IoctlFn real_ioctl = Next<IoctlFn>("ioctl");
  return real_ioctl(fd, request, argument);
}

}  // extern "C"
