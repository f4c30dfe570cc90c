// Windows-1252, the ANSI code page every program here reads its names and
// texts in, and UTF-8, the form Linux names and terminals use: the one
// reading of a byte, the one strict UTF-8 decoder, and the one letter case
// by which two names are the same file. The platform and the core both
// ask here; nothing else restates these rules.
#ifndef VELMORA_TEXT_CODEPAGE_H
#define VELMORA_TEXT_CODEPAGE_H

#include <cstddef>
#include <string>

// The character a Windows-1252 byte stands for. Every byte has one, and no
// two bytes share one: the five bytes that Windows-1252 leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of the same
// number, as MultiByteToWideChar reads them.
char32_t CharacterOfAnsiByte(unsigned char byte);

// The byte that stands for c in Windows-1252 exactly (no best fit). False
// when no byte does; *byte is set only on success.
bool AnsiByteOfCharacter(char32_t c, unsigned char* byte);

// Appends c (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendUtf8(char32_t c, std::string* out);

// Single-byte text read as Windows-1252, written as UTF-8; one-to-one.
std::string Utf8FromAnsi(const std::string& ansi);

// Decodes the character that starts at bytes[*at] (*at < size), strictly:
// no overlong form, no surrogate, nothing beyond U+10FFFF, no sequence cut
// short. True with *c set and *at past it; false with *at one byte further
// when no character starts there.
bool DecodeUtf8(const unsigned char* bytes, std::size_t size, std::size_t* at,
                char32_t* c);

// The characters of UTF-8 text; a byte that does not belong to a valid
// sequence stands for U+FFFD.
std::u32string DecodeUtf8Text(const std::string& utf8);

// The upper case by which Windows compares names, for the letters that
// Windows-1252 holds (ASCII, Latin-1 but for the division sign, and
// s, oe, z and y with their marks: Š Œ Ž Ÿ); every other character is its
// own upper case.
char32_t UpperCaseForNames(char32_t c);

// Windows-1252 text with each letter in that upper case: two names are one
// file exactly when their folded forms are equal.
std::string FoldAnsiCase(const std::string& ansi);

// True when the two Windows-1252 names are one file, letter case ignored.
bool SameAnsiName(const std::string& a, const std::string& b);

#endif  // VELMORA_TEXT_CODEPAGE_H
