// The rules that decide what an update does with each entry.
#include <cstring>
#include <string>

#include "deploy/paths.h"
#include "deploy/update.h"
#include "gtest/gtest.h"
#include "run/arguments.h"
#include "settings/settings.h"

namespace {

// Builds an entry with every field zeroed. The strcpy calls take no bound, so callers pass words
// shorter than the entry's fields.
UpdateEntry Entry(const std::string& module, const std::string& folder,
                  const std::string& action = "") {
  UpdateEntry entry = {};
  std::strcpy(entry.module_name, module.c_str());
  std::strcpy(entry.folder_word, folder.c_str());
  std::strcpy(entry.action_word, action.c_str());
  return entry;
}

// ModuleExtension writes into a fixed buffer of kExtensionCapacity bytes. The result is returned
// as a string so the table compares values, not pointers.
std::string Extension(const std::string& name) {
  char extension[kExtensionCapacity];
  ModuleExtension(name.c_str(), extension, sizeof extension);
  return extension;
}

// The extension is taken from the last dot of the final component, and its letter case is kept. A
// backslash, a slash or a drive colon starts a new component. A component of only "." or ".." has
// no extension, while ".dll" and "trail." do.
TEST(DeployRules, Extension) {
  const std::pair<const char*, const char*> cases[] = {
      {"core.dll", ".dll"}, {"CORE.DLL", ".DLL"},
      {"a.b.exe", ".exe"},  {"noext", ""},
      {"dir.d\\noext", ""}, {"dir.d/noext", ""},
      {"trail.", "."},      {".", ""},
      {"..", ""},           {".dll", ".dll"},
      {"sub\\..", ""},      {"C:core.dll", ".dll"},
      {"C:", ""},           {"", ""},
      {"x.tar.gz", ".gz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Extension(c.first), c.second) << c.first;
}

// Where no target exists, a lower-case .dll or .exe is installed only with the action word
// _AddModule. That word is matched in any letter case but as the whole word, so "_AddModules"
// fails. "a.DLL" counts as another extension and is installed. When a target exists, the entry is
// always installed.
TEST(DeployRules, InstallDecision) {
  struct Case {
    const char* module;
    const char* action;
    bool target_exists;
    bool installed;
  };
  const Case cases[] = {
      {"notes.txt", "", false, true},
      {"notes", "", false, true},
      {"a.DLL", "", false, true},
      {"a.dll", "_AddModule", false, true},
      {"a.exe", "_ADDMODULE", false, true},
      {"a.dll", "", true, true},
      {"a.exe", "other", true, true},
      {"a.dll", "", false, false},
      {"a.exe", "_AddModules", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldInstall(Entry(c.module, "x", c.action), c.target_exists),
              c.installed)
        << c.module << " " << c.action << " " << c.target_exists;
  }
}

// Both tests are case-sensitive: the extension must be exactly ".dll" and the folder word exactly
// "elmdll".
TEST(DeployRules, BackupOnlyForLowerCaseDllsOfElmdll) {
  EXPECT_TRUE(IsBackedUp(Entry("a.dll", "elmdll")));
  EXPECT_FALSE(IsBackedUp(Entry("a.DLL", "elmdll")));
  EXPECT_FALSE(IsBackedUp(Entry("a.dll", "ELMDLL")));
  EXPECT_FALSE(IsBackedUp(Entry("a.exe", "elmdll")));
  EXPECT_FALSE(IsBackedUp(Entry("a.dll", "root")));
}

// Only the exact word _BuildNumber makes a build-number entry. Such an entry never backs up or
// installs, whatever its folder word, even an empty one. "_buildnumber" is an ordinary module with
// no extension. In the table, the write-access probe happens only when a target exists, and not
// when the action word is _AddModule.
TEST(DeployRules, EntryDecisionAndWriteAccessProbe) {
  struct Case {
    const char* module;
    const char* folder;
    const char* action;
    bool target_exists;
    bool build_number, backs_up, installs, probed;
  };
  const Case cases[] = {
      {"_BuildNumber", "4.2.1", "", true, true, false, false, false},
      {"_BuildNumber", "", "", false, true, false, false, false},
      {"_buildnumber", "x", "", false, false, false, true, false},
      {"a.dll", "elmdll", "", true, false, true, true, true},
      // Backed up whatever the install decision; nothing to save when absent.
      {"a.dll", "elmdll", "", false, false, true, false, false},
      {"a.dll", "elmdll", "_addmodule", true, false, true, true, false},
      {"a.exe", "root", "", false, false, false, false, false},
      {"a.txt", "root", "", true, false, false, true, true},
      {"a.txt", "root", "", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    const UpdateEntry entry = Entry(c.module, c.folder, c.action);
    const EntryDecision decision = DecideEntry(entry, c.target_exists);
    SCOPED_TRACE(std::string(c.module) + " " + c.folder + " " + c.action);
    EXPECT_EQ(decision.build_number, c.build_number);
    EXPECT_EQ(decision.backs_up, c.backs_up);
    EXPECT_EQ(decision.installs, c.installs);
    EXPECT_EQ(IsProbedForWriteAccess(entry, c.target_exists), c.probed);
  }
}

// The target is the installation path, a backslash, the folder word, a backslash, and the name.
// Only "root" in lower case stands for the installation folder itself. "Root" is an ordinary
// folder, and an empty folder word leaves a doubled backslash.
TEST(DeployRules, TargetPaths) {
  const char* install = "C:\\Velmora";
  char path[kPathCapacity];
  ASSERT_TRUE(
      ResolveTargetPath(install, Entry("v.exe", "root"), path, sizeof path));
  EXPECT_STREQ(path, "C:\\Velmora\\v.exe");
  ASSERT_TRUE(
      ResolveTargetPath(install, Entry("a.dll", "elmdll"), path, sizeof path));
  EXPECT_STREQ(path, "C:\\Velmora\\elmdll\\a.dll");
  ASSERT_TRUE(
      ResolveTargetPath(install, Entry("a.txt", ""), path, sizeof path));
  EXPECT_STREQ(path, "C:\\Velmora\\\\a.txt");
  ASSERT_TRUE(
      ResolveTargetPath(install, Entry("a.txt", "Root"), path, sizeof path));
  EXPECT_STREQ(path, "C:\\Velmora\\Root\\a.txt");
  ASSERT_TRUE(
      FormatBackupPath(install, Entry("a.dll", "elmdll"), path, sizeof path));
  EXPECT_STREQ(path, "C:\\Velmora\\Backup\\a.dll");

  // 259 characters fit, 260 do not, and nothing is cut.
  const std::string fits(259 - std::strlen("C:\\Velmora\\"), 'n');
  ASSERT_TRUE(
      ResolveTargetPath(install, Entry(fits, "root"), path, sizeof path));
  EXPECT_EQ(std::strlen(path), 259u);
  EXPECT_FALSE(
      ResolveTargetPath(install, Entry(fits + "n", "root"), path, sizeof path));
  // A refused path is left as the empty string, never as a truncated one.
  EXPECT_STREQ(path, "");
}

// In this table, a path is unsafe when any component is made only of dots, two or more. It is also
// unsafe when it starts with a slash or backslash, or holds a colon anywhere. A reserved device
// name makes it unsafe too, in any case and any component, alone or before a dot. COM0, LPT10 and
// names that only contain such a word pass.
TEST(DeployRules, UnsafeRelativePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"core.dll", false},
      {"sub\\core.dll", false},
      {"a..b.dll", false},
      {".hidden", false},
      {"", false},
      {".", false},
      {"..", true},
      {"..\\x", true},
      {"x/../../y", true},
      {"x\\..", true},
      {"...", true},
      {"x\\....\\y", true},
      {"\\x", true},
      {"/x", true},
      {"C:x", true},
      {"c:\\x", true},
      {"\\\\server\\share", true},
      {"x:stream", true},
      {"sub\\x:y", true},
      {"CON", true},
      {"con.txt", true},
      {"sub\\Nul\\x", true},
      {"COM1", true},
      {"lpt9.dll", true},
      {"aux.", true},
      {"COM0", false},
      {"COM", false},
      {"CONSOLE", false},
      {"icon", false},
      {"sub\\connect.dll", false},
      {"LPT10", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUnsafeRelativePath(c.first), c.second) << c.first;
  }
}

// A prefix match that ignores case: anything starting with "remove" counts, including "removed"
// and "remove now". A leading space or quote does not.
TEST(DeployRules, RemoveArgument) {
  const std::pair<const char*, bool> cases[] = {
      {"remove", true},  {"REMOVE", true},      {"ReMoVe", true},
      {"removed", true}, {"remove now", true},  {"remov", false},
      {"", false},       {"\"remove\"", false}, {" remove", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRemoveArgument(c.first), c.second) << c.first;
  }
}

}  // namespace
