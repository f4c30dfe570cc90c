// A process of our own that keeps a file in use under Wine, for the in-use
// scenarios (scripts/wine-run starts it as the program's companion):
//   velmora-wine-busy hold PATH      holds PATH open for reading, sharing
//                                    nothing, as another program may;
//   velmora-wine-busy hold PATH MS   the same, but lets go MS milliseconds
//                                    after velmora-update.exe has started,
//                                    as a scanner does;
//   velmora-wine-busy holdnew PATH MS
//                                    once another file is put in place at
//                                    PATH, holds it so for MS milliseconds;
//   velmora-wine-busy run            only runs: copied into the
//                                    installation, it is a running program
//                                    there;
//   velmora-wine-busy load PATH      loads the DLL at PATH (a real one,
//                                    such as velmora-wine-probe.dll copied
//                                    there, whose marker PATH.loaded it
//                                    deletes again), so that PATH is a
//                                    module of a running process;
//   velmora-wine-busy holders PATH   prints who holds PATH, as the tool's
//                                    platform layer finds them: a line
//                                    "PID KIND PROGRAM" each (KIND runs,
//                                    loaded or open), then "took MS ms";
//                                    ends at once;
//   velmora-wine-busy desktop        prints "visible" or "hidden": whether
//                                    a message box of this process would be
//                                    seen, as the tool asks it; ends;
//   velmora-wine-busy window         creates a window, never shown, and
//                                    destroys it; prints "created"; ends;
//   velmora-wine-busy append PATH TEXT
//                                    appends TEXT and a line break to the
//                                    file PATH as the tool appends to its
//                                    log; prints "appended" or "error N";
//                                    ends;
//   velmora-wine-busy cat PATH       prints the bytes of the file PATH
//                                    (a file of the prefix, such as a log in
//                                    %TEMP%, which the test cannot name
//                                    otherwise); ends;
//   velmora-wine-busy where          prints what the platform layer says of
//                                    the process: "folder F", "temp T",
//                                    "computer NAME" and "time YYYY-MM-DD
//                                    HH:MM:SS.mmm OFFSET" (minutes east of
//                                    UTC), or "error N" for one it could
//                                    not tell; ends;
//   velmora-wine-busy takeguard DIR  takes the guard of the folder DIR
//                                    and keeps it, as a run of the tool
//                                    that is going on does;
//   velmora-wine-busy guard DIR FILE keeps FILE while a run holds the
//                                    guard of the folder DIR, and none
//                                    while none does, asked through the
//                                    platform layer the tool uses;
//   velmora-wine-busy answer FILE CAPTION...
//                                    asks every visible window captioned so
//                                    (the words joined by spaces) that is
//                                    no message box, over and over, whether
//                                    its thread answers within
//                                    kAnswerMilliseconds, as Windows asks
//                                    before it calls a window "not
//                                    responding"; appends "answered" or
//                                    "silent" to FILE for each question.
// The modes that hold something write "ready" to standard output once
// they hold it, then wait until they are killed.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

constexpr DWORD kPollMilliseconds = 5;
constexpr char kToolName[] = "velmora-update.exe";

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

bool ToolIsRunning() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32First(snapshot, &entry); more && !found;
       more = Process32Next(snapshot, &entry)) {
    found = lstrcmpiA(entry.szExeFile, kToolName) == 0;
  }
  CloseHandle(snapshot);
  return found;
}

int Hold(const char* path, const char* milliseconds) {
  HANDLE held = CreateFileA(path, GENERIC_READ, 0, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s: error %lu\n", path, GetLastError());
    return 1;
  }
  Ready();
  if (milliseconds != NULL) {
    while (!ToolIsRunning()) Sleep(kPollMilliseconds);
    Sleep(static_cast<DWORD>(std::strtoul(milliseconds, NULL, 10)));
    CloseHandle(held);
  }
  Sleep(INFINITE);
  return 0;
}

// The identity of the file at `path` on its volume; false while there is
// none. Opened for its attributes only, sharing everything, so that
// nobody's rename or open is refused meanwhile.
bool FileIdentity(const char* path, ULONGLONG* identity) {
  const HANDLE file =
      CreateFileA(path, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!known) return false;
  *identity =
      (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Waits until another file is put in place at `path`, then holds it
// without sharing for `milliseconds`, as a scanner does with a file just
// written.
int HoldNew(const char* path, const char* milliseconds) {
  ULONGLONG first = 0;
  if (!FileIdentity(path, &first)) {
    std::fprintf(stderr, "cannot look at %s: error %lu\n", path,
                 GetLastError());
    return 1;
  }
  Ready();
  ULONGLONG now = first;
  while (!FileIdentity(path, &now) || now == first) Sleep(1);
  HANDLE held = INVALID_HANDLE_VALUE;
  // The tool may have it open for a moment itself.
  while (held == INVALID_HANDLE_VALUE) {
    held = CreateFileA(path, GENERIC_READ, 0, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
  }
  Sleep(static_cast<DWORD>(std::strtoul(milliseconds, NULL, 10)));
  CloseHandle(held);
  Sleep(INFINITE);
  return 0;
}

int WatchGuard(const char* folder, const char* flag) {
  Ready();
  bool shown = false;
  for (;;) {
    bool held = false;
    held = platform::IsFolderGuardHeld(folder, &held) && held;
    if (held && !shown) {
      HANDLE file = CreateFileA(flag, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, NULL);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      shown = true;
    } else if (!held && shown) {
      DeleteFileA(flag);
      shown = false;
    }
    Sleep(kPollMilliseconds);
  }
}

int TakeGuard(const char* folder) {
  platform::FolderGuard* guard = NULL;
  if (!platform::TakeFolderGuard(folder, 0, &guard)) {
    std::fprintf(stderr, "cannot take the guard of %s: error %lu\n", folder,
                 platform::LastError());
    return 1;
  }
  Ready();
  Sleep(INFINITE);
  return 0;
}

// Windows calls a window "not responding" after five seconds without an
// answer; a fifth of that leaves room for a loaded machine.
constexpr UINT kAnswerMilliseconds = 1000;
constexpr DWORD kAskEveryMilliseconds = 20;
// The window class of dialogs, message boxes among them.
constexpr char kDialogClass[] = "#32770";

struct Asking {
  std::string caption;
  HANDLE file;
};

BOOL CALLBACK AskWindow(HWND window, LPARAM context) {
  const Asking* asking = reinterpret_cast<const Asking*>(context);
  char text[256];
  char window_class[256];
  if (!IsWindowVisible(window) ||
      GetWindowTextA(window, text, sizeof text) == 0 ||
      asking->caption != text ||
      GetClassNameA(window, window_class, sizeof window_class) == 0 ||
      std::strcmp(window_class, kDialogClass) == 0) {
    return TRUE;
  }
  DWORD_PTR result = 0;
  const bool answered =
      SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                          kAnswerMilliseconds, &result) != 0;
  // A window destroyed while it was asked (the copy ended) was not silent.
  if (!answered && !IsWindow(window)) return TRUE;
  const char* line = answered ? "answered\n" : "silent\n";
  DWORD written = 0;
  WriteFile(asking->file, line, static_cast<DWORD>(std::strlen(line)), &written,
            NULL);
  return TRUE;
}

int Answer(int argc, char** argv) {
  Asking asking;
  for (int i = 3; i < argc; ++i) {
    if (i > 3) asking.caption += ' ';
    asking.caption += argv[i];
  }
  asking.file = CreateFileA(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (asking.file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s: error %lu\n", argv[2],
                 GetLastError());
    return 1;
  }
  Ready();
  for (;;) {
    EnumWindows(AskWindow, reinterpret_cast<LPARAM>(&asking));
    Sleep(kAskEveryMilliseconds);
  }
}

int Load(const char* path) {
  // By its full path: no search, whatever the folder holds.
  const HMODULE module = LoadLibraryExA(path, NULL, 0);
  if (module == NULL) {
    std::fprintf(stderr, "cannot load %s: error %lu\n", path, GetLastError());
    return 1;
  }
  // The probe DLL leaves a marker beside itself; the scenario's tree must
  // hold only what it put there.
  const std::string marker = std::string(path) + ".loaded";
  DeleteFileA(marker.c_str());
  Ready();
  Sleep(INFINITE);
  return 0;
}

const char* KindName(platform::HoldKind kind) {
  switch (kind) {
    case platform::HoldKind::kRuns:
      return "runs";
    case platform::HoldKind::kLoaded:
      return "loaded";
    case platform::HoldKind::kOpen:
      break;
  }
  return "open";
}

constexpr std::size_t kHoldersShown = 16;

int PrintHolders(const char* path) {
  platform::Holder holders[kHoldersShown];
  std::size_t count = 0;
  const DWORD start = GetTickCount();
  if (!platform::FindHolders(path, holders, kHoldersShown, &count)) {
    std::fprintf(stderr, "cannot look up %s: error %lu\n", path,
                 platform::LastError());
    return 1;
  }
  const DWORD took = GetTickCount() - start;
  for (std::size_t i = 0; i < count; ++i) {
    std::printf("%lu %s %s\n", holders[i].process_id, KindName(holders[i].kind),
                holders[i].program);
  }
  std::printf("took %lu ms\n", static_cast<unsigned long>(took));
  return 0;
}

int CreateOneWindow() {
  // A class of Windows' own: nothing to register.
  const HWND window =
      CreateWindowExA(0, "STATIC", "velmora-wine-busy", WS_POPUP, 0, 0, 10, 10,
                      NULL, NULL, GetModuleHandleA(NULL), NULL);
  if (window == NULL) {
    std::fprintf(stderr, "cannot create a window: error %lu\n", GetLastError());
    return 1;
  }
  DestroyWindow(window);
  std::printf("created\n");
  return 0;
}

int Append(const char* path, const char* text) {
  platform::AppendFile* file = NULL;
  const std::string line = std::string(text) + "\n";
  if (!platform::OpenAppendFile(path, &file) ||
      !platform::AppendBytes(
          file, reinterpret_cast<const unsigned char*>(line.data()),
          line.size())) {
    std::printf("error %lu\n", platform::LastError());
    platform::CloseAppendFile(file);
    return 0;
  }
  platform::CloseAppendFile(file);
  std::printf("appended\n");
  return 0;
}

int Cat(const char* path) {
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", GetLastError());
    return 1;
  }
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) {
    std::fwrite(buffer, 1, got, stdout);
  }
  CloseHandle(file);
  std::fflush(stdout);
  return 0;
}

int Where() {
  char text[MAX_PATH];
  if (platform::CurrentFolder(text, sizeof text)) {
    std::printf("folder %s\n", text);
  } else {
    std::printf("error %lu\n", platform::LastError());
  }
  if (platform::TempFolder(text, sizeof text)) {
    std::printf("temp %s\n", text);
  } else {
    std::printf("error %lu\n", platform::LastError());
  }
  if (platform::ComputerName(text, sizeof text)) {
    std::printf("computer %s\n", text);
  } else {
    std::printf("error %lu\n", platform::LastError());
  }
  platform::LocalTime now;
  platform::LocalTimeNow(&now);
  std::printf("time %04d-%02d-%02d %02d:%02d:%02d.%03d %d\n", now.year,
              now.month, now.day, now.hour, now.minute, now.second,
              now.millisecond, now.utc_offset_minutes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "append") == 0) {
    return Append(argv[2], argv[3]);
  }
  if (argc == 2 && std::strcmp(argv[1], "where") == 0) return Where();
  if (argc == 3 && std::strcmp(argv[1], "cat") == 0) return Cat(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "load") == 0) return Load(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "holders") == 0) {
    return PrintHolders(argv[2]);
  }
  if (argc == 2 && std::strcmp(argv[1], "desktop") == 0) {
    std::printf("%s\n", platform::HasVisibleDesktop() ? "visible" : "hidden");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "window") == 0) {
    return CreateOneWindow();
  }
  if (argc >= 4 && std::strcmp(argv[1], "answer") == 0) {
    return Answer(argc, argv);
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "hold") == 0) {
    return Hold(argv[2], argc == 4 ? argv[3] : NULL);
  }
  if (argc == 4 && std::strcmp(argv[1], "holdnew") == 0) {
    return HoldNew(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "takeguard") == 0) {
    return TakeGuard(argv[2]);
  }
  if (argc == 4 && std::strcmp(argv[1], "guard") == 0) {
    return WatchGuard(argv[2], argv[3]);
  }
  if (argc == 2 && std::strcmp(argv[1], "run") == 0) {
    Ready();
    Sleep(INFINITE);
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: velmora-wine-busy hold PATH [MS] | holdnew PATH MS | run "
      "| load PATH | holders PATH | desktop | window | append PATH TEXT "
      "| where | cat PATH | takeguard DIR | guard DIR FILE | answer FILE "
      "CAPTION...\n");
  return 2;
}
