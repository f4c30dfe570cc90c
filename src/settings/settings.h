// The installation's settings key: where the installation lives, and the
// build number an update records.
#ifndef VELMORA_SETTINGS_SETTINGS_H
#define VELMORA_SETTINGS_SETTINGS_H

#include <cstddef>

// The key below HKEY_USERS. The trailing backslash is part of the name the
// installed base has always used.
constexpr char kSettingsSubkey[] = ".DEFAULT\\Software\\Corvane\\Velmora\\";
constexpr char kSettingsClass[] = "Class";
constexpr char kPathValueName[] = "Path";
constexpr char kBuildNumberValueName[] = "Build Number";

// The installation directory holds at most 499 characters and its
// terminator.
constexpr std::size_t kInstallDirCapacity = 500;
constexpr std::size_t kBuildNumberCapacity = 500;

// The installation directory, empty until ReadInstallDir fills it.
extern char install_dir[kInstallDirCapacity];

// Opens the settings key for reading (creating it when missing) and reads
// "Path" into install_dir. False when the key cannot be opened, which the
// caller reports ("ERROR : Path not found in registry"). A "Path" that is
// missing, or does not fit install_dir with its terminator, leaves
// install_dir empty.
bool ReadInstallDir();

// What opening the settings key without creating it found.
enum class SettingsKey {
  kFound,       // the folder holds "Path" as ReadInstallDir reads it
  kMissing,     // ReadInstallDir would create the key, empty
  kUnopenable,  // ReadInstallDir would fail to open it
};

// Reads "Path" as ReadInstallDir does, but into folder (at least
// kInstallDirCapacity bytes), opening the key without creating it. folder
// is empty unless kFound.
SettingsKey PeekInstallDir(char* folder);

// True when WriteBuildNumber would try to store text: not empty, and short
// enough for its buffer.
bool IsStorableBuildNumber(const char* text);

// Stores text as the REG_SZ "Build Number". False, silently, when text is
// empty or longer than the buffer, or when the key cannot be opened or the
// value cannot be set.
bool WriteBuildNumber(const char* text);

// Reads "Build Number" into text (capacity bytes), opening the key without
// creating it. False when the key or the value is missing, or the value
// does not fit with its terminator.
bool ReadBuildNumber(char* text, std::size_t capacity);

#endif  // VELMORA_SETTINGS_SETTINGS_H
