// Update mode. Nothing is changed before the manifest has been read,
// checked for unsafe entries and every replaceable target has been opened
// for update; after that, each entry stands alone and a failure is reported
// and passed over, never undone.
#include "deploy/update.h"

#include <cstring>

#include "deploy/paths.h"
#include "deploy/verify.h"
#include "platform/file_tests.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "text/messages.h"
#include "text/text.h"

namespace {

constexpr char kDllExtension[] = ".dll";
constexpr char kExeExtension[] = ".exe";

constexpr std::size_t kRefusalCapacity = 512;

void AppendLine(Summary* summary, const char* format, const char* word) {
  char* end = summary->text + summary->length;
  const std::size_t room = sizeof summary->text - summary->length;
  if (FormatText(end, room, format, word)) {
    summary->length += std::strlen(end);
  }
}

bool HasExtension(const UpdateEntry& entry, const char* wanted) {
  char extension[kExtensionCapacity];
  ModuleExtension(entry.module_name, extension, sizeof extension);
  return std::strcmp(extension, wanted) == 0;
}

// What the progress display of a run counts: the bytes of every copy the
// run will make, backups and installs, and the modules it will install.
// Foreseen before the first copy from attributes alone (a search and a
// size per file, nothing opened), so that the run's own steps and their
// order stay as they are.
struct RunProgress {
  unsigned long long total_bytes = 0;
  unsigned long module_count = 0;
  // Per entry: the bytes of the copies of all entries before it.
  unsigned long long bytes_before[kMaxEntries] = {};
  unsigned long modules_done = 0;
};

unsigned long long SizeOrZero(const char* path) {
  unsigned long long bytes = 0;
  return platform::FileSize(path, &bytes) ? bytes : 0;
}

void ForeseeProgress(RunProgress* progress) {
  for (std::size_t i = 0; i < update_list.count; ++i) {
    const UpdateEntry& entry = update_list.entries[i];
    progress->bytes_before[i] = progress->total_bytes;
    char target[kPathCapacity];
    if (IsBuildNumberEntry(entry) ||
        !ResolveTargetPath(entry, target, sizeof target)) {
      continue;
    }
    const EntryDecision decision = DecideEntry(entry, FileExists(target));
    unsigned long long bytes = 0;
    if (decision.backs_up) bytes += SizeOrZero(target);
    if (decision.installs) {
      bytes += SizeOrZero(entry.module_name);
      ++progress->module_count;
    }
    progress->total_bytes += bytes;
  }
}

// Names the module an entry installs; its backup, made first, counts as
// part of it.
void StepProgress(const UpdateEntry& entry, std::size_t index,
                  RunProgress* progress) {
  ++progress->modules_done;
  // A module that turned up since the count was made must not read as
  // "4 of 3".
  if (progress->module_count < progress->modules_done) {
    progress->module_count = progress->modules_done;
  }
  char line[kProgressLineCapacity];
  FormatText(line, sizeof line, messages::kProgressModuleFormat,
             entry.module_name, progress->modules_done, progress->module_count);
  platform::ProgressStep(line, progress->bytes_before[index]);
}

void InstallEntry(const UpdateEntry& entry, std::size_t index,
                  const Verification& verification, RunProgress* progress,
                  Summary* summary) {
  char target[kPathCapacity];
  if (!ResolveTargetPath(entry, target, sizeof target)) return;
  // Saving the old copy leaves the target as it is, so its existence may
  // be asked first.
  const EntryDecision decision = DecideEntry(entry, FileExists(target));
  if (decision.installs) StepProgress(entry, index, progress);

  // The installed copy is saved first, whatever the install decision; a
  // module not installed yet simply has nothing to save.
  if (decision.backs_up) {
    char backup[kPathCapacity];
    if (FormatBackupPath(entry, backup, sizeof backup)) {
      platform::CopyFileOver(target, backup);
    }
  }

  if (!decision.installs) return;

  if (CopyModule(verification, index, entry.module_name, target)) {
    AddInstalledModule(summary, entry);
    return;
  }
  char message[kCopyMessageCapacity];
  FormatCopyFailure(entry, platform::LastError(), message, sizeof message);
  // The message takes the display down; the rest of the run gets a new
  // one, which again shows only if the rest lasts.
  ShowMessage(message, messages::kCaptionCopyFailure);
  platform::ProgressBegin(messages::kCaptionUpdate, progress->total_bytes);
}

}  // namespace

void BeginSummary(Summary* summary) {
  summary->length = 0;
  summary->text[0] = '\0';
  AppendLine(summary, "%s", messages::kSummaryHeader);
}

void AddInstalledModule(Summary* summary, const UpdateEntry& entry) {
  AppendLine(summary, messages::kSummaryModuleFormat, entry.module_name);
}

void AddStoredBuildNumber(Summary* summary, const UpdateEntry& entry) {
  AppendLine(summary, messages::kSummaryBuildNumberFormat, entry.folder_word);
}

void FormatCopyFailure(const UpdateEntry& entry, platform::ErrorCode error,
                       char* message, std::size_t capacity) {
  FormatText(message, capacity, messages::kCopyFailureFormat, entry.module_name,
             error);
}

void ModuleExtension(const char* module_name, char* extension,
                     std::size_t capacity) {
  extension[0] = '\0';
  const char* component = module_name;
  if (component[0] != '\0' && component[1] == ':') component += 2;
  for (const char* p = component; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') component = p + 1;
  }
  if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0) {
    return;
  }
  const char* dot = std::strrchr(component, '.');
  if (dot == nullptr) return;
  FormatText(extension, capacity, "%s", dot);
}

bool IsBackedUp(const UpdateEntry& entry) {
  return std::strcmp(entry.folder_word, kBackupFolderWord) == 0 &&
         HasExtension(entry, kDllExtension);
}

bool ShouldInstall(const UpdateEntry& entry, bool target_exists) {
  if (!HasExtension(entry, kDllExtension) &&
      !HasExtension(entry, kExeExtension)) {
    return true;
  }
  return IsAddModuleEntry(entry) || target_exists;
}

EntryDecision DecideEntry(const UpdateEntry& entry, bool target_exists) {
  EntryDecision decision;
  decision.build_number = IsBuildNumberEntry(entry);
  decision.backs_up = !decision.build_number && IsBackedUp(entry);
  decision.installs =
      !decision.build_number && ShouldInstall(entry, target_exists);
  return decision;
}

void RunUpdateMode() {
  if (!ReadUpdateList(kManifestName)) {
    ShowMessage(messages::kManifestNotFound, messages::kCaptionUpdate);
    return;
  }
  char refusal[kRefusalCapacity];
  if (!CheckUpdateListIsSafe(refusal, sizeof refusal)) {
    ShowMessage(refusal, messages::kCaptionUpdate);
    return;
  }
  // The update folder and the installation against the check file, before
  // anything is opened for update.
  Verification verification;
  VerifyUpdateFolder(update_list, &verification);
  if (VerifyRefuses(verification)) {
    char message[kVerifyMessageCapacity];
    FormatVerifyFailure(verification, message, sizeof message);
    ShowMessage(message, messages::kCaptionUpdate);
    return;
  }
  if (!CheckWriteAccess()) {
    ShowMessage(messages::kNoWriteAccess, messages::kCaptionUpdate);
    return;
  }

  char backup_dir[kPathCapacity];
  // Already known to fit; an existing folder is fine, and a folder that
  // cannot be made only makes the backups fail later.
  if (FormatBackupDir(backup_dir, sizeof backup_dir)) {
    platform::CreateFolder(backup_dir);
  }

  RunProgress progress;
  ForeseeProgress(&progress);
  platform::ProgressBegin(messages::kCaptionUpdate, progress.total_bytes);

  Summary summary;
  BeginSummary(&summary);
  for (std::size_t i = 0; i < update_list.count; ++i) {
    const UpdateEntry& entry = update_list.entries[i];
    if (DecideEntry(entry, false).build_number) {
      if (WriteBuildNumber(entry.folder_word)) {
        AddStoredBuildNumber(&summary, entry);
      }
      continue;
    }
    InstallEntry(entry, i, verification, &progress, &summary);
  }
  platform::ProgressEnd();
  ShowMessage(summary.text, messages::kCaptionUpdate);
}
