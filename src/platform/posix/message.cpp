// Messages: no window on this build, so each message is a block on
// standard error, and the tool never waits for a key. The texts are
// Windows-1252, as MessageBoxA reads them; the block is UTF-8, so that a
// terminal shows what the box would.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/posix/internal.h"
#include "text/codepage.h"
#include "text/text.h"

namespace platform {

using namespace posix;

// A block on standard error never waits for anyone, seen or not.
bool HasVisibleDesktop() { return true; }

void ShowMessageBox(const char* text, const char* caption) {
  // MessageBoxA titles a box without caption "Error".
  const std::string block =
      MessageBlock(Utf8FromAnsi(caption == nullptr ? "Error" : caption),
                   Utf8FromAnsi(text == nullptr ? "" : text), "");
  // Anything the process left in stdio's buffer goes first.
  std::fflush(stderr);
  ErrorCode ignored = kErrorSuccess;
  WriteAll(STDERR_FILENO, reinterpret_cast<const unsigned char*>(block.data()),
           block.size(), &ignored);
}

}  // namespace platform
