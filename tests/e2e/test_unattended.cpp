// Unattended runs, as deployment tools start them: no window, a log, and
// an exit code that says what is true of the machine afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "expect.h"
#include "harness.h"
#include "holders.h"
#include "plan_check.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct LogLine {
  std::string level;  // INFO, WARN or ERROR
  std::string text;
};

// The log's events. False when a line is not "TIME PID LEVEL TEXT" with the
// time to the millisecond and its offset from UTC.
bool ParseLog(const std::string& log, std::vector<LogLine>* lines) {
  static const std::regex kLine(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d "
      "\\d+ (INFO |WARN |ERROR) (.*)");
  lines->clear();
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    if (end == std::string::npos) return false;  // every line ends
    const std::string line = log.substr(start, end - start);
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) return false;
    std::string level = match[1];
    if (level.back() == ' ') level.pop_back();
    lines->push_back({level, match[2]});
    start = end + 1;
  }
  return true;
}

// The first error the log names, or "" when there is none.
std::string FirstError(const std::vector<LogLine>& lines) {
  for (const LogLine& line : lines) {
    if (line.level == "ERROR") return line.text;
  }
  return "";
}

bool LogHas(const std::vector<LogLine>& lines, const std::string& part) {
  for (const LogLine& line : lines) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string Joined(const std::vector<LogLine>& lines) {
  std::string text;
  for (const LogLine& line : lines) text += line.level + " " + line.text + "\n";
  return text;
}

// An installation of the old build and the update folder of the new one.
void Prepare(Sandbox& box) {
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  box.Write("install/elmdll/core.dll", "old core");
  box.Write("install/velmora.exe", "old exe");
  box.Write("update/core.dll", "new core");
  box.Write("update/velmora.exe", "new exe");
  box.Write("update/vlmfile.upd",
            "core.dll elmdll\nvelmora.exe root\n_BuildNumber 4.2.1\n");
}

std::string BuildNumber(const Sandbox& box) {
  unsigned long type = 0;
  std::vector<unsigned char> data;
  if (!box.RegistryValue("Build Number", &type, &data)) return "(none)";
  return std::string(data.begin(), data.end());
}

// What a case leaves of the installation.
enum class After {
  kUnchanged,   // every file as before, no build number
  kUpdated,     // NEW, the old core in Backup, the build number stored
  kPartly,      // the modules NEW but the build number not stored
  kBackupKept,  // (removal) the held backup stays
};

struct OutcomeCase {
  const char* name;
  // Arranges the case; false when it cannot be arranged here.
  std::function<bool(Sandbox&, Busy&, Holder&, RunOptions*)> arrange;
  std::vector<std::string> args;  // after /quiet and the log switch
  int exit_code;
  const char* first_error;  // part of the first ERROR line; "" for none
  After after;
};

bool Nothing(Sandbox&, Busy&, Holder&, RunOptions*) { return true; }

const OutcomeCase kOutcomes[] = {
    {"success", Nothing, {}, 0, "", After::kUpdated},
    {"nothing to do",
     [](Sandbox& box, Busy&, Holder&, RunOptions*) {
       box.Write("update/vlmfile.upd", "");
       return true;
     },
     {},
     0,
     "",
     After::kUnchanged},
    {"another run going on",
     [](Sandbox& box, Busy& busy, Holder&, RunOptions* options) {
       return busy.HoldGuard(box, options);
     },
     {},
     1618,
     "message \"Velmora4 Update\": Update error: another update or removal",
     After::kUnchanged},
    {"module held by a running program",
     [](Sandbox& box, Busy& busy, Holder&, RunOptions* options) {
       return busy.Run(box, "install/velmora.exe", options);
     },
     {},
     1618,
     "velmora.exe cannot be opened for update, error=32",
     After::kUnchanged},
    {"module held by a scanner past the bound",
     [](Sandbox& box, Busy&, Holder& holder, RunOptions* options) {
       return holder.Hold(box, "install/elmdll/core.dll", -1, options);
     },
     {},
     1618,
     "core.dll cannot be opened for update, error=32",
     After::kUnchanged},
    {"read-only module",
     [](Sandbox& box, Busy&, Holder&, RunOptions*) {
       box.SetReadOnly("install/velmora.exe");
       return true;
     },
     {},
     1603,
     "velmora.exe cannot be opened for update, error=5",
     After::kUnchanged},
    {"missing installation",
     [](Sandbox& box, Busy&, Holder&, RunOptions*) {
       box.WriteRegistryPath(box.install() + "/gone");
       return true;
     },
     {},
     1605,
     "message \"Velmora4 Update\": ERROR : Velmora directory not found",
     After::kUnchanged},
    {"missing manifest",
     [](Sandbox& box, Busy&, Holder&, RunOptions*) {
       std::remove((box.update() + "/vlmfile.upd").c_str());
       return true;
     },
     {},
     1619,
     "message \"Velmora4 Update\": ERROR : File list (vlmfile.upd) not found",
     After::kUnchanged},
    {"copy failure",
     [](Sandbox& box, Busy&, Holder&, RunOptions*) {
       box.Write("update/vlmfile.upd",
                 "_BuildNumber 4.2.1\ncore.dll elmdll\nnotes.txt root\n"
                 "velmora.exe root\n");
       return true;
     },
     {},
     1603,
     "line 3 (notes.txt root -): not installed: the copy to ",
     After::kPartly},
    {"removal with a held backup",
     [](Sandbox& box, Busy&, Holder& holder, RunOptions* options) {
       box.MakeFolder("install/Backup");
       box.Write("install/Backup/core.dll", "older core");
       return holder.Hold(box, "install/Backup/core.dll", -1, options);
     },
     {"remove"},
     1618,
     "message \"Refit4 WinMain\": DeleteFile=",
     After::kBackupKept},
    {"bad switch",
     Nothing,
     {"/bogus"},
     1639,
     "message \"Velmora4 Update\": Update error: the argument \"/bogus\" is "
     "not understood.",
     After::kUnchanged},
};

TEST(Unattended, EachOutcomeHasItsExitCodeAndItsLog) {
  std::string table;
  for (const OutcomeCase& c : kOutcomes) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Prepare(box);
    Busy busy;
    Holder holder;
    RunOptions options;
    options.overlap_name = "-holder";
    // Under Wine: every window the program creates, shown or not.
    const std::string windows = box.root() + "/windows-created";
    if (ToolSeesWindowsPaths()) {
      options.environment.push_back({"VELMORA_WINE_WINDOWS_CREATED", windows});
    }
    ASSERT_TRUE(c.arrange(box, busy, holder, &options)) << "cannot arrange";
    const auto before = box.Tree();
    std::vector<std::string> args = {"/quiet",
                                     "/log=" + ToolPath(box.root() + "/u.log")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = Clock::now();
    const RunResult result = box.Run(args, options);
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    busy.Release();
    holder.Release();

    EXPECT_EQ(result.exit_code, ExitCodeAsSeen(c.exit_code));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "") << "no message may be shown";
    if (ToolSeesWindowsPaths()) {
      EXPECT_TRUE(box.Exists("windows-created"));
      EXPECT_EQ(box.Read("windows-created"), "")
          << "the program created a window";
    }
    std::vector<LogLine> lines;
    ASSERT_TRUE(ParseLog(box.Read("u.log"), &lines)) << box.Read("u.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().text.find("velmora-update "), std::string::npos);
    const std::string first_error = FirstError(lines);
    if (*c.first_error == '\0') {
      EXPECT_EQ(first_error, "") << Joined(lines);
    } else {
      EXPECT_NE(first_error.find(c.first_error), std::string::npos)
          << "first error: " << first_error;
    }
    EXPECT_EQ(lines.back().text.rfind(
                  "exit code " + std::to_string(c.exit_code) + ":", 0),
              0u)
        << lines.back().text;

    switch (c.after) {
      case After::kUnchanged: {
        auto now = box.Tree();
        // The log itself and, once the update went ahead, the Backup
        // folder are all that may be new.
        std::vector<std::pair<std::string, std::string>> kept;
        for (const auto& entry : now) {
          if (entry.first == "install/Backup/" && entry.second == "d" &&
              c.exit_code == 0) {
            continue;
          }
          kept.push_back(entry);
        }
        EXPECT_EQ(kept, before);
        EXPECT_EQ(BuildNumber(box), "(none)");
        break;
      }
      case After::kUpdated:
        EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core");
        EXPECT_EQ(box.Read("install/velmora.exe"), "new exe");
        EXPECT_EQ(box.Read("install/Backup/core.dll"), "old core");
        EXPECT_EQ(BuildNumber(box), std::string("4.2.1\0", 6));
        EXPECT_TRUE(LogHas(lines,
                           "message \"Velmora4 Update\": The following "
                           "files were updated:\\n\\ncore.dll\\n"
                           "velmora.exe\\nUpdate BuildNumber to: "
                           "4.2.1\\n"))
            << Joined(lines);
        break;
      case After::kPartly:
        EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core");
        EXPECT_EQ(box.Read("install/velmora.exe"), "new exe");
        EXPECT_EQ(BuildNumber(box), "(none)");
        EXPECT_TRUE(LogHas(lines, "\"Build Number\" left as it was"))
            << Joined(lines);
        break;
      case After::kBackupKept:
        EXPECT_EQ(box.Read("install/Backup/core.dll"), "older core");
        break;
    }
    char row[300];
    std::snprintf(row, sizeof row, "%-40s %4d  %4.1f s  %s\n", c.name,
                  result.exit_code, seconds, first_error.c_str());
    table += row;
  }
  RecordProperty("outcomes", table);
  std::printf("%s", table.c_str());
}

TEST(Unattended, ALogThatCannotBeOpenedStopsTheRunBeforeAnything) {
  Sandbox box;
  Prepare(box);
  const auto before = box.Tree();
  const RunResult result =
      box.Run({"/quiet", "/log=" + ToolPath(box.root() + "/missing/u.log")});
  EXPECT_EQ(result.exit_code, ExitCodeAsSeen(1622));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(box.Tree(), before);
  EXPECT_EQ(BuildNumber(box), "(none)");
}

// How administrators write the switch: any of its spellings, in any letter
// case, before or after the mode word, and the log as one word or two.
TEST(Unattended, EverySpellingOfTheSwitchesIsUnderstood) {
  struct Case {
    std::vector<std::string> args;
    bool removal;
  };
  const std::vector<Case> cases = {
      {{"/quiet"}, false},       {{"/QN"}, false},
      {{"/Silent"}, false},      {{"/verysilent"}, false},
      {{"/s"}, false},           {{"--quiet"}, false},
      {{"--SILENT"}, false},     {{"/quiet", "remove"}, true},
      {{"REMOVE", "/qn"}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    for (int form = 0; form < 3; ++form) {
      SCOPED_TRACE(shown + " log form " + std::to_string(form));
      Sandbox box;
      Prepare(box);
      box.MakeFolder("install/Backup");
      box.Write("install/Backup/old.dll", "backup");
      std::vector<std::string> args = c.args;
      const std::string log = ToolPath(box.root() + "/u.log");
      if (form == 0) args.push_back("/log=" + log);
      if (form == 1) args.insert(args.begin(), {"/LOG", log});
      if (form == 2) args.insert(args.end(), {"--log", log});
      const RunResult result = box.Run(args);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(box.Exists("install/Backup/old.dll"), !c.removal);
      EXPECT_EQ(box.Read("install/elmdll/core.dll"),
                c.removal ? "old core" : "new core");
      std::vector<LogLine> lines;
      EXPECT_TRUE(ParseLog(box.Read("u.log"), &lines));
    }
  }
}

// An unattended run names no log of its own: it writes to the temporary
// folder, as <computer name>-velmora-update.log. Natively the temporary
// folder is TMPDIR, which the test points at the sandbox.
TEST(Unattended, WithoutALogSwitchTheLogGoesToTheTemporaryFolder) {
  if (ToolSeesWindowsPaths()) {
    GTEST_SKIP() << "Wine's %TEMP% is its prefix's own; the log switch "
                    "scenarios cover the Windows build";
  }
  Sandbox box;
  Prepare(box);
  box.MakeFolder("temp");
  RunOptions options;
  options.environment.push_back({"TMPDIR", box.root() + "/temp"});
  const RunResult result = box.Run({"/quiet"}, options);
  EXPECT_EQ(result.exit_code, 0);
  const auto files = box.TreeOf("temp");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].first.find("-velmora-update.log"), std::string::npos)
      << files[0].first;
  std::vector<LogLine> lines;
  EXPECT_TRUE(ParseLog(files[0].second, &lines));
}

// A log that names a folder with a switch's reply stays understood, and an
// interactive run with a log keeps its messages and its exit code 0.
TEST(Unattended, AnInteractiveRunWithALogShowsItsMessagesAndLogsThem) {
  Sandbox box;
  Prepare(box);
  box.SetReadOnly("install/velmora.exe");
  const RunResult result = box.Run({"/log=" + ToolPath(box.root() + "/u.log")});
  ExpectMessages(result,
                 {{"Velmora4 Update",
                   "Update error: Because you does not have write access to "
                   "update one or more module\nPlease contact your system "
                   "administrator in order to have your access rights "
                   "modified."}});
  std::vector<LogLine> lines;
  ASSERT_TRUE(ParseLog(box.Read("u.log"), &lines));
  EXPECT_NE(FirstError(lines).find("error=5"), std::string::npos);
  EXPECT_NE(lines.back().text.find("exit code 0"), std::string::npos);
  EXPECT_NE(lines.back().text.find("1603"), std::string::npos);
}

// A deployment tool retries a run that ended with 1618 once the program
// that held a module has gone. The first run installed the elmdll DLLs and
// failed on the running program; the rerun must complete the update and
// keep the backups of the first run, which hold the old modules: backing
// up the DLLs now installed would lose them. In both modes.
TEST(Unattended, ARerunAfterTheHolderHasGoneCompletesAndKeepsTheOldBackups) {
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "unattended" : "interactive");
    Sandbox box;
    Prepare(box);
    box.Write("install/elmdll/charts.dll", "old charts");
    box.Write("update/charts.dll", "new charts");
    // _AddModule lets the check pass the running program by; its copy
    // then meets it.
    box.Write("update/vlmfile.upd",
              "core.dll elmdll\ncharts.dll elmdll\nvelmora.exe root "
              "_AddModule\n_BuildNumber 4.2.1\n");
    std::vector<std::string> args;
    if (quiet) args = {"/quiet", "/log=" + ToolPath(box.root() + "/u.log")};
    Busy busy;
    RunOptions options;
    ASSERT_TRUE(busy.Run(box, "install/velmora.exe", &options));
    const std::string program = box.Read("install/velmora.exe");
    const RunResult first = box.Run(args, options);
    busy.Release();
    if (quiet) {
      EXPECT_EQ(first.exit_code, ExitCodeAsSeen(1618));
      EXPECT_EQ(BuildNumber(box), "(none)");
    } else {
      ExpectMessages(first,
                     {{"Update WinMain", "CopyFile=velmora.exe, error=32\n"},
                      Summary("core.dll\ncharts.dll\nUpdate "
                              "BuildNumber to: 4.2.1\n")});
    }
    EXPECT_TRUE(box.Read("install/velmora.exe") == program);
    EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core");
    EXPECT_EQ(box.Read("install/Backup/core.dll"), "old core");

    const RunResult rerun = box.Run(args);
    if (quiet) {
      EXPECT_EQ(rerun.exit_code, 0);
      std::vector<LogLine> lines;
      ASSERT_TRUE(ParseLog(box.Read("u.log"), &lines));
      EXPECT_TRUE(LogHas(lines, "line 1 (core.dll elmdll -): backup kept"))
          << Joined(lines);
    } else {
      ExpectMessages(rerun, {Summary("core.dll\ncharts.dll\nvelmora.exe\n"
                                     "Update BuildNumber to: 4.2.1\n")});
    }
    EXPECT_EQ(box.Read("install/velmora.exe"), "new exe");
    EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core");
    EXPECT_EQ(box.Read("install/elmdll/charts.dll"), "new charts");
    EXPECT_EQ(box.Read("install/Backup/core.dll"), "old core");
    EXPECT_EQ(box.Read("install/Backup/charts.dll"), "old charts");
    EXPECT_EQ(BuildNumber(box), std::string("4.2.1\0", 6));
  }
}

// ---- Who holds a module ----------------------------------------------------
//
// A module held by a running program (its program, or a DLL it loaded) is
// named with its process id, in the log and in the plan, and the run ends
// with 1618 at once: the wait is for scanners, which let go by themselves.
// A process that only has the file open may be such a scanner: it is
// named where the system can tell (natively), and waited for.

enum class HoldKind { kRuns, kLoaded, kOpen };

TEST(Unattended, AHolderIsNamedAndARunningOneIsNotWaitedFor) {
  struct Case {
    const char* name;
    HoldKind kind;
    const char* held;  // relative to the sandbox
  };
  const Case cases[] = {
      {"a running program", HoldKind::kRuns, "install/velmora.exe"},
      {"a loaded DLL", HoldKind::kLoaded, "install/elmdll/core.dll"},
      {"a file held open", HoldKind::kOpen, "install/elmdll/core.dll"},
  };
  static const std::regex kNamed(
      "is held by (\\S+) \\(process ([0-9]+)\\), which (runs it|has it "
      "loaded|has it open)");
  double open_seconds = 0;
  double running_seconds = 0;
  std::string table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Prepare(box);
    Busy busy;
    Holder holder;
    RunOptions options;
    options.overlap_name = "-holder";
    switch (c.kind) {
      case HoldKind::kRuns:
        ASSERT_TRUE(busy.Run(box, c.held, &options));
        break;
      case HoldKind::kLoaded:
        ASSERT_TRUE(busy.Load(box, c.held, &options));
        break;
      case HoldKind::kOpen:
        ASSERT_TRUE(holder.Hold(box, c.held, -1, &options));
        break;
    }
    const auto before = box.Tree();
    // What a run with a window would name: the plan of this line.
    Json plan;
    if (!PlannerCommand().empty()) {
      RunOptions plan_options = options;
      plan_options.tool = PlannerCommand();
      const RunResult planned = box.Run({"--json"}, plan_options);
      ASSERT_TRUE(ParseJson(planned.out, &plan)) << planned.out;
    }
    const auto start = Clock::now();
    const RunResult result =
        box.Run({"/quiet", "/log=" + ToolPath(box.root() + "/u.log")}, options);
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    const pid_t native_holder = busy.process();
    busy.Release();
    holder.Release();

    EXPECT_EQ(result.exit_code, ExitCodeAsSeen(1618));
    EXPECT_EQ(box.Tree(), before);
    std::vector<LogLine> lines;
    ASSERT_TRUE(ParseLog(box.Read("u.log"), &lines));
    std::smatch named;
    std::string named_line;
    for (const LogLine& line : lines) {
      if (std::regex_search(line.text, named, kNamed)) {
        named_line = line.text;
        break;
      }
    }
    // Only /proc tells who merely has a file open; Toolhelp lists programs
    // and the modules they loaded.
    const bool nameable = c.kind != HoldKind::kOpen || !ToolSeesWindowsPaths();
    if (nameable) {
      ASSERT_FALSE(named_line.empty()) << Joined(lines);
      std::regex_search(named_line, named, kNamed);
      const std::string how = c.kind == HoldKind::kRuns     ? "runs it"
                              : c.kind == HoldKind::kLoaded ? "has it loaded"
                                                            : "has it open";
      EXPECT_EQ(named[3].str(), how);
      if (native_holder > 0) {
        EXPECT_EQ(named[2].str(), std::to_string(native_holder));
      }
      if (c.kind == HoldKind::kRuns) {
        EXPECT_EQ(named[1].str(), "velmora.exe");
      }
      if (!PlannerCommand().empty()) {
        const Json* entry = nullptr;
        for (const Json& item : plan["entries"].items) {
          if (item["outcome"].text == "blocks") entry = &item;
        }
        ASSERT_NE(entry, nullptr);
        ASSERT_FALSE((*entry)["holders"].items.empty());
        const Json& first = (*entry)["holders"].items[0];
        EXPECT_EQ(first["program"].text, named[1].str());
        EXPECT_GT(first["process_id"].number, 0);
        EXPECT_NE((*entry)["why"].text.find("held by " + named[1].str()),
                  std::string::npos);
      }
    } else {
      EXPECT_TRUE(LogHas(lines, "no process could be named")) << Joined(lines);
    }
    if (c.kind == HoldKind::kOpen) {
      open_seconds = seconds;
    } else {
      running_seconds = std::max(running_seconds, seconds);
    }
    char row[400];
    std::snprintf(row, sizeof row, "%-20s %4.2f s  %s\n", c.name, seconds,
                  named_line.empty() ? "(not named)" : named_line.c_str());
    table += row;
  }
  // The open holder cost the whole bounded wait; a running one none of it.
  EXPECT_GE(open_seconds, 1.9);
  // A run that waited for a running holder would show no gap at all; the
  // margin leaves room for the search for holders on a loaded machine.
  EXPECT_LT(running_seconds, open_seconds - 1.0) << table;
  RecordProperty("holders", table);
  std::printf("%s", table.c_str());
}

// ---- The exit code never lies ----------------------------------------------
//
// Random updates meet random faults; whatever the exit code says must be
// true of the installation afterwards:
//   0     every module NEW, every backup the OLD module, the build stored;
//   1618  a rerun once the holder has gone gives 0, and then the above;
//   1603  the log names every module that is not new.

enum class Fault { kNone, kHeld, kHeldAdded, kReadOnly, kKill };

struct Module {
  std::string folder;  // "root" or "elmdll"
  std::string name;
  std::string old_content;  // empty: not installed
  std::string new_content;
  bool add = false;  // _AddModule
  std::string Installed() const {
    return folder == "root" ? "install/" + name
                            : "install/" + folder + "/" + name;
  }
  bool BackedUp() const {
    return folder == "elmdll" && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".dll") == 0;
  }
};

struct RandomUpdate {
  std::vector<Module> modules;
  std::string build;
  std::string manifest;
};

RandomUpdate MakeUpdate(std::mt19937* rng, unsigned seed) {
  RandomUpdate update;
  const auto chance = [rng](double p) {
    return std::uniform_real_distribution<double>(0, 1)(*rng) < p;
  };
  const std::string tag = std::to_string(seed);
  const int dlls = 1 + static_cast<int>((*rng)() % 5);
  for (int i = 0; i < dlls; ++i) {
    Module dll{"elmdll", "m" + std::to_string(i) + ".dll",
               "old dll " + std::to_string(i) + " " + tag,
               "new dll " + std::to_string(i) + " " + tag, false};
    if (chance(0.2)) {
      dll.old_content.clear();  // new in this build
      dll.add = true;
    } else {
      dll.add = chance(0.2);
    }
    update.modules.push_back(dll);
  }
  update.modules.push_back(
      {"root", "velmora.exe", "old exe " + tag, "new exe " + tag, chance(0.3)});
  update.modules.push_back(
      {"root", "notes.txt", "old notes " + tag, "new notes " + tag, false});
  std::shuffle(update.modules.begin(), update.modules.end(), *rng);
  update.build = "4.2." + tag;
  const std::size_t build_line = (*rng)() % (update.modules.size() + 1);
  for (std::size_t i = 0; i <= update.modules.size(); ++i) {
    if (i == build_line)
      update.manifest += "_BuildNumber " + update.build + "\n";
    if (i == update.modules.size()) break;
    const Module& m = update.modules[i];
    update.manifest +=
        m.name + " " + m.folder + (m.add ? " _AddModule" : "") + "\n";
  }
  return update;
}

// The module a fault strikes: one that the update replaces (and, for
// kHeldAdded, that it adds anyway); null when there is none.
const Module* Victim(const RandomUpdate& update, Fault fault,
                     std::mt19937* rng) {
  std::vector<const Module*> candidates;
  for (const Module& m : update.modules) {
    if (m.old_content.empty()) continue;
    if (fault == Fault::kHeldAdded && !m.add) continue;
    candidates.push_back(&m);
  }
  if (candidates.empty()) return nullptr;
  return candidates[(*rng)() % candidates.size()];
}

// The installation holds the whole update: every module NEW, every
// backed-up module's backup the OLD one, the build number stored.
void ExpectWhole(const Sandbox& box, const RandomUpdate& update) {
  for (const Module& m : update.modules) {
    EXPECT_EQ(box.Read(m.Installed()), m.new_content) << m.Installed();
    if (m.BackedUp() && !m.old_content.empty()) {
      EXPECT_EQ(box.Read("install/Backup/" + m.name), m.old_content)
          << "the backup of " << m.name;
    }
  }
  EXPECT_EQ(BuildNumber(box), update.build + std::string(1, '\0'));
}

constexpr unsigned kLieSeeds = 40;
constexpr unsigned kLieSeedsUnderWine = 8;

TEST(Unattended, TheExitCodeNeverLies) {
  const unsigned seeds =
      ToolSeesWindowsPaths() ? kLieSeedsUnderWine : kLieSeeds;
  std::map<int, int> codes;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const RandomUpdate update = MakeUpdate(&rng, seed);
    Fault fault = static_cast<Fault>(seed % 5);
    // A timed kill reaches the process the harness starts, the native tool.
    if (fault == Fault::kKill && ToolSeesWindowsPaths()) fault = Fault::kNone;
    Sandbox box;
    box.WriteRegistryPath(box.install());
    box.MakeFolder("install/elmdll");
    for (const Module& m : update.modules) {
      if (!m.old_content.empty()) box.Write(m.Installed(), m.old_content);
      box.Write("update/" + m.name, m.new_content);
    }
    box.Write("update/vlmfile.upd", update.manifest);
    const std::vector<std::string> args = {
        "/quiet", "/log=" + ToolPath(box.root() + "/u.log")};

    const Module* victim = Victim(update, fault, &rng);
    Busy busy;
    Holder holder;
    RunOptions options;
    if (victim == nullptr) fault = Fault::kNone;
    switch (fault) {
      case Fault::kHeld:
      case Fault::kHeldAdded:
        options.overlap_name = "-holder";
        // Natively a program that has it loaded, which is not waited for;
        // under Wine a scanner that never lets go, which is.
        if (ToolSeesWindowsPaths()) {
          ASSERT_TRUE(holder.Hold(box, victim->Installed(), -1, &options));
        } else {
          ASSERT_TRUE(busy.Load(box, victim->Installed(), &options));
        }
        break;
      case Fault::kReadOnly:
        box.SetReadOnly(victim->Installed());
        break;
      case Fault::kKill:
        options.kill_after_microseconds = static_cast<long>(rng() % 20000);
        break;
      case Fault::kNone:
        break;
    }
    const RunResult first = box.Run(args, options);
    busy.Release();
    holder.Release();
    ++codes[first.killed ? -9 : first.exit_code];
    if (first.killed) {
      // Whatever the kill left, a rerun finishes the update.
    } else if (first.exit_code == 0) {
      ExpectWhole(box, update);
      continue;
    } else if (first.exit_code == ExitCodeAsSeen(1618)) {
      EXPECT_TRUE(fault == Fault::kHeld || fault == Fault::kHeldAdded);
    } else if (first.exit_code == ExitCodeAsSeen(1603)) {
      EXPECT_EQ(fault, Fault::kReadOnly);
      std::vector<LogLine> lines;
      ASSERT_TRUE(ParseLog(box.Read("u.log"), &lines));
      for (const Module& m : update.modules) {
        if (box.Read(m.Installed()) == m.new_content) continue;
        EXPECT_TRUE(LogHas(lines, "(" + m.name + " " + m.folder))
            << m.name << " is not new and the log does not name it:\n"
            << Joined(lines);
      }
      continue;
    } else {
      ADD_FAILURE() << "exit code " << first.exit_code;
      continue;
    }
    const RunResult rerun = box.Run(args);
    EXPECT_EQ(rerun.exit_code, 0) << box.Read("u.log");
    ExpectWhole(box, update);
  }
  std::string table;
  for (const auto& code : codes) {
    table += (code.first == -9 ? std::string("killed")
                               : std::to_string(code.first)) +
             ": " + std::to_string(code.second) + " runs\n";
  }
  std::printf("first runs by exit code:\n%s", table.c_str());
}

}  // namespace
}  // namespace e2e
