// Messages: no window on this build, so each message is a block on
// standard error, and the tool never waits for a key. The texts are
// Windows-1252, as MessageBoxA reads them; the block is UTF-8, so that a
// terminal shows what the box would.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/posix/codepage.h"
#include "platform/posix/internal.h"

namespace platform {

using namespace posix;

// A block on standard error never waits for anyone, seen or not.
bool HasVisibleDesktop() { return true; }

void ShowMessageBox(const char* text, const char* caption) {
  // MessageBoxA titles a box without caption "Error".
  std::string block = "+-- ";
  block += posix_codepage::Utf8FromAnsi(caption == nullptr ? "Error" : caption);
  block += "\n";
  const std::string body =
      posix_codepage::Utf8FromAnsi(text == nullptr ? "" : text);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = body.find('\n', start);
    const std::string line = body.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    block += line.empty() ? "|" : "| " + line;
    block += "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  block += "+--\n";
  // Anything the process left in stdio's buffer goes first.
  std::fflush(stderr);
  ErrorCode ignored = kErrorSuccess;
  WriteAll(STDERR_FILENO, reinterpret_cast<const unsigned char*>(block.data()),
           block.size(), &ignored);
}

}  // namespace platform
