// Small text helpers shared by the core. Case is folded here for the ASCII
// letters a to z only, whatever the locale, as the updater's words are
// compared; names of files compare by text/codepage.h.
#ifndef VELMORA_TEXT_TEXT_H
#define VELMORA_TEXT_TEXT_H

#include <cstddef>
#include <string>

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

// A message box drawn as text, each row after indent and ending in a line
// feed: "+-- " and the caption, then each line of the text after "| " (a
// bare "|" for an empty one), then "+--". The one drawing of a box, for
// the POSIX build's messages and the planner's report alike.
std::string MessageBlock(const std::string& caption, const std::string& text,
                         const char* indent);

#endif  // VELMORA_TEXT_TEXT_H
