// The check file at work: an update runs only with the bytes velmora-pack
// wrote (the folder is not damaged) and only on the build it was made for
// (the right base); a failure changes nothing and shows one message. Each
// update folder is packed by velmora-pack (VELMORA_PACK, or the native one
// beside the tool), so the scenarios run the release engineer's path on
// both builds; every run is planned first (plan_check.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "expect.h"
#include "harness.h"
#include "platform/platform.h"

namespace e2e {
namespace {

const char kDamaged[] =
    "Update error: this update folder is damaged: %s.\n"
    "Copy the update folder again from where it was published, then start "
    "the update again.";
const char kWrongBase[] =
    "Update error: this update is for another build of Velmora: %s "
    "differs.\n"
    "Install first the updates that lead to the build this one was made "
    "for, or ask for an update made for the build installed here.";

Message Refusal(const char* format, const std::string& subject) {
  std::string text = format;
  text.replace(text.find("%s"), 2, subject);
  return {kUpdateCaption, text};
}

// The three builds of the issue that asked for the check.
struct Build {
  const char* number;
  const char* core;
  const char* charts;
  const char* app;
};
const Build k420 = {"4.2.0", "core 4.2.0", "charts 4.2.0", "app 4.2.0"};
const Build k421 = {"4.2.1", "core 4.2.1", "charts 4.2.1", "app 4.2.0"};
const Build k422 = {"4.2.2", "core 4.2.2", "charts 4.2.1", "app 4.2.2"};

void Lay(Sandbox& box, const std::string& base, const Build& build) {
  box.MakeFolder(base);
  box.MakeFolder(base + "/elmdll");
  box.Write(base + "/elmdll/core.dll", build.core);
  box.Write(base + "/elmdll/charts.dll", build.charts);
  box.Write(base + "/Velmora.exe", build.app);
  box.Write(base + "/readme.txt", "readme");
}

// Packs old into the update folder with velmora-pack; the installation is
// `installed`, its registry naming its build.
void Prepare(Sandbox& box, const Build& old_build, const Build& new_build,
             const Build& installed, bool name_old_build,
             const std::function<void(Sandbox&)>& add_to_new = nullptr) {
  Lay(box, "old", old_build);
  Lay(box, "new", new_build);
  if (add_to_new) add_to_new(box);
  Lay(box, "install", installed);
  box.WriteRegistryPath(box.install());
  std::string registry = box.Read("registry.reg");
  const std::size_t end = registry.rfind("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  registry.insert(
      end, std::string("\r\n\"Build Number\"=\"") + installed.number + "\"");
  box.WriteRegistryText(registry);
  RunOptions options;
  options.tool = PackCommand();
  std::vector<std::string> args = {"--build", new_build.number};
  if (name_old_build) {
    args.push_back("--old-build");
    args.push_back(old_build.number);
  }
  args.push_back(ToolPath(box.root() + "/old"));
  args.push_back(ToolPath(box.root() + "/new"));
  args.push_back(ToolPath(box.root() + "/packed"));
  const RunResult packed = box.Run(args, options);
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  // The update folder is the packed one.
  ASSERT_EQ(rmdir(box.update().c_str()), 0);
  ASSERT_EQ(rename((box.root() + "/packed").c_str(), box.update().c_str()), 0);
  ASSERT_TRUE(box.Exists("update/vlmfile.sha256"));
}

std::string BuildNumber(const Sandbox& box) {
  unsigned long type = 0;
  std::vector<unsigned char> data;
  if (!box.RegistryValue("Build Number", &type, &data) || data.empty()) {
    return "";
  }
  return std::string(data.begin(), data.end() - 1);
}

// The installation holds the new build (and the backup of core.dll).
void ExpectNew(const Sandbox& box, const Build& build) {
  EXPECT_EQ(box.Read("install/elmdll/core.dll"), build.core);
  EXPECT_EQ(box.Read("install/elmdll/charts.dll"), build.charts);
  EXPECT_EQ(box.Read("install/Velmora.exe"), build.app);
  EXPECT_EQ(BuildNumber(box), build.number);
}

const std::string kFullSummary =
    "charts.dll\ncore.dll\nnotes.txt\nUpdate BuildNumber to: 4.2.1\n";

void AddNotes(Sandbox& box) { box.Write("new/notes.txt", "notes 4.2.1"); }

// Replaces the first occurrence of `from` in a file of the sandbox.
void Edit(Sandbox& box, const std::string& relative, const std::string& from,
          const std::string& to) {
  std::string text = box.Read(relative);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << relative << ": " << from;
  text.replace(at, from.size(), to);
  ASSERT_EQ(unlink((box.root() + "/" + relative).c_str()), 0);
  box.Write(relative, text);
}

TEST(Verify, TheTable) {
  if (PackCommand().empty()) GTEST_SKIP() << "VELMORA_PACK is not set";
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> change;  // after packing
    std::vector<Message> messages;         // empty: the full summary
    bool changes_nothing;
  };
  const Case cases[] = {
      {"as packed", nullptr, {}, false},
      {"a module cut short",
       [](Sandbox& box) { box.Write("update/core.dll", "cor"); },
       {Refusal(kDamaged, "core.dll")},
       true},
      {"one byte flipped",
       [](Sandbox& box) { box.Write("update/core.dll", "core 4.2.2"); },
       {Refusal(kDamaged, "core.dll")},
       true},
      {"a module missing",
       [](Sandbox& box) {
         ASSERT_EQ(unlink((box.update() + "/notes.txt").c_str()), 0);
       },
       {Refusal(kDamaged, "notes.txt")},
       true},
      {"a module the check file does not list",
       [](Sandbox& box) {
         box.Write("update/extra.txt", "extra");
         Edit(box, "update/vlmfile.upd", "_BuildNumber",
              "extra.txt root\r\n_BuildNumber");
       },
       {Refusal(kDamaged, "extra.txt")},
       true},
      // A listed file that the manifest does not name is never copied, so
      // nothing unchecked comes in: allowed.
      {"a listed module the manifest does not name",
       [](Sandbox& box) {
         Edit(box, "update/vlmfile.upd", "notes.txt root\r\n", "");
       },
       {Summary("charts.dll\ncore.dll\nUpdate BuildNumber to: 4.2.1\n")},
       false},
      {"the check file cut short",
       [](Sandbox& box) { Edit(box, "update/vlmfile.sha256", "end ", ""); },
       {Refusal(kDamaged, "vlmfile.sha256")},
       true},
      {"the check file with a bad line",
       [](Sandbox& box) {
         Edit(box, "update/vlmfile.sha256", "\nmodule ", "\nmodul ");
       },
       {Refusal(kDamaged, "vlmfile.sha256")},
       true},
      {"a replaced file that is not the base's",
       [](Sandbox& box) { box.Write("install/elmdll/charts.dll", "patched"); },
       {Refusal(kWrongBase, "elmdll\\charts.dll")},
       true},
      {"a replaced file the installation lacks",
       [](Sandbox& box) {
         ASSERT_EQ(unlink((box.install() + "/elmdll/charts.dll").c_str()), 0);
       },
       {Refusal(kWrongBase, "elmdll\\charts.dll")},
       true},
      {"an added file already there with other bytes",
       [](Sandbox& box) { box.Write("install/notes.txt", "mine"); },
       {Refusal(kWrongBase, "notes.txt")},
       true},
      {"another build number installed",
       [](Sandbox& box) {
         Edit(box, "registry.reg", "\"4.2.0\"", "\"4.1.9\"");
       },
       {Refusal(kWrongBase, "Build Number")},
       true},
      // A rerun after a run that stopped half-way: new or base, both pass.
      {"a rerun after a partial run",
       [](Sandbox& box) {
         box.Write("install/elmdll/core.dll", "core 4.2.1");
         box.Write("install/notes.txt", "notes 4.2.1");
       },
       {},
       false},
      {"a rerun after a whole run",
       [](Sandbox& box) {
         box.Write("install/elmdll/core.dll", "core 4.2.1");
         box.Write("install/elmdll/charts.dll", "charts 4.2.1");
         box.Write("install/notes.txt", "notes 4.2.1");
         Edit(box, "registry.reg", "\"4.2.0\"", "\"4.2.1\"");
       },
       {},
       false},
      // Without a check file the update runs as it always has: even a
      // module cut short is installed.
      {"no check file",
       [](Sandbox& box) {
         ASSERT_EQ(unlink((box.update() + "/vlmfile.sha256").c_str()), 0);
         box.Write("update/core.dll", "cor");
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Prepare(box, k420, k421, k420, true, AddNotes);
    if (HasFatalFailure()) return;
    if (c.change) c.change(box);
    if (HasFatalFailure()) return;
    const auto before = box.Tree();
    const std::string build_before = BuildNumber(box);
    const RunResult run = box.Run({});
    if (c.changes_nothing) {
      ExpectMessages(run, c.messages);
      EXPECT_EQ(box.Tree(), before);
      EXPECT_EQ(BuildNumber(box), build_before);
      // Unattended, the same refusal is an exit code and a log line.
      const bool damaged =
          c.messages[0].text.rfind("Update error: this update folder", 0) == 0;
      const RunResult quiet =
          box.Run({"/quiet", "/log=" + ToolPath(box.root() + "/u.log")});
      EXPECT_EQ(quiet.exit_code, ExitCodeAsSeen(damaged ? 1620 : 1642));
      EXPECT_EQ(quiet.err, "");
      const std::string log = box.Read("u.log");
      EXPECT_NE(
          log.find("ERROR message \"Velmora4 Update\": " +
                   c.messages[0].text.substr(0, c.messages[0].text.find('\n'))),
          std::string::npos)
          << log;
      EXPECT_EQ(box.Tree(), before);
      EXPECT_EQ(BuildNumber(box), build_before);
      continue;
    }
    ExpectMessages(run, c.messages.empty()
                            ? std::vector<Message>{Summary(kFullSummary)}
                            : c.messages);
    EXPECT_EQ(BuildNumber(box), "4.2.1");
    if (std::string(c.name) == "no check file") {
      EXPECT_EQ(box.Read("install/elmdll/core.dll"), "cor");
    } else {
      ExpectNew(box, k421);
    }
  }
}

// The update from 4.2.1 to 4.2.2 on an installation of 4.2.0, which
// skipped 4.2.1: core.dll is not the base's (and, when pack was told, the
// build number is not either). On 4.2.1 it goes through.
TEST(Verify, AnUpdateForAnotherBuildIsRefused) {
  if (PackCommand().empty()) GTEST_SKIP() << "VELMORA_PACK is not set";
  struct Case {
    const char* name;
    const Build& installed;
    bool name_old_build;
    std::vector<Message> messages;
  };
  const Case cases[] = {
      {"4.2.0, the files tell",
       k420,
       false,
       {Refusal(kWrongBase, "elmdll\\core.dll")}},
      {"4.2.0, the build number tells",
       k420,
       true,
       {Refusal(kWrongBase, "Build Number")}},
      {"4.2.1",
       k421,
       true,
       {Summary("core.dll\nVelmora.exe\nUpdate BuildNumber to: 4.2.2\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Prepare(box, k421, k422, c.installed, c.name_old_build);
    if (HasFatalFailure()) return;
    const auto before = box.Tree();
    ExpectMessages(box.Run({}), c.messages);
    if (&c.installed == &k421) {
      ExpectNew(box, k422);
    } else {
      EXPECT_EQ(box.Tree(), before);
      EXPECT_EQ(BuildNumber(box), "4.2.0");
    }
  }
}

// The SHA-256 of text, from the same library as the native tool's.
std::string Sha256(const std::string& text) {
  platform::Hash* hash = nullptr;
  platform::Sha256Digest digest;
  if (!platform::HashBegin(&hash) ||
      !platform::HashData(hash,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) ||
      !platform::HashEnd(hash, &digest)) {
    ADD_FAILURE() << "no hash";
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest.bytes) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

// A module changed in the update folder after the check and before its
// copy never reaches the installation: the run changes it itself. The
// installation is the sandbox, the update folder inside it: line 1
// copies b.txt over update\x\b.txt, the source of line 2, which the check
// found as listed. Line 2's copy reads line 1's bytes, fails with error 13
// and leaves out\x\b.txt old, with no temporary beside it.
TEST(Verify, AModuleChangedAfterTheCheckNeverReachesTheInstallation) {
  Sandbox box;
  box.WriteRegistryPath(box.root());
  box.MakeFolder("update/x");
  box.MakeFolder("out");
  box.MakeFolder("out/x");
  const std::string first = "first module";
  const std::string second = "second module, as checked";
  box.Write("update/b.txt", first);
  box.Write("update/x/b.txt", second);
  box.Write("out/x/b.txt", "old");
  box.Write("update/vlmfile.upd", "b.txt update\\x\r\nx\\b.txt out\r\n");
  box.Write("update/vlmfile.sha256",
            "velmora-check 1\r\n"
            "module " +
                std::to_string(first.size()) + " " + Sha256(first) +
                "  b.txt\r\n"
                "module " +
                std::to_string(second.size()) + " " + Sha256(second) +
                "  x\\b.txt\r\n"
                "base " +
                std::to_string(second.size()) + " " + Sha256(second) +
                "  update\\x\\b.txt\r\n"
                "base 3 " +
                Sha256("old") +
                "  out\\x\\b.txt\r\n"
                "end 4\r\n");
  RunOptions options;
  // Not planned: a plan cannot foresee a run changing its own sources.
  options.folder = "update";
  const RunResult run = box.Run({}, options);
  ExpectMessages(run, {{"Update WinMain", "CopyFile=x\\b.txt, error=13\n"},
                       Summary("b.txt\n")});
  EXPECT_EQ(box.Read("out/x/b.txt"), "old");
  EXPECT_EQ(box.Read("update/x/b.txt"), first);
  EXPECT_EQ(box.TreeOf("out"),
            (std::vector<std::pair<std::string, std::string>>{
                {"x/", "d"}, {"x/b.txt", "old"}}));
}

}  // namespace
}  // namespace e2e
