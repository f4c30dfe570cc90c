// Where each listed module goes, what a run refuses before it changes
// anything, and the write-access pre-check.
#ifndef VELMORA_DEPLOY_PATHS_H
#define VELMORA_DEPLOY_PATHS_H

#include <cstddef>

#include "manifest/manifest.h"
#include "platform/platform.h"

// A composed path holds at most 259 characters, the found backup files of
// removal mode at most 255.
constexpr std::size_t kPathCapacity = 260;
constexpr std::size_t kFoundPathCapacity = 256;

constexpr char kRootFolderWord[] = "root";
constexpr char kBackupFolderWord[] = "elmdll";
constexpr char kBuildNumberName[] = "_BuildNumber";
constexpr char kAddModuleWord[] = "_AddModule";

// True when the entry sets the build number rather than naming a module.
bool IsBuildNumberEntry(const UpdateEntry& entry);

// True when the entry's action word is "_AddModule", ignoring case.
bool IsAddModuleEntry(const UpdateEntry& entry);

// Every decision below takes the installation it is about, `install` (its
// folder as the settings key names it: the updater passes install_dir,
// the planner and velmora-pack the installation they plan for), and reads
// nothing else of the process.

// The installed path of an entry: install\module for the folder word
// "root", install\folder\module otherwise (an empty folder word too).
// False when it would not fit kPathCapacity.
bool ResolveTargetPath(const char* install, const UpdateEntry& entry,
                       char* path, std::size_t capacity);

// install\Backup. False when it would not fit.
bool FormatBackupDir(const char* install, char* path, std::size_t capacity);

// install\Backup\module. False when it would not fit.
bool FormatBackupPath(const char* install, const UpdateEntry& entry, char* path,
                      std::size_t capacity);

// True when a module name or folder word would reach outside the folder it
// is relative to, or name something other than a file there: absolute,
// drive-qualified, with a ".." part, a stream ("name:stream") or a device
// name (CON, NUL, COM1...).
bool IsUnsafeRelativePath(const char* name);

// Why this entry makes the whole manifest refused (one of the reasons of
// messages.h), or null when it is safe to carry out.
const char* EntryRefusalReason(const char* install, const UpdateEntry& entry);

// True when a part of the name ends in a dot or a space. Windows drops
// them from the file it opens, so the rules would be applied to one name
// ("x.dll." has the extension ".") and another file written ("x.dll").
bool HasTrimmedPart(const char* name);

// Looks for the first reason the update list cannot be carried out safely:
// a Backup folder path that does not fit, or an entry that
// EntryRefusalReason refuses. On finding one, writes the message to show
// into message (capacity bytes) and returns false.
bool CheckUpdateListIsSafe(const char* install, const UpdateList& list,
                           char* message, std::size_t capacity);

// True when the write-access check opens the entry's installed copy: a
// module line, not "_AddModule", whose target FileExists sees.
bool IsProbedForWriteAccess(const UpdateEntry& entry, bool target_exists);

// The write-access check of one entry: when IsProbedForWriteAccess, opens
// its installed copy for update and closes it again untouched. target
// (capacity bytes) receives the installed path whenever it can be formed.
// True when the entry passes (nothing to probe, or the copy opened); false
// with *error set to the platform's error when the copy does not open, or
// to kErrorFilenameTooLong when the path does not fit (such a manifest is
// refused earlier, so an unformed path is never probed).
bool CheckEntryWriteAccess(const char* install, const UpdateEntry& entry,
                           char* target, std::size_t capacity,
                           platform::ErrorCode* error);

#endif  // VELMORA_DEPLOY_PATHS_H
