// Small text helpers shared by the core. Case is folded for the ASCII
// letters a to z only, whatever the locale.
#ifndef VELMORA_TEXT_TEXT_H
#define VELMORA_TEXT_TEXT_H

#include <cstddef>

// True when a and b are equal, ignoring ASCII case.
bool EqualsIgnoringCase(const char* a, const char* b);

// True when text begins with prefix, ignoring ASCII case.
bool StartsWithIgnoringCase(const char* text, const char* prefix);

// The most characters an unsigned number of 64 bits takes in decimal: the
// room a format leaves for each %lu or %llu.
constexpr std::size_t kMaxDecimalDigits = 20;

// Formats into out (capacity bytes, terminated). False, and out emptied,
// when the result does not fit: a path is never cut.
bool FormatText(char* out, std::size_t capacity, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Single-byte text read as Windows-1252, the code page every program of
// ours reads names in, written as UTF-8 into out (capacity bytes,
// terminated). Every byte has one reading: the five that Windows-1252
// leaves undefined stand for the C1 controls of the same number, as
// MultiByteToWideChar reads them. False, and out emptied, when the result
// does not fit.
bool Utf8FromWindows1252(const char* text, char* out, std::size_t capacity);

// The most bytes the UTF-8 form of one Windows-1252 byte takes.
constexpr std::size_t kMaxUtf8BytesPerCharacter = 3;

#endif  // VELMORA_TEXT_TEXT_H
