// The settings key, kept in a regedit-format text file: the file named by
// VELMORA_REGISTRY, else the user's configuration folder. Opening a key
// creates it, as RegCreateKeyExA does; every write replaces the whole file
// through the replacement protocol, and a file that cannot be parsed is
// never rewritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/internal.h"
#include "platform/posix/regfile.h"

namespace platform {

struct RegistryKey {
  std::string file;  // the registry file, a POSIX path
  std::string path;  // the full key path inside it
  unsigned long access;
};

using namespace posix;

namespace {

constexpr char kRegistryVariable[] = "VELMORA_REGISTRY";
constexpr char kRegistryRelative[] = "/velmora/registry.reg";
constexpr char kUsersRoot[] = "HKEY_USERS\\";
constexpr unsigned long kKeySetValue = 0x0002;  // KEY_SET_VALUE

bool RegistryFilePath(std::string* file) {
  const char* explicit_path = std::getenv(kRegistryVariable);
  if (explicit_path != nullptr && explicit_path[0] != '\0') {
    file->assign(explicit_path);
    return true;
  }
  // A relative XDG_CONFIG_HOME is to be ignored, as the XDG rules say.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    file->assign(std::string(config) + kRegistryRelative);
    return true;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return false;
  file->assign(std::string(home) + "/.config" + kRegistryRelative);
  return true;
}

std::string FolderOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

// Reads and parses the registry file. A missing file is an empty document
// (*missing set); an unreadable or unparseable one fails.
bool LoadRegistry(const std::string& file, regfile::Document* document,
                  bool* missing) {
  *missing = false;
  document->keys.clear();
  document->single_byte = true;
  // Anything but a regular file (a FIFO, a device, a link to one) is a
  // registry that cannot be read, found without waiting on it.
  const int fd =
      open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return FailErrno(errno);
    *missing = true;
    return true;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return Fail(kErrorAccessDenied);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<unsigned char> bytes;
  unsigned char buffer[kCopyBufferBytes];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      return FailErrno(error);
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > regfile::kMaxFileBytes) {
      close(fd);
      return Fail(kErrorInvalidData);
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  close(fd);
  if (!regfile::Parse(bytes.data(), bytes.size(), document)) {
    return Fail(kErrorInvalidData);
  }
  return true;
}

bool MakeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);;
       slash = folder.find('/', slash + 1)) {
    const std::string prefix =
        slash == std::string::npos ? folder : folder.substr(0, slash);
    if (mkdir(prefix.c_str(), kNewFolderMode) == 0) {
      // The registry file will count on it, as on every folder above it.
      if (!SyncFolder(FolderOf(prefix))) return FailErrno(errno);
    } else if (errno != EEXIST) {
      return FailErrno(errno);
    }
    if (slash == std::string::npos) break;
  }
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) return FailErrno(errno);
  if (!S_ISDIR(info.st_mode)) return Fail(kErrorPathNotFound);
  return true;
}

// Replaces the registry file atomically: a temporary file in the same
// folder, written and flushed, renamed over it, then the folder flushed.
bool StoreRegistry(const std::string& file, const regfile::Document& document) {
  std::string text;
  if (!regfile::Write(document, &text)) return Fail(kErrorInvalidData);
  // Write through a symbolic link rather than replace the link itself.
  std::string target = file;
  char* real = realpath(file.c_str(), nullptr);
  if (real != nullptr) {
    target = real;
    std::free(real);
  }
  const std::string folder = FolderOf(target);
  Staged staged;
  if (!StageFile(folder, kRegistryTempName, &staged)) {
    return FailErrno(errno);
  }
  const int fd = staged.fd;

  ErrorCode error = kErrorSuccess;
  struct stat old_file;
  mode_t mode = kNewFileMode & ~CurrentUmask();
  if (stat(target.c_str(), &old_file) == 0) {
    mode = old_file.st_mode & 07777;
    // Whoever runs the tool, the file stays its owner's.
    if (geteuid() == 0 && fchown(fd, old_file.st_uid, old_file.st_gid) != 0) {
      error = FromErrno(errno);
    }
  }
  bool ok = error == kErrorSuccess;
  if (ok && fchmod(fd, mode) != 0) {
    error = FromErrno(errno);
    ok = false;
  }
  ok = ok && WriteAll(fd, reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), &error);
  ok = ok && FlushAndPublishStaged(&staged, target, &error);
  if (!ok) {
    DiscardStaged(&staged);
    return Fail(error);
  }
  return true;
}

std::string KeyPath(const char* subkey) {
  std::string path = std::string(kUsersRoot) + subkey;
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Opens the key below HKEY_USERS; a missing key is created only when
// `create` asks for it, as RegCreateKeyExA does and RegOpenKeyExA does not.
bool OpenUsersKey(const char* subkey, unsigned long access, bool create,
                  RegistryKey** key) {
  if (subkey == nullptr || key == nullptr) return Fail(kErrorInvalidParameter);
  std::string file;
  if (!RegistryFilePath(&file)) return Fail(kErrorPathNotFound);
  const std::string path = KeyPath(subkey);
  regfile::Document document;
  bool missing = false;
  if (!LoadRegistry(file, &document, &missing)) return false;
  if (regfile::FindKey(&document, path) == nullptr) {
    if (!create) return Fail(kErrorFileNotFound);
    // As RegCreateKeyExA: created whatever the access asked for.
    regfile::AddKey(&document, path);
    if (missing && !MakeFolders(FolderOf(file))) return false;
    if (!StoreRegistry(file, document)) return false;
  }
  *key = new RegistryKey{file, path, access};
  return Succeed();
}

}  // namespace

bool RegistryCreateUsersKey(const char* subkey, const char* /*class_name*/,
                            unsigned long access, RegistryKey** key) {
  return OpenUsersKey(subkey, access, true, key);
}

bool RegistryOpenUsersKey(const char* subkey, unsigned long access,
                          RegistryKey** key) {
  return OpenUsersKey(subkey, access, false, key);
}

bool RegistryQueryValue(RegistryKey* key, const char* name, unsigned char* data,
                        unsigned long* size) {
  if (key == nullptr) return Fail(kErrorInvalidHandle);
  if (size == nullptr && data != nullptr) return Fail(kErrorInvalidParameter);
  regfile::Document document;
  bool missing = false;
  if (!LoadRegistry(key->file, &document, &missing)) return false;
  const regfile::Key* found = regfile::FindKey(&document, key->path);
  if (found == nullptr) return Fail(kErrorFileNotFound);
  const regfile::Value* value =
      regfile::FindValue(*found, name == nullptr ? "" : name);
  if (value == nullptr) return Fail(kErrorFileNotFound);
  if (size == nullptr) return Succeed();
  const unsigned long length = static_cast<unsigned long>(value->data.size());
  if (data == nullptr) {
    *size = length;
    return Succeed();
  }
  if (length > *size) {
    *size = length;
    return Fail(kErrorMoreData);
  }
  if (length > 0) std::memcpy(data, value->data.data(), length);
  *size = length;
  return Succeed();
}

bool RegistrySetValue(RegistryKey* key, const char* name, unsigned long type,
                      const unsigned char* data, unsigned long size) {
  if (key == nullptr) return Fail(kErrorInvalidHandle);
  if ((key->access & kKeySetValue) == 0) return Fail(kErrorAccessDenied);
  if (data == nullptr && size != 0) return Fail(kErrorInvalidParameter);
  // Read afresh: what is written is the file as it stands now, with this
  // one value changed.
  regfile::Document document;
  bool missing = false;
  if (!LoadRegistry(key->file, &document, &missing)) return false;
  regfile::SetValue(regfile::AddKey(&document, key->path),
                    name == nullptr ? "" : name, type, data, size);
  if (!StoreRegistry(key->file, document)) return false;
  return Succeed();
}

void RegistryCloseKey(RegistryKey* key) { delete key; }

}  // namespace platform
