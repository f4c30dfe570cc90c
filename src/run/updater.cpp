// The run: the command line, the log, the installation lookup, the
// directory test, the guard, and one mode.
#include "run/updater.h"

#include "deploy/guard.h"
#include "deploy/paths.h"
#include "deploy/remove.h"
#include "deploy/report.h"
#include "deploy/update.h"
#include "platform/file_tests.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "text/messages.h"
#include "text/text.h"

#ifndef VELMORA_VERSION
#error "the build defines VELMORA_VERSION"
#endif

namespace {

constexpr std::size_t kLogPathCapacity = kPathCapacity;
// The log message naming a log path that cannot be opened, and its error.
constexpr std::size_t kLogMessageCapacity =
    sizeof messages::kLogNotOpened + kLogPathCapacity + kMaxDecimalDigits;
constexpr std::size_t kArgumentMessageCapacity =
    sizeof messages::kArgumentNotUnderstood + kArgumentWordCapacity;

// Opens the log the run writes to: the one named by /log, or, for an
// unattended run, the default one. False only when a log named by /log
// cannot be opened; the run must then do nothing else.
bool OpenRunLog(const Arguments& arguments, RunReport* report) {
  if (arguments.log_path[0] != '\0') {
    if (!arguments.log_path_too_long && OpenLog(report, arguments.log_path)) {
      return true;
    }
    const platform::ErrorCode error = arguments.log_path_too_long
                                          ? platform::kErrorFilenameTooLong
                                          : platform::LastError();
    char message[kLogMessageCapacity];
    FormatText(message, sizeof message, messages::kLogNotOpened,
               arguments.log_path, error);
    NoteFailure(report, ExitCode::kLogFailure, message);
    if (!report->unattended) ShowMessage(message, messages::kCaptionUpdate);
    return false;
  }
  char path[kLogPathCapacity];
  // Without a log of its own, an unattended run still goes on: its exit
  // code tells the outcome.
  if (report->unattended && FormatDefaultLogPath(path, sizeof path)) {
    OpenLog(report, path);
  }
  return true;
}

void LogStart(const char* text, const Arguments& arguments, RunReport* report) {
  Log(report, LogLevel::kInfo, "velmora-update %s started, arguments: %s",
      VELMORA_VERSION, text);
  Log(report, LogLevel::kInfo, "mode: %s, %s",
      arguments.removal ? "removal of the backups" : "update",
      report->unattended ? "unattended (no window)" : "interactive");
  char folder[kPathCapacity];
  if (platform::CurrentFolder(folder, sizeof folder)) {
    Log(report, LogLevel::kInfo, "update folder: %s", folder);
  }
}

}  // namespace

int RunUpdater(const char* text) {
  Arguments arguments;
  ParseArguments(text, &arguments);
  RunReport report;
  // A box that no one can see would hold the run, and the installation's
  // guard, until the deployment tool gives up on it.
  report.unattended = arguments.quiet || !platform::HasVisibleDesktop();
  if (!OpenRunLog(arguments, &report)) return FinishReport(&report);
  LogStart(text, arguments, &report);
  if (!arguments.understood) {
    char message[kArgumentMessageCapacity];
    FormatText(message, sizeof message, messages::kArgumentNotUnderstood,
               arguments.not_understood);
    Tell(&report, LogLevel::kError, message, messages::kCaptionUpdate);
    NoteFailure(&report, ExitCode::kBadArguments, message);
    return FinishReport(&report);
  }

  if (!ReadInstallDir()) {
    Tell(&report, LogLevel::kError, messages::kRegistryPathNotFound,
         messages::kCaptionUpdate);
  }
  Log(&report, LogLevel::kInfo, "installation folder: %s", install_dir);
  if (!IsDirectory(install_dir)) {
    Tell(&report, LogLevel::kError, messages::kDirectoryNotFound,
         messages::kCaptionUpdate);
    NoteFailure(&report, ExitCode::kNotInstalled,
                "the installation folder is not there");
    return FinishReport(&report);
  }
  // Two runs at once would back up each other's new modules over the old
  // ones, and a removal would delete backups as they are made.
  platform::FolderGuard* guard = nullptr;
  if (!TakeInstallGuard(install_dir, &guard)) {
    Tell(&report, LogLevel::kError, messages::kAnotherRunGoingOn,
         messages::kCaptionUpdate);
    NoteFailure(&report, ExitCode::kTryAgainLater,
                "another update or removal of this installation is running");
    return FinishReport(&report);
  }
  if (arguments.removal) {
    RemoveBackup(&report);
  } else {
    RunUpdateMode(&report);
  }
  // Only after the last message: a run started while the summary is shown
  // must still find this one going on.
  platform::ReleaseFolderGuard(guard);
  return FinishReport(&report);
}
