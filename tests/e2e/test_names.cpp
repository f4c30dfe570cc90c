// Names as Windows reads them, run end to end on every build: single-byte
// text as Windows-1252 against UTF-8 names on disk, trailing dots and
// spaces, names starting with a dot, wildcards; and, on the native build,
// entries that are neither files nor folders.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expect.h"
#include "harness.h"

namespace e2e {
namespace {

// A run that waits on a FIFO would hang the suite; it is killed instead.
constexpr long kNeverBlocksMicroseconds = 20 * 1000 * 1000;

const Message kNoWriteAccess{
    "Velmora4 Update",
    "Update error: Because you does not have write access to update one or "
    "more module\nPlease contact your system administrator in order to have "
    "your access rights modified."};

Message CopyFailure(const std::string& name, unsigned long error) {
  return {"Update WinMain",
          "CopyFile=" + name + ", error=" + std::to_string(error) + "\n"};
}

Message Refusal(const std::string& reason) {
  return {kUpdateCaption, "ERROR : File list (vlmfile.upd) line 1: " + reason +
                              "\nNothing was updated."};
}

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteRegistryPath(box.install());
    box.MakeFolder("install/elmdll");
  }
  Sandbox box;
};

// ---- Windows-1252 ---------------------------------------------------------

TEST_F(Names, ManifestBytesNameTheUtf8FilesAndShowAsUtf8) {
  // 0xE9 is é and 0x80 is the euro sign in Windows-1252.
  box.Write("update/vlmfile.upd", "caf\xE9.txt root\n\x80uro.txt elmdll\n");
  box.Write("update/caf\xC3\xA9.txt", "cafe");
  box.Write("update/\xE2\x82\xACuro.txt", "euro");
  ExpectMessages(box.Run({}),
                 {Summary("caf\xC3\xA9.txt\n\xE2\x82\xACuro.txt\n")});
  EXPECT_EQ(box.Read("install/caf\xC3\xA9.txt"), "cafe");
  EXPECT_EQ(box.Read("install/elmdll/\xE2\x82\xACuro.txt"), "euro");
}

TEST_F(Names, RegistryPathIsReadAsWindows1252) {
  box.MakeFolder("install/caf\xC3\xA9");
  box.WriteRegistryPath(box.install() + "/caf\xE9");
  box.Write("update/vlmfile.upd", "notes.txt root\n");
  box.Write("update/notes.txt", "n");
  ExpectMessages(box.Run({}), {Summary("notes.txt\n")});
  EXPECT_EQ(box.Read("install/caf\xC3\xA9/notes.txt"), "n");
}

TEST_F(Names, FoundNamesComeBackInWindows1252) {
  box.MakeFolder("install/Backup");
  // é is in Windows-1252; ā is not, and its best fit is a plain "a", a file
  // that does not exist, so the search finds a name that cannot be deleted.
  box.Write("install/Backup/\xC3\xA9.dll", "e");
  box.SetReadOnly("install/Backup/\xC3\xA9.dll");
  box.Write("install/Backup/\xC4\x81.dll", "a");
  ExpectMessages(box.Run({"remove"}), {DeleteFailure(box, "\xC3\xA9.dll", 5),
                                       DeleteFailure(box, "a.dll", 2)});
  EXPECT_EQ(box.Read("install/Backup/\xC3\xA9.dll"), "e");
  EXPECT_EQ(box.Read("install/Backup/\xC4\x81.dll"), "a");
}

// ---- Trailing dots and spaces ---------------------------------------------

TEST_F(Names, ManifestPartsEndingInADotAreRefused) {
  const std::string module =
      "the module name has a part that ends in a dot or a space";
  const std::string folder =
      "the folder name has a part that ends in a dot or a space";
  struct Case {
    const char* line;
    std::string reason;
  };
  // Windows would write x.dll over the installed one without a backup,
  // the rules having seen the extension ".", and install v.exe although
  // it is not installed yet.
  box.Write("install/elmdll/x.dll", "old x");
  const Case cases[] = {
      {"x.dll. elmdll\n", module}, {"v.exe. root\n", module},
      {"a.txt. root\n", module},   {"sub.\\a.txt root\n", module},
      {"a.txt sub.\n", folder},    {"a.txt elmdll/x.\n", folder},
  };
  box.Write("update/x.dll", "new x");
  box.Write("update/v.exe", "v");
  box.Write("update/a.txt", "a");
  for (const Case& c : cases) {
    box.Write("update/vlmfile.upd", c.line);
    const auto before = box.Tree();
    ExpectMessages(box.Run({}), {Refusal(c.reason)});
    EXPECT_EQ(box.Tree(), before) << c.line;
  }
}

TEST_F(Names, PathLosesTrailingDotsAndSpacesAsWin32Trims) {
  box.Write("update/vlmfile.upd", "notes.txt root\n");
  box.Write("update/notes.txt", "n");
  // The last component loses all of them; a folder on the way one dot and
  // no space: "install.\notes.txt" is install/notes.txt, while
  // "install..\notes.txt" and "install \notes.txt" name missing folders.
  box.WriteRegistryPath(box.install() + ".");
  ExpectMessages(box.Run({}), {Summary("notes.txt\n")});
  EXPECT_EQ(box.Read("install/notes.txt"), "n");
  for (const char* tail : {"..", " ", ". "}) {
    box.WriteRegistryPath(box.install() + tail);
    ExpectMessages(box.Run({}), {CopyFailure("notes.txt", 3), Summary("")});
  }
}

// ---- Names starting with a dot --------------------------------------------

TEST_F(Names, ANameStartingWithADotIsNotHidden) {
  box.Write("install/.txt", "old");
  box.SetReadOnly("install/.txt");
  box.Write("update/vlmfile.upd", "notes.txt root\n.txt root\n");
  box.Write("update/notes.txt", "n");
  box.Write("update/.txt", "new");
  const auto before = box.Tree();
  ExpectMessages(box.Run({}), {kNoWriteAccess});
  EXPECT_EQ(box.Tree(), before);
}

// ---- Wildcards --------------------------------------------------------------

TEST_F(Names, WildcardsMatchAsWindowsSearchMatches) {
  // A manifest name with wildcards reaches FindFirstFileA through the
  // installed-file test. When it matches, the write-access check cannot
  // open the name (123) and stops the update; when not, the copy fails.
  box.Write("install/LICENSE", "l");
  box.Write("install/ab", "ab");
  box.MakeFolder("install/Backup");
  struct Case {
    const char* line;
    bool matches;
  };
  const Case cases[] = {
      {"*.* root\n", true},  // a name without a dot too
      {"LICENSE.* root\n", true}, {"?b root\n", true}, {"a? root\n", true},
      {"l?? root\n", false},  // '?' is exactly one character
      {"*? root\n", false},   // after a star, '?' is looked for as it is
      {"*.txt root\n", false},
  };
  for (const Case& c : cases) {
    box.Write("update/vlmfile.upd", c.line);
    const std::string name(c.line, std::string(c.line).find(' '));
    const auto before = box.Tree();
    if (c.matches) {
      ExpectMessages(box.Run({}), {kNoWriteAccess});
    } else {
      ExpectMessages(box.Run({}), {CopyFailure(name, 123), Summary("")});
    }
    EXPECT_EQ(box.Tree(), before) << c.line;
  }
}

// ---- Entries that are neither files nor folders (native only) -------------

class SpecialFiles : public Names {
 protected:
  void SetUp() override {
    if (ToolSeesWindowsPaths()) {
      GTEST_SKIP() << "a Windows folder holds only files and folders";
    }
    Names::SetUp();
    options.kill_after_microseconds = kNeverBlocksMicroseconds;
  }
  void MakeFifo(const std::string& relative) {
    ASSERT_EQ(mkfifo((box.root() + "/" + relative).c_str(), 0644), 0);
  }
  RunOptions options;
};

TEST_F(SpecialFiles, AFifoManifestIsNotFound) {
  MakeFifo("update/vlmfile.upd");
  const RunResult result = box.Run({}, options);
  EXPECT_FALSE(result.killed);
  ExpectMessages(
      result, {{kUpdateCaption, "ERROR : File list (vlmfile.upd) not found"}});
}

TEST_F(SpecialFiles, AFifoRegistryCannotBeOpened) {
  ASSERT_EQ(unlink(box.registry().c_str()), 0);
  ASSERT_EQ(mkfifo(box.registry().c_str(), 0644), 0);
  const RunResult result = box.Run({}, options);
  EXPECT_FALSE(result.killed);
  ExpectMessages(result,
                 {{kUpdateCaption, "ERROR : Path not found in registry"},
                  {kUpdateCaption, "ERROR : Velmora directory not found"}});
}

TEST_F(SpecialFiles, AModuleThatIsNotARegularFileIsNotCopied) {
  MakeFifo("update/fifo.txt");
  ASSERT_EQ(symlink("/dev/zero", (box.update() + "/zero.txt").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (box.update() + "/null.txt").c_str()), 0);
  box.Write("update/vlmfile.upd",
            "fifo.txt root\nzero.txt root\nnull.txt root\n");
  const RunResult result = box.Run({}, options);
  EXPECT_FALSE(result.killed);
  ExpectMessages(result,
                 {CopyFailure("fifo.txt", 5), CopyFailure("zero.txt", 5),
                  CopyFailure("null.txt", 5), Summary("")});
  EXPECT_FALSE(box.Exists("install/fifo.txt"));
  EXPECT_FALSE(box.Exists("install/zero.txt"));
  EXPECT_FALSE(box.Exists("install/null.txt"));
}

}  // namespace
}  // namespace e2e
