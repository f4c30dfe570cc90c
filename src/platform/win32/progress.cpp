// The progress window of a long update: caption, one line naming what is
// being done, and a bar over the bytes of the whole run; no button, since
// an update cannot be stopped half-way safely. A thread of its own creates
// it and runs its message loop, so that it stays responsive (it can be
// moved, and Windows never marks it "not responding") while the main
// thread copies. It appears only once the run has lasted
// kProgressWindowDelayMilliseconds, and ProgressEnd returns only once the
// window is destroyed and its thread has ended, so no message box ever
// shares the screen with it.
#include <cstring>

#include "platform/win32/internal.h"

namespace platform {

namespace {

constexpr char kWindowClass[] = "VelmoraUpdateProgress";
constexpr int kClientWidth = 440;
constexpr int kClientHeight = 84;
constexpr int kMargin = 16;
constexpr int kLineHeight = 20;
constexpr int kBarHeight = 18;
// How often the window looks at what the main thread reported.
constexpr DWORD kRefreshMilliseconds = 100;
// The bar is redrawn only when its filled width changes by a step.
constexpr unsigned long long kBarSteps = 1000;
constexpr std::size_t kCaptionCapacity = 64;
constexpr std::size_t kLineCapacity = 600;

// What the main thread reports and the window thread draws.
struct Shared {
  CRITICAL_SECTION lock;
  char line[kLineCapacity];
  unsigned long long total;
  unsigned long long done;
};

// The display's state lives here, beside the calls that use it, because
// the copy's data loop reports its bytes through ProgressAdvance without a
// handle: no copy call changes shape for the display. `running`, `thread`
// and `stop` belong to the main thread; `shared` is read by the window
// thread under its lock.
struct Display {
  bool lock_ready;
  bool running;
  HANDLE thread;
  HANDLE stop;  // set by ProgressEnd: the window goes, the thread ends
  char caption[kCaptionCapacity];
  Shared shared;
};
Display display;

void CopyText(char* out, std::size_t capacity, const char* text) {
  const std::size_t length = std::strlen(text);
  const std::size_t kept = length < capacity ? length : capacity - 1;
  std::memcpy(out, text, kept);
  out[kept] = '\0';
}

// The filled part of the bar, in kBarSteps.
unsigned long long BarStep(unsigned long long done, unsigned long long total) {
  if (total == 0) return kBarSteps;
  if (done > total) done = total;
  return done * kBarSteps / total;
}

void Paint(HWND window) {
  char line[kLineCapacity];
  unsigned long long step = 0;
  EnterCriticalSection(&display.shared.lock);
  std::memcpy(line, display.shared.line, sizeof line);
  step = BarStep(display.shared.done, display.shared.total);
  LeaveCriticalSection(&display.shared.lock);

  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  RECT client;
  GetClientRect(window, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));

  HGDIOBJ old_font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  RECT text = {kMargin, kMargin, client.right - kMargin, kMargin + kLineHeight};
  DrawTextA(
      dc, line, -1, &text,
      DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
  SelectObject(dc, old_font);

  RECT bar = {kMargin, text.bottom + kMargin / 2, client.right - kMargin,
              text.bottom + kMargin / 2 + kBarHeight};
  FillRect(dc, &bar, GetSysColorBrush(COLOR_WINDOW));
  RECT filled = bar;
  filled.right =
      bar.left + static_cast<LONG>((bar.right - bar.left) * step / kBarSteps);
  FillRect(dc, &filled, GetSysColorBrush(COLOR_HIGHLIGHT));
  FrameRect(dc, &bar, GetSysColorBrush(COLOR_BTNSHADOW));
  EndPaint(window, &paint);
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                 LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      Paint(window);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_CLOSE:
      return 0;  // Alt+F4 too: the update cannot be stopped half-way
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

HWND CreateProgressWindow() {
  const HINSTANCE instance = GetModuleHandleA(NULL);
  WNDCLASSA window_class;
  std::memset(&window_class, 0, sizeof window_class);
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorA(NULL, IDC_ARROW);
  window_class.lpszClassName = kWindowClass;
  // A class registered by an earlier display of the run stays registered.
  if (RegisterClassA(&window_class) == 0 &&
      GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return NULL;
  }
  // A caption to move it by, and no system menu, hence no close button.
  const DWORD style = WS_POPUP | WS_CAPTION;
  const DWORD ex_style = WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW;
  RECT frame = {0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT work;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) {
    work.left = 0;
    work.top = 0;
    work.right = GetSystemMetrics(SM_CXSCREEN);
    work.bottom = GetSystemMetrics(SM_CYSCREEN);
  }
  const int x = work.left + (work.right - work.left - width) / 2;
  const int y = work.top + (work.bottom - work.top - height) / 2;
  HWND window =
      CreateWindowExA(ex_style, kWindowClass, display.caption, style, x, y,
                      width, height, NULL, NULL, instance, NULL);
  if (window == NULL) return NULL;
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  return window;
}

// The window thread: waits out the delay, then shows the window and keeps
// its messages flowing until ProgressEnd sets `stop`.
DWORD WINAPI RunWindow(LPVOID) {
  if (WaitForSingleObject(display.stop, kProgressWindowDelayMilliseconds) !=
      WAIT_TIMEOUT) {
    return 0;
  }
  HWND window = CreateProgressWindow();
  if (window == NULL) {
    WaitForSingleObject(display.stop, INFINITE);
    return 0;
  }
  char painted_line[kLineCapacity];
  unsigned long long painted_step = 0;
  EnterCriticalSection(&display.shared.lock);
  std::memcpy(painted_line, display.shared.line, sizeof painted_line);
  painted_step = BarStep(display.shared.done, display.shared.total);
  LeaveCriticalSection(&display.shared.lock);
  for (;;) {
    const DWORD woke = MsgWaitForMultipleObjects(
        1, &display.stop, FALSE, kRefreshMilliseconds, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0) break;
    MSG message;
    while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    bool changed = false;
    EnterCriticalSection(&display.shared.lock);
    const unsigned long long step =
        BarStep(display.shared.done, display.shared.total);
    if (step != painted_step ||
        std::strcmp(painted_line, display.shared.line) != 0) {
      std::memcpy(painted_line, display.shared.line, sizeof painted_line);
      painted_step = step;
      changed = true;
    }
    LeaveCriticalSection(&display.shared.lock);
    if (changed) {
      InvalidateRect(window, NULL, FALSE);
      UpdateWindow(window);
    }
  }
  DestroyWindow(window);
  return 0;
}

}  // namespace

void ProgressBegin(const char* caption, unsigned long long total_bytes) {
  ProgressEnd();
  const DWORD saved = GetLastError();
  if (!display.lock_ready) {
    InitializeCriticalSection(&display.shared.lock);
    display.lock_ready = true;
  }
  CopyText(display.caption, sizeof display.caption, caption);
  EnterCriticalSection(&display.shared.lock);
  display.shared.line[0] = '\0';
  display.shared.total = total_bytes;
  display.shared.done = 0;
  LeaveCriticalSection(&display.shared.lock);
  display.stop = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (display.stop != NULL) {
    display.thread = CreateThread(NULL, 0, RunWindow, NULL, 0, NULL);
    if (display.thread != NULL) {
      display.running = true;
    } else {
      CloseHandle(display.stop);
    }
  }
  SetLastError(saved);
}

void ProgressStep(const char* line, unsigned long long done_bytes) {
  if (!display.running) return;
  EnterCriticalSection(&display.shared.lock);
  CopyText(display.shared.line, sizeof display.shared.line, line);
  display.shared.done = done_bytes;
  LeaveCriticalSection(&display.shared.lock);
}

void ProgressAdvance(unsigned long long bytes) {
  if (!display.running) return;
  EnterCriticalSection(&display.shared.lock);
  display.shared.done += bytes;
  LeaveCriticalSection(&display.shared.lock);
}

void ProgressEnd() {
  if (!display.running) return;
  const DWORD saved = GetLastError();
  SetEvent(display.stop);
  WaitForSingleObject(display.thread, INFINITE);
  CloseHandle(display.thread);
  CloseHandle(display.stop);
  display.running = false;
  SetLastError(saved);
}

}  // namespace platform
