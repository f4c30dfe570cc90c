// What a run tells, and to whom: the message boxes of a run that someone
// watches, the log that an administrator reads afterwards, and the exit
// code that a deployment tool acts on. Every message of the updater goes
// through Tell, so that an unattended run, which must never show a window,
// writes each one to its log instead, with its caption and exact text.
#ifndef VELMORA_DEPLOY_REPORT_H
#define VELMORA_DEPLOY_REPORT_H

#include <cstddef>

#include "platform/platform.h"

// The exit codes of an unattended run: Windows Installer's numbers, which
// Intune, Configuration Manager and PDQ Deploy already interpret (and retry
// on kTryAgainLater by default). An interactive run always exits with 0.
enum class ExitCode : int {
  kSuccess = 0,           // everything installed or skipped by the rules
  kFailure = 1603,        // ERROR_INSTALL_FAILURE: anything else failed
  kNotInstalled = 1605,   // ERROR_UNKNOWN_PRODUCT: no installation
  kTryAgainLater = 1618,  // ERROR_INSTALL_ALREADY_RUNNING: held or running
  kNoManifest = 1619,     // ERROR_INSTALL_PACKAGE_OPEN_FAILED
  kDamagedFolder = 1620,  // ERROR_INSTALL_PACKAGE_INVALID: not as checked
  kWrongBase = 1642,      // ERROR_PATCH_TARGET_NOT_FOUND: another build
  kLogFailure = 1622,     // ERROR_INSTALL_LOG_FAILURE: /log cannot be opened
  kBadArguments = 1639,   // ERROR_INVALID_COMMAND_LINE
};

enum class LogLevel { kInfo, kWarning, kError };

// The longest text of one log event before it is turned into UTF-8: the
// largest message (the summary) with room for its caption.
constexpr std::size_t kLogTextCapacity = 16 * 1024;

// The reason the log gives for the outcome on its last line.
constexpr std::size_t kOutcomeReasonCapacity = 512;

struct RunReport {
  bool unattended = false;  // no window at all: messages go to the log only
  platform::AppendFile* log = nullptr;  // null: no log is written
  ExitCode outcome = ExitCode::kSuccess;
  char outcome_reason[kOutcomeReasonCapacity] = {};  // why, for the log
};

// Opens the log at path for appending. False, with the platform's error,
// when it cannot be opened; the report then has no log.
bool OpenLog(RunReport* report, const char* path);

// The log of a run that names none: <computer name>-velmora-update.log in
// the temporary folder, where Intune's collection of diagnostics looks.
// False when that path cannot be formed.
bool FormatDefaultLogPath(char* path, std::size_t capacity);

// Writes one event to the log, if there is one: the local time with its
// offset from UTC, the process id, the level and the text, on one line
// of UTF-8; a line break inside the text is written as the two characters
// "\n". A failure to write is ignored: the log never changes the run.
void Log(RunReport* report, LogLevel level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Says a message: logged with its caption, and shown as a box unless the
// run is unattended.
void Tell(RunReport* report, LogLevel level, const char* text,
          const char* caption);

// Records a failure of the run. A failure that a rerun mends by itself
// once another process has let go (kTryAgainLater) gives way to any other
// failure; the first reason of the kept outcome stays.
void NoteFailure(RunReport* report, ExitCode code, const char* reason);

// The exit code for the failure of an operation on the existing file
// `path` with `error`: kTryAgainLater when another process holds the file,
// kFailure otherwise.
ExitCode FailureFor(platform::ErrorCode error, const char* path);

// The most holders of one file that are named.
constexpr std::size_t kMaxNamedHolders = 8;

// What a holder does with the file, as the log and velmora-plan say it:
// "runs it", "has it loaded" or "has it open".
const char* HoldKindText(platform::HoldKind kind);

// Names in the log the processes that hold `path`, as far as the platform
// can tell, or says that none could be named.
void LogHolders(RunReport* report, const char* path);

// Logs how long the calls since `before` (a HolderWaitTotalMilliseconds
// reading) waited for another process to let go of `path`, if they did.
void LogHolderWait(RunReport* report, unsigned long before, const char* path);

// The last line of the log, the log closed, and the process's exit code:
// the outcome when unattended, 0 otherwise.
int FinishReport(RunReport* report);

#endif  // VELMORA_DEPLOY_REPORT_H
