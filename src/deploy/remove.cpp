// Removal mode. Paths that do not fit are reported and skipped, never cut:
// a cut path could name, and delete, another file.
#include "deploy/remove.h"

#include <cstring>

#include "deploy/paths.h"
#include "platform/held.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "text/messages.h"
#include "text/text.h"

namespace {

// A report names the full path even when it is too long to delete.
constexpr std::size_t kLongestReportedPath =
    kInstallDirCapacity + sizeof "\\Backup\\" + platform::kFoundNameCapacity;
// The capacity adds the format, the longest reported path and the digits of the error code, so the
// message for a path too long to delete is still written in full.
constexpr std::size_t kDeleteMessageCapacity =
    sizeof messages::kDeleteFailureFormat + kLongestReportedPath +
    kMaxDecimalDigits;

// A held file leads to kTryAgainLater and a logged list of its holders; any other error leads to
// kFailure. NoteFailure keeps the most severe code, so one plain failure outweighs any number of
// held files, in whatever order they come.
void ReportDeleteFailure(const char* path, platform::ErrorCode error,
                         RunReport* report) {
  char message[kDeleteMessageCapacity];
  FormatText(message, sizeof message, messages::kDeleteFailureFormat, path,
             error);
  const bool held = platform::IsHolderError(error, path);
  if (held) LogHolders(report, path);
  NoteFailure(report, held ? ExitCode::kTryAgainLater : ExitCode::kFailure,
              "one or more backups were not deleted");
  Tell(report, LogLevel::kError, message, messages::kCaptionDeleteFailure);
}

void DeleteFound(const char* name, RunReport* report) {
  char path[kFoundPathCapacity];
  // A name that does not fit the 256-byte path is never deleted under a cut path; it is reported
  // under its full path from the larger buffer instead.
  if (!FormatText(path, sizeof path, "%s\\Backup\\%s", install_dir, name)) {
    // Name the file as Windows would name a path beyond its limit.
    char whole[kLongestReportedPath];
    FormatText(whole, sizeof whole, "%s\\Backup\\%s", install_dir, name);
    ReportDeleteFailure(whole, platform::kErrorFilenameTooLong, report);
    return;
  }
  // The wait total is read before the deletion, so LogHolderWait reports only the time waited for
  // this file. The error is taken right after DeleteOneFile, before logging can change it.
  const unsigned long waited = platform::HolderWaitTotalMilliseconds();
  const bool deleted = platform::DeleteOneFile(path);
  const platform::ErrorCode error = platform::LastError();
  LogHolderWait(report, waited, path);
  if (deleted) {
    Log(report, LogLevel::kInfo, "deleted the backup %s", path);
    return;
  }
  ReportDeleteFailure(path, error, report);
}

}  // namespace

void RemoveBackup(RunReport* report) {
  char pattern[kPathCapacity];
  // When the search pattern does not fit, nothing is deleted and the whole removal counts as
  // failed.
  if (!FormatText(pattern, sizeof pattern, "%s\\Backup\\*.dll", install_dir)) {
    Tell(report, LogLevel::kError, messages::kBackupSearchTooLong,
         messages::kCaptionUpdate);
    NoteFailure(report, ExitCode::kFailure,
                "the backup folder's path is too long");
    return;
  }
  platform::Search* search = nullptr;
  platform::FoundEntry entry;
  // SearchFirst returning false (no match, or no folder) skips straight to removing the folder;
  // SearchClose is called only for a search that was opened.
  if (platform::SearchFirst(pattern, &search, &entry)) {
    do {
      DeleteFound(entry.name, report);
    } while (platform::SearchNext(search, &entry));
    platform::SearchClose(search);
  }
  char backup_dir[kPathCapacity];
  if (FormatBackupDir(install_dir, backup_dir, sizeof backup_dir)) {
    // Failing to remove the folder, for example because files other than DLLs are left in it, is
    // only logged and does not change the outcome.
    if (platform::RemoveFolder(backup_dir)) {
      Log(report, LogLevel::kInfo, "removed the folder %s", backup_dir);
    } else {
      Log(report, LogLevel::kInfo, "the folder %s stays, error=%lu", backup_dir,
          platform::LastError());
    }
  }
}
