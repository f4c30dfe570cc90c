// Update mode. Nothing is changed before the manifest has been read,
// checked for unsafe entries and every replaceable target has been opened
// for update; after that, each entry stands alone and a failure is reported
// and passed over, never undone.
#include "deploy/update.h"

#include <cstring>

#include "deploy/content.h"
#include "deploy/paths.h"
#include "deploy/report.h"
#include "deploy/verify.h"
#include "platform/file_tests.h"
#include "platform/held.h"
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
        !ResolveTargetPath(install_dir, entry, target, sizeof target)) {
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

// One entry's words as the manifest gives them, for the log.
constexpr char kEntryLogFormat[] = "line %u (%s %s %s)";
constexpr std::size_t kEntryLogCapacity = sizeof kEntryLogFormat +
                                          kModuleNameWidth + kFolderWordWidth +
                                          kActionWordWidth + kMaxDecimalDigits;

struct EntryName {
  char text[kEntryLogCapacity];
};

EntryName NameEntry(const UpdateEntry& entry) {
  EntryName name;
  FormatText(name.text, sizeof name.text, kEntryLogFormat, entry.line,
             entry.module_name, entry.folder_word[0] ? entry.folder_word : "-",
             entry.action_word[0] ? entry.action_word : "-");
  return name;
}

// The installed copy is saved first, whatever the install decision; a
// module not installed yet simply has nothing to save.
void BackUpEntry(const UpdateEntry& entry, const char* target,
                 const EntryDecision& decision,
                 const EntryVerification& checked, RunReport* report) {
  const EntryName name = NameEntry(entry);
  if (decision.installs && KeepsExistingBackup(entry, target, checked)) {
    Log(report, LogLevel::kInfo,
        "%s: backup kept: the installed copy is already the new module",
        name.text);
    return;
  }
  char backup[kPathCapacity];
  if (!FormatBackupPath(install_dir, entry, backup, sizeof backup)) return;
  const unsigned long waited = platform::HolderWaitTotalMilliseconds();
  if (platform::CopyFileOver(target, backup)) {
    LogHolderWait(report, waited, target);
    Log(report, LogLevel::kInfo, "%s: backed up to %s", name.text, backup);
    return;
  }
  const platform::ErrorCode error = platform::LastError();
  LogHolderWait(report, waited, target);
  if (error == platform::kErrorFileNotFound) {
    Log(report, LogLevel::kInfo, "%s: nothing to back up", name.text);
    return;
  }
  if (error == platform::kErrorPathNotFound) {
    // A module in a subfolder has its backup in a subfolder of Backup,
    // which the run never creates.
    Log(report, LogLevel::kInfo,
        "%s: not backed up: the folder of %s does not exist", name.text,
        backup);
    return;
  }
  Log(report, LogLevel::kError, "%s: backup to %s failed, error=%lu", name.text,
      backup, error);
  if (platform::IsHolderError(error, target)) LogHolders(report, target);
  NoteFailure(report, FailureFor(error, target),
              "an installed module could not be backed up");
}

void InstallEntry(const UpdateEntry& entry, std::size_t index,
                  const Verification& verification, RunProgress* progress,
                  Summary* summary, RunReport* report) {
  const EntryName name = NameEntry(entry);
  char target[kPathCapacity];
  if (!ResolveTargetPath(install_dir, entry, target, sizeof target)) return;
  // Saving the old copy leaves the target as it is, so its existence may
  // be asked first.
  const EntryDecision decision = DecideEntry(entry, FileExists(target));
  if (decision.installs) StepProgress(entry, index, progress);

  if (decision.backs_up) {
    BackUpEntry(entry, target, decision, verification.entries[index], report);
  }

  if (!decision.installs) {
    Log(report, LogLevel::kInfo,
        "%s: skipped: a .dll or .exe that is not installed (or is hidden) and "
        "not marked _AddModule",
        name.text);
    return;
  }

  const unsigned long waited = platform::HolderWaitTotalMilliseconds();
  if (CopyModule(verification, index, entry.module_name, target)) {
    LogHolderWait(report, waited, target);
    Log(report, LogLevel::kInfo, "%s: installed to %s", name.text, target);
    AddInstalledModule(summary, entry);
    return;
  }
  const platform::ErrorCode error = platform::LastError();
  LogHolderWait(report, waited, target);
  Log(report, LogLevel::kError,
      "%s: not installed: the copy to %s failed, "
      "error=%lu",
      name.text, target, error);
  if (platform::IsHolderError(error, target)) LogHolders(report, target);
  NoteFailure(report, FailureFor(error, target),
              "one or more modules were not installed");
  char message[kCopyMessageCapacity];
  FormatCopyFailure(entry, error, message, sizeof message);
  // The message takes the display down; the rest of the run gets a new
  // one, which again shows only if the rest lasts.
  Tell(report, LogLevel::kError, message, messages::kCaptionCopyFailure);
  if (!report->unattended) {
    platform::ProgressBegin(messages::kCaptionUpdate, progress->total_bytes);
  }
}

void StoreBuildNumber(const UpdateEntry& entry, Summary* summary,
                      RunReport* report) {
  const EntryName name = NameEntry(entry);
  if (!IsStorableBuildNumber(entry.folder_word)) {
    Log(report, LogLevel::kWarning,
        "%s: no build number stored: the value is empty or too long",
        name.text);
    return;
  }
  if (WriteBuildNumber(entry.folder_word)) {
    Log(report, LogLevel::kInfo, "%s: stored \"Build Number\" = %s", name.text,
        entry.folder_word);
    AddStoredBuildNumber(summary, entry);
    return;
  }
  Log(report, LogLevel::kError,
      "%s: \"Build Number\" could not be stored, error=%lu", name.text,
      platform::LastError());
  NoteFailure(report, ExitCode::kFailure, "the build number was not stored");
}

// After the check failed: every module line, each left as it was.
void LogNothingInstalled(RunReport* report) {
  for (std::size_t i = 0; i < update_list.count; ++i) {
    const UpdateEntry& entry = update_list.entries[i];
    if (IsBuildNumberEntry(entry)) continue;
    Log(report, LogLevel::kInfo,
        "%s: not installed: the update stopped before any module",
        NameEntry(entry).text);
  }
}

// The write-access check over the whole list, entry by entry, before
// anything is changed. False at the first installed copy that does not
// open, named in the log with its holders.
bool CheckWriteAccess(RunReport* report) {
  for (std::size_t i = 0; i < update_list.count; ++i) {
    const UpdateEntry& entry = update_list.entries[i];
    char target[kPathCapacity];
    platform::ErrorCode error = platform::kErrorSuccess;
    const unsigned long waited = platform::HolderWaitTotalMilliseconds();
    const bool passes = CheckEntryWriteAccess(install_dir, entry, target,
                                              sizeof target, &error);
    LogHolderWait(report, waited, target);
    if (passes) continue;
    Log(report, LogLevel::kError,
        "%s: %s cannot be opened for update, "
        "error=%lu",
        NameEntry(entry).text, target, error);
    const bool held = platform::IsHolderError(error, target);
    if (held) LogHolders(report, target);
    NoteFailure(report, held ? ExitCode::kTryAgainLater : ExitCode::kFailure,
                held ? "an installed module is in use by another process"
                     : "an installed module cannot be written");
    return false;
  }
  return true;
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

bool KeepsExistingBackup(const UpdateEntry& entry, const char* target,
                         const EntryVerification& checked) {
  if (!IsBackedUp(entry)) return false;
  if (checked.base == BaseCheck::kNew) return true;
  if (checked.base == BaseCheck::kOld) return false;
  const char* unread = nullptr;
  platform::ErrorCode error = platform::kErrorSuccess;
  return SameContent(target, entry.module_name, &unread, &error);
}

void RunUpdateMode(RunReport* report) {
  if (!ReadUpdateList(kManifestName)) {
    Tell(report, LogLevel::kError, messages::kManifestNotFound,
         messages::kCaptionUpdate);
    NoteFailure(report, ExitCode::kNoManifest,
                "the update folder has no readable manifest");
    return;
  }
  Log(report, LogLevel::kInfo, "manifest: %lu lines",
      static_cast<unsigned long>(update_list.count));
  char refusal[kRefusalCapacity];
  if (!CheckUpdateListIsSafe(install_dir, update_list, refusal,
                             sizeof refusal)) {
    Tell(report, LogLevel::kError, refusal, messages::kCaptionUpdate);
    NoteFailure(report, ExitCode::kFailure, "the manifest is refused");
    return;
  }
  // The update folder and the installation against the check file, before
  // anything is opened for update.
  Verification verification;
  VerifyUpdateFolder(install_dir, update_list, &verification);
  if (VerifyRefuses(verification)) {
    char message[kVerifyMessageCapacity];
    FormatVerifyFailure(verification, message, sizeof message);
    Tell(report, LogLevel::kError, message, messages::kCaptionUpdate);
    const bool damaged = verification.verdict == VerifyVerdict::kDamagedFolder;
    NoteFailure(report,
                damaged ? ExitCode::kDamagedFolder : ExitCode::kWrongBase,
                damaged ? "the update folder is damaged"
                        : "the update is for another build");
    LogNothingInstalled(report);
    return;
  }
  if (!CheckWriteAccess(report)) {
    Tell(report, LogLevel::kError, messages::kNoWriteAccess,
         messages::kCaptionUpdate);
    LogNothingInstalled(report);
    return;
  }

  char backup_dir[kPathCapacity];
  // Already known to fit; an existing folder is fine, and a folder that
  // cannot be made only makes the backups fail later.
  if (FormatBackupDir(install_dir, backup_dir, sizeof backup_dir)) {
    platform::CreateFolder(backup_dir);
  }

  RunProgress progress;
  ForeseeProgress(&progress);
  if (!report->unattended) {
    platform::ProgressBegin(messages::kCaptionUpdate, progress.total_bytes);
  }

  Summary summary;
  BeginSummary(&summary);
  bool deferred[kMaxEntries] = {};
  for (std::size_t i = 0; i < update_list.count; ++i) {
    const UpdateEntry& entry = update_list.entries[i];
    if (!DecideEntry(entry, false).build_number) {
      InstallEntry(entry, i, verification, &progress, &summary, report);
    } else if (report->unattended) {
      deferred[i] = true;
    } else {
      StoreBuildNumber(entry, &summary, report);
    }
  }
  // Unattended, the build number is what deployment tools detect the
  // update by: it is stored only for an installation that holds the build.
  for (std::size_t i = 0; i < update_list.count; ++i) {
    if (!deferred[i]) continue;
    if (report->outcome == ExitCode::kSuccess) {
      StoreBuildNumber(update_list.entries[i], &summary, report);
    } else {
      Log(report, LogLevel::kError, "%s: \"Build Number\" left as it was: %s",
          NameEntry(update_list.entries[i]).text, report->outcome_reason);
    }
  }
  platform::ProgressEnd();
  Tell(report, LogLevel::kInfo, summary.text, messages::kCaptionUpdate);
}
