// Windows-1252, the ANSI code page the Windows build reads its single-byte
// texts in, against the UTF-8 that Linux names and terminals use. The
// platform interface speaks Windows-1252; names on disk and the message
// blocks are UTF-8. The way back, from Windows-1252 to UTF-8, and the
// letter case of names are the core's (text/codepage.h).
#ifndef VELMORA_PLATFORM_POSIX_CODEPAGE_H
#define VELMORA_PLATFORM_POSIX_CODEPAGE_H

#include <string>

namespace posix_codepage {

// A UTF-8 name turned into Windows-1252 as FindFirstFileA turns a name into
// the ANSI code page: a character the code page lacks becomes its best fit
// (a letter without its accent, for one) or '?', one per UTF-16 unit; each
// byte that does not belong to a valid UTF-8 sequence becomes '?'.
std::string AnsiFromUtf8(const std::string& utf8);

}  // namespace posix_codepage

#endif  // VELMORA_PLATFORM_POSIX_CODEPAGE_H
