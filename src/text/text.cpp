// Text helpers shared by the core.
#include "text/text.h"

#include <cstdarg>
#include <cstdio>

namespace {

char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The characters of bytes 0x80 to 0x9F; from 0xA0 on, each byte is the
// character of its own number.
constexpr char16_t kWindows1252Row8and9[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t Windows1252Character(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kWindows1252Row8and9[byte - 0x80];
  return byte;
}

}  // namespace

bool Utf8FromWindows1252(const char* text, char* out, std::size_t capacity) {
  if (capacity == 0) return false;
  std::size_t length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char16_t c = Windows1252Character(static_cast<unsigned char>(*p));
    unsigned char bytes[kMaxUtf8BytesPerCharacter];
    std::size_t count = 0;
    if (c < 0x80) {
      bytes[count++] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      bytes[count++] = static_cast<unsigned char>(0xC0 | (c >> 6));
      bytes[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      bytes[count++] = static_cast<unsigned char>(0xE0 | (c >> 12));
      bytes[count++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      bytes[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    if (capacity - length <= count) {
      out[0] = '\0';
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      out[length++] = static_cast<char>(bytes[i]);
    }
  }
  out[length] = '\0';
  return true;
}

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  }
  return *a == *b;
}

bool StartsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text == '\0' || FoldAscii(*text) != FoldAscii(*prefix)) return false;
  }
  return true;
}

bool FormatText(char* out, std::size_t capacity, const char* format, ...) {
  if (capacity == 0) return false;
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(out, capacity, format, args);
  va_end(args);
  if (written < 0 || static_cast<std::size_t>(written) >= capacity) {
    out[0] = '\0';
    return false;
  }
  return true;
}
