// The one reading of a byte, the strict UTF-8 decoder and the letter case
// of names; the tables are the code page as MultiByteToWideChar applies
// it, measured under Wine.
#include "text/codepage.h"

namespace {

// Bytes below this value are ASCII and read as their own numbers. From this value up, each byte is
// looked up in kHighHalf.
constexpr unsigned char kFirstHighByte = 0x80;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kFirstSupplementary = 0x10000;
// Code points from here to kLastSurrogate are never produced by DecodeUtf8.
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;
// Latin-1 holds its own number as a byte from here on.
constexpr char32_t kFirstLatin1Byte = 0xA0;
constexpr char32_t kLastByte = 0xFF;

// The characters of bytes 0x80 to 0xFF.
constexpr std::size_t kHighBytes = 0x100 - kFirstHighByte;
// Indexed by byte minus 0x80, so byte 0x80 reads entry 0. AnsiByteOfCharacter searches the table
// in the other direction.
constexpr char16_t kHighHalf[kHighBytes] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6,
    0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018,
    0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161,
    0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3,
    0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC,
    0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5,
    0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE,
    0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0,
    0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9,
    0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2,
    0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD,
    0x00FE, 0x00FF,
};

// Latin-1's lower-case letters, but for the division sign, are their
// capitals' numbers plus this.
constexpr char32_t kLatin1CaseDistance = 0x20;
// With kLatin1CaseDistance, 0xE9 becomes 0xC9. 0xFF lies past this run, so its capital is found in
// kOtherCasePairs.
constexpr char32_t kFirstLatin1Lower = 0xE0;
constexpr char32_t kLastLatin1Lower = 0xFE;
constexpr char32_t kDivisionSign = 0xF7;

// The lower-case letters of Windows-1252 beyond ASCII and Latin-1's run,
// with their capitals.
struct CasePair {
  char32_t lower;
  char32_t upper;
};
// UpperCaseForNames checks these only after the ASCII and Latin-1 runs.
constexpr CasePair kOtherCasePairs[] = {
    {0xFF, 0x178},   // ÿ Ÿ
    {0x161, 0x160},  // š Š
    {0x153, 0x152},  // œ Œ
    {0x17E, 0x17D},  // ž Ž
};

}  // namespace

char32_t CharacterOfAnsiByte(unsigned char byte) {
  return byte < kFirstHighByte ? byte : kHighHalf[byte - kFirstHighByte];
}

bool AnsiByteOfCharacter(char32_t c, unsigned char* byte) {
  // The fast path covers ASCII, and also 0xA0 to 0xFF, which the table holds as their own numbers.
  // Any other character takes a linear search of the 128 entries. A character that is not found
  // returns false and leaves *byte unchanged.
  if (c < kFirstHighByte || (c >= kFirstLatin1Byte && c <= kLastByte)) {
    *byte = static_cast<unsigned char>(c);
    return true;
  }
  for (std::size_t i = 0; i < kHighBytes; ++i) {
    if (kHighHalf[i] == c) {
      *byte = static_cast<unsigned char>(kFirstHighByte + i);
      return true;
    }
  }
  return false;
}

// For example, 0xE9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|0x29=0xA9.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < kFirstSupplementary) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Each byte yields one character, so the output is at least as long as the input, and reserving
// the input's size saves the first reallocations.
std::string Utf8FromAnsi(const std::string& ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char byte : ansi) {
    AppendUtf8(CharacterOfAnsiByte(static_cast<unsigned char>(byte)), &out);
  }
  return out;
}

// The caller must ensure *at < size, because the lead byte is read unchecked. Every failure
// advances exactly one byte, so decoding resumes at the next byte.
bool DecodeUtf8(const unsigned char* bytes, std::size_t size, std::size_t* at,
                char32_t* c) {
  const unsigned char lead = bytes[*at];
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *c = lead;
    ++*at;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    least = kFirstSupplementary;
  } else {
    ++*at;
    return false;
  }
  // This catches a sequence that the end of the text cuts short, such as a lone 0xC3 as the last
  // byte.
  if (size - *at < length) {
    ++*at;
    return false;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = bytes[*at + i];
    if ((next & 0xC0) != 0x80) {
      ++*at;
      return false;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // least rejects overlong forms: C0 80 decodes to 0, which is below 0x80. ED A0 80 would give
  // 0xD800, a surrogate, and F4 90 80 80 would give 0x110000, which is above the limit.
  if (value < least || value > kLastCodePoint ||
      (value >= kFirstSurrogate && value <= kLastSurrogate)) {
    ++*at;
    return false;
  }
  *at += length;
  *c = value;
  return true;
}

// Each byte that starts no valid sequence becomes one U+FFFD, so "A\xC3" gives 'A' followed by
// U+FFFD.
std::u32string DecodeUtf8Text(const std::string& utf8) {
  const unsigned char* bytes =
      reinterpret_cast<const unsigned char*>(utf8.data());
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t at = 0;
  while (at < utf8.size()) {
    char32_t c = 0;
    out.push_back(DecodeUtf8(bytes, utf8.size(), &at, &c) ? c : kReplacement);
  }
  return out;
}

char32_t UpperCaseForNames(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c >= kFirstLatin1Lower && c <= kLastLatin1Lower && c != kDivisionSign) {
    return c - kLatin1CaseDistance;
  }
  for (const CasePair& pair : kOtherCasePairs) {
    if (c == pair.lower) return pair.upper;
  }
  return c;
}

// upper starts as the byte itself, so a byte with no capital, such as a digit, passes through
// unchanged. For example, 'a' (0x61) becomes 0x41.
std::string FoldAnsiCase(const std::string& ansi) {
  std::string folded = ansi;
  for (char& c : folded) {
    const unsigned char byte = static_cast<unsigned char>(c);
    unsigned char upper = byte;
    // The capital of a Windows-1252 letter is a Windows-1252 letter too.
    AnsiByteOfCharacter(UpperCaseForNames(CharacterOfAnsiByte(byte)), &upper);
    c = static_cast<char>(upper);
  }
  return folded;
}

// Folding maps byte to byte and keeps the length, so comparing sizes first skips the folding for
// names that cannot match.
bool SameAnsiName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && FoldAnsiCase(a) == FoldAnsiCase(b);
}
