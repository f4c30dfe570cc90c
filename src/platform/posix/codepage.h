// Windows-1252, the ANSI code page the Windows build reads its single-byte
// texts in, against the UTF-8 that Linux names and terminals use. The
// platform interface speaks Windows-1252; names on disk and the message
// blocks are UTF-8.
#ifndef VELMORA_PLATFORM_POSIX_CODEPAGE_H
#define VELMORA_PLATFORM_POSIX_CODEPAGE_H

#include <string>

namespace posix_codepage {

// Single-byte text read as Windows-1252, written as UTF-8. Every byte has
// a reading (the five that Windows-1252 leaves undefined stand for the C1
// controls of the same number, as MultiByteToWideChar reads them).
std::string Utf8FromAnsi(const std::string& ansi);

// A UTF-8 name turned into Windows-1252 as FindFirstFileA turns a name into
// the ANSI code page: a character the code page lacks becomes its best fit
// (a letter without its accent, for one) or '?', one per UTF-16 unit; each
// byte that does not belong to a valid UTF-8 sequence becomes '?'.
std::string AnsiFromUtf8(const std::string& utf8);

// The characters of UTF-8 text; a byte that does not belong to a valid
// sequence stands for U+FFFD.
std::u32string Decode(const std::string& utf8);

// Upper case for the letters Windows-1252 holds (ASCII, Latin-1, and
// Š Œ Ž Ÿ); any other character is its own upper case.
char32_t UpperCase(char32_t c);

}  // namespace posix_codepage

#endif  // VELMORA_PLATFORM_POSIX_CODEPAGE_H
