// A process of our own that keeps a file in use under Wine, for the in-use
// scenarios (scripts/wine-run starts it as the program's companion):
//   velmora-wine-busy hold PATH   holds PATH open for reading, sharing
//                                 nothing, as another program may;
//   velmora-wine-busy run         only runs: copied into the installation,
//                                 it is a running program there;
//   velmora-wine-busy answer FILE CAPTION...
//                                 asks every visible window captioned so
//                                 (the words joined by spaces) that is no
//                                 message box, over and over, whether its
//                                 thread answers within kAnswerMilliseconds,
//                                 as Windows asks before it calls a window
//                                 "not responding"; appends "answered" or
//                                 "silent" to FILE for each question.
// Writes "ready" to standard output once it holds what it should, then
// waits until it is killed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr UINT kAnswerMilliseconds = 250;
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
  std::printf("ready\n");
  std::fflush(stdout);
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
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    HANDLE held = CreateFileA(argv[2], GENERIC_READ, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (held == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "cannot open %s: error %lu\n", argv[2],
                   GetLastError());
      return 1;
    }
  } else if (argc != 2 || std::strcmp(argv[1], "run") != 0) {
    std::fprintf(stderr,
                 "usage: velmora-wine-busy hold PATH | run | "
                 "answer FILE CAPTION...\n");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
