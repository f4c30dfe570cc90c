// Windows-style path resolution on POSIX: separators, names matched
// ignoring case, missing folders against missing names, forbidden names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/codepage.h"
#include "platform/posix/path.h"
#include "scratch_dir.h"
#include "text/codepage.h"

namespace {

using posix_path::LastComponent;
using posix_path::Outcome;
using posix_path::Resolution;
using posix_path::Resolve;

// Test fixture for path resolution: it creates real entries under the scratch root root_ with
// plain POSIX calls, each spelled exactly as given, so the tests can then look them up with other
// letter case and other separators and compare against the on-disk spelling.
class PosixPathTest : public scratch::ScratchTest {
 protected:
  PosixPathTest() : ScratchTest("velmora-path") {}
  // mkdir fails on an existing name or a missing parent, so each test creates a parent folder
  // before anything inside it, as the nested MakeFolder calls below do.
  void MakeFolder(const std::string& relative) {
    ASSERT_EQ(mkdir((root_ + "/" + relative).c_str(), 0755), 0) << relative;
  }
  void MakeFile(const std::string& relative) {
    // O_CREAT without O_EXCL or O_TRUNC leaves an existing file as it is; only the directory entry
    // matters here, so the descriptor is closed at once.
    const int fd =
        open((root_ + "/" + relative).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << relative;
    close(fd);
  }
};

TEST_F(PosixPathTest, MatchesEachComponentIgnoringCase) {
  MakeFolder("Install");
  MakeFolder("Install/ElmDll");
  MakeFile("Install/ElmDll/Core.DLL");
  // Every component differs in case from the disk and is joined with backslashes; Resolve must put
  // back the on-disk spelling of each one and report the full path, the containing folder and the
  // last name separately.
  const Resolution found = Resolve(
      (root_ + "\\INSTALL\\elmdll\\core.dll").c_str(), LastComponent::kLookUp);
  ASSERT_EQ(found.outcome, Outcome::kResolved);
  EXPECT_TRUE(found.exists);
  EXPECT_EQ(found.path, root_ + "/Install/ElmDll/Core.DLL");
  EXPECT_EQ(found.folder, root_ + "/Install/ElmDll");
  EXPECT_EQ(found.name, "Core.DLL");
}

// Three entries differ only in case, so a case-ignoring lookup has several candidates and the
// expected names show which one it picks.
TEST_F(PosixPathTest, PrefersTheExactNameThenTheFirstInByteOrder) {
  MakeFile("data");
  MakeFile("Data");
  MakeFile("DATA");
  // An exact byte match wins even though "DATA" and "Data" also match when case is ignored.
  const Resolution exact =
      Resolve((root_ + "/data").c_str(), LastComponent::kLookUp);
  EXPECT_EQ(exact.name, "data");
  // "dATA" matches no entry exactly; in byte order 'A' (0x41) sorts before 'a' (0x61), so of DATA,
  // Data and data the first is DATA.
  const Resolution folded =
      Resolve((root_ + "/dATA").c_str(), LastComponent::kLookUp);
  EXPECT_EQ(folded.name, "DATA");
  // With DATA gone, the same lookup falls back to the next in byte order, Data.
  ASSERT_EQ(unlink((root_ + "/DATA").c_str()), 0);
  const Resolution next =
      Resolve((root_ + "/dATA").c_str(), LastComponent::kLookUp);
  EXPECT_EQ(next.name, "Data");
}

TEST_F(PosixPathTest, NewNamesKeepTheirSpellingInTheFoundFolder) {
  MakeFolder("Backup");
  // The existing folder is corrected from "backup" to "Backup", while the missing last name keeps
  // its spelling "New.Dll", so a file created from this path lands inside the existing folder.
  const Resolution missing =
      Resolve((root_ + "/backup/New.Dll").c_str(), LastComponent::kLookUp);
  ASSERT_EQ(missing.outcome, Outcome::kResolved);
  // kResolved with exists false means the folder was found and only the last name is absent.
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.path, root_ + "/Backup/New.Dll");
}

TEST_F(PosixPathTest, SeparatorsMixAndCollapse) {
  MakeFolder("a");
  MakeFile("a/b");
  // Backslashes only; doubled and mixed separators; and a leading double backslash built by
  // dropping the first character of root_, which relies on root_ starting with "/". All three must
  // collapse to the same single-slash path.
  for (const std::string& path : {root_ + "\\a\\b", root_ + "//a\\\\/b",
                                  "\\\\" + root_.substr(1) + "/a/b"}) {
    const Resolution found = Resolve(path.c_str(), LastComponent::kLookUp);
    EXPECT_EQ(found.outcome, Outcome::kResolved) << path;
    EXPECT_TRUE(found.exists) << path;
    EXPECT_EQ(found.path, root_ + "/a/b") << path;
  }
  // A trailing separator survives in path as "/" while the folder component is corrected from "A"
  // to "a".
  const Resolution folder =
      Resolve((root_ + "\\A\\").c_str(), LastComponent::kLookUp);
  EXPECT_TRUE(folder.exists);
  EXPECT_EQ(folder.path, root_ + "/a/");
  // A lone backslash resolves to the file system root.
  const Resolution top = Resolve("\\", LastComponent::kLookUp);
  EXPECT_EQ(top.outcome, Outcome::kResolved);
  EXPECT_EQ(top.path, "/");
}

// Relative paths resolve against the process's current folder and stay relative in the result: no
// leading "./" in path, and a bare name gets "." as its folder.
TEST_F(PosixPathTest, RelativePathsStartAtTheCurrentFolder) {
  MakeFolder("Update");
  MakeFile("Update/VlmFile.upd");
  char previous[4096];
  // chdir changes the folder for the whole process, so the old one is saved and restored before
  // any expectation is checked.
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  const Resolution found =
      Resolve("update\\vlmfile.UPD", LastComponent::kLookUp);
  const Resolution bare = Resolve("Update", LastComponent::kLookUp);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(found.exists);
  EXPECT_EQ(found.path, "Update/VlmFile.upd");
  EXPECT_EQ(bare.folder, ".");
  EXPECT_EQ(bare.path, "Update");
}

// Each case separates a missing or non-folder component on the way, which gives kFolderMissing,
// from a missing last name, which still resolves with exists false; a regular file used as a
// folder and an empty path both count as a missing folder.
TEST_F(PosixPathTest, AMissingFolderIsNotAMissingName) {
  MakeFile("file");
  struct Case {
    std::string path;
    Outcome outcome;
    bool exists;
  };
  const Case cases[] = {
      {root_ + "/missing/name", Outcome::kFolderMissing, false},
      {root_ + "/missing/deeper/name", Outcome::kFolderMissing, false},
      {root_ + "/file/name", Outcome::kFolderMissing, false},
      {root_ + "/name", Outcome::kResolved, false},
      {"", Outcome::kFolderMissing, false},
  };
  for (const Case& c : cases) {
    const Resolution result = Resolve(c.path.c_str(), LastComponent::kLookUp);
    EXPECT_EQ(result.outcome, c.outcome) << c.path;
    // exists is compared only for resolved results, since a failed resolution leaves it without a
    // defined meaning here.
    if (result.outcome == Outcome::kResolved) {
      EXPECT_EQ(result.exists, c.exists) << c.path;
    }
  }
}

TEST_F(PosixPathTest, ForbiddenCharactersMakeTheNameInvalid) {
  MakeFolder("dir");
  const std::string forbidden[] = {"<", ">", ":",    "\"", "|",
                                   "?", "*", "\x01", "\t", "\x1f"};
  for (const std::string& c : forbidden) {
    // The forbidden character sits in the last component, inside an existing folder.
    const std::string last = root_ + "/dir/a" + c + "b";
    EXPECT_EQ(Resolve(last.c_str(), LastComponent::kLookUp).outcome,
              Outcome::kInvalidName)
        << c;
    // Even below a folder that does not exist: the name is checked first.
    const std::string middle = root_ + "/no" + c + "pe/file";
    // The forbidden character sits in a middle component whose folder is missing: kInvalidName
    // must win over kFolderMissing, and it does so for kPattern too, which relaxes only the last
    // component.
    EXPECT_EQ(Resolve(middle.c_str(), LastComponent::kLookUp).outcome,
              Outcome::kInvalidName)
        << c;
    EXPECT_EQ(Resolve(middle.c_str(), LastComponent::kPattern).outcome,
              Outcome::kInvalidName)
        << c;
  }
  // A pattern may hold anything in its last component.
  const Resolution pattern =
      Resolve((root_ + "/DIR/*.d?l").c_str(), LastComponent::kPattern);
  EXPECT_EQ(pattern.outcome, Outcome::kResolved);
  EXPECT_EQ(pattern.folder, root_ + "/dir");
  EXPECT_EQ(pattern.name, "*.d?l");
  // Characters that are fine on Windows stay fine.
  EXPECT_EQ(
      Resolve((root_ + "/a b+c,d;e=f[g]h\xE9").c_str(), LastComponent::kLookUp)
          .outcome,
      Outcome::kResolved);
}

// Each row is resolved under root_ and counts as resolving only when the outcome is kResolved and
// the entry exists.
TEST_F(PosixPathTest, TrimsTrailingDotsAndSpacesAsWin32) {
  MakeFolder("sub");
  MakeFile("sub/a.txt");
  // The entry "e." keeps its dot on disk, but lookups trim the dot, so neither "e." nor "e"
  // reaches it: both rows expect false.
  MakeFile("e.");
  struct Case {
    const char* path;
    bool resolves;  // to an existing entry
  };
  // As measured under Wine: the last component loses every trailing dot
  // and space, a folder on the way one trailing dot and no space.
  const Case cases[] = {
      {"sub/a.txt", true},   {"sub/a.txt.", true},   {"sub/a.txt..", true},
      {"sub/a.txt .", true}, {"sub/a.txt. .", true}, {"sub.", true},
      {"sub ", true},        {"sub./a.txt", true},   {"sub../a.txt", false},
      {"sub /a.txt", false}, {"sub. /a.txt", false}, {"sub ./a.txt", false},
      {"sub./", true},       {"e.", false},          {"e", false},
  };
  for (const Case& c : cases) {
    const Resolution found =
        Resolve((root_ + "/" + c.path).c_str(), LastComponent::kLookUp);
    EXPECT_EQ(found.outcome == Outcome::kResolved && found.exists, c.resolves)
        << c.path;
  }
  // A name that does not exist is trimmed the same way, so a file created from this result is
  // called "new.txt".
  const Resolution created =
      Resolve((root_ + "/new.txt. ").c_str(), LastComponent::kLookUp);
  ASSERT_EQ(created.outcome, Outcome::kResolved);
  EXPECT_EQ(created.path, root_ + "/new.txt");
}

// The disk holds the UTF-8 name, while the lookup passes single-byte text; the byte 0xC9 is
// converted to UTF-8 and then matched ignoring case, and the result keeps the on-disk spelling.
TEST_F(PosixPathTest, NamesAreTheUtf8OfWindows1252) {
  MakeFile("caf\xC3\xA9.txt");
  const Resolution found =
      Resolve((root_ + "/CAF\xC9.TXT").c_str(), LastComponent::kLookUp);
  ASSERT_EQ(found.outcome, Outcome::kResolved);
  EXPECT_TRUE(found.exists);
  EXPECT_EQ(found.name, "caf\xC3\xA9.txt");
  // The single byte 0x80 in a new name is converted to a three-byte UTF-8 sequence in the
  // resulting path.
  const Resolution created =
      Resolve((root_ + "/\x80.dll").c_str(), LastComponent::kLookUp);
  EXPECT_EQ(created.path, root_ + "/\xE2\x82\xAC.dll");
}

TEST(PosixCodepage, EveryByteHasAReadingThatComesBack) {
  // Each byte from 1 to 255 goes to UTF-8 and back and must come out unchanged; the check below
  // shows, for one, that 0x81 becomes the two bytes C2 81 rather than being dropped.
  for (int byte = 1; byte < 256; ++byte) {
    const std::string ansi(1, static_cast<char>(byte));
    EXPECT_EQ(posix_codepage::AnsiFromUtf8(Utf8FromAnsi(ansi)), ansi) << byte;
  }
  EXPECT_EQ(Utf8FromAnsi("\x80\x81\x9F\xE9"),
            "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9");
}

TEST(PosixCodepage, NamesOutsideWindows1252TakeWhatWindowsPutsThere) {
  struct Case {
    const char* utf8;
    const char* ansi;
  };
  // A character with no single-byte form becomes '?' for each UTF-16 unit, so a four-byte sequence
  // yields two; bytes that are not valid UTF-8, a truncated sequence and an overlong form also
  // turn into '?', one for each rejected byte as the expected values show.
  const Case cases[] = {
      {"m\xC4\x81"
       "c",
       "mac"},  // ā: best fit, as measured
      {"\xC5\x81"
       "odz",
       "Lodz"},                       // Ł
      {"\xE4\xB8\xAD.dll", "?.dll"},  // a character with no fit
      {"\xF0\x9F\x98\x80", "??"},     // two UTF-16 units
      {"bad\xE9.txt", "bad?.txt"},    // not UTF-8
      {"\xC3", "?"},                  // cut short
      {"\xC0\xAF", "??"},             // overlong
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posix_codepage::AnsiFromUtf8(c.utf8), c.ansi) << c.utf8;
  }
}

TEST(PosixPathPattern, MatchesWildcardsIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // Rows cover plain wildcard use, case folding, trailing dots and stars that may match nothing,
  // and the star rule under which a '?' right after a star must occur literally, so "*?" fails on
  // "ab".
  const Case cases[] = {
      {"*.dll", "core.dll", true},
      {"*.dll", "CORE.DLL", true},
      {"*.dll", ".dll", true},
      {"*.dll", "core.dll.old", false},
      {"*.dll", "core.dl", false},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"**x", "x", true},
      {"Core.dll", "core.DLL", true},
      {"c*e*.dll", "core.elm.dll", true},
      // Measured under Wine: dots and stars left in the pattern at the end
      // of the name are ignored.
      {"*.*", "noext", true},
      {"*.", "a.txt", true},
      {"a.*", "a", true},
      {"LICENSE.*", "LICENSE", true},
      {"*.*.*", "x", true},
      {"a.?", "a", false},
      {"a?", "a", false},
      {"a.txt?", "a.txt", false},
      // A star skips to the next character equal to the one after it, so
      // a '?' right after a star is looked for literally.
      {"*?", "ab", false},
      {"*?.txt", "a.txt", false},
      {"?*.txt", "a.txt", true},
      {"*b", "sub", true},
      {"*a", "maca.txt", false},
      // Case is ignored for the letters of Windows-1252 (UTF-8 here).
      {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", true},
      {"\xC5\xA0", "\xC5\xA1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posix_path::MatchesPattern(c.pattern, c.name), c.matches)
        << c.pattern << " " << c.name;
  }
}

TEST(PosixPathPattern, OrdersNamesIgnoringCaseThenByBytes) {
  // Names compare first with case folded and only on a tie by bytes, so "A.dll" precedes "a.dll"
  // but not the reverse, a shorter prefix sorts first, and a name is never less than itself.
  EXPECT_TRUE(posix_path::NameLess("a.dll", "B.dll"));
  EXPECT_TRUE(posix_path::NameLess("A.dll", "a.dll"));
  EXPECT_FALSE(posix_path::NameLess("a.dll", "A.dll"));
  EXPECT_TRUE(posix_path::NameLess("ab", "ABC"));
  EXPECT_FALSE(posix_path::NameLess("x", "x"));
  // '_' lies between the cases in byte order; folded, it follows letters.
  EXPECT_TRUE(posix_path::NameLess("Z", "_"));
  // Non-ASCII letters by their upper case: \xC3\xA9 is é, \xC3\x89 É.
  EXPECT_TRUE(posix_path::NameLess("\xC3\xA9",
                                   "\xC3\x89"
                                   "a"));
  // '_' sorts before the two-byte é because the folded comparison keeps '_' below bytes above
  // 0x7F.
  EXPECT_TRUE(posix_path::NameLess("_a", "\xC3\xA9"));
}

}  // namespace
