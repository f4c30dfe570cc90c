// Target paths, refusals of unsafe manifests, and the write-access check.
#include "deploy/paths.h"

#include <cstring>

#include "deploy/update.h"
#include "platform/file_tests.h"
#include "platform/platform.h"
#include "text/messages.h"
#include "text/text.h"

bool IsBuildNumberEntry(const UpdateEntry& entry) {
  return std::strcmp(entry.module_name, kBuildNumberName) == 0;
}

bool IsAddModuleEntry(const UpdateEntry& entry) {
  return EqualsIgnoringCase(entry.action_word, kAddModuleWord);
}

// Only the exact, case-sensitive word "root" means the installation folder itself; "Root" is taken
// as a subfolder name.
bool ResolveTargetPath(const char* install, const UpdateEntry& entry,
                       char* path, std::size_t capacity) {
  if (std::strcmp(entry.folder_word, kRootFolderWord) == 0) {
    return FormatText(path, capacity, "%s\\%s", install, entry.module_name);
  }
  return FormatText(path, capacity, "%s\\%s\\%s", install, entry.folder_word,
                    entry.module_name);
}

bool FormatBackupDir(const char* install, char* path, std::size_t capacity) {
  return FormatText(path, capacity, "%s\\Backup", install);
}

bool FormatBackupPath(const char* install, const UpdateEntry& entry, char* path,
                      std::size_t capacity) {
  return FormatText(path, capacity, "%s\\Backup\\%s", install,
                    entry.module_name);
}

namespace {

// Windows opens these names as devices in any folder and with any
// extension: reading "CON" waits for the console, writing "NUL" loses
// the module.
constexpr const char* kDeviceNames[] = {"CON", "PRN", "AUX", "NUL"};
constexpr const char* kNumberedDeviceNames[] = {"COM", "LPT"};

// The stem is the part before the first dot, so "com1.dll" gives the stem "com1": four characters,
// a digit from 1 to 9, then "com" matches COM ignoring case. "CONSOLE" has a stem of 7 and is not
// a device. name holds up to four characters plus its terminator.
bool IsDeviceName(const char* component, std::size_t length) {
  std::size_t stem = 0;
  while (stem < length && component[stem] != '.') ++stem;
  char name[5] = {};
  if (stem < 3 || stem > 4) return false;
  for (std::size_t i = 0; i < stem; ++i) name[i] = component[i];
  if (stem == 3) {
    for (const char* device : kDeviceNames) {
      if (EqualsIgnoringCase(name, device)) return true;
    }
    return false;
  }
  // COM0 and LPT0 are not matched and pass as ordinary names.
  if (name[3] < '1' || name[3] > '9') return false;
  name[3] = '\0';
  for (const char* device : kNumberedDeviceNames) {
    if (EqualsIgnoringCase(name, device)) return true;
  }
  return false;
}

// Windows strips trailing dots from a path component, so "..." and
// longer runs of dots climb just as ".." does.
bool IsOnlyDots(const char* component, std::size_t length) {
  // A lone "." is not refused here, since it stays in the same folder; ".." and "...." are
  // refused.
  if (length < 2) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (component[i] != '.') return false;
  }
  return true;
}

}  // namespace

// Each part between separators is checked, the last one when the terminator is reached. An empty
// name is not refused here: its single empty part is neither dots nor a device name.
bool IsUnsafeRelativePath(const char* name) {
  if (name[0] == '\\' || name[0] == '/') return true;
  // A colon makes a drive-qualified path, or names a stream of a file.
  if (std::strchr(name, ':') != nullptr) return true;
  const char* component = name;
  for (const char* p = name;; ++p) {
    if (*p == '\\' || *p == '/' || *p == '\0') {
      const std::size_t length = static_cast<std::size_t>(p - component);
      if (IsOnlyDots(component, length) || IsDeviceName(component, length)) {
        return true;
      }
      if (*p == '\0') return false;
      component = p + 1;
    }
  }
}

bool HasTrimmedPart(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    // p[1] is read only while *p is not the terminator, so it stays inside the string. For "a \b"
    // the space before the backslash ends a part; for "x.dll." the final dot does.
    const bool ends_part = p[1] == '\0' || p[1] == '\\' || p[1] == '/';
    if (ends_part && (*p == '.' || *p == ' ')) return true;
  }
  return false;
}

namespace {

const char* CheckEntry(const char* install, const UpdateEntry& entry) {
  // A word that the reader cut is refused before any other check, so the later checks never judge
  // a truncated name.
  switch (entry.long_word) {
    case LongWord::kModuleName:
      return messages::kReasonModuleNameTooLong;
    case LongWord::kFolderWord:
      return IsBuildNumberEntry(entry) ? messages::kReasonBuildNumberTooLong
                                       : messages::kReasonFolderWordTooLong;
    case LongWord::kActionWord:
      return messages::kReasonActionWordTooLong;
    case LongWord::kNone:
      break;
  }
  // A build number is a value, not a path: its length is all that matters.
  if (IsBuildNumberEntry(entry)) return nullptr;

  if (IsUnsafeRelativePath(entry.module_name)) {
    return messages::kReasonModuleNameUnsafe;
  }
  // "root" is exempt because it stands for the installation folder rather than a relative path.
  if (std::strcmp(entry.folder_word, kRootFolderWord) != 0 &&
      IsUnsafeRelativePath(entry.folder_word)) {
    return messages::kReasonFolderWordUnsafe;
  }
  if (HasTrimmedPart(entry.module_name)) {
    return messages::kReasonModuleNameTrimmed;
  }
  if (HasTrimmedPart(entry.folder_word)) {
    return messages::kReasonFolderWordTrimmed;
  }
  // Only "elmdll" modules are backed up, and "Backup" is as long as
  // "elmdll": a backup path fits exactly when its target path does.
  static_assert(sizeof kBackupFolderWord == sizeof "Backup",
                "the target path check must cover the backup path");
  // The composed path is discarded; only whether it fits matters here.
  char path[kPathCapacity];
  if (!ResolveTargetPath(install, entry, path, sizeof path)) {
    return messages::kReasonTargetPathTooLong;
  }
  return nullptr;
}

}  // namespace

const char* EntryRefusalReason(const char* install, const UpdateEntry& entry) {
  return CheckEntry(install, entry);
}

// The Backup folder path is checked first, even when no entry will be backed up. Entries are then
// checked in list order, and the first refused entry stops the check, its manifest line going into
// the message.
bool CheckUpdateListIsSafe(const char* install, const UpdateList& list,
                           char* message, std::size_t capacity) {
  char backup_dir[kPathCapacity];
  if (!FormatBackupDir(install, backup_dir, sizeof backup_dir)) {
    FormatText(message, capacity, "%s", messages::kBackupFolderTooLong);
    return false;
  }
  for (std::size_t i = 0; i < list.count; ++i) {
    const UpdateEntry& entry = list.entries[i];
    const char* reason = EntryRefusalReason(install, entry);
    if (reason != nullptr) {
      FormatText(message, capacity, messages::kManifestRefusedFormat,
                 entry.line, reason);
      return false;
    }
  }
  return true;
}

bool IsProbedForWriteAccess(const UpdateEntry& entry, bool target_exists) {
  // Entries that add a module, and targets that FileExists does not see, are never opened for the
  // probe.
  return !IsBuildNumberEntry(entry) && !IsAddModuleEntry(entry) &&
         target_exists;
}

bool CheckEntryWriteAccess(const char* install, const UpdateEntry& entry,
                           char* target, std::size_t capacity,
                           platform::ErrorCode* error) {
  // target is emptied first, so a build number entry returns with an empty path and no error.
  target[0] = '\0';
  *error = platform::kErrorSuccess;
  // The build number is handled before ResolveTargetPath, so its value is never composed into a
  // path.
  if (IsBuildNumberEntry(entry)) return true;
  if (!ResolveTargetPath(install, entry, target, capacity)) {
    *error = platform::kErrorFilenameTooLong;
    return false;
  }
  if (!IsProbedForWriteAccess(entry, FileExists(target))) return true;
  if (platform::ProbeOpenForUpdate(target)) return true;
  *error = platform::LastError();
  return false;
}
