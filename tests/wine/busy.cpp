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
// Writes "ready" to standard output once it holds what it should, then
// waits until it is killed.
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

}  // namespace

int main(int argc, char** argv) {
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
      "| takeguard DIR | guard DIR FILE | answer FILE CAPTION...\n");
  return 2;
}
