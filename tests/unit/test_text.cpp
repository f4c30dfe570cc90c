// The rules that live once in src/text and that the platform, the planner
// and the packer all ask: the reading of a Windows-1252 byte, the strict
// UTF-8 decoder, the letter case of names, and the message box as text.
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "text/codepage.h"
#include "text/text.h"

namespace {

TEST(CodePage, EveryByteReadsAsACharacterOfItsOwn) {
  std::set<char32_t> characters;
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t c = CharacterOfAnsiByte(static_cast<unsigned char>(byte));
    characters.insert(c);
    unsigned char back = 0;
    ASSERT_TRUE(AnsiByteOfCharacter(c, &back)) << byte;
    EXPECT_EQ(back, byte);
  }
  EXPECT_EQ(characters.size(), 256u);
  // The euro sign, a byte Windows-1252 leaves undefined, the dagger, é.
  EXPECT_EQ(Utf8FromAnsi("\x80\x81\x86\xE9"),
            "\xE2\x82\xAC\xC2\x81\xE2\x80\xA0\xC3\xA9");
  unsigned char byte = 0;
  EXPECT_FALSE(AnsiByteOfCharacter(0x80, &byte));   // a C1 control
  EXPECT_FALSE(AnsiByteOfCharacter(0x3B1, &byte));  // alpha
}

TEST(Utf8Decoder, TakesStrictUtf8OnlyAndStepsOneByteOnAFault) {
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
    char32_t c;         // when it decodes
    std::size_t after;  // *at afterwards
  };
  const Case cases[] = {
      {"ASCII", "a", true, 'a', 1},
      {"two bytes", "\xC3\xA9", true, 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", true, 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x99\x82", true, 0x1F642, 4},
      {"cut short", "\xC3", false, 0, 1},
      {"overlong", "\xC0\x80", false, 0, 1},
      {"surrogate", "\xED\xA0\x80", false, 0, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, 0, 1},
      {"lead byte then ASCII", "\xE2(a", false, 0, 1},
      {"a lone continuation byte", "\x80", false, 0, 1},
  };
  for (const Case& test : cases) {
    std::size_t at = 0;
    char32_t c = 0;
    EXPECT_EQ(
        DecodeUtf8(reinterpret_cast<const unsigned char*>(test.bytes.data()),
                   test.bytes.size(), &at, &c),
        test.decodes)
        << test.name;
    if (test.decodes) {
      EXPECT_EQ(c, test.c) << test.name;
    }
    EXPECT_EQ(at, test.after) << test.name;
  }
  EXPECT_EQ(DecodeUtf8Text("a\xC3z"), U"a\uFFFDz");
}

TEST(NameCase, FoldsTheLettersOfWindows1252AsWindowsComparesNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Core.DLL", "core.dll", true},
      {"\xC4.dll", "\xE4.dll", true},                  // Ä ä
      {"\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF", true},  // Š Œ Ž Ÿ
      {"\xC9t\xC9", "\xE9t\xE9", true},                // É é
      {"\xD7", "\xF7", false},  // × and ÷ are no letters
      {"\xDF", "SS", false},    // ß has no capital of one letter
      {"\xB5", "\xB5", true},   // µ is its own
      {"a.dll", "a.dl", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(SameAnsiName(test.a, test.b), test.same)
        << test.a << " " << test.b;
  }
  EXPECT_EQ(UpperCaseForNames(0xE4), 0xC4u);
  EXPECT_EQ(UpperCaseForNames(0xFF), 0x178u);
  // A name on a Linux disk may hold letters Windows-1252 lacks: α stays.
  EXPECT_EQ(UpperCaseForNames(0x3B1), 0x3B1u);
  EXPECT_EQ(FoldAnsiCase("elmdll\\Sub\\\xE9"), "ELMDLL\\SUB\\\xC9");
}

TEST(MessageBlock, DrawsTheBoxWithItsCaptionAndEveryLine) {
  EXPECT_EQ(MessageBlock("Velmora4 Update", "first\n\nthird", "  "),
            "  +-- Velmora4 Update\n"
            "  | first\n"
            "  |\n"
            "  | third\n"
            "  +--\n");
  EXPECT_EQ(MessageBlock("Error", "", ""), "+-- Error\n|\n+--\n");
}

}  // namespace
