// The progress of a long update on this build: one line on standard error,
// redrawn in place, and only when standard error is a terminal. Scripts,
// pipes and tests read the message blocks alone, byte for byte as without
// it. The line is erased before each message block (ProgressEnd).
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/posix/internal.h"
#include "text/codepage.h"

namespace platform {

namespace {

// A terminal cannot show more than a few redraws a second, and each costs
// a write: the copy's loop reports every chunk, the line follows at most
// this often.
constexpr long kRedrawIntervalNanoseconds = 100L * 1000 * 1000;
constexpr long kNanosecondsPerSecond = 1000L * 1000 * 1000;
constexpr std::size_t kBarWidth = 20;
// When the terminal does not say how wide it is.
constexpr std::size_t kAssumedTerminalWidth = 80;
constexpr char kBarDone = '#';
constexpr char kBarToDo = '-';
// Back to the start of the line, and everything to its end cleared.
constexpr char kReturnAndClear[] = "\r\033[K";

// The display's state lives here, beside the calls that use it, because
// the copy's data loop reports its bytes through ProgressAdvance without a
// handle: no copy call changes shape for the display.
struct Line {
  bool active = false;  // standard error is a terminal and a run is on
  bool drawn = false;   // something is on the terminal to erase
  unsigned long long total = 0;
  unsigned long long done = 0;
  std::string text;  // UTF-8
  struct timespec last_draw = {0, 0};
};
Line line;

// Writes straight to the terminal, past the fault seam that the tests put
// under the writes to files; an error only loses a redraw.
void WriteToTerminal(const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = write(STDERR_FILENO, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    left -= static_cast<std::size_t>(put);
  }
}

std::size_t TerminalWidth() {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return kAssumedTerminalWidth;
}

// The first `columns` characters of UTF-8 text: a line that wrapped could
// no longer be redrawn or erased in place.
std::string FirstColumns(const std::string& text, std::size_t columns) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    const bool starts_character = (byte & 0xC0) != 0x80;
    if (starts_character && count++ == columns) return text.substr(0, i);
  }
  return text;
}

void Draw() {
  const int saved = errno;
  const unsigned long long done =
      line.done < line.total ? line.done : line.total;
  const std::size_t filled =
      line.total == 0 ? kBarWidth
                      : static_cast<std::size_t>(done * kBarWidth / line.total);
  const unsigned percent =
      line.total == 0 ? 100 : static_cast<unsigned>(done * 100 / line.total);
  char tail[16];
  std::snprintf(tail, sizeof tail, "] %3u%%", percent);
  std::string shown = line.text + " [" + std::string(filled, kBarDone) +
                      std::string(kBarWidth - filled, kBarToDo) + tail;
  // The last column stays free: writing it moves some terminals' cursor to
  // the next line.
  shown = FirstColumns(shown, TerminalWidth() - 1);
  WriteToTerminal(kReturnAndClear + shown);
  line.drawn = true;
  clock_gettime(CLOCK_MONOTONIC, &line.last_draw);
  errno = saved;
}

bool RedrawDue() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long elapsed =
      static_cast<long long>(now.tv_sec - line.last_draw.tv_sec) *
          kNanosecondsPerSecond +
      (now.tv_nsec - line.last_draw.tv_nsec);
  return elapsed >= kRedrawIntervalNanoseconds;
}

}  // namespace

void ProgressBegin(const char* /*caption*/, unsigned long long total_bytes) {
  ProgressEnd();
  const int saved = errno;
  line.active = isatty(STDERR_FILENO) == 1;
  errno = saved;
  line.total = total_bytes;
  line.done = 0;
  line.text.clear();
}

void ProgressStep(const char* text, unsigned long long done_bytes) {
  if (!line.active) return;
  line.text = Utf8FromAnsi(text);
  line.done = done_bytes;
  Draw();
}

void ProgressAdvance(unsigned long long bytes) {
  if (!line.active) return;
  line.done += bytes;
  if (RedrawDue()) Draw();
}

void ProgressEnd() {
  if (line.drawn) {
    const int saved = errno;
    WriteToTerminal(kReturnAndClear);
    errno = saved;
  }
  line.active = false;
  line.drawn = false;
}

}  // namespace platform
