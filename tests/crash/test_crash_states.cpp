// Every state a power cut could leave, for real runs of the native tool:
// each run is recorded (recorder.cpp), every crash state of it is built
// under the weak model (explorer.h) and checked, and the tool is run again
// on each. The broken protocols at the end prove that the explorer sees
// the gaps it exists to find.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "explorer.h"

namespace crash {
namespace {

constexpr char kSettingsKey[] =
    "HKEY_USERS\\.DEFAULT\\Software\\Corvane\\Velmora";

struct File {
  std::string path;  // below the sandbox root, with '/'
  std::string content;
};

struct Scenario {
  const char* name;
  std::vector<File> files;  // the installation, update folder and backups
  std::string manifest;
  std::vector<std::string> args;
  // Modules below install/elmdll that the run backs up.
  std::vector<std::string> backed_up;
  bool durable_at_end;
  const char* build_number;  // the one stored before the run, or null
};

// Contents long enough that a torn write shows, and distinct everywhere.
std::string Content(const std::string& word) {
  std::string text;
  while (text.size() < 300) text += word + " ";
  return text;
}

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      // A backup, a replacement in a subfolder and in the installation
      // folder, an addition and the build number.
      {"Update",
       {{"install/elmdll/core.dll", Content("old core")},
        {"install/elmdll/keep.dll", Content("untouched")},
        {"install/velmora.exe", Content("old program")},
        {"update/core.dll", Content("new core")},
        {"update/velmora.exe", Content("new program")},
        {"update/reports.dll", Content("new reports")}},
       "core.dll elmdll\nvelmora.exe root\nreports.dll elmdll _AddModule\n"
       "_BuildNumber 4.2.1\n",
       {},
       // The added DLL has nothing to back up on the first run; a rerun
       // backs up what it finds installed.
       {"core.dll", "reports.dll"},
       true,
       "4.1.0"},
      // Nothing goes into the installation folder itself, so no later
      // rename there makes the Backup folder durable by chance.
      {"UpdateOfSubfolderOnly",
       {{"install/elmdll/core.dll", Content("old core")},
        {"install/elmdll/util.dll", Content("old util")},
        {"update/core.dll", Content("new core")},
        {"update/util.dll", Content("new util")}},
       "core.dll elmdll\nutil.dll elmdll\n_BuildNumber 4.2.1\n",
       {},
       {"core.dll", "util.dll"},
       true,
       nullptr},
      // The backups of an earlier run are overwritten.
      {"UpdateOverEarlierBackups",
       {{"install/elmdll/core.dll", Content("old core")},
        {"install/Backup/core.dll", Content("older core")},
        {"update/core.dll", Content("new core")}},
       "core.dll elmdll\n",
       {},
       {"core.dll"},
       true,
       "4.1.0"},
      {"RegistryWrite",
       {{"install/velmora.exe", Content("program")}},
       "_BuildNumber 4.2.2\n",
       {},
       {},
       true,
       "4.2.1"},
      // Deletions are never flushed: a lost one brings a whole backup back.
      {"Removal",
       {{"install/elmdll/core.dll", Content("new core")},
        {"install/Backup/core.dll", Content("old core")},
        {"install/Backup/util.dll", Content("old util")}},
       "",
       {"remove"},
       {},
       false,
       "4.2.1"},
  };
  return scenarios;
}

std::string RegistryText(const std::string& install, const char* build_number) {
  std::string text = "REGEDIT4\r\n\r\n[" + std::string(kSettingsKey) +
                     "]\r\n\"Path\"=\"" + install + "\"\r\n";
  if (build_number != nullptr) {
    text += "\"Build Number\"=\"" + std::string(build_number) + "\"\r\n";
  }
  text +=
      "\"Language\"=\"en\"\r\n\r\n"
      "[HKEY_USERS\\.DEFAULT\\Software\\Corvane\\Other]\r\n"
      "\"Colour\"=dword:00000002\r\n\r\n";
  return text;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void MakeFolders(const std::string& root, const std::string& relative) {
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    mkdir((root + "/" + relative.substr(0, slash)).c_str(), 0755);
  }
}

std::string Required(const char* variable) {
  const char* value = std::getenv(variable);
  return value == nullptr ? std::string() : std::string(value);
}

// A sandbox, a recorded run in it, and what the run must keep.
class RecordedRun {
 public:
  explicit RecordedRun(const Scenario& scenario) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
        "/velmora-crash-XXXXXX";
    const char* dir = mkdtemp(&pattern[0]);
    if (dir == nullptr) {
      error_ = "no sandbox";
      return;
    }
    base_ = dir;
    root_ = base_ + "/root";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/install").c_str(), 0755);
    mkdir((root_ + "/update").c_str(), 0755);
    for (const File& file : scenario.files) {
      MakeFolders(root_, file.path);
      WriteFile(root_ + "/" + file.path, file.content);
    }
    WriteFile(root_ + "/update/vlmfile.upd", scenario.manifest);
    const std::string registry = root_ + "/registry.reg";
    WriteFile(registry,
              RegistryText(root_ + "/install", scenario.build_number));

    const std::string tool = Required("VELMORA_TOOL");
    const std::string recorder = Required("VELMORA_CRASH_RECORDER");
    if (tool.empty() || recorder.empty()) {
      error_ =
          "VELMORA_TOOL and VELMORA_CRASH_RECORDER must name the tool "
          "and the recorder";
      return;
    }
    std::vector<std::string> command = {tool};
    command.insert(command.end(), scenario.args.begin(), scenario.args.end());
    const Tree before = Snapshot(root_);
    const std::string trace = base_ + "/trace";
    std::string asan = Required("ASAN_OPTIONS");
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    std::string err;
    if (!RunProgram(command, root_ + "/update",
                    {{"VELMORA_REGISTRY", registry},
                     {"LD_PRELOAD", recorder},
                     {"ASAN_OPTIONS", asan},
                     {"VELMORA_CRASH_ROOT", root_},
                     {"VELMORA_CRASH_TRACE", trace}},
                    &err)) {
      error_ = "the recorded run failed: " + err;
      return;
    }
    if (err.find("CopyFile=") != std::string::npos) {
      error_ = "the recorded run reported a failure: " + err;
      return;
    }
    if (!ReadRecording(trace, before, &recording_, &error_)) return;
    // The recorder saw everything only if replaying it gives the disk.
    const Tree replayed = ReplayAll(recording_);
    const Tree actual = Snapshot(root_);
    for (const Tree* tree : {&replayed, &actual}) {
      for (const auto& entry : tree->entries) {
        std::string a, b;
        const bool in_a = ContentAt(replayed, entry.first, &a);
        const bool in_b = ContentAt(actual, entry.first, &b);
        if (in_a != in_b || a != b ||
            replayed.entries.count(entry.first) !=
                actual.entries.count(entry.first)) {
          error_ = "the replayed trace differs from the disk at " + entry.first;
          return;
        }
      }
    }
    expect_.registry = registry;
    expect_.backup_folder = root_ + "/install/Backup";
    for (const std::string& name : scenario.backed_up) {
      expect_.backups.push_back({root_ + "/install/elmdll/" + name,
                                 root_ + "/install/Backup/" + name});
    }
    expect_.durable_at_end = scenario.durable_at_end;
    expect_.rerun = command;
    expect_.cwd = root_ + "/update";
    expect_.root = root_;
  }

  ~RecordedRun() {
    if (!base_.empty()) {
      std::string ignored;
      Tree empty;
      empty.entries[base_] = kFolder;
      Build(empty, base_, &ignored);
      rmdir(base_.c_str());
    }
  }

  const std::string& error() const { return error_; }
  const Recording& recording() const { return recording_; }
  const Expectations& expectations() const { return expect_; }

 private:
  std::string base_;
  std::string root_;
  std::string error_;
  Recording recording_;
  Expectations expect_;
};

void Print(const std::string& run, const char* protocol, const Figures& f) {
  std::printf(
      "%s, %s: %ld crash points, %ld combinations, %ld states, %ld "
      "violations, %ld reruns, %ld points bounded\n",
      run.c_str(), protocol, f.crash_points, f.combinations, f.states,
      f.violations, f.reruns, f.bounded_points);
  if (!f.first_violation.empty()) {
    std::printf("first violation, %s", f.first_violation.c_str());
  }
  for (const std::string& rule : f.rules_broken) {
    std::printf("broken: %s\n", rule.c_str());
  }
}

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class EveryCrashState : public testing::TestWithParam<Scenario> {};

TEST_P(EveryCrashState, KeepsEveryFileWholeAndTheRerunFinishes) {
  RecordedRun run(GetParam());
  ASSERT_EQ(run.error(), "");
  ASSERT_FALSE(run.recording().effects.empty());
  const Figures figures = Explore(run.recording(), run.expectations());
  Print(GetParam().name, "the tool's protocol", figures);
  EXPECT_EQ(figures.violations, 0) << figures.first_violation;
  EXPECT_EQ(figures.bounded_points, 0);
  EXPECT_EQ(figures.reruns, figures.states);
}

INSTANTIATE_TEST_SUITE_P(Runs, EveryCrashState, testing::ValuesIn(Scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

struct Broken {
  Mutant mutant;
  const char* caught_in;  // the run whose states must show it
};

void PrintTo(const Broken& broken, std::ostream* out) {
  *out << MutantName(broken.mutant) << " in " << broken.caught_in;
}

class BrokenProtocol : public testing::TestWithParam<Broken> {};

// Each broken protocol is the recorded run of the real one, changed as
// that protocol would have changed it; the explorer must find a state
// that breaks a rule. The reruns are left out: the rules alone must tell.
TEST_P(BrokenProtocol, IsCaught) {
  const Broken broken = GetParam();
  for (const Scenario& scenario : Scenarios()) {
    if (std::string(scenario.name) != broken.caught_in) continue;
    RecordedRun run(scenario);
    ASSERT_EQ(run.error(), "");
    Expectations expect = run.expectations();
    expect.rerun.clear();
    const Recording mutated =
        Mutate(run.recording(), broken.mutant, expect.registry);
    ASSERT_NE(mutated.effects.size(), 0u);
    const Figures figures = Explore(mutated, expect);
    Print(scenario.name, MutantName(broken.mutant), figures);
    EXPECT_GT(figures.violations, 0) << MutantName(broken.mutant);
    return;
  }
  FAIL() << "no run named " << broken.caught_in;
}

INSTANTIATE_TEST_SUITE_P(
    Mutants, BrokenProtocol,
    testing::Values(Broken{Mutant::kNoTemporaryFsync, "Update"},
                    Broken{Mutant::kFsyncAfterRename, "Update"},
                    Broken{Mutant::kNoFolderSync, "Update"},
                    Broken{Mutant::kRegistryInPlace, "RegistryWrite"},
                    Broken{Mutant::kMkdirNotSynced, "Update"},
                    Broken{Mutant::kMkdirNotSynced, "UpdateOfSubfolderOnly"}),
    [](const testing::TestParamInfo<Broken>& info) {
      std::string name;
      for (const char* c = MutantName(info.param.mutant); *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name + "_in_" + info.param.caught_in;
    });

// Two broken protocols at once leave so much unflushed that a crash point
// has more combinations than the explorer builds: the bound stands in, is
// counted, and still finds the gaps.
TEST(CrashExplorer, ACrashPointWithTooManyCombinationsIsBoundedAndCounted) {
  RecordedRun run(Scenarios().front());
  ASSERT_EQ(run.error(), "");
  Expectations expect = run.expectations();
  expect.rerun.clear();
  const Recording mutated =
      Mutate(Mutate(run.recording(), Mutant::kNoFolderSync, expect.registry),
             Mutant::kNoTemporaryFsync, expect.registry);
  const Figures figures = Explore(mutated, expect);
  Print(Scenarios().front().name, "no flush at all", figures);
  EXPECT_GT(figures.bounded_points, 0);
  EXPECT_GT(figures.violations, 0);
}

}  // namespace
}  // namespace crash
