// The messages, the log and the exit code of a run. The log is written
// event by event, each line in one append, so that a run killed half-way
// leaves every line it reached and two runs sharing a log do not mix
// their lines.
#include "deploy/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_tests.h"
#include "platform/held.h"
#include "text/codepage.h"
#include "text/text.h"

namespace {

// The log lies in the temporary folder and is named after the computer, for example folder C:\Temp
// and computer PC1 give C:\Temp\PC1-velmora-update.log.
constexpr char kLogFileFormat[] = "%s\\%s-velmora-update.log";
constexpr std::size_t kComputerNameCapacity = 256;
// Room for the time, the process id and the level before the text.
constexpr std::size_t kLogPrefixCapacity = 64;
constexpr std::size_t kMinutesPerHour = 60;

// Every name is five characters wide, so the text starts in the same column on each line; a value
// outside the enum is logged as INFO.
const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "INFO ";
    case LogLevel::kWarning:
      return "WARN ";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO ";
}

// "\n" for each line break and "\r" for each carriage return, so that one
// event stays one line.
void EscapeLineBreaks(const char* text, char* out, std::size_t capacity) {
  std::size_t length = 0;
  // The loop stops while two bytes are still free, room for one escape pair, and leaves room for
  // the terminator; longer text is cut. The caller's buffer is twice kLogTextCapacity, so a text
  // from Log made only of line breaks still fits whole.
  for (const char* p = text; *p != '\0' && length + 2 < capacity; ++p) {
    if (*p == '\n' || *p == '\r') {
      out[length++] = '\\';
      out[length++] = *p == '\n' ? 'n' : 'r';
    } else {
      out[length++] = *p;
    }
  }
  out[length] = '\0';
}

void WriteEvent(RunReport* report, LogLevel level, const char* text) {
  if (report->log == nullptr) return;
  platform::LocalTime now;
  platform::LocalTimeNow(&now);
  // The offset is printed as its absolute value with a sign in front, for example -330 minutes
  // becomes "-05:30".
  const int offset = now.utc_offset_minutes < 0 ? -now.utc_offset_minutes
                                                : now.utc_offset_minutes;
  char prefix[kLogPrefixCapacity];
  FormatText(prefix, sizeof prefix,
             "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d %lu %s ", now.year,
             now.month, now.day, now.hour, now.minute, now.second,
             now.millisecond, now.utc_offset_minutes < 0 ? '-' : '+',
             offset / static_cast<int>(kMinutesPerHour),
             offset % static_cast<int>(kMinutesPerHour),
             platform::CurrentProcessId(), LevelName(level));
  char escaped[kLogTextCapacity * 2];
  EscapeLineBreaks(text, escaped, sizeof escaped);
  // Names are Windows-1252, as every program reads them; the log is UTF-8.
  const std::string line = prefix + Utf8FromAnsi(escaped) + "\n";
  platform::AppendBytes(report->log,
                        reinterpret_cast<const unsigned char*>(line.data()),
                        line.size());
}

const char* OutcomeText(ExitCode code) {
  switch (code) {
    case ExitCode::kSuccess:
      return "success";
    case ExitCode::kFailure:
      return "failure";
    case ExitCode::kNotInstalled:
      return "no installation";
    case ExitCode::kTryAgainLater:
      return "try again later";
    case ExitCode::kNoManifest:
      return "no manifest";
    case ExitCode::kDamagedFolder:
      return "the update folder is damaged";
    case ExitCode::kWrongBase:
      return "the update is for another build";
    case ExitCode::kLogFailure:
      return "the log cannot be opened";
    case ExitCode::kBadArguments:
      return "arguments not understood";
  }
  return "failure";
}

// Success gives way to a failure that a rerun mends by itself, and that to
// any other failure.
int Severity(ExitCode code) {
  switch (code) {
    case ExitCode::kSuccess:
      return 0;
    case ExitCode::kTryAgainLater:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

bool OpenLog(RunReport* report, const char* path) {
  // log is cleared first, so after a failed open every Log call does nothing.
  report->log = nullptr;
  return platform::OpenAppendFile(path, &report->log);
}

bool FormatDefaultLogPath(char* path, std::size_t capacity) {
  char folder[platform::kFoundNameCapacity];
  char computer[kComputerNameCapacity];
  if (!platform::TempFolder(folder, sizeof folder) ||
      !platform::ComputerName(computer, sizeof computer)) {
    return false;
  }
  return FormatText(path, capacity, kLogFileFormat, folder, computer);
}

void Log(RunReport* report, LogLevel level, const char* format, ...) {
  // Without an open log, nothing is formatted. vsnprintf cuts a longer text to kLogTextCapacity -
  // 1 characters; a negative result is a formatting error, and the event is dropped.
  if (report->log == nullptr) return;
  char text[kLogTextCapacity];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (written < 0) return;
  WriteEvent(report, level, text);
}

void Tell(RunReport* report, LogLevel level, const char* text,
          const char* caption) {
  // The message is logged in every run and shown only when the run is not unattended.
  Log(report, level, "message \"%s\": %s", caption, text);
  if (!report->unattended) ShowMessage(text, caption);
}

void NoteFailure(RunReport* report, ExitCode code, const char* reason) {
  // Only a strictly higher rank replaces the outcome, so the first reason of the highest rank
  // stays. For example, kTryAgainLater followed by kFailure gives kFailure, but kFailure followed
  // by kNoManifest keeps kFailure and its reason.
  if (Severity(code) <= Severity(report->outcome)) return;
  report->outcome = code;
  // The %.* precision cuts the reason to the field's size less one, leaving room for the
  // terminator.
  FormatText(report->outcome_reason, sizeof report->outcome_reason, "%.*s",
             static_cast<int>(sizeof report->outcome_reason - 1), reason);
}

ExitCode FailureFor(platform::ErrorCode error, const char* path) {
  return platform::IsHolderError(error, path) ? ExitCode::kTryAgainLater
                                              : ExitCode::kFailure;
}

const char* HoldKindText(platform::HoldKind kind) {
  switch (kind) {
    case platform::HoldKind::kRuns:
      return "runs it";
    case platform::HoldKind::kLoaded:
      return "has it loaded";
    case platform::HoldKind::kOpen:
      return "has it open";
  }
  return "holds it";
}

void LogHolders(RunReport* report, const char* path) {
  platform::Holder holders[kMaxNamedHolders];
  std::size_t count = 0;
  // At most kMaxNamedHolders processes are named. A failed search and an empty result are logged
  // the same way.
  if (!platform::FindHolders(path, holders, kMaxNamedHolders, &count) ||
      count == 0) {
    Log(report, LogLevel::kInfo,
        "no process could be named as the holder of %s", path);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Log(report, LogLevel::kInfo, "%s is held by %s (process %lu), which %s",
        path, holders[i].program, holders[i].process_id,
        HoldKindText(holders[i].kind));
  }
}

void LogHolderWait(RunReport* report, unsigned long before, const char* path) {
  // Both readings are unsigned, so the difference is correct even if the total wrapped around
  // between them.
  const unsigned long waited = platform::HolderWaitTotalMilliseconds() - before;
  if (waited == 0) return;
  Log(report, LogLevel::kWarning,
      "waited %lu ms for another process to let go of %s", waited, path);
}

int FinishReport(RunReport* report) {
  const int code = static_cast<int>(report->outcome);
  // A run with a window always exits with 0; its real outcome then appears only in the log line
  // below.
  const int exit_code = report->unattended ? code : 0;
  if (report->outcome == ExitCode::kSuccess) {
    Log(report, LogLevel::kInfo, "exit code %d: success", exit_code);
  } else if (report->unattended) {
    Log(report, LogLevel::kError, "exit code %d: %s: %s", exit_code,
        OutcomeText(report->outcome), report->outcome_reason);
  } else {
    Log(report, LogLevel::kError,
        "exit code 0, as every run with a window ends (unattended it would be "
        "%d: %s: %s)",
        code, OutcomeText(report->outcome), report->outcome_reason);
  }
  // The log is closed and its pointer cleared, so any later Log call does nothing.
  platform::CloseAppendFile(report->log);
  report->log = nullptr;
  return exit_code;
}
