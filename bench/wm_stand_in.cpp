// The one part of a window manager that Wine waits for, for every window,
// while the Windows benchmark (bench/bench_wine.py) runs.
//
// Wine, before it takes down a managed window, waits until a window manager
// has marked it mapped (WM_STATE NormalState); under bare Xvfb, with none,
// it gives up after two seconds. On a desktop the mark comes at once, so
// without it every run that showed its progress window would be timed two
// seconds too long. This program marks each top-level window as soon as it
// is mapped, as a window manager would, until it is killed. It is the
// event-driven form of tests/wine/wm_state.cpp, which marks one window.
// Usage: velmora-bench-wm (the display comes from DISPLAY).
#include <X11/Xlib.h>

#include <cstdio>

namespace {

// ICCCM's WM_STATE: the state, then the icon window (none).
constexpr long kNormalState = 1;
constexpr int kWmStateItems = 2;
constexpr int kItemBits = 32;

// A window may be gone by the time it is marked; that is no failure.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "velmora-bench-wm: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreErrors);
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Ready: the benchmark starts timing once this line is out.
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.override_redirect) continue;
    // Xlib takes 32-bit items as longs.
    long state[kWmStateItems] = {kNormalState, None};
    XChangeProperty(display, event.xmap.window, wm_state, wm_state, kItemBits,
                    PropModeReplace, reinterpret_cast<unsigned char*>(state),
                    kWmStateItems);
    XFlush(display);
  }
}
