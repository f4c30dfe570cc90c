// The POSIX entries' one way to make a path absolute against the current
// directory, for the folders velmora-pack is given and the manifest
// velmora-plan names.
#ifndef VELMORA_RUN_ABSOLUTE_POSIX_H
#define VELMORA_RUN_ABSOLUTE_POSIX_H

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

// path itself when it is absolute or the current directory is unknown;
// else the current directory, a '/', and path.
inline std::string AbsolutePosixPath(const char* path) {
  if (path[0] == '/') return path;
  // The longest path the system hands out, its terminator included.
  std::vector<char> folder(PATH_MAX);
  if (getcwd(folder.data(), folder.size()) == nullptr) return path;
  std::string absolute = folder.data();
  if (absolute.back() != '/') absolute += '/';
  return absolute + path;
}

#endif  // VELMORA_RUN_ABSOLUTE_POSIX_H
