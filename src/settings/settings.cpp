// The settings key, opened afresh for each use and closed before return.
#include "settings/settings.h"

#include <cstring>

#include "platform/platform.h"

char install_dir[kInstallDirCapacity] = {};

namespace {

// folder holds kInstallDirCapacity bytes.
void ReadPathValue(platform::RegistryKey* key, char* folder) {
  std::memset(folder, 0, kInstallDirCapacity);
  unsigned long size = kInstallDirCapacity;
  const bool read = platform::RegistryQueryValue(
      key, kPathValueName, reinterpret_cast<unsigned char*>(folder), &size);
  // A value that filled the whole buffer without a terminator, or did not
  // fit at all, is not a path we can use: treat it as absent rather than
  // run with a cut or unterminated directory.
  if (!read || std::memchr(folder, '\0', kInstallDirCapacity) == nullptr) {
    std::memset(folder, 0, kInstallDirCapacity);
  }
}

}  // namespace

bool ReadInstallDir() {
  platform::RegistryKey* key = nullptr;
  if (!platform::RegistryCreateUsersKey(kSettingsSubkey, kSettingsClass,
                                        platform::kKeyRead, &key)) {
    std::memset(install_dir, 0, sizeof install_dir);
    return false;
  }
  ReadPathValue(key, install_dir);
  platform::RegistryCloseKey(key);
  return true;
}

SettingsKey PeekInstallDir(char* folder) {
  std::memset(folder, 0, kInstallDirCapacity);
  platform::RegistryKey* key = nullptr;
  if (!platform::RegistryOpenUsersKey(kSettingsSubkey, platform::kKeyRead,
                                      &key)) {
    return platform::LastError() == platform::kErrorFileNotFound
               ? SettingsKey::kMissing
               : SettingsKey::kUnopenable;
  }
  ReadPathValue(key, folder);
  platform::RegistryCloseKey(key);
  return SettingsKey::kFound;
}

bool IsStorableBuildNumber(const char* text) {
  const std::size_t length = std::strlen(text);
  return length != 0 && length < kBuildNumberCapacity;
}

bool WriteBuildNumber(const char* text) {
  char buffer[kBuildNumberCapacity];
  if (!IsStorableBuildNumber(text)) return false;
  const std::size_t length = std::strlen(text);
  std::memcpy(buffer, text, length + 1);

  platform::RegistryKey* key = nullptr;
  if (!platform::RegistryCreateUsersKey(kSettingsSubkey, kSettingsClass,
                                        platform::kKeyWrite, &key)) {
    return false;
  }
  const bool stored =
      platform::RegistrySetValue(key, kBuildNumberValueName, platform::kRegSz,
                                 reinterpret_cast<const unsigned char*>(buffer),
                                 static_cast<unsigned long>(length + 1));
  platform::RegistryCloseKey(key);
  return stored;
}

bool ReadBuildNumber(char* text, std::size_t capacity) {
  if (capacity == 0) return false;
  text[0] = '\0';
  platform::RegistryKey* key = nullptr;
  if (!platform::RegistryOpenUsersKey(kSettingsSubkey, platform::kKeyRead,
                                      &key)) {
    return false;
  }
  // One byte kept back, so that a value stored without a terminator still
  // ends in one.
  unsigned long size = static_cast<unsigned long>(capacity - 1);
  const bool read = platform::RegistryQueryValue(
      key, kBuildNumberValueName, reinterpret_cast<unsigned char*>(text),
      &size);
  platform::RegistryCloseKey(key);
  if (!read) {
    text[0] = '\0';
    return false;
  }
  text[size] = '\0';
  return true;
}
