// Faults provoked around a real run: a disk that fills half-way through a
// copy, the process killed at every call that writes or publishes a file,
// at a spread of moments and at fractions of the bytes it writes, damaged
// registry files, and installed files that are in use.
//
// The kills by progress, the small disk and the files in use run against
// both builds. Resource limits, timed kills and counted calls act on the
// process the harness starts, and the damaged registry files on the native
// registry file, so those scenarios skip under Wine (ToolSeesWindowsPaths).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "expect.h"
#include "harness.h"
#include "holders.h"
#include "platform/posix/regfile.h"

namespace e2e {
namespace {

constexpr char kSettingsKey[] =
    "HKEY_USERS\\.DEFAULT\\Software\\Corvane\\Velmora";

Message CopyFailure(const std::string& name, unsigned long error) {
  return {"Update WinMain",
          "CopyFile=" + name + ", error=" + std::to_string(error) + "\n"};
}

const Message kNoWriteAccess{
    "Velmora4 Update",
    "Update error: Because you does not have write access to update one or "
    "more module\nPlease contact your system administrator in order to have "
    "your access rights modified."};

// Content that shows where it was cut: every line names its own number.
std::string Content(const std::string& label, std::size_t size) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += label + " line " + std::to_string(line) + "\n";
  }
  text.resize(size);
  return text;
}

// The temporary files of the tool are hidden names beginning so.
int CountTemporaries(
    const std::vector<std::pair<std::string, std::string>>& tree) {
  int count = 0;
  for (const auto& entry : tree) {
    const std::size_t slash =
        entry.first.find_last_of('/', entry.first.size() - 2);
    const std::string name = slash == std::string::npos
                                 ? entry.first
                                 : entry.first.substr(slash + 1);
    if (name.rfind(".velmora-", 0) == 0) ++count;
  }
  return count;
}

// True when the file system gives the tool's temporary files no name until
// they are complete, so that a kill while writing one leaves nothing.
bool UnnamedTemporariesWork(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return access("/proc/self/fd", X_OK) == 0;
}

bool ParseRegistry(const Sandbox& box, regfile::Document* document) {
  const std::string text = box.Read("registry.reg");
  return regfile::Parse(reinterpret_cast<const unsigned char*>(text.data()),
                        text.size(), document);
}

std::string StringValue(regfile::Document* document, const std::string& key,
                        const std::string& name) {
  const regfile::Key* found = regfile::FindKey(document, key);
  if (found == nullptr) return "<no key>";
  const regfile::Value* value = regfile::FindValue(*found, name);
  if (value == nullptr) return "<no value>";
  if (value->data.empty() || value->data.back() != 0) return "<not text>";
  return std::string(value->data.begin(), value->data.end() - 1);
}

// ---- A large update, killed -------------------------------------------------

// An installation with one big DLL that is backed up and replaced, an
// executable, a module added, a plain file, two build numbers, and a
// registry file with other keys and a long value to carry through.
struct LargeUpdate {
  explicit LargeUpdate(std::size_t core_size)
      : old_core(Content("old core", core_size)),
        new_core(Content("NEW CORE", core_size)),
        old_exe(Content("old exe", 150 * 1024)),
        new_exe(Content("NEW EXE", 150 * 1024)),
        reports(Content("reports", 50 * 1024)),
        blob(Content("blob", 50 * 1024)) {
    blob.erase(std::remove(blob.begin(), blob.end(), '\n'), blob.end());
  }

  void Lay(Sandbox& box) const {
    box.WriteRegistryText(
        "REGEDIT4\r\n\r\n[" + std::string(kSettingsKey) + "]\r\n\"Path\"=\"" +
        box.install() +
        "\"\r\n\"Build Number\"=\"4.1.0\"\r\n\"Window\"=dword:00000003\r\n\r\n"
        "[HKEY_USERS\\.DEFAULT\\Software\\Other]\r\n\"Keep\"=\"this\"\r\n"
        "\"Blob\"=\"" +
        blob + "\"\r\n\"Bytes\"=hex:00,01,fe,ff\r\n\r\n");
    box.MakeFolder("install/elmdll");
    box.Write("install/elmdll/core.dll", old_core);
    box.Write("install/velmora.exe", old_exe);
    box.Write("update/core.dll", new_core);
    box.Write("update/velmora.exe", new_exe);
    box.Write("update/reports.dll", reports);
    box.Write("update/notes.txt", "notes");
    box.Write("update/vlmfile.upd",
              "core.dll elmdll\n_BuildNumber 4.2.0\nvelmora.exe root\n"
              "reports.dll elmdll _AddModule\nnotes.txt root\n"
              "_BuildNumber 4.2.1\n");
    // The tool's first flush would otherwise write all of the above too,
    // and take most of the run.
    sync();
  }

  // What a killed run may leave: each file whole, old or new, and the steps
  // done forming a prefix of the manifest's order. Sets *steps_done.
  void CheckKilled(const Sandbox& box, int temporaries_allowed,
                   std::size_t* steps_done = nullptr) const {
    regfile::Document document;
    ASSERT_TRUE(ParseRegistry(box, &document))
        << "registry file:\n"
        << box.Read("registry.reg").substr(0, 400);
    CheckOtherValues(&document, box);
    const std::string build =
        StringValue(&document, kSettingsKey, "Build Number");
    ASSERT_TRUE(build == "4.1.0" || build == "4.2.0" || build == "4.2.1")
        << build;

    const std::string core = box.Read("install/elmdll/core.dll");
    ASSERT_TRUE(core == old_core || core == new_core) << "torn core.dll";
    const std::string exe = box.Read("install/velmora.exe");
    ASSERT_TRUE(exe == old_exe || exe == new_exe) << "torn velmora.exe";
    const bool backed_up = box.Exists("install/Backup/core.dll");
    if (backed_up) {
      ASSERT_TRUE(box.Read("install/Backup/core.dll") == old_core)
          << "install/Backup/core.dll"
          << "torn backup";
    }
    const bool added = box.Exists("install/elmdll/reports.dll");
    if (added) {
      ASSERT_TRUE(box.Read("install/elmdll/reports.dll") == reports)
          << "install/elmdll/reports.dll";
    }
    const bool noted = box.Exists("install/notes.txt");
    if (noted) {
      ASSERT_EQ(box.Read("install/notes.txt"), "notes");
    }

    const bool done[] = {
        backed_up, core == new_core, build != "4.1.0", exe == new_exe, added,
        noted,     build == "4.2.1"};
    std::size_t count = 0;
    for (std::size_t i = 0; i < sizeof done / sizeof *done; ++i) {
      if (i > 0) {
        EXPECT_FALSE(done[i] && !done[i - 1])
            << "step " << i << " done before step " << i - 1;
      }
      if (done[i]) ++count;
    }
    if (steps_done != nullptr) *steps_done = count;
    EXPECT_LE(CountTemporaries(box.TreeOf("")), temporaries_allowed);
  }

  // The same update run again completes, whatever the killed run did, and
  // deletes what temporaries the killed run left.
  void CheckRerun(const Sandbox& box, const RunResult& result) const {
    ExpectMessages(result, {Summary("core.dll\nUpdate BuildNumber to: 4.2.0\n"
                                    "velmora.exe\nreports.dll\nnotes.txt\n"
                                    "Update BuildNumber to: 4.2.1\n")});
    EXPECT_TRUE(box.Read("install/elmdll/core.dll") == new_core)
        << "install/elmdll/core.dll";
    EXPECT_TRUE(box.Read("install/velmora.exe") == new_exe)
        << "install/velmora.exe";
    EXPECT_TRUE(box.Read("install/elmdll/reports.dll") == reports)
        << "install/elmdll/reports.dll";
    EXPECT_EQ(box.Read("install/notes.txt"), "notes");
    // The rerun backs up what it found: the old DLL, or the new one when
    // the killed run had already installed it.
    const std::string backup = box.Read("install/Backup/core.dll");
    EXPECT_TRUE(backup == old_core || backup == new_core);
    regfile::Document document;
    ASSERT_TRUE(ParseRegistry(box, &document));
    CheckOtherValues(&document, box);
    EXPECT_EQ(StringValue(&document, kSettingsKey, "Build Number"), "4.2.1");
    EXPECT_EQ(CountTemporaries(box.TreeOf("")), 0);
  }

  void CheckOtherValues(regfile::Document* document, const Sandbox& box) const {
    EXPECT_EQ(StringValue(document, kSettingsKey, "Path"), box.install());
    // Under Wine the harness carries the settings key alone in and out.
    if (!ToolSeesWindowsPaths()) CheckOtherKey(document);
    const regfile::Key* settings = regfile::FindKey(document, kSettingsKey);
    ASSERT_NE(settings, nullptr);
    const regfile::Value* window = regfile::FindValue(*settings, "Window");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->type, 4u);
    EXPECT_EQ(window->data, std::vector<unsigned char>({3, 0, 0, 0}));
  }

  void CheckOtherKey(regfile::Document* document) const {
    EXPECT_EQ(
        StringValue(document, "HKEY_USERS\\.DEFAULT\\Software\\Other", "Keep"),
        "this");
    EXPECT_EQ(
        StringValue(document, "HKEY_USERS\\.DEFAULT\\Software\\Other", "Blob"),
        blob);
  }

  std::string old_core, new_core, old_exe, new_exe, reports, blob;
};

// The counted build of the tool: VELMORA_COUNTED_TOOL, else the file
// beside a native VELMORA_TOOL. Empty when there is none.
std::vector<std::string> CountedTool() {
  const char* named = std::getenv("VELMORA_COUNTED_TOOL");
  if (named != nullptr && *named != '\0') return {named};
  const char* tool = std::getenv("VELMORA_TOOL");
  if (tool == nullptr) return {};
  const std::string path = tool;
  const std::size_t slash = path.rfind('/');
  if (path.find(' ') != std::string::npos || slash == std::string::npos) {
    return {};
  }
  const std::string beside =
      path.substr(0, slash + 1) + "velmora-update-counted";
  if (access(beside.c_str(), X_OK) != 0) return {};
  return {beside};
}

TEST(Kill, AtEveryCallThatWritesOrPublishesAFileNothingIsTorn) {
  if (ToolSeesWindowsPaths()) GTEST_SKIP() << "kills the native tool";
  const std::vector<std::string> counted = CountedTool();
  if (counted.empty()) GTEST_SKIP() << "no velmora-update-counted";
  const LargeUpdate update(256 * 1024);

  // One whole run tells the calls it makes, in order.
  std::string calls;
  {
    Sandbox box;
    update.Lay(box);
    RunOptions options;
    options.tool = counted;
    options.environment = {{"VELMORA_CALLS_FILE", box.root() + "/calls"}};
    update.CheckRerun(box, box.Run({}, options));
    calls = box.Read("calls");
  }
  // Several writes per big copy, and a flush, a naming and a rename for
  // each of the five files written and the two registry writes.
  ASSERT_GE(std::count(calls.begin(), calls.end(), 'w'), 10) << calls;
  ASSERT_GE(std::count(calls.begin(), calls.end(), 'r'), 7) << calls;

  Sandbox probe;
  const bool unnamed = UnnamedTemporariesWork(probe.install());
  for (std::size_t at = 1; at <= calls.size(); ++at) {
    SCOPED_TRACE("killed before call " + std::to_string(at) + " (" +
                 calls[at - 1] + ")");
    Sandbox box;
    update.Lay(box);
    RunOptions options;
    options.tool = counted;
    options.environment = {{"VELMORA_KILL_AT_CALL", std::to_string(at)}};
    ASSERT_TRUE(box.Run({}, options).killed);
    // Only a kill between naming a temporary file and renaming it over its
    // target leaves that file behind.
    const int allowed = unnamed && calls[at - 1] != 'r' ? 0 : 1;
    update.CheckKilled(box, allowed);
    update.CheckRerun(box, box.Run({}));
    if (HasFailure()) break;
  }
}

TEST(Kill, AtASpreadOfMomentsNothingIsTorn) {
  if (ToolSeesWindowsPaths()) GTEST_SKIP() << "kills the native tool";
  // Big enough that copying it takes a good part of the run.
  const LargeUpdate update(4 * 1024 * 1024);
  auto whole_run = std::chrono::steady_clock::duration::zero();
  {
    Sandbox box;
    update.Lay(box);
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = box.Run({});
    whole_run = std::chrono::steady_clock::now() - start;
    update.CheckRerun(box, result);
  }
  const long whole =
      std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count();
  constexpr int kMoments = 12;
  int killed = 0;
  std::vector<std::size_t> stages;
  for (int i = 0; i < kMoments; ++i) {
    const long after = whole * i / kMoments;
    SCOPED_TRACE("killed after " + std::to_string(after) + " us of " +
                 std::to_string(whole));
    Sandbox box;
    update.Lay(box);
    RunOptions options;
    options.kill_after_microseconds = after;
    if (box.Run({}, options).killed) ++killed;
    std::size_t steps = 0;
    update.CheckKilled(box, 1, &steps);
    stages.push_back(steps);
    update.CheckRerun(box, box.Run({}));
    if (HasFailure()) break;
  }
  RecordProperty("killed_runs", killed);
  std::string reached;
  for (std::size_t steps : stages) reached += std::to_string(steps) + " ";
  RecordProperty("steps_done_at_each_kill", reached);
  // The kills must have landed at different points of the run, or the test
  // proved nothing about its middle.
  std::sort(stages.begin(), stages.end());
  EXPECT_GE(std::unique(stages.begin(), stages.end()) - stages.begin(), 2)
      << reached;
}

// The bytes a run has written into the installation so far: the sizes of
// the files there that were not in the sandbox when the count began, and of
// the new files the tool holds open on its file system, so that a temporary
// without a name (O_TMPFILE) counts while it grows.
//
// An inode number alone does not tell an old file from a new one: ext4 and
// XFS give the number of a replaced file to the next file created, so the
// run's small files would pass for old ones. A file is old only when it is
// the inode that one of the paths held when the count began and still holds
// now; while that path holds it the number cannot be reused.
class WrittenBytes {
 public:
  explicit WrittenBytes(const Sandbox& box) : folder_(box.install()) {
    Walk(box.root(), [this](const std::string& path, const struct stat& info) {
      before_.emplace_back(path, Identity(info));
    });
  }

  // True when path is a file that the run made.
  bool IsNew(const std::string& path) const {
    struct stat info;
    return stat(path.c_str(), &info) == 0 &&
           StillOld().count(Identity(info)) == 0;
  }

  long long Now(pid_t tool) const {
    const std::set<FileId> old = StillOld();
    std::set<FileId> counted;
    long long total = 0;
    const auto count = [&](const struct stat& info) {
      if (S_ISREG(info.st_mode) && old.count(Identity(info)) == 0 &&
          counted.insert(Identity(info)).second) {
        total += info.st_size;
      }
    };
    Walk(folder_,
         [&](const std::string&, const struct stat& info) { count(info); });
    if (tool > 0) {
      struct stat folder_info;
      if (stat(folder_.c_str(), &folder_info) != 0) return total;
      const std::string fds = "/proc/" + std::to_string(tool) + "/fd";
      if (DIR* dir = opendir(fds.c_str())) {
        while (dirent* e = readdir(dir)) {
          struct stat info;
          if (e->d_name[0] != '.' &&
              stat((fds + "/" + e->d_name).c_str(), &info) == 0 &&
              info.st_dev == folder_info.st_dev) {
            count(info);
          }
        }
        closedir(dir);
      }
    }
    return total;
  }

 private:
  using FileId = std::pair<dev_t, ino_t>;

  static FileId Identity(const struct stat& info) {
    return {info.st_dev, info.st_ino};
  }

  // The files of the start that are still where they were.
  std::set<FileId> StillOld() const {
    std::set<FileId> old;
    for (const auto& entry : before_) {
      struct stat info;
      if (lstat(entry.first.c_str(), &info) == 0 &&
          Identity(info) == entry.second) {
        old.insert(entry.second);
      }
    }
    return old;
  }

  template <typename Visit>
  static void Walk(const std::string& path, const Visit& visit) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat info;
      if (lstat(child.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        Walk(child, visit);
      } else {
        visit(child, info);
      }
    }
    closedir(dir);
  }

  std::string folder_;
  std::vector<std::pair<std::string, FileId>> before_;
};

// What the installation holds after a completed update of LargeUpdate.
const std::vector<std::string> kUpdatedInstallation = {
    "Backup/",         "Backup/core.dll",    "elmdll/",
    "elmdll/core.dll", "elmdll/reports.dll", "notes.txt",
    "velmora.exe"};

std::vector<std::string> Names(
    const std::vector<std::pair<std::string, std::string>>& tree) {
  std::vector<std::string> names;
  for (const auto& entry : tree) names.push_back(entry.first);
  return names;
}

// Kills by progress rather than by time, which is too noisy under Wine: the
// tool gets SIGKILL when the bytes it has written into the installation
// reach given fractions of what a whole run writes, which puts the kills
// inside the copy of the backup and of the module.
TEST(Kill, AtFractionsOfTheBytesWrittenEveryModuleIsOldOrNew) {
  // Large enough that its copies are nearly all of what the run writes,
  // and small enough that fifteen runs stay affordable on a busy machine
  // (each costs about a second per 64 MiB natively, more under Wine).
  constexpr std::size_t kModuleBytes = 64 * 1024 * 1024;
  const LargeUpdate update(kModuleBytes);
  long long whole = 0;
  {
    Sandbox box;
    update.Lay(box);
    const WrittenBytes written(box);
    update.CheckRerun(box, box.Run({}));
    whole = written.Now(0);
  }
  // The backup and the module, the program, the added DLL and the notes:
  // nothing else was written into the installation, and all of it counts.
  ASSERT_EQ(whole,
            static_cast<long long>(2 * kModuleBytes + update.new_exe.size() +
                                   update.reports.size() + 5));
  // 1 stands for the moment the new module is in place, which the few
  // bytes of the small files after it leave too little room to aim at.
  const double kFractions[] = {0.05, 0.25, 0.45, 0.55, 0.75, 0.95, 1};
  std::string table;
  for (const double fraction : kFractions) {
    SCOPED_TRACE("killed at " + std::to_string(fraction) + " of the bytes");
    Sandbox box;
    update.Lay(box);
    const WrittenBytes written(box);
    const long long goal = static_cast<long long>(fraction * whole);
    const std::string module = box.install() + "/elmdll/core.dll";
    long long at_kill = 0;
    RunOptions options;
    options.kill_when = [&](pid_t tool) {
      at_kill = written.Now(tool);
      if (fraction < 1) return at_kill >= goal;
      return written.IsNew(module);
    };
    ASSERT_TRUE(box.Run({}, options).killed) << "the run ended first";
    std::size_t steps = 0;
    // The Windows copy's temporary outlives a kill in the instant between
    // clearing its delete-pending state and its rename; right after one
    // module is in place, the next small copy may be there. The rerun
    // sweeps it (CheckRerun).
    update.CheckKilled(box, ToolSeesWindowsPaths() ? 1 : 0, &steps);
    const std::string core = box.Read("install/elmdll/core.dll");
    const bool backed_up = box.Exists("install/Backup/core.dll");
    char line[160];
    std::snprintf(line, sizeof line,
                  "%4.2f (%lld MiB written): core.dll %s, backup %s, "
                  "temporaries %d, steps done %zu\n",
                  fraction, at_kill >> 20,
                  core == update.new_core ? "new" : "old",
                  backed_up ? "old" : "absent",
                  CountTemporaries(box.TreeOf("install")), steps);
    table += line;
    // A module the killed run added is installed, so the rerun backs it up.
    std::vector<std::string> expected = kUpdatedInstallation;
    if (box.Exists("install/elmdll/reports.dll")) {
      expected.insert(expected.begin() + 2, "Backup/reports.dll");
    }
    update.CheckRerun(box, box.Run({}));
    EXPECT_EQ(Names(box.TreeOf("install")), expected);
    if (HasFailure()) break;
  }
  RecordProperty("kills", table);
  std::printf("%s", table.c_str());
}

// ---- A disk that fills up ---------------------------------------------------

TEST(DiskFull, ACopyThatRunsOutOfRoomKeepsTheOldModuleAndTheRunGoesOn) {
  if (ToolSeesWindowsPaths()) GTEST_SKIP() << "limits the native tool";
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  const std::string old_big = Content("old big", 300 * 1024);
  box.Write("install/elmdll/big.dll", old_big);
  box.Write("install/elmdll/small.dll", "old small");
  box.Write("update/big.dll", Content("NEW BIG", 600 * 1024));
  box.Write("update/small.dll", "new small");
  box.Write("update/notes.txt", "notes");
  box.Write("update/vlmfile.upd",
            "big.dll elmdll\nsmall.dll elmdll\nnotes.txt root\n"
            "_BuildNumber 4.2.1\n");
  RunOptions options;
  // Room for the old module's backup, the small files and the registry;
  // not for the new big module.
  options.file_size_limit = 400 * 1024;
  ExpectMessages(
      box.Run({}, options),
      {CopyFailure("big.dll", 112), Summary("small.dll\nnotes.txt\n"
                                            "Update BuildNumber to: 4.2.1\n")});
  EXPECT_TRUE(box.Read("install/elmdll/big.dll") == old_big)
      << "install/elmdll/big.dll";
  EXPECT_TRUE(box.Read("install/Backup/big.dll") == old_big)
      << "install/Backup/big.dll";
  EXPECT_EQ(box.Read("install/elmdll/small.dll"), "new small");
  EXPECT_EQ(box.Read("install/notes.txt"), "notes");
  EXPECT_EQ(CountTemporaries(box.TreeOf("")), 0);
}

// A file system that really fills up, on both builds: the tmpfs that
// scripts/test-native and scripts/test-wine mount as root and name in
// VELMORA_SMALL_DISK. The new module does not fit on it even in place of
// the old one, so a copy made in place would tear the old module.
TEST(DiskFull, AModuleThatDoesNotFitLeavesTheOldOneWholeAndTheRunGoesOn) {
  const char* small_disk = std::getenv("VELMORA_SMALL_DISK");
  if (small_disk == nullptr || *small_disk == '\0') {
    GTEST_SKIP() << "no small disk (VELMORA_SMALL_DISK)";
  }
  Sandbox box{std::string(small_disk)};
  struct statvfs disk;
  ASSERT_EQ(statvfs(box.root().c_str(), &disk), 0);
  const std::size_t room = disk.f_bavail * disk.f_frsize;
  // Laid out, a quarter of the disk stays free: less than the new module
  // needs beside the old one, and less than it needs in its place.
  const std::string old_app = Content("old app", room / 8);
  const std::string new_app = Content("NEW APP", room * 5 / 8);
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  box.Write("install/app.exe", old_app);
  box.Write("install/elmdll/small.dll", "old small");
  box.Write("update/app.exe", new_app);
  box.Write("update/small.dll", "new small");
  box.Write("update/notes.txt", "notes");
  box.Write("update/vlmfile.upd",
            "app.exe root\nsmall.dll elmdll\nnotes.txt root\n"
            "_BuildNumber 4.2.1\n");
  ExpectMessages(box.Run({}), {CopyFailure("app.exe", 112),
                               Summary("small.dll\nnotes.txt\n"
                                       "Update BuildNumber to: 4.2.1\n")});
  EXPECT_TRUE(box.Read("install/app.exe") == old_app) << "install/app.exe";
  EXPECT_EQ(box.Read("install/elmdll/small.dll"), "new small");
  EXPECT_EQ(box.Read("install/Backup/small.dll"), "old small");
  EXPECT_EQ(box.Read("install/notes.txt"), "notes");
  EXPECT_EQ(
      Names(box.TreeOf("install")),
      std::vector<std::string>({"Backup/", "Backup/small.dll", "app.exe",
                                "elmdll/", "elmdll/small.dll", "notes.txt"}));
  unsigned long type = 0;
  std::vector<unsigned char> data;
  ASSERT_TRUE(box.RegistryValue("Build Number", &type, &data));
  EXPECT_EQ(data, SzData("4.2.1"));
}

// ---- Damaged registry files -------------------------------------------------

TEST(DamagedRegistry, WhatCannotBeParsedIsNeverRewritten) {
  if (ToolSeesWindowsPaths()) GTEST_SKIP() << "native registry file only";
  const std::string head = "REGEDIT4\r\n\r\n[" + std::string(kSettingsKey) +
                           "]\r\n\"Path\"=\"%INSTALL%\"\r\n";
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) % 256);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"cut inside a value", head + "\"Build Number\"=\"4.1"},
      {"cut inside hex data", head + "\"Bytes\"=hex:00,01,\\\r\n"},
      {"binary junk", junk},
      {"junk after the key", head + junk},
      {"unknown value syntax", head + "\"Size\"=qword:0000000000000001\r\n"},
      {"a deletion", head + "\"Build Number\"=-\r\n"},
      {"a very long junk line", head + std::string(200000, 'x') + "\r\n"},
      {"utf-16 cut in a character", std::string("\xFF\xFEW\0i\0n\0d", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::string text = c.text;
    const std::size_t at = text.find("%INSTALL%");
    if (at != std::string::npos) text.replace(at, 9, box.install());
    box.WriteRegistryText(text);
    box.Write("update/notes.txt", "notes");
    box.Write("update/vlmfile.upd", "notes.txt root\n_BuildNumber 4.2.1\n");
    const auto before = box.TreeOf("");
    ExpectMessages(
        box.Run({}),
        {{"Velmora4 Update", "ERROR : Path not found in registry"},
         {"Velmora4 Update", "ERROR : Velmora directory not found"}});
    EXPECT_EQ(box.TreeOf(""), before);  // the registry file included
  }
}

TEST(DamagedRegistry, OddButReadableFilesKeepEveryOtherKeyAndValue) {
  if (ToolSeesWindowsPaths()) GTEST_SKIP() << "native registry file only";
  struct Case {
    const char* name;
    std::string rest;  // after the settings key's "Path"
  };
  const Case cases[] = {
      {"unknown value types",
       "\"Odd\"=hex(5a):01,02,03\r\n\"Big\"=hex(ffffffff):\r\n"},
      {"duplicate keys and values",
       "\"Keep\"=\"first\"\r\n\"Keep\"=\"second\"\r\n\r\n[" +
           std::string(kSettingsKey) + "\\]\r\n\"More\"=\"x\"\r\n"},
      {"a very long value",
       "\"Long\"=\"" + std::string(300000, 'L') + "\"\r\n"},
      {"comments and blank lines",
       "; note\r\n\r\n  ; more\r\n\"Keep\"=\"k\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.WriteRegistryText(
        "REGEDIT4\r\n\r\n[HKEY_USERS\\Before]\r\n@=\"b\"\r\n\r\n[" +
        std::string(kSettingsKey) + "]\r\n\"Path\"=\"" + box.install() +
        "\"\r\n" + c.rest +
        "\r\n[HKEY_USERS\\After]\r\n\"A\"=dword:0000002a\r\n");
    regfile::Document before;
    ASSERT_TRUE(ParseRegistry(box, &before));
    box.Write("update/vlmfile.upd", "_BuildNumber 4.2.1\n");
    ExpectMessages(box.Run({}), {Summary("Update BuildNumber to: 4.2.1\n")});
    regfile::Document after;
    ASSERT_TRUE(ParseRegistry(box, &after));
    // Exactly one value more, everything else as it was.
    regfile::Key* settings = regfile::FindKey(&before, kSettingsKey);
    ASSERT_NE(settings, nullptr);
    const std::string build = "4.2.1";
    regfile::SetValue(settings, "Build Number", 1,
                      reinterpret_cast<const unsigned char*>(build.c_str()),
                      build.size() + 1);
    ASSERT_EQ(after.keys.size(), before.keys.size());
    for (std::size_t k = 0; k < before.keys.size(); ++k) {
      EXPECT_EQ(after.keys[k].path, before.keys[k].path);
      ASSERT_EQ(after.keys[k].values.size(), before.keys[k].values.size())
          << before.keys[k].path;
      for (std::size_t v = 0; v < before.keys[k].values.size(); ++v) {
        EXPECT_EQ(after.keys[k].values[v].name, before.keys[k].values[v].name);
        EXPECT_EQ(after.keys[k].values[v].type, before.keys[k].values[v].type);
        EXPECT_EQ(after.keys[k].values[v].data, before.keys[k].values[v].data);
      }
    }
    EXPECT_EQ(CountTemporaries(box.TreeOf("")), 0);
  }
}

// ---- Files in use -----------------------------------------------------------
//
// Another process keeps an installed file in use while the tool runs
// (holders.h).

TEST(InUse, ARunningProgramStopsTheUpdateBeforeAnythingChanges) {
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.Write("update/velmora.exe", "new exe");
  box.Write("update/notes.txt", "notes");
  box.Write("update/vlmfile.upd", "notes.txt root\nvelmora.exe root\n");
  Busy busy;
  RunOptions options;
  ASSERT_TRUE(busy.Run(box, "install/velmora.exe", &options))
      << "could not start the installed program";
  const auto before = box.Tree();
  const RunResult result = box.Run({}, options);
  busy.Release();
  ExpectMessages(result, {kNoWriteAccess});
  EXPECT_EQ(box.Tree(), before);
}

TEST(InUse, ARunningProgramAddedAnywayFailsItsCopyOnly) {
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.Write("update/velmora.exe", "new exe");
  box.Write("update/notes.txt", "notes");
  // "_AddModule" skips the pre-check; the copy itself then meets the
  // running program.
  box.Write("update/vlmfile.upd",
            "velmora.exe root _AddModule\nnotes.txt root\n");
  Busy busy;
  RunOptions options;
  ASSERT_TRUE(busy.Run(box, "install/velmora.exe", &options))
      << "could not start the installed program";
  const std::string program = box.Read("install/velmora.exe");
  const RunResult result = box.Run({}, options);
  busy.Release();
  ExpectMessages(result,
                 {CopyFailure("velmora.exe", 32), Summary("notes.txt\n")});
  EXPECT_TRUE(box.Read("install/velmora.exe") == program)
      << "install/velmora.exe";
  EXPECT_EQ(box.Read("install/notes.txt"), "notes");
  EXPECT_EQ(Names(box.TreeOf("install")),
            std::vector<std::string>({"Backup/", "notes.txt", "velmora.exe"}));
}

TEST(InUse, AModuleHeldOpenByAnotherProcessStopsTheUpdate) {
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  box.Write("install/elmdll/core.dll", "old core");
  box.Write("update/core.dll", "new core");
  box.Write("update/vlmfile.upd", "core.dll elmdll\n_BuildNumber 4.2.1\n");
  Busy busy;
  RunOptions options;
  ASSERT_TRUE(busy.HoldOpen(box, "install/elmdll/core.dll", &options));
  const auto before = box.Tree();
  const RunResult result = box.Run({}, options);
  busy.Release();
  ExpectMessages(result, {kNoWriteAccess});
  EXPECT_EQ(box.Tree(), before);
  // Let go of, it updates.
  ExpectMessages(box.Run({}),
                 {Summary("core.dll\nUpdate BuildNumber to: 4.2.1\n")});
  EXPECT_EQ(box.Read("install/elmdll/core.dll"), "new core");
}

TEST(InUse, AModuleHeldOpenAndAddedAnywayFailsItsCopyOnly) {
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.Write("install/velmora.dll", "old velmora");
  box.Write("update/velmora.dll", "new velmora");
  box.Write("update/notes.txt", "notes");
  box.Write("update/vlmfile.upd",
            "velmora.dll root _AddModule\nnotes.txt root\n");
  Busy busy;
  RunOptions options;
  ASSERT_TRUE(busy.HoldOpen(box, "install/velmora.dll", &options));
  const RunResult result = box.Run({}, options);
  busy.Release();
  ExpectMessages(result,
                 {CopyFailure("velmora.dll", 32), Summary("notes.txt\n")});
  EXPECT_EQ(box.Read("install/velmora.dll"), "old velmora");
  EXPECT_EQ(Names(box.TreeOf("install")),
            std::vector<std::string>({"Backup/", "notes.txt", "velmora.dll"}));
}

}  // namespace
}  // namespace e2e
