// Text helpers shared by the core.
#include "text/text.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Lowers only A to Z; every other byte, those above 0x7F included, comes back as is, so the result
// does not depend on the locale.
char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  }
  // The loop stops at the first terminator, and the strings are equal only when both ended
  // together: "ab" against "abc" compares '\0' with 'c' and is false.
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
  // vsnprintf returns the length the whole text needs, so a length equal to capacity leaves no
  // room for the terminator and also counts as not fitting.
  if (written < 0 || static_cast<std::size_t>(written) >= capacity) {
    out[0] = '\0';
    return false;
  }
  return true;
}

std::string MessageBlock(const std::string& caption, const std::string& text,
                         const char* indent) {
  std::string block = indent;
  block += "+-- " + caption + "\n";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    block += indent;
    block += line.empty() ? "|" : "| " + line;
    block += "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  block += indent;
  block += "+--\n";
  return block;
}
