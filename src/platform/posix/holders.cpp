// Who holds a file, from /proc: a process runs it when its program (exe)
// is the file, has it loaded when one of its mappings is, and has it open
// when one of its descriptors is. A file is the same file by its device
// and inode, whatever path reaches it. Whatever cannot be read (another
// user's process, one that ended meanwhile) is skipped: the answer is who
// is seen to hold the file, never a promise that nobody else does.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/posix/codepage.h"
#include "platform/posix/internal.h"

namespace platform {

using posix_path::Resolution;
using namespace posix;

namespace {

constexpr char kProcesses[] = "/proc";
// A mappings line: address range, permissions, offset, device (major and
// minor in hex), inode, path.
constexpr char kMappingFormat[] = "%*s %*s %*s %x:%x %llu";
constexpr int kMappingFields = 3;

struct FileId {
  dev_t device;
  ino_t inode;
};

bool SameFile(const struct stat& info, const FileId& target) {
  return info.st_dev == target.device && info.st_ino == target.inode;
}

// A process's folder below /proc: a name of digits only.
bool IsProcessFolder(const char* name, unsigned long* process_id) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  *process_id = std::strtoul(name, nullptr, 10);
  return true;
}

bool Runs(const std::string& process, const FileId& target) {
  struct stat info;
  return stat((process + "/exe").c_str(), &info) == 0 && SameFile(info, target);
}

bool Maps(const std::string& process, const FileId& target) {
  std::ifstream maps(process + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), kMappingFormat, &major_number, &minor_number,
                    &inode) == kMappingFields &&
        inode == static_cast<unsigned long long>(target.inode) &&
        makedev(major_number, minor_number) == target.device) {
      return true;
    }
  }
  return false;
}

bool HasOpen(const std::string& process, const FileId& target) {
  const std::string folder = process + "/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors == nullptr) return false;
  bool found = false;
  for (struct dirent* entry = readdir(descriptors); entry != nullptr && !found;
       entry = readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info;
    found = stat((folder + "/" + entry->d_name).c_str(), &info) == 0 &&
            SameFile(info, target);
  }
  closedir(descriptors);
  return found;
}

// The program's file name: its executable's, or, where that link cannot
// be read, the name the kernel keeps for it (cut to 15 bytes).
std::string ProgramName(const std::string& process) {
  char link[PATH_MAX];
  const ssize_t length =
      readlink((process + "/exe").c_str(), link, sizeof link - 1);
  if (length > 0) {
    link[length] = '\0';
    const char* slash = std::strrchr(link, '/');
    return posix_codepage::AnsiFromUtf8(slash != nullptr ? slash + 1 : link);
  }
  std::ifstream comm(process + "/comm");
  std::string name;
  std::getline(comm, name);
  return posix_codepage::AnsiFromUtf8(name);
}

}  // namespace

bool FindHolders(const char* path, Holder* holders, std::size_t capacity,
                 std::size_t* count) {
  if (count == nullptr || (holders == nullptr && capacity != 0)) {
    return Fail(kErrorInvalidParameter);
  }
  Resolution resolution;
  if (!ResolveExisting(path, &resolution)) return false;
  struct stat info;
  if (stat(resolution.path.c_str(), &info) != 0) return FailErrno(errno);
  const FileId target = {info.st_dev, info.st_ino};
  *count = 0;
  DIR* processes = opendir(kProcesses);
  // Without /proc nobody is seen: unknown, not an error of the file.
  if (processes == nullptr) return Succeed();
  const unsigned long own = CurrentProcessId();
  for (struct dirent* entry = readdir(processes); entry != nullptr;
       entry = readdir(processes)) {
    unsigned long process_id = 0;
    if (!IsProcessFolder(entry->d_name, &process_id) || process_id == own) {
      continue;
    }
    const std::string process = std::string(kProcesses) + "/" + entry->d_name;
    HoldKind kind;
    if (Runs(process, target)) {
      kind = HoldKind::kRuns;
    } else if (Maps(process, target)) {
      kind = HoldKind::kLoaded;
    } else if (HasOpen(process, target)) {
      kind = HoldKind::kOpen;
    } else {
      continue;
    }
    AddHolder(holders, capacity, count, process_id,
              ProgramName(process).c_str(), kind);
  }
  closedir(processes);
  return Succeed();
}

}  // namespace platform
