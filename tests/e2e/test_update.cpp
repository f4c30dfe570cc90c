// Update mode, run end to end.
#include <string>
#include <vector>

#include "expect.h"
#include "harness.h"

namespace e2e {
namespace {

// The message of a refused update, expected word for word with its caption; the read-only test
// expects it as the only message, with the tree left as it was.
const Message kNoWriteAccess{
    "Velmora4 Update",
    "Update error: Because you does not have write access to update one or "
    "more module\nPlease contact your system administrator in order to have "
    "your access rights modified."};

// Builds the message a failed copy reports: CopyFailure("absent.txt", 2) gives caption "Update
// WinMain" and text "CopyFile=absent.txt, error=2\n". The numbers used below are Windows error
// codes: 2 file not found, 3 path not found, 5 access denied.
Message CopyFailure(const std::string& name, unsigned long error) {
  return {"Update WinMain",
          "CopyFile=" + name + ", error=" + std::to_string(error) + "\n"};
}

// An installation with an "elmdll" folder and a root executable.
class Update : public ::testing::Test {
 protected:
  // Every test starts from this installation: the registry's Path names the install folder, elmdll
  // holds "old core" and the root holds "old exe", so a later "old ..." read means the file was
  // left alone.
  void SetUp() override {
    box.WriteRegistryPath(box.install());
    box.MakeFolder("install/elmdll");
    box.Write("install/elmdll/core.dll", "old core");
    box.Write("install/velmora.exe", "old exe");
  }
  // A fresh sandbox for each test, since the test framework builds a new fixture per test.
  Sandbox box;
};

// A manifest line is "module folder", where "root" means the install folder itself and
// "_BuildNumber N" is stored in the registry; the summary lists the installed modules, then the
// build number line.
TEST_F(Update, TypicalUpdateBacksUpInstallsAndRecordsTheBuild) {
  box.Write("update/vlmfile.upd",
            "core.dll elmdll\nvelmora.exe root\n_BuildNumber 4.2.1\n");
  box.Write("update/core.dll", "new core");
  box.Write("update/velmora.exe", "new exe");
  ExpectMessages(box.Run({}), {Summary("core.dll\nvelmora.exe\n"
                                       "Update BuildNumber to: 4.2.1\n")});
  EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core");
  EXPECT_EQ(box.Read("install/velmora.exe"), "new exe");
  EXPECT_EQ(box.Read("install/Backup/core.dll"), "old core");
  // Only the elmdll module's old copy is expected in Backup; the replaced root executable leaves
  // none there.
  EXPECT_FALSE(box.Exists("install/Backup/velmora.exe"));
  unsigned long type = 0;
  std::vector<unsigned char> data;
  ASSERT_TRUE(box.RegistryValue("Build Number", &type, &data));
  EXPECT_EQ(type, 1u);  // REG_SZ
  EXPECT_EQ(data, SzData("4.2.1"));
  // The Path value the fixture wrote is still there after the run.
  ASSERT_TRUE(box.RegistryValue("Path", &type, &data));
  EXPECT_EQ(data, SzData(box.install()));
}

TEST_F(Update, MissingManifestChangesNothing) {
  const auto before = box.Tree();
  // Without a manifest the run shows a single error and touches no file.
  ExpectMessages(box.Run({}), {{"Velmora4 Update",
                                "ERROR : File list (vlmfile.upd) not found"}});
  EXPECT_EQ(box.Tree(), before);
}

TEST_F(Update, ManifestNameMatchesIgnoringCase) {
  // The manifest is found though its name differs in case from vlmfile.upd.
  box.Write("update/VlmFile.UPD", "notes.txt root\n");
  box.Write("update/notes.txt", "n");
  ExpectMessages(box.Run({}), {Summary("notes.txt\n")});
  EXPECT_EQ(box.Read("install/notes.txt"), "n");
}

TEST_F(Update, ReadOnlyInstalledModuleRefusesTheWholeUpdate) {
  box.Write("install/elmdll/extra.dll", "old extra");
  // One read-only installed target is enough: core.dll is not replaced, no Backup folder appears
  // (the tree equals the one before) and no build number is stored.
  box.SetReadOnly("install/elmdll/extra.dll");
  box.Write("update/vlmfile.upd",
            "core.dll elmdll\nextra.dll elmdll\n_BuildNumber 9\n");
  box.Write("update/core.dll", "new core");
  box.Write("update/extra.dll", "new extra");
  const auto before = box.Tree();
  ExpectMessages(box.Run({}), {kNoWriteAccess});
  EXPECT_EQ(box.Tree(), before);
  unsigned long type = 0;
  std::vector<unsigned char> data;
  EXPECT_FALSE(box.RegistryValue("Build Number", &type, &data));
}

TEST_F(Update, PreCheckSkipsAddModuleHiddenSystemAndBuildNumberLines) {
  // Each of these targets is read-only, yet none is examined, so the
  // update goes ahead.
  box.Write("install/elmdll/added.dll", "old added");
  box.SetReadOnly("install/elmdll/added.dll");
  box.Write("install/elmdll/hidden.dll", "old hidden");
  // 0x2 is the hidden attribute bit.
  box.SetDosAttributes("install/elmdll/hidden.dll", 0x2);
  box.SetReadOnly("install/elmdll/hidden.dll");
  box.Write("install/system.exe", "old system");
  // 0x4 is the system attribute bit.
  box.SetDosAttributes("install/system.exe", 0x4);
  box.SetReadOnly("install/system.exe");
  box.Write("update/vlmfile.upd",
            "core.dll elmdll\n"
            "added.dll elmdll _addmodule\n"
            "hidden.dll elmdll\n"
            "system.exe root\n"
            "_BuildNumber 5\n");
  box.Write("update/core.dll", "new core");
  box.Write("update/added.dll", "new added");
  box.Write("update/hidden.dll", "new hidden");
  box.Write("update/system.exe", "new system");
  // The "_AddModule" copy onto its read-only target fails and is reported
  // after core.dll went in; hidden and system targets do not count as
  // installed, so those entries are skipped without a word.
  ExpectMessages(box.Run({}), {CopyFailure("added.dll", 5),
                               Summary("core.dll\n"
                                       "Update BuildNumber to: 5\n")});
  EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core");
  EXPECT_EQ(box.Read("install/elmdll/added.dll"), "old added");
  EXPECT_EQ(box.Read("install/elmdll/hidden.dll"), "old hidden");
  EXPECT_EQ(box.Read("install/system.exe"), "old system");
  // The hidden DLL is still backed up: the backup does not ask.
  EXPECT_EQ(box.Read("install/Backup/hidden.dll"), "old hidden");
}

TEST_F(Update, InstallDecisionFollowsExtensionActionWordAndTarget) {
  box.MakeFolder("install/plugins");
  box.Write("install/plugins/have.dll", "old have");
  // missing.dll and new.exe have no installed target and no "_AddModule", so they are skipped;
  // added.dll is copied because of its action word; have.dll and UPPER.DLL replace existing files;
  // readme.txt and LICENSE are copied although nothing was installed under their names.
  box.Write("update/vlmfile.upd",
            "missing.dll plugins\n"
            "added.dll plugins _AddModule\n"
            "have.dll plugins\n"
            "new.exe root\n"
            "readme.txt plugins\n"
            "LICENSE root\n"
            "UPPER.DLL elmdll\n");
  for (const char* name : {"missing.dll", "added.dll", "have.dll", "new.exe",
                           "readme.txt", "LICENSE", "UPPER.DLL"}) {
    box.Write(std::string("update/") + name, std::string("new ") + name);
  }
  box.Write("install/elmdll/UPPER.DLL", "old upper");
  ExpectMessages(box.Run({}), {Summary("added.dll\nhave.dll\nreadme.txt\n"
                                       "LICENSE\nUPPER.DLL\n")});
  EXPECT_FALSE(box.Exists("install/plugins/missing.dll"));
  EXPECT_FALSE(box.Exists("install/new.exe"));
  EXPECT_EQ(box.Read("install/plugins/added.dll"), "new added.dll");
  EXPECT_EQ(box.Read("install/plugins/have.dll"), "new have.dll");
  EXPECT_EQ(box.Read("install/plugins/readme.txt"), "new readme.txt");
  EXPECT_EQ(box.Read("install/LICENSE"), "new LICENSE");
  EXPECT_EQ(box.Read("install/elmdll/UPPER.DLL"), "new UPPER.DLL");
  // An upper-case DLL extension is another kind of file: never backed up.
  EXPECT_FALSE(box.Exists("install/Backup/UPPER.DLL"));
  // The Backup folder is made even when no backup copy lands in it.
  EXPECT_TRUE(box.IsFolder("install/Backup"));
}

TEST_F(Update, FailedCopiesAreReportedAndTheRunGoesOn) {
  box.Write("update/vlmfile.upd",
            "absent.txt root\n"
            "\n"
            "notes.txt nofolder\n"
            "after.txt root\n");
  box.Write("update/notes.txt", "n");
  box.Write("update/after.txt", "a");
  // The blank second line makes four entries, so four messages: three copy failures and the
  // summary of after.txt.
  const RunResult result = box.Run({});
  // A blank line is an entry with an empty module name, whose copy fails.
  ASSERT_EQ(result.messages.size(), 4u) << result.err;
  // The second message is passed back as itself so that any error number is accepted for the empty
  // name; its caption and text prefix are checked on their own just below.
  ExpectMessages(result, {CopyFailure("absent.txt", 2), result.messages[1],
                          CopyFailure("notes.txt", 3), Summary("after.txt\n")});
  EXPECT_EQ(result.messages[1].caption, "Update WinMain");
  EXPECT_EQ(result.messages[1].text.rfind("CopyFile=, error=", 0), 0u)
      << result.messages[1].text;
  EXPECT_EQ(box.Read("install/after.txt"), "a");
  // An unknown folder word gives error 3 and does not create that folder.
  EXPECT_FALSE(box.Exists("install/nofolder"));
}

// CopyFileA refuses to overwrite a hidden or read-only file. Such targets
// escape the write-access check (hidden ones do not count as installed, and
// "_AddModule" skips it), so the copy itself must refuse them.
TEST_F(Update, ACopyOntoAHiddenOrReadOnlyTargetFailsAndChangesNothing) {
  box.Write("install/hidden.txt", "old hidden");
  box.SetDosAttributes("install/hidden.txt", 0x2);
  box.Write("install/both.txt", "old both");
  box.SetDosAttributes("install/both.txt", 0x2);
  box.SetReadOnly("install/both.txt");
  box.Write("install/locked.dll", "old locked");
  box.SetReadOnly("install/locked.dll");
  box.Write("update/vlmfile.upd",
            "hidden.txt root\nboth.txt root\nlocked.dll root _AddModule\n"
            "after.txt root\n");
  for (const char* name :
       {"hidden.txt", "both.txt", "locked.dll", "after.txt"}) {
    box.Write(std::string("update/") + name, std::string("new ") + name);
  }
  // Each of the three refused copies fails with access denied, and after.txt is still installed
  // after them.
  ExpectMessages(box.Run({}),
                 {CopyFailure("hidden.txt", 5), CopyFailure("both.txt", 5),
                  CopyFailure("locked.dll", 5), Summary("after.txt\n")});
  EXPECT_EQ(box.Read("install/hidden.txt"), "old hidden");
  EXPECT_EQ(box.DosAttributes("install/hidden.txt"), 0x2u);
  EXPECT_EQ(box.Read("install/both.txt"), "old both");
  EXPECT_TRUE(box.IsReadOnly("install/both.txt"));
  EXPECT_EQ(box.Read("install/locked.dll"), "old locked");
  EXPECT_EQ(box.Read("install/after.txt"), "new after.txt");
  // Nothing else was left beside them.
  std::vector<std::string> names;
  for (const auto& entry : box.TreeOf("install")) names.push_back(entry.first);
  // The listing shows "Backup/" with nothing in it: none of the refused targets was backed up, and
  // no temporary copy was left in the install folder.
  EXPECT_EQ(names, std::vector<std::string>({"Backup/", "after.txt", "both.txt",
                                             "elmdll/", "elmdll/core.dll",
                                             "hidden.txt", "locked.dll",
                                             "velmora.exe"}));
}

// A copy gives the new file the source's attributes and last-write time,
// whether the target is new or replaced.
TEST_F(Update, ACopyGivesTheTargetTheSourcesAttributesAndTime) {
  struct Case {
    const char* name;
    // The DOS bits set on the source; read-only is kept apart and set through SetReadOnly.
    unsigned source_bits;  // hidden 0x2, system 0x4
    bool source_read_only;
    bool target_exists;
    unsigned target_bits;
  };
  // shown.txt and all.txt are new targets; kept.txt replaces a plain file with a read-only system
  // source; plain.txt replaces a system target with a plain source, so its 0x4 must disappear.
  const Case cases[] = {
      {"shown.txt", 0x2, false, false, 0},
      {"kept.txt", 0x4, true, true, 0},
      {"all.txt", 0x6, true, false, 0},
      {"plain.txt", 0, false, true, 0x4},
  };
  std::string manifest;
  std::string summary;
  for (const Case& c : cases) {
    const std::string source = std::string("update/") + c.name;
    box.Write(source, std::string("new ") + c.name);
    if (c.source_bits != 0) box.SetDosAttributes(source, c.source_bits);
    if (c.source_read_only) box.SetReadOnly(source);
    if (c.target_exists) {
      const std::string target = std::string("install/") + c.name;
      box.Write(target, "old");
      if (c.target_bits != 0) box.SetDosAttributes(target, c.target_bits);
    }
    manifest += std::string(c.name) + " root\n";
    summary += std::string(c.name) + "\n";
  }
  box.Write("update/vlmfile.upd", manifest);
  // A system target is not refused the way hidden or read-only ones are, so all four copies go in
  // and appear in the summary in manifest order.
  ExpectMessages(box.Run({}), {Summary(summary)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = std::string("update/") + c.name;
    const std::string target = std::string("install/") + c.name;
    EXPECT_EQ(box.Read(target), std::string("new ") + c.name);
    // The target's bits equal the source's exactly, both the ones the source adds and the ones the
    // old target loses.
    EXPECT_EQ(box.DosAttributes(target), c.source_bits);
    EXPECT_EQ(box.IsReadOnly(target), c.source_read_only);
    // The last-write time is compared to the microsecond, so a copy that kept only whole seconds
    // would fail here.
    EXPECT_EQ(box.ModifiedMicroseconds(target),
              box.ModifiedMicroseconds(source));
  }
}

// A run killed between finishing a temporary and renaming it leaves it
// behind; the next copy into that folder deletes it, and only it.
TEST_F(Update, ACopyDeletesTheTemporariesAKilledRunLeftInItsFolder) {
  // Two leftovers of the temporary's shape in the folder the copy goes into; the read-only one
  // must go as well.
  box.Write("install/elmdll/.velmora-copy-a1b2c3", "torn");
  box.Write("install/elmdll/.velmora-copy-x9y8z7", "torn, read-only");
  box.SetReadOnly("install/elmdll/.velmora-copy-x9y8z7");
  // A name with the same prefix but a suffix of another shape, which the copy must keep.
  box.Write("install/elmdll/.velmora-copy-notes", "not ours");
  // A leftover in another folder, untouched because this run copies only into elmdll.
  box.Write("install/.velmora-copy-d4e5f6", "another folder");
  box.Write("update/core.dll", "new core");
  box.Write("update/vlmfile.upd", "core.dll elmdll\n");
  ExpectMessages(box.Run({}), {Summary("core.dll\n")});
  std::vector<std::string> names;
  for (const auto& entry : box.TreeOf("install")) names.push_back(entry.first);
  // After the run only the two torn temporaries of elmdll are gone; the listing is sorted, with
  // folders marked by a trailing slash.
  EXPECT_EQ(names, std::vector<std::string>(
                       {".velmora-copy-d4e5f6", "Backup/", "Backup/core.dll",
                        "elmdll/", "elmdll/.velmora-copy-notes",
                        "elmdll/core.dll", "velmora.exe"}));
}

TEST_F(Update, OnlyABuildNumber) {
  box.Write("update/vlmfile.upd", "_BuildNumber 7\n");
  // With no module lines the summary holds only the build number line.
  ExpectMessages(box.Run({}), {Summary("Update BuildNumber to: 7\n")});
  unsigned long type = 0;
  std::vector<unsigned char> data;
  ASSERT_TRUE(box.RegistryValue("Build Number", &type, &data));
  EXPECT_EQ(data, SzData("7"));
}

TEST_F(Update, BuildNumberLineWithoutValueStoresNothing) {
  // "_BuildNumber" with no value stores nothing; "_buildnumber 3" is read as a module named
  // _buildnumber going to folder "3".
  box.Write("update/vlmfile.upd", "_BuildNumber\n_buildnumber 3\n");
  box.Write("update/_buildnumber", "a module of that name");
  // The folder "3" must exist for that module's copy to succeed.
  box.MakeFolder("install/3");
  // Only the exact name marks a build number; the other is a module.
  ExpectMessages(box.Run({}), {Summary("_buildnumber\n")});
  unsigned long type = 0;
  std::vector<unsigned char> data;
  EXPECT_FALSE(box.RegistryValue("Build Number", &type, &data));
  EXPECT_EQ(box.Read("install/3/_buildnumber"), "a module of that name");
}

TEST_F(Update, SubpathModuleAndEmptyFolderWord) {
  box.MakeFolder("install/elmdll/sub");
  box.Write("install/elmdll/sub/deep.dll", "old deep");
  box.MakeFolder("update/sub");
  box.Write("update/sub/deep.dll", "new deep");
  box.Write("update/top.txt", "top");
  // The module's name may hold a subpath, copied from the same subpath of the update folder;
  // top.txt has no folder word at all.
  box.Write("update/vlmfile.upd", "sub\\deep.dll elmdll\ntop.txt\n");
  ExpectMessages(box.Run({}), {Summary("sub\\deep.dll\ntop.txt\n")});
  EXPECT_EQ(box.Read("install/elmdll/sub/deep.dll"), "new deep");
  // The backup would go to a subfolder of the backup folder that is never
  // made, so there is none, and nothing is said.
  EXPECT_FALSE(box.Exists("install/Backup/sub"));
  // No folder word: install_dir, two backslashes, the name.
  EXPECT_EQ(box.Read("install/top.txt"), "top");
}

TEST_F(Update, FoldersMatchIgnoringCaseAndKeepTheirNames) {
  box.MakeFolder("install/Plugins");
  box.Write("install/Plugins/Tool.DLL", "old");
  // "plugins" matches the installed "Plugins", and "tool.dll" matches "Tool.DLL".
  box.Write("update/vlmfile.upd", "tool.dll plugins\n");
  box.Write("update/tool.dll", "new");
  ExpectMessages(box.Run({}), {Summary("tool.dll\n")});
  EXPECT_EQ(box.Read("install/Plugins/Tool.DLL"), "new");
  // The copy keeps the installed names; no lower-case folder is created beside them.
  EXPECT_FALSE(box.Exists("install/plugins"));
}

TEST_F(Update, CrLfManifestReadsAsLf) {
  // Each carriage return is dropped with its line ending, so the names and the build number carry
  // none.
  box.Write("update/vlmfile.upd",
            "core.dll elmdll\r\nnotes.txt root\r\n_BuildNumber 8\r\n");
  box.Write("update/core.dll", "new core");
  box.Write("update/notes.txt", "n");
  ExpectMessages(box.Run({}), {Summary("core.dll\nnotes.txt\n"
                                       "Update BuildNumber to: 8\n")});
}

TEST_F(Update, OnlyTheFirstFiftyLinesAreUsed) {
  std::string manifest;
  std::string expected;
  // Sixty entries, each with its source present, so only the limit can stop the last ten.
  for (int i = 1; i <= 60; ++i) {
    const std::string name = "m" + std::to_string(i) + ".txt";
    manifest += name + " root\n";
    box.Write("update/" + name, name);
    if (i <= 50) expected += name + "\n";
  }
  box.Write("update/vlmfile.upd", manifest);
  ExpectMessages(box.Run({}), {Summary(expected)});
  // m50 is the last line used and m51 the first one left out.
  EXPECT_TRUE(box.Exists("install/m50.txt"));
  EXPECT_FALSE(box.Exists("install/m51.txt"));
}

TEST_F(Update, SummaryIsNeverCut) {
  // Fifty build numbers of 255 characters make a summary longer than the
  // 12,799 characters of the installed base's buffer; all of it is shown.
  std::string manifest;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    // Each number is 255 copies of one letter, cycling from 'a' to 'z' and starting again at the
    // 27th.
    std::string number(255, static_cast<char>('a' + i % 26));
    manifest += "_BuildNumber " + number + "\n";
    expected += "Update BuildNumber to: " + number + "\n";
  }
  box.Write("update/vlmfile.upd", manifest);
  const RunResult result = box.Run({});
  ExpectMessages(result, {Summary(expected)});
  // Each summary line is 23 characters of "Update BuildNumber to: " plus 255 plus the newline, 279
  // in all; fifty of them make 13,950, already past 12,799 before the header is counted.
  EXPECT_GT(std::string(kSummaryHeader).size() + expected.size(), 12799u);
}

TEST_F(Update, RepeatedRunOverwritesTheBackup) {
  box.Write("update/vlmfile.upd", "core.dll elmdll\n");
  box.Write("update/core.dll", "second core");
  box.MakeFolder("install/Backup");
  // A backup left by an earlier run, which this run must replace.
  box.Write("install/Backup/core.dll", "first backup");
  ExpectMessages(box.Run({}), {Summary("core.dll\n")});
  // The backup now holds the copy installed just before this run, not the earlier backup.
  EXPECT_EQ(box.Read("install/Backup/core.dll"), "old core");
  EXPECT_EQ(box.Read("install/elmdll/core.dll"), "second core");
}

}  // namespace
}  // namespace e2e
