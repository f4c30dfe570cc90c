// velmora-plan on its own: the outcome of each entry, the exit status, and
// that it creates nothing, not even the settings key. (Every update run of
// the other scenarios is planned first too, and compared with the plan:
// plan_check.h.)
#include <string>
#include <vector>

#include "expect.h"
#include "gtest/gtest.h"
#include "harness.h"
#include "plan_check.h"

namespace e2e {
namespace {

struct Planned {
  RunResult run;
  Json plan;
};

// Runs the planner in the update folder with args, without a run after.
Planned PlanOnly(const Sandbox& box, const std::vector<std::string>& args) {
  RunOptions options;
  options.tool = PlannerCommand();
  Planned planned;
  planned.run = box.Run(args, options);
  return planned;
}

Planned PlanJson(const Sandbox& box, std::vector<std::string> args = {}) {
  args.push_back("--json");
  Planned planned = PlanOnly(box, args);
  EXPECT_TRUE(ParseJson(planned.run.out, &planned.plan)) << planned.run.out;
  EXPECT_EQ(planned.run.err, "");
  return planned;
}

// The copy of a module with an empty name fails with what each system says
// of an empty path; the run shows the same number (compared by the harness).
constexpr int kAnyError = -2;

struct Expected {
  unsigned line;
  const char* module;
  const char* outcome;
  bool backup;
  int error;  // -1: null; kAnyError: a number
  std::vector<std::string> notes;
};

void ExpectEntries(const Json& plan, const std::vector<Expected>& expected) {
  const std::vector<Json>& entries = plan["entries"].items;
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& entry = entries[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(std::string("entry ") + want.module);
    EXPECT_EQ(entry["line"].number, want.line);
    EXPECT_EQ(entry["module"].text, want.module);
    EXPECT_EQ(entry["outcome"].text, want.outcome);
    EXPECT_EQ(entry["backup"].boolean, want.backup);
    if (want.error == kAnyError) {
      EXPECT_EQ(entry["error"].kind, Json::kNumber);
    } else if (want.error < 0) {
      EXPECT_EQ(entry["error"].kind, Json::kNull);
    } else {
      EXPECT_EQ(entry["error"].number, want.error);
    }
    std::vector<std::string> notes;
    for (const Json& note : entry["notes"].items) notes.push_back(note.text);
    EXPECT_EQ(notes, want.notes);
  }
}

class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PlannerCommand().empty()) GTEST_SKIP() << "VELMORA_PLAN is not set";
    box.WriteRegistryPath(box.install());
    box.MakeFolder("install/elmdll");
  }
  Sandbox box;
};

TEST_F(Plan, EveryOutcomeOfAnUpdateThatGoesAhead) {
  box.Write("install/elmdll/core.dll", "old core");
  box.Write("install/elmdll/hidden.dll", "old hidden");
  box.SetDosAttributes("install/elmdll/hidden.dll", 0x2);
  box.Write("install/locked.txt", "old locked");
  box.SetReadOnly("install/locked.txt");
  for (const char* name : {"core.dll", "hidden.dll", "reports.dll", "new.dll",
                           "locked.txt", "Tools.DLL", "notes.txt"}) {
    box.Write(std::string("update/") + name, std::string("new ") + name);
  }
  std::string manifest =
      "core.dll elmdll\n"
      "hidden.dll elmdll\n"
      "reports.dll elmdll _AddModule\n"
      "new.dll elmdll\n"
      "locked.txt root _AddModule\n"
      "missing.txt root\n"
      "notes.txt nofolder\n"
      "Tools.DLL ROOT\n"
      "_BuildNumber 4.2.1\n"
      "_BuildNumber\n";
  for (int line = 11; line <= 50; ++line) manifest += "notes.txt root\n";
  manifest += "core.dll elmdll\n";
  box.Write("update/vlmfile.upd", manifest);

  const Planned planned = PlanJson(box);
  EXPECT_EQ(planned.run.exit_code, 2);
  EXPECT_EQ(planned.plan["verdict"].text, "failures");
  EXPECT_EQ(planned.plan["installation"].text, box.ToolInstallDir());
  std::vector<Expected> expected = {
      {1, "core.dll", "install", true, -1, {}},
      {2, "hidden.dll", "skip", true, -1, {}},
      {3, "reports.dll", "install", false, -1, {}},
      {4, "new.dll", "skip", false, -1, {}},
      {5, "locked.txt", "fail", false, 5, {}},
      {6, "missing.txt", "fail", false, 2, {}},
      {7, "notes.txt", "fail", false, 3, {}},
      {8, "Tools.DLL", "fail", false, 3, {"extension-case", "folder-case"}},
      {9, "_BuildNumber", "build-number", false, -1, {}},
      {10, "_BuildNumber", "build-number", false, -1, {}},
  };
  for (unsigned line = 11; line <= 50; ++line) {
    expected.push_back({line, "notes.txt", "install", false, -1, {}});
  }
  expected.push_back(
      {51, "core.dll", "ignored", false, -1, {"after-entry-50"}});
  ExpectEntries(planned.plan, expected);

  // The run that follows is compared with its own plan by the harness.
  const RunResult run = box.Run({});
  EXPECT_EQ(run.messages.size(), 5u) << run.err;
  EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core.dll");
}

// Ä.dll and ä.dll are one file to Windows and to the platform: the
// planner compares names by the same letter case, so the second line
// finds the module the first one added, backs it up and replaces it, as
// the run does (compared by the harness). Folding ASCII only, it would
// plan a skip.
TEST_F(Plan, NamesInOtherLetterCaseOfWindows1252AreOneFile) {
  box.Write("update/\xC3\x84.dll", "new A umlaut");
  box.Write("update/vlmfile.upd",
            "\xC4.dll elmdll _AddModule\n"
            "\xE4.dll elmdll\n");
  const Planned planned = PlanJson(box);
  EXPECT_EQ(planned.run.exit_code, 0) << planned.run.out;
  // Line 2 meets the module line 1 put in place: one file, already the
  // module, so no backup of it is made.
  ExpectEntries(planned.plan, {{1, "\xC4.dll", "install", false, -1, {}},
                               {2, "\xE4.dll", "install", false, -1, {}}});
  const std::vector<Json>& entries = planned.plan["entries"].items;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["why"].text.rfind("replaces ", 0), 0u)
      << entries[1]["why"].text;
  EXPECT_TRUE(entries[1]["backup_kept"].boolean);

  const RunResult run = box.Run({});
  EXPECT_EQ(box.Read("install/elmdll/\xC3\x84.dll"), "new A umlaut");
  EXPECT_FALSE(box.Exists("install/Backup/\xC3\xA4.dll"));
}

TEST_F(Plan, TrapsOfTheLineRulesAreNotedAndFollowed) {
  for (const char* name : {"notes.txt", "a.dllroot", "b.txt", "c.txt"}) {
    box.Write(std::string("update/") + name, name);
  }
  std::string cut = "notes.txt root";
  cut.resize(998, ' ');
  box.Write("update/vlmfile.upd", cut + "\n" + "a.dll\rroot\n" +
                                      std::string("b.txt root\0 x\n", 14) +
                                      "c.txt root\x1a" + "d.txt root\n");
  const Planned planned = PlanJson(box);
  EXPECT_EQ(planned.run.exit_code, 2);
  const std::vector<Json>& entries = planned.plan["entries"].items;
  ASSERT_EQ(entries.size(), 6u) << planned.run.out;
  ExpectEntries(
      planned.plan,
      {{1, "notes.txt", "install", false, -1, {"line-cut"}},
       {1, "", "fail", false, kAnyError, {"line-cut", "empty-module-name"}},
       {2, "a.dllroot", "install", false, -1, {"cr-joins"}},
       {3, "b.txt", "install", false, -1, {"after-zero-byte"}},
       {4, "c.txt", "install", false, -1, {}},
       {4, "d.txt", "ignored", false, -1, {"after-ctrl-z"}}});
  box.Run({});
  EXPECT_EQ(box.Read("install/b.txt"), "b.txt");
  EXPECT_FALSE(box.Exists("install/d.txt"));
}

TEST_F(Plan, AModuleThatCannotBeWrittenBlocksTheWholeUpdate) {
  box.Write("install/elmdll/core.dll", "old core");
  box.SetReadOnly("install/elmdll/core.dll");
  box.Write("update/core.dll", "new core");
  box.Write("update/notes.txt", "notes");
  box.Write("update/vlmfile.upd", "notes.txt root\ncore.dll elmdll\n");
  const Planned planned = PlanJson(box);
  EXPECT_EQ(planned.run.exit_code, 2);
  EXPECT_EQ(planned.plan["verdict"].text, "blocked");
  ExpectEntries(planned.plan, {{1, "notes.txt", "stopped", false, -1, {}},
                               {2, "core.dll", "blocks", false, 5, {}}});
  box.Run({});
  EXPECT_FALSE(box.Exists("install/notes.txt"));
}

TEST_F(Plan, AnUnsafeLineRefusesTheManifest) {
  box.Write("update/vlmfile.upd", "a.txt root\n..\\a.txt root\n");
  const Planned planned = PlanJson(box);
  EXPECT_EQ(planned.run.exit_code, 2);
  EXPECT_EQ(planned.plan["verdict"].text, "refused");
  const std::vector<Json>& entries = planned.plan["entries"].items;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["outcome"].text, "stopped");
  EXPECT_EQ(entries[1]["outcome"].text, "refused");
  ASSERT_EQ(planned.plan["messages"].items.size(), 1u);
  EXPECT_EQ(planned.plan["messages"].items[0]["text"].text,
            "ERROR : File list (vlmfile.upd) line 2: the module name is "
            "absolute, names a drive, device or stream, or has a \"..\" "
            "part\nNothing was updated.");
  box.Run({});
}

TEST_F(Plan, ExitStatusSaysWhetherAnythingIsSkippedIgnoredOrNoted) {
  struct Case {
    const char* manifest;
    int status;
    const char* verdict;
  };
  const Case cases[] = {
      {"notes.txt root\n_BuildNumber 4.2.1\n", 0, "clean"},
      {"notes.txt root\nnew.dll elmdll\n", 1, "with-notes"},
      {"notes.txt root\x1a more.txt root\n", 1, "with-notes"},
      {"notes.txt root keep\n", 1, "with-notes"},
      {"_BuildNumber\n", 1, "with-notes"},
  };
  box.Write("update/notes.txt", "notes");
  box.Write("update/new.dll", "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    box.Write("update/vlmfile.upd", c.manifest);
    const Planned planned = PlanJson(box);
    EXPECT_EQ(planned.run.exit_code, c.status);
    EXPECT_EQ(planned.plan["verdict"].text, c.verdict);
  }
}

TEST_F(Plan, NothingToPlanStillShowsTheUpdatersMessageAndCreatesNothing) {
  // No manifest.
  Planned planned = PlanJson(box);
  EXPECT_EQ(planned.run.exit_code, 3);
  EXPECT_EQ(planned.plan["verdict"].text, "cannot-plan");
  ASSERT_EQ(planned.plan["messages"].items.size(), 1u);
  EXPECT_EQ(planned.plan["messages"].items[0]["text"].text,
            "ERROR : File list (vlmfile.upd) not found");

  // No settings key: velmora-update would create it; the plan does not.
  box.Write("update/vlmfile.upd", "notes.txt root\n");
  box.WriteRegistryText(
      "REGEDIT4\r\n\r\n[HKEY_USERS\\Other]\r\n\"A\"=\"b\"\r\n");
  const std::vector<std::pair<std::string, std::string>> before =
      box.TreeOf("");
  planned = PlanJson(box);
  EXPECT_EQ(planned.run.exit_code, 3);
  ASSERT_EQ(planned.plan["messages"].items.size(), 1u);
  EXPECT_EQ(planned.plan["messages"].items[0]["text"].text,
            "ERROR : Velmora directory not found");
  EXPECT_FALSE(box.RegistryKeyExists());
  EXPECT_EQ(box.TreeOf(""), before);
}

TEST_F(Plan, InstallOptionAndUpdateFolderArgument) {
  box.MakeFolder("other");
  box.Write("other/notes.txt", "old");
  box.Write("update/notes.txt", "new");
  box.Write("update/vlmfile.upd", "notes.txt root\n");
  std::string other = box.root() + "/other";
  std::string update = box.update();
  if (ToolSeesWindowsPaths()) {
    for (std::string* path : {&other, &update}) {
      *path = "Z:" + *path;
      for (char& c : *path) c = c == '/' ? '\\' : c;
    }
  }
  // The update folder as an argument, from another current folder: the
  // planner runs in the update folder, so name it by its full path.
  const Planned planned = PlanJson(box, {"--install", other, update});
  EXPECT_EQ(planned.run.exit_code, 0) << planned.run.out;
  EXPECT_EQ(planned.plan["installation"].text, other);
  ExpectEntries(planned.plan, {{1, "notes.txt", "install", false, -1, {}}});
  EXPECT_EQ(box.Read("other/notes.txt"), "old");

  const Planned text = PlanOnly(box, {"--install", other});
  EXPECT_EQ(text.run.exit_code, 0);
  EXPECT_NE(text.run.out.find("Installation: " + other + "\n"),
            std::string::npos)
      << text.run.out;
  EXPECT_NE(text.run.out.find("\nVerdict: the update will go through"),
            std::string::npos)
      << text.run.out;

  const Planned usage = PlanOnly(box, {"--bogus"});
  EXPECT_EQ(usage.run.exit_code, 3);
  EXPECT_EQ(usage.run.out, "");
}

}  // namespace
}  // namespace e2e
