// What an unattended run stands on, below the tool's own logic: who holds
// a file and how (a running image, a loaded module, an open handle), that
// the tool does not wait for a program that runs or loads a module, and,
// under Wine, the tools the unattended scenarios use: a window station no
// one sees (VELMORA_WINE_STATION), and the list of the windows a program
// created (VELMORA_WINE_WINDOWS_CREATED).
//
// Natively the holders are child processes of this test, and FindHolders
// is asked in this process; under Wine the holder is velmora-wine-busy,
// started by scripts/wine-run as the companion of a run, and the question
// is asked by velmora-wine-busy's "holders" mode, through the same
// platform layer the tool uses, in the same Wine.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "expect.h"
#include "harness.h"
#include "holders.h"
#include "platform/platform.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const Message kNoWriteAccess{
    "Velmora4 Update",
    "Update error: Because you does not have write access to update one or "
    "more module\nPlease contact your system administrator in order to have "
    "your access rights modified."};

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Under Wine: scripts/wine-run, the first word of the tool's command.
std::string WineRun() {
  const std::vector<std::string> words = SplitWords(Variable("VELMORA_TOOL"));
  return words.empty() ? "" : words[0];
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A Windows program's standard output without its carriage returns.
std::string Lines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

enum class HeldAs { kNobody, kRunning, kLoaded, kOpen };

const char* Describe(HeldAs held) {
  switch (held) {
    case HeldAs::kNobody:
      return "nobody";
    case HeldAs::kRunning:
      return "running image";
    case HeldAs::kLoaded:
      return "loaded module";
    case HeldAs::kOpen:
      break;
  }
  return "open handle";
}

// Another process that holds a file of the sandbox while a run goes on
// (holders.h), the file put there first.
class HeldFile {
 public:
  // Puts the file at `relative` and has it held as `held`: a copy of a
  // real program that runs from it, a module (under Wine a real DLL) that
  // a process loads, or a handle a process keeps open. Sets up options for
  // the run that meets it under Wine.
  bool Hold(Sandbox& box, const std::string& relative, HeldAs held,
            RunOptions* options) {
    if (ToolSeesWindowsPaths() && BusyProgram().empty()) return false;
    switch (held) {
      case HeldAs::kNobody:
        box.Write(relative, "module content");
        return true;
      case HeldAs::kRunning:
        return busy_.Run(box, relative, options);
      case HeldAs::kLoaded:
        box.Write(relative, "module content");
        return busy_.Load(box, relative, options);
      case HeldAs::kOpen:
        box.Write(relative, "module content");
        return busy_.HoldOpenElsewhere(box, relative, options);
    }
    return false;
  }

  // Natively, the holding child; 0 under Wine or for nobody.
  pid_t pid() const { return busy_.process(); }

  void Release() { busy_.Release(); }

 private:
  Busy busy_;
};

struct FoundHolder {
  std::string kind;  // "runs", "loaded" or "open"
  std::string program;
};

const char* KindName(platform::HoldKind kind) {
  switch (kind) {
    case platform::HoldKind::kRuns:
      return "runs";
    case platform::HoldKind::kLoaded:
      return "loaded";
    case platform::HoldKind::kOpen:
      break;
  }
  return "open";
}

// Who holds the file, as the tool's platform layer finds them: natively
// asked here; under Wine by velmora-wine-busy in the run's Wine, beside
// the companion. False when the question could not be asked.
bool FindHolders(const Sandbox& box, const std::string& relative,
                 const RunOptions& options, std::vector<FoundHolder>* found,
                 long* milliseconds) {
  found->clear();
  const std::string path = box.root() + "/" + relative;
  if (!ToolSeesWindowsPaths()) {
    platform::Holder holders[8];
    std::size_t count = 0;
    const auto start = Clock::now();
    if (!platform::FindHolders(path.c_str(), holders, 8, &count)) return false;
    *milliseconds = static_cast<long>(SecondsSince(start) * 1000);
    for (std::size_t i = 0; i < count; ++i) {
      found->push_back({KindName(holders[i].kind), holders[i].program});
    }
    return true;
  }
  RunOptions asking = options;
  asking.tool = {WineRun(), BusyProgram()};
  const RunResult result = box.Run({"holders", WindowsPath(path)}, asking);
  if (result.exit_code != 0) {
    ADD_FAILURE() << "velmora-wine-busy holders: " << result.exit_code << "\n"
                  << result.err;
    return false;
  }
  std::istringstream lines(Lines(result.out));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "took") {
      *milliseconds = std::strtol(second.c_str(), nullptr, 10);
    } else {
      found->push_back({second, third});
    }
  }
  return true;
}

struct HolderCase {
  HeldAs held;
  const char* relative;
  // What is found: a kind, or "" for nobody. Wine's Restart Manager
  // answers nothing, and Toolhelp sees modules only, so under Wine an
  // open handle is not found (the schedule then waits, as for a scanner).
  const char* native_kind;
  const char* wine_kind;
};

TEST(UnattendedPlatform, HoldersAreFoundByHowTheyHoldTheFile) {
  const HolderCase kCases[] = {
      {HeldAs::kNobody, "install/elmdll/core.dll", "", ""},
      {HeldAs::kRunning, "install/velmora.exe", "runs", "runs"},
      {HeldAs::kLoaded, "install/elmdll/core.dll", "loaded", "loaded"},
      {HeldAs::kOpen, "install/elmdll/core.dll", "open", ""},
  };
  std::string table;
  for (const HolderCase& c : kCases) {
    SCOPED_TRACE(Describe(c.held));
    Sandbox box;
    box.MakeFolder("install/elmdll");
    RunOptions options;
    HeldFile held;
    ASSERT_TRUE(held.Hold(box, c.relative, c.held, &options))
        << "could not hold " << c.relative;
    std::vector<FoundHolder> found;
    long milliseconds = -1;
    ASSERT_TRUE(FindHolders(box, c.relative, options, &found, &milliseconds));
    held.Release();
    const std::string expected =
        ToolSeesWindowsPaths() ? c.wine_kind : c.native_kind;
    if (expected.empty()) {
      EXPECT_TRUE(found.empty()) << found.size() << " found, the first "
                                 << found[0].kind << " " << found[0].program;
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].kind, expected);
      // The program holding it: the file itself when it runs.
      if (c.held == HeldAs::kRunning) {
        EXPECT_EQ(found[0].program, "velmora.exe");
      }
    }
    char line[160];
    std::snprintf(line, sizeof line, "%-14s %-7s %5ld ms\n", Describe(c.held),
                  found.empty() ? "-" : found[0].kind.c_str(), milliseconds);
    table += line;
  }
  RecordProperty("holders", table);
  std::printf("%s", table.c_str());
}

TEST(UnattendedPlatform, ARunningOrLoadingHolderFailsTheRunWithoutWaiting) {
  struct Case {
    HeldAs held;
    const char* relative;
    const char* manifest;
  };
  const Case kCases[] = {
      {HeldAs::kRunning, "install/velmora.exe", "velmora.exe root\n"},
      {HeldAs::kLoaded, "install/elmdll/core.dll", "core.dll elmdll\n"},
      {HeldAs::kOpen, "install/elmdll/core.dll", "core.dll elmdll\n"},
  };
  double seconds[3] = {};
  std::string table;
  for (int i = 0; i < 3; ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(Describe(c.held));
    Sandbox box;
    box.WriteRegistryPath(box.install());
    box.MakeFolder("install/elmdll");
    box.Write("update/velmora.exe", "new program");
    box.Write("update/core.dll", "new core");
    box.Write("update/vlmfile.upd", c.manifest);
    RunOptions options;
    // Not planned first: the plan would meet the holder too, and the time
    // is the run's.
    options.overlap_name = "-held";
    HeldFile held;
    ASSERT_TRUE(held.Hold(box, c.relative, c.held, &options))
        << "could not hold " << c.relative;
    const auto before = box.Tree();
    const auto start = Clock::now();
    const RunResult result = box.Run({}, options);
    seconds[i] = SecondsSince(start);
    held.Release();
    ExpectMessages(result, {kNoWriteAccess});
    EXPECT_EQ(box.Tree(), before);
    char line[160];
    std::snprintf(line, sizeof line, "%-14s %4.2f s\n", Describe(c.held),
                  seconds[i]);
    table += line;
  }
  RecordProperty("runs", table);
  std::printf("%s", table.c_str());
  // The open handle, which may be a scanner's, is waited for up to the
  // bound (2 s); the program that runs or loads the module is not. Compared
  // side by side, so that Wine's start-up counts alike; the margin leaves
  // room for the search for holders, which a loaded machine slows (a run
  // that waited would show no gap at all).
  EXPECT_GT(seconds[2] - seconds[0], 1.0) << table;
  EXPECT_GT(seconds[2] - seconds[1], 1.0) << table;
}

// What velmora-wine-busy prints for `mode` and its arguments (its "append"
// and "where" modes), asked natively of this process's own platform layer
// and under Wine of the Windows build's, in a run of the sandbox.
std::string AskPlatform(const Sandbox& box,
                        const std::vector<std::string>& words,
                        const RunOptions& options = RunOptions()) {
  if (ToolSeesWindowsPaths()) {
    RunOptions asking = options;
    asking.tool = {WineRun(), BusyProgram()};
    const RunResult result = box.Run(words, asking);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Lines(result.out);
  }
  char line[600];
  if (words[0] == "append") {
    platform::AppendFile* file = nullptr;
    const std::string text = words[2] + "\n";
    if (!platform::OpenAppendFile(words[1].c_str(), &file) ||
        !platform::AppendBytes(
            file, reinterpret_cast<const unsigned char*>(text.data()),
            text.size())) {
      std::snprintf(line, sizeof line, "error %lu\n", platform::LastError());
      platform::CloseAppendFile(file);
      return line;
    }
    platform::CloseAppendFile(file);
    return "appended\n";
  }
  std::string out;
  char text[300];
  const struct {
    const char* name;
    bool (*ask)(char*, std::size_t);
  } kTexts[] = {{"folder", platform::CurrentFolder},
                {"temp", platform::TempFolder},
                {"computer", platform::ComputerName}};
  for (const auto& asked : kTexts) {
    if (asked.ask(text, sizeof text)) {
      std::snprintf(line, sizeof line, "%s %s\n", asked.name, text);
    } else {
      std::snprintf(line, sizeof line, "error %lu\n", platform::LastError());
    }
    out += line;
  }
  platform::LocalTime now;
  platform::LocalTimeNow(&now);
  std::snprintf(line, sizeof line,
                "time %04d-%02d-%02d %02d:%02d:%02d.%03d %d\n", now.year,
                now.month, now.day, now.hour, now.minute, now.second,
                now.millisecond, now.utc_offset_minutes);
  return out + line;
}

TEST(UnattendedPlatform, ALogIsAppendedToAndWhatWindowsRefusesIsRefused) {
  if (ToolSeesWindowsPaths()) {
    ASSERT_FALSE(BusyProgram().empty()) << "VELMORA_WINE_BUSY is not set";
  }
  struct Case {
    const char* relative;
    const char* answer;
    const char* content;  // after; nullptr: none
  };
  const Case kCases[] = {
      {"logs/kept.log", "appended\n", "first run\nsecond-run\n"},
      {"logs/new.log", "appended\n", "second-run\n"},
      {"logs/readonly.log", "error 5\n", "first run\n"},
      {"logs/folder.log", "error 5\n", nullptr},
      {"logs/missing/new.log", "error 3\n", nullptr},
  };
  Sandbox box;
  box.MakeFolder("logs");
  box.Write("logs/kept.log", "first run\n");
  box.Write("logs/readonly.log", "first run\n");
  box.SetReadOnly("logs/readonly.log");
  box.MakeFolder("logs/folder.log");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.relative);
    const std::string path = ToolPath(box.root() + "/" + c.relative);
    // One word: under Wine, words with blanks would reach the program
    // joined by spaces, as the tool's own command line does.
    EXPECT_EQ(AskPlatform(box, {"append", path, "second-run"}), c.answer);
    if (c.content != nullptr) {
      EXPECT_EQ(box.Read(c.relative), c.content);
    } else {
      EXPECT_FALSE(box.Exists(c.relative) && !box.IsFolder(c.relative));
    }
  }
}

TEST(UnattendedPlatform, TheProcessKnowsItsFoldersItsMachineAndItsTime) {
  if (ToolSeesWindowsPaths()) {
    ASSERT_FALSE(BusyProgram().empty()) << "VELMORA_WINE_BUSY is not set";
  }
  // A zone east of UTC with a half hour, so that the offset's sign and its
  // minutes both show.
  constexpr char kZone[] = "<+0530>-5:30";
  constexpr int kZoneMinutes = 330;
  Sandbox box;
  RunOptions options;
  options.environment.push_back({"TZ", kZone});
  const char* saved_zone = std::getenv("TZ");
  const std::string saved = saved_zone != nullptr ? saved_zone : "";
  if (!ToolSeesWindowsPaths()) {
    setenv("TZ", kZone, 1);
    tzset();
  }
  const time_t before = time(nullptr);
  const std::string out = AskPlatform(box, {"where"}, options);
  const time_t after = time(nullptr);
  if (!ToolSeesWindowsPaths()) {
    if (saved_zone != nullptr) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::istringstream lines(out);
  std::string folder, temp, computer, time_line;
  std::getline(lines, folder);
  std::getline(lines, temp);
  std::getline(lines, computer);
  std::getline(lines, time_line);
  // The folder it runs in: the sandbox's update folder under Wine, where
  // the run starts; natively this test's own.
  char own[4096];
  ASSERT_NE(getcwd(own, sizeof own), nullptr);
  EXPECT_EQ(folder,
            "folder " + (ToolSeesWindowsPaths() ? WindowsPath(box.update())
                                                : std::string(own)));
  // A folder, without its trailing separator.
  ASSERT_EQ(temp.rfind("temp ", 0), 0u) << temp;
  EXPECT_GT(temp.size(), 5u);
  EXPECT_NE(temp.back(), '\\');
  EXPECT_NE(temp.back(), '/');
  // This machine's name, to its first dot; Windows spells it in capitals.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected = host;
  expected = expected.substr(0, expected.find('.'));
  ASSERT_EQ(computer.rfind("computer ", 0), 0u) << computer;
  std::string name = computer.substr(9);
  ASSERT_EQ(name.size(), expected.size()) << name;
  for (std::size_t i = 0; i < name.size(); ++i) {
    EXPECT_EQ(std::tolower(static_cast<unsigned char>(name[i])),
              std::tolower(static_cast<unsigned char>(expected[i])))
        << name;
  }
  // The local time in that zone: less its offset, the time now.
  struct tm local = {};
  int millisecond = -1;
  int offset = 0;
  ASSERT_EQ(
      std::sscanf(time_line.c_str(), "time %d-%d-%d %d:%d:%d.%d %d",
                  &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
                  &local.tm_min, &local.tm_sec, &millisecond, &offset),
      8)
      << time_line;
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  EXPECT_EQ(offset, kZoneMinutes);
  const time_t read = timegm(&local) - offset * 60;
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  EXPECT_GE(millisecond, 0);
  EXPECT_LT(millisecond, 1000);
}

// ---- The Wine tools of the unattended scenarios ----------------------------

struct StationCase {
  bool station;
  const char* mode;  // of velmora-wine-busy
  const char* out;
  bool creates_window;
};

TEST(UnattendedPlatform, AStationNoOneSeesAndTheWindowsAProgramCreated) {
  if (!ToolSeesWindowsPaths()) {
    GTEST_SKIP() << "window stations are Windows' (natively a message is "
                    "written, never waited on)";
  }
  ASSERT_FALSE(BusyProgram().empty()) << "VELMORA_WINE_BUSY is not set";
  const StationCase kCases[] = {
      {false, "desktop", "visible\n", false},
      {true, "desktop", "hidden\n", false},
      {false, "window", "created\n", true},
      {true, "window", "created\n", true},
  };
  for (const StationCase& c : kCases) {
    SCOPED_TRACE(std::string(c.station ? "station, " : "desktop, ") + c.mode);
    Sandbox box;
    const std::string windows = box.root() + "/windows-created";
    RunOptions options;
    options.tool = {WineRun(), BusyProgram()};
    options.environment.push_back({"VELMORA_WINE_WINDOWS_CREATED", windows});
    if (c.station) options.environment.push_back({"VELMORA_WINE_STATION", "1"});
    const RunResult result = box.Run({c.mode}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Lines(result.out), c.out);
    const std::string created = ReadAll(windows);
    if (c.creates_window) {
      EXPECT_NE(created.find("\"velmora-wine-busy\" L\"STATIC\""),
                std::string::npos)
          << created;
      EXPECT_EQ(std::count(created.begin(), created.end(), '\n'), 1) << created;
    } else {
      EXPECT_EQ(created, "");
    }
  }
}

// A deployment tool that starts the updater as SYSTEM gives it a window
// station no one sees. Without any switch, the updater runs unattended
// there: it ends (a box would wait for ever), creates no window at all,
// and logs to %TEMP%\<computer name>-velmora-update.log, which this test
// reads back through velmora-wine-busy in the same Wine.
TEST(UnattendedPlatform, OnAStationNoOneSeesTheUpdaterRunsUnattended) {
  if (!ToolSeesWindowsPaths()) {
    GTEST_SKIP() << "window stations are Windows' (natively a message is "
                    "written, never waited on)";
  }
  ASSERT_FALSE(BusyProgram().empty()) << "VELMORA_WINE_BUSY is not set";
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  box.Write("install/elmdll/core.dll", "old core");
  box.Write("update/core.dll", "new core");
  box.Write("update/vlmfile.upd", "core.dll elmdll\n_BuildNumber 4.2.1\n");
  const std::string windows = box.root() + "/windows-created";
  const std::string slot = box.root() + "/slot";
  RunOptions options;
  options.environment.push_back({"VELMORA_WINE_STATION", "1"});
  options.environment.push_back({"VELMORA_WINE_WINDOWS_CREATED", windows});
  options.environment.push_back({"VELMORA_WINE_SLOT_FILE", slot});
  options.overlap_name = "-station";
  const auto start = Clock::now();
  const RunResult result = box.Run({}, options);
  const double seconds = SecondsSince(start);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadAll(windows), "") << "the updater created a window";
  EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core");
  EXPECT_EQ(box.Read("install/Backup/core.dll"), "old core");
  EXPECT_LT(seconds, 30.0);

  // Its log, where the program's own platform layer says %TEMP% is.
  RunOptions same;
  same.tool = {WineRun(), BusyProgram()};
  same.environment.push_back({"VELMORA_WINE_SAME_SLOT", slot});
  const std::string where = Lines(box.Run({"where"}, same).out);
  std::string temp;
  std::string computer;
  std::istringstream facts(where);
  for (std::string line; std::getline(facts, line);) {
    if (line.rfind("temp ", 0) == 0) temp = line.substr(5);
    if (line.rfind("computer ", 0) == 0) computer = line.substr(9);
  }
  ASSERT_FALSE(temp.empty() || computer.empty()) << where;
  const std::string log = Lines(
      box.Run({"cat", temp + "\\" + computer + "-velmora-update.log"}, same)
          .out);
  // The log is appended to by every run in this Wine: this run's lines
  // are the last ones.
  const std::size_t started = log.rfind("velmora-update ");
  ASSERT_NE(started, std::string::npos) << log;
  const std::string ours = log.substr(log.rfind('\n', started) + 1);
  EXPECT_NE(ours.find("mode: update, unattended (no window)"),
            std::string::npos)
      << ours;
  EXPECT_NE(ours.find("message \"Velmora4 Update\": The following files were "
                      "updated:"),
            std::string::npos)
      << ours;
  EXPECT_NE(ours.find("INFO  exit code 0: success"), std::string::npos) << ours;
  std::printf("station run: %.1f s, exit code %d\n%s", seconds,
              result.exit_code, ours.c_str());
}

TEST(UnattendedPlatform, OnAStationNoOneSeesThePidIsTheProgram) {
  if (!ToolSeesWindowsPaths()) {
    GTEST_SKIP() << "window stations are Windows'";
  }
  ASSERT_FALSE(BusyProgram().empty()) << "VELMORA_WINE_BUSY is not set";
  // The pid file names the program itself, not the station's helper.
  {
    Sandbox box;
    RunOptions options;
    options.tool = {WineRun(), BusyProgram()};
    options.environment.push_back({"VELMORA_WINE_STATION", "1"});
    std::string killed_program;
    options.kill_when = [&killed_program](pid_t tool) {
      killed_program = ReadAll("/proc/" + std::to_string(tool) + "/cmdline");
      return true;
    };
    const auto start = Clock::now();
    const RunResult result = box.Run({"run"}, options);
    EXPECT_LT(SecondsSince(start), 30.0);
    EXPECT_NE(killed_program.find("velmora-wine-busy.exe"), std::string::npos)
        << killed_program;
    EXPECT_EQ(killed_program.find("velmora-wine-station.exe"),
              std::string::npos)
        << killed_program;
    // Wine does not tell the helper how its program ended.
    EXPECT_EQ(result.exit_code, 0);
  }
}

}  // namespace
}  // namespace e2e
