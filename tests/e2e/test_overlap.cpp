// Two runs on one installation at once, runs killed half-way, and files
// that another process holds for a moment, as on a real desktop.
//
// The first run goes on in a thread of this test. At a chosen moment of it
// (its guard taken, a backup or an install being copied, its summary on
// screen) the test freezes it with SIGSTOP, runs the second one to its
// end, and lets the first go on. Under Wine both runs share one Wine, as
// two programs share one Windows (scripts/wine-run VELMORA_WINE_JOIN), and
// what only Wine can see, whether a run holds the guard, is asked by
// velmora-wine-busy beside the first run through the same platform call
// that the test makes natively.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expect.h"
#include "harness.h"
#include "holders.h"
#include "plan_check.h"
#include "platform/platform.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const Message kAnotherRun{
    "Velmora4 Update",
    "Update error: another update or removal of this installation is "
    "running.\nWait until it has finished, then start this one again."};

const Message kNoWriteAccess{
    "Velmora4 Update",
    "Update error: Because you does not have write access to update one or "
    "more module\nPlease contact your system administrator in order to have "
    "your access rights modified."};

// Large enough that a copy of it lasts long enough to be caught.
constexpr std::size_t kBigBytes = 24u << 20;
constexpr int kWaitSeconds = 120;

std::string Filled(const std::string& label, std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += label + " ";
  text.resize(size);
  return text;
}

// An installation with a large and a small elmdll DLL, and their update.
struct Update {
  std::string old_big = Filled("old big", kBigBytes);
  std::string new_big = Filled("new big", kBigBytes);

  void Lay(Sandbox& box) const {
    box.WriteRegistryPath(box.install());
    box.MakeFolder("install/elmdll");
    box.Write("install/elmdll/big.dll", old_big);
    box.Write("install/elmdll/small.dll", "old small");
    box.Write("update/big.dll", new_big);
    box.Write("update/small.dll", "new small");
    box.Write("update/vlmfile.upd",
              "big.dll elmdll\nsmall.dll elmdll\n_BuildNumber 4.2.2\n");
  }

  Message Summary() const {
    return e2e::Summary("big.dll\nsmall.dll\nUpdate BuildNumber to: 4.2.2\n");
  }

  // After one complete run: every module new, every backup old.
  void CheckUpdated(const Sandbox& box) const {
    EXPECT_TRUE(box.Read("install/elmdll/big.dll") == new_big)
        << "big.dll is not new";
    EXPECT_EQ(box.Read("install/elmdll/small.dll"), "new small");
    EXPECT_TRUE(box.Read("install/Backup/big.dll") == old_big)
        << "the backup of big.dll does not hold the old module";
    EXPECT_EQ(box.Read("install/Backup/small.dll"), "old small");
    unsigned long type = 0;
    std::vector<unsigned char> data;
    ASSERT_TRUE(box.RegistryValue("Build Number", &type, &data));
    EXPECT_EQ(data, SzData("4.2.2"));
  }
};

// What a module or backup holds, for the tables of the scenarios.
std::string State(const Sandbox& box, const std::string& relative,
                  const std::string& old_content,
                  const std::string& new_content) {
  if (!box.Exists(relative)) return "absent";
  const std::string content = box.Read(relative);
  if (content == old_content) return "old";
  if (content == new_content) return "new";
  return "OTHER";
}

// The messages of a run in a few words, for the tables.
std::string Describe(const RunResult& result) {
  std::string words;
  for (const Message& message : result.messages) {
    if (!words.empty()) words += ", ";
    const std::string& text = message.text;
    if (text.rfind("The following files were updated:", 0) == 0) {
      words += "summary";
    } else if (text.rfind("Update error: another", 0) == 0) {
      words += "another run is going on";
    } else {
      words += text.substr(0, text.find('\n'));
    }
  }
  return words.empty() ? "(none)" : words;
}

// The first run, in a thread of its own.
class FirstRun {
 public:
  FirstRun(const Sandbox& box, std::vector<std::string> args,
           RunOptions options)
      : options_(std::move(options)) {
    options_.started = [this](pid_t tool) { pid_ = tool; };
    thread_ = std::thread([this, &box, args] {
      result_ = box.Run(args, options_);
      ended_ = true;
    });
  }
  ~FirstRun() {
    if (thread_.joinable()) thread_.join();
  }

  bool ended() const { return ended_; }

  // The tool's own process; 0 when the run ended before it was known.
  pid_t Pid() const {
    while (pid_ == 0 && !ended_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid_;
  }

  // Waits until `reached` or the end of the run; true for the first.
  bool WaitFor(const std::function<bool()>& reached) const {
    const auto deadline = Clock::now() + std::chrono::seconds(kWaitSeconds);
    while (!ended_ && Clock::now() < deadline) {
      if (reached()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  RunResult Join() {
    thread_.join();
    return result_;
  }

 private:
  RunOptions options_;
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> ended_{false};
  RunResult result_;
  std::thread thread_;
};

// Where the two runs of a scenario meet. Natively that needs nothing; under
// Wine the second run joins the first one's Wine.
struct Meeting {
  explicit Meeting(const Sandbox& box) : slot_file(box.root() + "/.slot") {}

  RunOptions First() const {
    RunOptions options;
    options.overlap_name = "-first";
    options.environment.push_back({"VELMORA_WINE_SLOT_FILE", slot_file});
    return options;
  }
  RunOptions Second() const {
    RunOptions options;
    options.overlap_name = "-second";
    options.environment.push_back({"VELMORA_WINE_JOIN", slot_file});
    return options;
  }
  // A run after the first has ended, in the Wine it ran in.
  RunOptions After() const {
    RunOptions options;
    options.environment.push_back({"VELMORA_WINE_SAME_SLOT", slot_file});
    return options;
  }

  std::string slot_file;
};

// Whether a run holds the installation's guard. Natively the platform call
// the tool makes answers; under Wine, velmora-wine-busy, started beside
// the first run, asks the same call there and leaves a file.
class GuardWatch {
 public:
  explicit GuardWatch(const Sandbox& box)
      : box_(box), flag_(box.root() + "/.guarded") {}

  bool Prepare(RunOptions* first) const {
    if (!ToolSeesWindowsPaths()) return true;
    if (BusyProgram().empty()) return false;
    first->environment.push_back(
        {"VELMORA_WINE_COMPANION", BusyProgram() + " guard " +
                                       WindowsPath(box_.install()) + " " +
                                       WindowsPath(flag_)});
    return true;
  }

  bool Held() const {
    if (ToolSeesWindowsPaths()) return access(flag_.c_str(), F_OK) == 0;
    bool held = false;
    return platform::IsFolderGuardHeld(box_.install().c_str(), &held) && held;
  }

 private:
  const Sandbox& box_;
  std::string flag_;
};

// True while the tool writes a temporary file in the folder: a named one
// shows in the folder (always under Wine); an unnamed one (O_TMPFILE)
// among the tool's open files.
bool CopyingInto(const Sandbox& box, pid_t tool, const std::string& folder) {
  const std::string path = box.root() + "/" + folder;
  if (DIR* dir = opendir(path.c_str())) {
    bool found = false;
    while (dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name).rfind(".velmora-copy-", 0) == 0) {
        found = true;
      }
    }
    closedir(dir);
    if (found) return true;
  }
  if (ToolSeesWindowsPaths()) return false;
  const std::string fds = "/proc/" + std::to_string(tool) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) continue;
    const std::string name(target, static_cast<std::size_t>(size));
    if (name.rfind(path + "/#", 0) == 0) found = true;
  }
  closedir(dir);
  return found;
}

enum class Moment { kGuardTaken, kBackupCopy, kInstallCopy, kSummaryShown };

const char* MomentName(Moment moment) {
  switch (moment) {
    case Moment::kGuardTaken:
      return "guard taken, before the check";
    case Moment::kBackupCopy:
      return "copying a backup";
    case Moment::kInstallCopy:
      return "copying a module in";
    case Moment::kSummaryShown:
      return "summary shown";
  }
  return "";
}

// Who starts the second run, and from where.
enum class Starter {
  kSameFolder,   // the same user, from the same update folder
  kOtherFolder,  // the same user, from a copy of the update folder
  kOtherUser,    // another user (natively, run as root: "nobody")
};

const char* StarterName(Starter starter) {
  switch (starter) {
    case Starter::kSameFolder:
      return "";
    case Starter::kOtherFolder:
      return ", from another folder";
    case Starter::kOtherUser:
      return ", as another user";
  }
  return "";
}

struct OverlapCase {
  Moment moment;
  std::vector<std::string> second_args;
  Starter starter = Starter::kSameFolder;
};

// Makes the second run's options start it as `starter` says. False when
// this build or user cannot.
bool PrepareStarter(Starter starter, Sandbox& box, RunOptions* options) {
  if (starter == Starter::kOtherFolder) {
    box.MakeFolder("update2");
    for (const char* name : {"big.dll", "small.dll", "vlmfile.upd"}) {
      box.Write(std::string("update2/") + name,
                box.Read(std::string("update/") + name));
    }
    options->folder = "update2";
    return true;
  }
  if (starter != Starter::kOtherUser) return true;
  // Windows names the guard in a namespace that every user's runs share;
  // one Wine serves one user, so only the native build can show it.
  if (ToolSeesWindowsPaths() || geteuid() != 0) return false;
  const char* tool = std::getenv("VELMORA_TOOL");
  if (tool == nullptr) return false;
  // A copy the other user can reach, in a sandbox it may enter.
  const std::string copy = box.root() + "/tool-copy";
  std::error_code error;
  if (!std::filesystem::copy_file(SplitWords(tool)[0], copy, error) ||
      chmod(copy.c_str(), 0755) != 0) {
    return false;
  }
  for (const std::string& path :
       {box.root(), box.install(), box.update(), box.install() + "/elmdll"}) {
    if (chmod(path.c_str(), 0755) != 0) return false;
  }
  if (chmod(box.registry().c_str(), 0644) != 0) return false;
  options->tool = {"setpriv", "--reuid=65534", "--regid=65534",
                   "--clear-groups", copy};
  return true;
}

// How many times a scenario is tried whose first run slipped past its
// moment (it let the guard go before it was frozen): a loaded machine may
// deschedule the test for that long.
constexpr int kAttempts = 5;

enum class Attempt { kDone, kMissed };

// One first run, frozen at its moment while the second runs to its end.
void OverlapOnce(const Update& update, const OverlapCase& scenario,
                 const std::string& title, Attempt* attempt,
                 std::string* table) {
  *attempt = Attempt::kDone;
  Sandbox box;
  update.Lay(box);
  const Meeting meeting(box);
  RunOptions second_options = meeting.Second();
  if (!PrepareStarter(scenario.starter, box, &second_options)) {
    std::printf("%s: not on this build or as this user\n", title.c_str());
    return;
  }
  RunOptions first_options = meeting.First();
  const GuardWatch guard(box);
  ASSERT_TRUE(guard.Prepare(&first_options)) << "VELMORA_WINE_BUSY unset";
  const std::string gate = box.root() + "/.gate";
  if (scenario.moment == Moment::kSummaryShown) {
    first_options.environment.push_back({"VELMORA_WINE_BOX_GATE", gate});
  }

  FirstRun first(box, {}, first_options);
  const pid_t tool = first.Pid();
  ASSERT_NE(tool, 0) << "the first run ended at once";
  const bool reached = first.WaitFor([&] {
    switch (scenario.moment) {
      case Moment::kGuardTaken:
        return guard.Held();
      case Moment::kBackupCopy:
        return CopyingInto(box, tool, "install/Backup");
      case Moment::kInstallCopy:
        return CopyingInto(box, tool, "install/elmdll");
      case Moment::kSummaryShown:
        return access((gate + ".shown").c_str(), F_OK) == 0;
    }
    return false;
  });
  // A box on screen waits by itself; anything else is frozen.
  const bool freeze = scenario.moment != Moment::kSummaryShown;
  if (reached && freeze) kill(tool, SIGSTOP);
  // Under Wine the watch beside the first run looks every few milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!reached || !guard.Held()) {
    if (freeze) kill(tool, SIGCONT);
    first.Join();
    *attempt = Attempt::kMissed;
    return;
  }
  const auto second_start = Clock::now();
  const RunResult second = box.Run(scenario.second_args, second_options);
  const double second_seconds =
      std::chrono::duration<double>(Clock::now() - second_start).count();
  if (freeze) kill(tool, SIGCONT);
  if (!freeze) {
    const int fd = open(gate.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
  }
  const RunResult result = first.Join();

  char line[300];
  std::snprintf(
      line, sizeof line,
      "%-58s | first: %-8s | second: %-24s (%.1f s) | big %s, "
      "small %s, Backup/big %s, Backup/small %s\n",
      title.c_str(), Describe(result).c_str(), Describe(second).c_str(),
      second_seconds,
      State(box, "install/elmdll/big.dll", update.old_big, update.new_big)
          .c_str(),
      State(box, "install/elmdll/small.dll", "old small", "new small").c_str(),
      State(box, "install/Backup/big.dll", update.old_big, update.new_big)
          .c_str(),
      State(box, "install/Backup/small.dll", "old small", "new small").c_str());
  *table += line;
  std::printf("%s", line);
  ExpectMessages(second, {kAnotherRun});
  ExpectMessages(result, {update.Summary()});
  update.CheckUpdated(box);
}

TEST(Overlap, ASecondRunAtAnyMomentOfTheFirstChangesNothing) {
  const Update update;
  const OverlapCase kCases[] = {
      {Moment::kGuardTaken, {}},
      {Moment::kBackupCopy, {}},
      {Moment::kInstallCopy, {}},
      {Moment::kSummaryShown, {}},
      {Moment::kBackupCopy, {"remove"}},
      {Moment::kInstallCopy, {"remove"}},
      {Moment::kInstallCopy, {}, Starter::kOtherFolder},
      {Moment::kInstallCopy, {}, Starter::kOtherUser},
  };
  std::string table;
  for (const OverlapCase& scenario : kCases) {
    const std::string second_name =
        scenario.second_args.empty() ? "update" : "remove";
    const std::string title = std::string(MomentName(scenario.moment)) +
                              ", then " + second_name +
                              StarterName(scenario.starter);
    SCOPED_TRACE(title);
    // A native message does not wait for anyone: only a box on screen
    // has a moment while it is shown.
    if (scenario.moment == Moment::kSummaryShown && !ToolSeesWindowsPaths()) {
      continue;
    }
    Attempt attempt = Attempt::kMissed;
    for (int i = 0; i < kAttempts && attempt == Attempt::kMissed; ++i) {
      OverlapOnce(update, scenario, title, &attempt, &table);
      if (attempt == Attempt::kMissed) {
        std::printf("%s: the first run slipped past the moment\n",
                    title.c_str());
      }
    }
    EXPECT_EQ(attempt, Attempt::kDone)
        << "the first run slipped past the moment " << kAttempts << " times";
  }
  RecordProperty("overlaps", table);
}

// A removal frozen while it holds the guard, an update and the planner
// beside it.
void UpdateDuringRemovalOnce(Attempt* attempt) {
  *attempt = Attempt::kDone;
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  box.Write("install/elmdll/core.dll", "installed core");
  box.MakeFolder("install/Backup");
  // Enough backups that the removal is caught half-way under Wine too.
  for (int i = 0; i < 1000; ++i) {
    box.Write("install/Backup/old" + std::to_string(i) + ".dll", "backup");
  }
  box.Write("update/core.dll", "new core");
  box.Write("update/vlmfile.upd", "core.dll elmdll\n");
  const Meeting meeting(box);
  RunOptions first_options = meeting.First();
  const GuardWatch guard(box);
  ASSERT_TRUE(guard.Prepare(&first_options)) << "VELMORA_WINE_BUSY unset";

  FirstRun first(box, {"remove"}, first_options);
  const pid_t tool = first.Pid();
  ASSERT_NE(tool, 0) << "the removal ended at once";
  const bool reached = first.WaitFor([&] { return guard.Held(); });
  if (reached) kill(tool, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!reached || !guard.Held()) {
    kill(tool, SIGCONT);
    first.Join();
    *attempt = Attempt::kMissed;
    return;
  }
  const RunResult second = box.Run({}, meeting.Second());
  // The planner sees the same: a run started now would change nothing.
  RunResult planned;
  if (!PlannerCommand().empty()) {
    RunOptions plan_options = meeting.Second();
    plan_options.tool = PlannerCommand();
    planned = box.Run({}, plan_options);
  }
  kill(tool, SIGCONT);
  const RunResult removal = first.Join();

  ExpectMessages(second, {kAnotherRun});
  if (!PlannerCommand().empty()) {
    EXPECT_EQ(planned.exit_code, 2);
    EXPECT_NE(planned.out.find(
                  "Verdict: nothing will be updated now: another update or "
                  "removal of this installation is running\n"),
              std::string::npos)
        << planned.out;
    EXPECT_NE(planned.out.find("  | Update error: another update or removal "
                               "of this installation is running.\n"),
              std::string::npos)
        << planned.out;
  }
  ExpectMessages(removal, {});
  EXPECT_EQ(box.Read("install/elmdll/core.dll"), "installed core");
  EXPECT_FALSE(box.Exists("install/Backup"));
}

TEST(Overlap, AnUpdateDuringARemovalChangesNothing) {
  Attempt attempt = Attempt::kMissed;
  for (int i = 0; i < kAttempts && attempt == Attempt::kMissed; ++i) {
    UpdateDuringRemovalOnce(&attempt);
    if (attempt == Attempt::kMissed) {
      std::printf("the removal slipped past before it was frozen\n");
    }
  }
  EXPECT_EQ(attempt, Attempt::kDone)
      << "the removal slipped past " << kAttempts << " times";
}

TEST(Overlap, ARunKilledHalfWayLeavesNoGuardBehind) {
  const Update update;
  Sandbox box;
  update.Lay(box);
  const Meeting meeting(box);
  RunOptions options = meeting.First();
  options.kill_when = [&](pid_t tool) {
    return CopyingInto(box, tool, "install/elmdll");
  };
  ASSERT_TRUE(box.Run({}, options).killed) << "the run ended first";
  // Under Wine the next run is in the same Wine, where a guard left behind
  // would still be.
  const auto start = Clock::now();
  const RunResult rerun = box.Run({}, meeting.After());
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  ExpectMessages(rerun, {update.Summary()});
  update.CheckUpdated(box);
  std::printf("rerun after the kill: %.1f s\n", seconds);
}

// ---- Files held for a moment ------------------------------------------------
//
// Another process opens a file without sharing it, as antivirus scanners
// and indexers do with new files, and lets go a moment after the tool has
// started, or never (holders.h).

struct HoldCase {
  const char* name;
  const char* held;        // relative to the sandbox
  long hold_milliseconds;  // negative: for the whole run
  bool removal;            // the run is "remove"
  std::vector<Message> (*expected)(const Sandbox& box);
};

TEST(Holders, ABriefHolderIsWaitedForAndALongOneFailsAsBefore) {
  const HoldCase kCases[] = {
      {"installed module, brief", "install/elmdll/core.dll",
       kBriefHoldMilliseconds, false,
       [](const Sandbox&) {
         return std::vector<Message>{
             Summary("core.dll\nvelmora.dll\nUpdate BuildNumber to: 9\n")};
       }},
      {"installed module, throughout", "install/elmdll/core.dll", -1, false,
       [](const Sandbox&) { return std::vector<Message>{kNoWriteAccess}; }},
      {"added module, brief", "install/velmora.dll", kBriefHoldMilliseconds,
       false,
       [](const Sandbox&) {
         return std::vector<Message>{
             Summary("core.dll\nvelmora.dll\nUpdate BuildNumber to: 9\n")};
       }},
      {"added module, throughout", "install/velmora.dll", -1, false,
       [](const Sandbox&) {
         return std::vector<Message>{
             {"Update WinMain", "CopyFile=velmora.dll, error=32\n"},
             Summary("core.dll\nUpdate BuildNumber to: 9\n")};
       }},
      {"backup, brief", "install/Backup/core.dll", kBriefHoldMilliseconds, true,
       [](const Sandbox&) { return std::vector<Message>{}; }},
      {"backup, throughout", "install/Backup/core.dll", -1, true,
       [](const Sandbox& box) {
         return std::vector<Message>{DeleteFailure(box, "core.dll", 32)};
       }},
  };
  std::string table;
  for (const HoldCase& scenario : kCases) {
    SCOPED_TRACE(scenario.name);
    Sandbox box;
    box.WriteRegistryPath(box.install());
    box.MakeFolder("install/elmdll");
    box.Write("install/elmdll/core.dll", "old core");
    box.Write("install/velmora.dll", "old velmora");
    box.MakeFolder("install/Backup");
    box.Write("install/Backup/core.dll", "older core");
    box.Write("update/core.dll", "new core");
    box.Write("update/velmora.dll", "new velmora");
    box.Write("update/vlmfile.upd",
              "core.dll elmdll\nvelmora.dll root _AddModule\n"
              "_BuildNumber 9\n");
    RunOptions options;
    options.overlap_name = "-held";
    Holder holder;
    ASSERT_TRUE(
        holder.Hold(box, scenario.held, scenario.hold_milliseconds, &options))
        << "could not hold " << scenario.held;
    const auto start = Clock::now();
    const RunResult result =
        box.Run(scenario.removal ? std::vector<std::string>{"remove"}
                                 : std::vector<std::string>{},
                options);
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    holder.Release();
    ExpectMessages(result, scenario.expected(box));
    const bool brief = scenario.hold_milliseconds >= 0;
    if (scenario.removal) {
      EXPECT_EQ(box.Exists("install/Backup"), !brief);
    } else {
      const bool blocked =
          !brief && std::string(scenario.held) == "install/elmdll/core.dll";
      EXPECT_EQ(box.Read("install/elmdll/core.dll"),
                blocked ? "old core" : "new core");
    }
    // A holder that never lets go costs the run the bounded wait, and no
    // more: far less than a holder of ten seconds would.
    if (!brief) {
      EXPECT_LT(seconds, 10.0);
      if (!ToolSeesWindowsPaths()) {
        EXPECT_GE(seconds, 1.9);
      }
    }
    char line[300];
    std::snprintf(line, sizeof line, "%-30s %4.1f s  %s\n", scenario.name,
                  seconds, Describe(result).c_str());
    table += line;
  }
  RecordProperty("holders", table);
  std::printf("%s", table.c_str());
}

TEST(Holders, AModuleHeldRightAfterItIsPutInPlaceIsWaitedFor) {
  // The module is listed twice, so the run meets it again right after it
  // was put in place: backed up, then replaced once more. Large, so that
  // the holder is there in time.
  const std::string old_core = Filled("old core", kBigBytes);
  const std::string new_core = Filled("new core", kBigBytes);
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  box.Write("install/elmdll/core.dll", old_core);
  box.Write("update/core.dll", new_core);
  box.Write("update/vlmfile.upd", "core.dll elmdll\ncore.dll elmdll\n");
  RunOptions options;
  options.overlap_name = "-held";
  Holder holder;
  ASSERT_TRUE(holder.HoldNew(box, "install/elmdll/core.dll",
                             kBriefHoldMilliseconds, &options))
      << "could not watch core.dll";
  const auto start = Clock::now();
  const RunResult result = box.Run({}, options);
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  holder.Release();
  ExpectMessages(result, {Summary("core.dll\ncore.dll\n")});
  EXPECT_TRUE(box.Read("install/elmdll/core.dll") == new_core);
  if (!ToolSeesWindowsPaths()) {
    EXPECT_TRUE(holder.held_new()) << "the holder never held the new module";
    // The second replacement waited for the holder.
    EXPECT_GE(seconds, 0.4);
  }
  std::printf("held right after it was put in place: %.1f s, %s\n", seconds,
              Describe(result).c_str());
}

}  // namespace
}  // namespace e2e
