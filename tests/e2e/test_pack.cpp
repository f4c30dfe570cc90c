// velmora-pack (the command in VELMORA_PACK) against the real updater: a
// seeded generator of old and new builds, each pair packed and every part
// applied in order to a copy of the old build, after which the
// installation must equal the new build except for exactly what pack said
// it cannot carry; and a table of hand-written cases for the report.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "harness.h"
#include "plan_check.h"

namespace e2e {
namespace {

std::vector<std::string> ToolCommand() {
  const char* tool = std::getenv("VELMORA_TOOL");
  return tool == nullptr ? std::vector<std::string>() : SplitWords(tool);
}

// Letter case folded as Windows folds the names the tests use: ASCII, and
// é (UTF-8 on disk).
std::string Fold(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '\\') c = '/';
    if (static_cast<unsigned char>(c) == 0xC3 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0xA9) {
      text[i + 1] = static_cast<char>(0x89);
    }
  }
  return text;
}

// Windows-1252 text as UTF-8, for the letters the tests use.
std::string Utf8(const std::string& text) {
  // Each byte from 0xA0 up becomes two UTF-8 bytes: the lead is 0xC0 | (byte >> 6) and the trail
  // is 0x80 | (byte & 0x3F). Example: 0xE9 gives 0xC3 0xA9. Any byte below 0xA0 is copied as it
  // stands.
  std::string utf8;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0xA0) {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    } else {
      utf8 += c;
    }
  }
  return utf8;
}

// A path pack reported (Windows-1252, backslashes) as the test wrote it.
std::string FromReport(const std::string& path) {
  // Converts to UTF-8 first and only then turns backslashes into slashes, so the result can be
  // folded and compared with TreeAt paths.
  std::string utf8 = Utf8(path);
  std::replace(utf8.begin(), utf8.end(), '\\', '/');
  return utf8;
}

// When there is no slash, find returns npos and substr(0, npos) keeps the whole path. Example:
// "elmdll/sub/x.dll" gives "elmdll", and "notes.txt" gives "notes.txt".
std::string Top(const std::string& path) {
  return path.substr(0, path.find('/'));
}

// ---- Trees ----------------------------------------------------------------

struct Entry {
  std::string path;  // '/' separated, UTF-8
  bool folder = false;
  std::string content;
  // Materialize passes a nonzero value to SetDosAttributes and skips zero.
  unsigned dos = 0;  // 0x2 hidden, 0x4 system
  bool read_only = false;
};

using Layout = std::vector<Entry>;

// A linear scan that compares folded paths, so "Core1.dll" and "CORE1.DLL" count as the same
// entry. This is how AddFile keeps names unique the way Windows would.
bool Has(const Layout& layout, const std::string& path) {
  const std::string key = Fold(path);
  for (const Entry& entry : layout) {
    if (Fold(entry.path) == key) return true;
  }
  return false;
}

// Taking the layout by value lets it be sorted without touching the caller's copy. Sorting by path
// puts each folder before its contents ("data" sorts before "data/sub"), so every folder exists
// before anything is written into it. Each file's parent must itself appear in the layout as a
// folder entry, unless it is the base. Attributes and read-only marks are set in a second pass,
// after all content is written, so no mark can block a later write.
void Materialize(Sandbox& box, const std::string& base, Layout layout) {
  std::sort(layout.begin(), layout.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  box.MakeFolder(base);
  for (const Entry& entry : layout) {
    const std::string relative = base + "/" + entry.path;
    if (entry.folder) {
      box.MakeFolder(relative);
    } else {
      box.Write(relative, entry.content);
    }
  }
  for (const Entry& entry : layout) {
    const std::string relative = base + "/" + entry.path;
    if (entry.dos != 0) box.SetDosAttributes(relative, entry.dos);
    if (entry.read_only) box.SetReadOnly(relative);
  }
}

// ---- The generator --------------------------------------------------------

class Generator {
 public:
  // The seed is kept beside the engine so that Content and the build number can carry it.
  explicit Generator(unsigned seed) : rng_(seed), seed_(seed) {}

  // True with probability p. Every call consumes one draw from rng_.
  bool Chance(double p) {
    return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }
  // Both bounds are inclusive.
  int Between(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng_);
  }
  // items must not be empty: with size 0 the upper bound would be -1, below the lower bound.
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(
        Between(0, static_cast<int>(items.size()) - 1))];
  }

  // Content is "build <seed> <path> " followed by 0 to 40 random lower-case letters. Because the
  // path is included, files at different paths get different content.
  std::string Content(const std::string& path) {
    std::string content = "build " + std::to_string(seed_) + " " + path + " ";
    const int extra = Between(0, 40);
    for (int i = 0; i < extra; ++i) {
      content += static_cast<char>('a' + Between(0, 25));
    }
    return content;
  }

  // added: a name for the new build only. A name no path can reach
  // ("x." loses its dot on the way) cannot be compared, so the old build
  // never has one: an installation made by Windows could not.
  std::string Name(bool windows, bool added = false) {
    // A name is a stem, a digit from 0 to 3, and an extension. ".dll" appears three times among
    // the nine extensions, so it is drawn a third of the time, and "" gives a name with no
    // extension. Example: "core2.dll". The overrides below run in order, so a later hit replaces
    // an earlier one. The last Chance is drawn only for a non-Windows addition, so the same seed
    // yields different pairs natively and under Wine from that draw on.
    static const std::vector<std::string> kStems = {
        "core", "charts", "app", "main", "report", "x", "help", "Velmora"};
    static const std::vector<std::string> kExtensions = {
        ".dll", ".dll", ".dll", ".exe", ".txt", ".cfg", ".DLL", ".Exe", ""};
    std::string name =
        Pick(kStems) + std::to_string(Between(0, 3)) + Pick(kExtensions);
    if (Chance(0.04))
      name = "caf\xC3\xA9" + std::to_string(Between(0, 3)) + ".txt";
    if (Chance(0.03)) name = "my file.txt";
    // Gives a 234-character name, for the path-length rules.
    if (Chance(0.02)) name = std::string(230, 'L') + ".dll";
    if (!windows && added && Chance(0.02)) name = "trailing.dll.";
    return name;
  }

  // A file named freshly in folder ("" for the top) of layout.
  bool AddFile(Layout* layout, const std::string& folder,
               const std::string& name, unsigned dos, bool read_only) {
    const std::string path = folder.empty() ? name : folder + "/" + name;
    if (Has(*layout, path)) return false;
    Entry entry;
    entry.path = path;
    entry.content = Content(path);
    entry.dos = dos;
    entry.read_only = read_only;
    layout->push_back(entry);
    return true;
  }

  // The pick list holds "" three times and elmdll three times (add_folder pushes it once and two
  // more pushes follow), so top-level files and elmdll files outweigh those in the other folders.
  // Example: with no optional folders the list is {"", "", "", elmdll ×3}, so half the picks are
  // top level.
  void Make(bool windows, Layout* old_layout, Layout* new_layout,
            std::string* build) {
    // About one pair in eight is large: 20 to 30 old files and 45 to 60 additions. That makes
    // enough lines that a pack can need more than one part under the 50-entry limit RoundTrip
    // checks.
    const bool many = Chance(0.12);
    std::vector<std::string> folders = {"", "", ""};
    auto add_folder = [&](const std::string& path) {
      Entry entry;
      entry.path = path;
      entry.folder = true;
      old_layout->push_back(entry);
      folders.push_back(path);
    };
    // Upper case is chosen 15% of the time, so the folder name is not always the lower-case
    // "elmdll" that backups depend on.
    const std::string elmdll = Chance(0.15) ? "ElmDll" : "elmdll";
    add_folder(elmdll);
    folders.push_back(elmdll);
    folders.push_back(elmdll);
    if (Chance(0.3)) add_folder(elmdll + "/sub");
    if (Chance(0.6)) add_folder("plugins");
    if (Chance(0.5)) {
      add_folder("data");
      if (Chance(0.6)) add_folder("data/sub");
    }
    // A Backup folder that already exists in OLD, with one file. RoundTrip compares Backup apart
    // from the rest of the tree.
    if (Chance(0.1)) {
      add_folder("Backup");
      AddFile(old_layout, "Backup", "kept.dll", 0, false);
    }
    const int files = many ? Between(20, 30) : Between(2, 12);
    for (int i = 0; i < files; ++i) {
      unsigned dos = 0;
      if (Chance(0.05)) dos |= 0x2;
      if (Chance(0.04)) dos |= 0x4;
      // Each file is hidden 5% of the time, system 4% and read-only 4%, independently, so both DOS
      // bits can be set together.
      AddFile(old_layout, Pick(folders), Name(windows), dos, Chance(0.04));
    }

    // The new build: each old file unchanged, changed, removed or renamed
    // in letter case; then additions and the traps of folders.
    for (const Entry& entry : *old_layout) {
      // Folders carry over unchanged. The traps further down remove or replace some of them.
      if (entry.folder) {
        new_layout->push_back(entry);
        continue;
      }
      Entry copy = entry;
      // One draw decides each file's fate: below 0.35 it is unchanged, below 0.85 its content
      // changes, below 0.93 it is removed, and otherwise its name changes letter case.
      const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
      if (r < 0.35) {
        new_layout->push_back(copy);
      } else if (r < 0.85) {
        copy.content = Content(copy.path) + "new";
        new_layout->push_back(copy);
      } else if (r < 0.93) {
        continue;
      } else {
        // For a top-level path rfind returns npos, and npos + 1 wraps to 0, so at always points to
        // the first character of the name. Example: "elmdll/core1.dll" gives 7, and the path
        // becomes "elmdll/Core1.dll". A first character that is not an ASCII letter is left alone,
        // and then the copy equals the old file.
        const std::size_t at = copy.path.rfind('/') + 1;
        char& c = copy.path[at];
        if (c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
        new_layout->push_back(copy);
      }
    }
    const int added = many ? Between(45, 60) : Between(0, 6);
    // New files go into the same folders. Duplicates are dropped by AddFile; each is hidden 5% of
    // the time and read-only 3% of the time.
    for (int i = 0; i < added; ++i) {
      AddFile(new_layout, Pick(folders), Name(windows, true),
              Chance(0.05) ? 0x2 : 0, Chance(0.03));
    }
    if (Chance(0.1)) {
      Entry folder;
      folder.path = "extras";
      folder.folder = true;
      // The "extras" folder exists only in NEW. The hand-written cases show pack reporting such a
      // folder and its files as ones it cannot carry.
      if (!Has(*new_layout, folder.path)) {
        new_layout->push_back(folder);
        AddFile(new_layout, "extras", "extra.dll", 0, false);
      }
    }
    // Remove also drops everything under the folder.
    if (Chance(0.1)) Remove(new_layout, "plugins");
    if (Chance(0.06)) {
      // A folder becomes a file.
      Remove(new_layout, "data");
      // If OLD had no data folder, this only adds a new top-level file named data.
      AddFile(new_layout, "", "data", 0, false);
    }
    // Takes the first top-level file in OLD's order. Remove matches folded paths, so the copy goes
    // even if its letter case was swapped. The file is replaced by a folder of the same name
    // holding one file.
    if (Chance(0.06)) {
      // A file becomes a folder.
      for (const Entry& entry : *old_layout) {
        if (!entry.folder && entry.path.find('/') == std::string::npos) {
          Remove(new_layout, entry.path);
          Entry folder;
          folder.path = entry.path;
          folder.folder = true;
          new_layout->push_back(folder);
          AddFile(new_layout, entry.path, "inside.txt", 0, false);
          break;
        }
      }
    }
    // Files with the module name _BuildNumber. The hand-written cases expect pack to report these
    // instead of carrying them.
    if (Chance(0.03)) AddFile(new_layout, "", "_BuildNumber", 0, false);
    if (Chance(0.03)) AddFile(new_layout, elmdll, "_BuildNumber", 0, false);
    if (Chance(0.1)) {
      if (!Has(*new_layout, "Backup")) {
        Entry folder;
        folder.path = "Backup";
        folder.folder = true;
        new_layout->push_back(folder);
      }
      // A file added under Backup in NEW. It lands in the Backup comparison of RoundTrip.
      AddFile(new_layout, "Backup", "planted.dll", 0, false);
    }
    *build = Chance(0.8) ? "4.2." + std::to_string(seed_) : "";
  }

 private:
  // Erases the entry whose folded path equals the folded path given, and every entry under it.
  // Example: "data" removes "data" and "data/sub/x.txt", but not "database.txt", because the
  // prefix compared is "DATA/".
  void Remove(Layout* layout, const std::string& path) {
    const std::string key = Fold(path);
    layout->erase(std::remove_if(layout->begin(), layout->end(),
                                 [&](const Entry& entry) {
                                   const std::string own = Fold(entry.path);
                                   return own == key ||
                                          own.compare(0, key.size() + 1,
                                                      key + "/") == 0;
                                 }),
                  layout->end());
  }

  // One engine per seed, so every draw made in Make and Name decides the pair. Adding, removing or
  // reordering any draw changes every pair that follows it for the same seed.
  std::mt19937 rng_;
  unsigned seed_;
};

// ---- One round trip -------------------------------------------------------

struct Figures {
  int pairs = 0;
  int parts = 0;
  int carried = 0;
  int reported = 0;
  int mismatches = 0;
  // Counted only when the first part replaces a file, which is when RefusedOnAnotherBase actually
  // runs the updater.
  int wrong_bases = 0;  // parts run on another base and refused
};

// Keys of the entries of a tree (TreeAt form) outside Backup, with their
// exact path and content.
std::map<std::string, std::pair<std::string, std::string>> Keyed(
    const std::vector<std::pair<std::string, std::string>>& tree, bool backup) {
  // Each key is a folded path, and the value keeps the exact path and content. So a file that only
  // changed letter case still shows up as different. The backup flag selects either the entries
  // under Backup or all the others.
  std::map<std::string, std::pair<std::string, std::string>> keyed;
  for (auto item : tree) {
    // Folders come with a trailing slash.
    if (!item.first.empty() && item.first.back() == '/') item.first.pop_back();
    // Example: "Backup/kept.dll" has the top "Backup", which folds to "BACKUP".
    const bool in_backup = Fold(Top(item.first)) == "BACKUP";
    if (in_backup != backup) continue;
    keyed[Fold(item.first)] = item;
  }
  return keyed;
}

// Returns the key of every entry that is missing on either side, or whose exact path or content
// differs. Example: "elmdll/Core1.dll" in one tree and "elmdll/core1.dll" with the same content in
// the other give the key "ELMDLL/CORE1.DLL".
std::set<std::string> Differing(
    const std::map<std::string, std::pair<std::string, std::string>>& a,
    const std::map<std::string, std::pair<std::string, std::string>>& b) {
  std::set<std::string> keys;
  for (const auto& item : a) {
    const auto other = b.find(item.first);
    if (other == b.end() || other->second != item.second) {
      keys.insert(item.first);
    }
  }
  for (const auto& item : b) {
    if (a.count(item.first) == 0) keys.insert(item.first);
  }
  return keys;
}

// Natively, a memory file system where there is one and it keeps the
// attributes (user extended attributes on tmpfs came with Linux 6.6):
// every copy of the updater and of pack is flushed to disk, and the pairs
// make thousands.
bool KeepsDosAttributes(const std::string& folder) {
  std::string probe = folder + "/velmora-probe-XXXXXX";
  // mkstemp rewrites the XXXXXX in the string itself, which is why it is given a writable buffer.
  // The probe file is always unlinked afterwards.
  const int fd = mkstemp(&probe[0]);
  if (fd < 0) return false;
  // True only if the file system accepts a user extended attribute on the new file.
  const bool kept = fsetxattr(fd, "user.DOSATTRIB", "0x2", 3, 0) == 0;
  close(fd);
  unlink(probe.c_str());
  return kept;
}

std::string SandboxBase() {
  // Worked out once per process. /dev/shm is used only when the tool does not see Windows paths
  // and the probe succeeds; otherwise TMPDIR, or /tmp when TMPDIR is unset.
  static const std::string base = [] {
    if (!ToolSeesWindowsPaths() && KeepsDosAttributes("/dev/shm")) {
      return std::string("/dev/shm");
    }
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp");
  }();
  return base;
}

// The part in `part` (relative to the sandbox), run on the installation
// with one file it replaces changed: refused as an update for another
// build, with nothing changed. Nothing is run when the part replaces no
// file.
void RefusedOnAnotherBase(Sandbox& box, const std::string& part,
                          Figures* figures) {
  // Reads the part's check file and looks for a line starting "base ". The file's reported path is
  // the text after the first two spaces of that line, up to the carriage return. With no such line
  // the function returns without counting anything.
  const std::string check = box.Read(part + "/vlmfile.sha256");
  const std::size_t at = check.find("\nbase ");
  if (at == std::string::npos) return;
  ++figures->wrong_bases;
  const std::size_t name_at = check.find("  ", at) + 2;
  const std::string name =
      check.substr(name_at, check.find('\r', name_at) - name_at);
  std::string installed;
  // The report's letter case can differ from the disk's, so the installed path is found by
  // comparing folded paths.
  for (const auto& item : TreeAt(box.install())) {
    if (Fold(item.first) == Fold(FromReport(name))) installed = item.first;
  }
  // An ASSERT here returns only from this function. RoundTrip checks nothing about this failure
  // and carries on.
  ASSERT_FALSE(installed.empty()) << name;
  const std::string relative = "install/" + installed;
  const std::string content = box.Read(relative);
  // Appending "changed" makes this file differ from the base the part recorded. The snapshot taken
  // next comes after that change, so comparing against it shows the updater changed nothing
  // further.
  box.Write(relative, content + "changed");
  const auto before = box.Tree();
  // rmdir succeeds only on an empty folder, so the update folder must be empty before the part is
  // renamed into its place. Afterwards the part goes back and the empty folder is recreated for
  // the next run.
  ASSERT_EQ(rmdir(box.update().c_str()), 0);
  ASSERT_EQ(rename((box.root() + "/" + part).c_str(), box.update().c_str()), 0);
  RunOptions options;
  options.tool = ToolCommand();
  const RunResult run = box.Run({}, options);
  ASSERT_EQ(rename(box.update().c_str(), (box.root() + "/" + part).c_str()), 0);
  ASSERT_EQ(mkdir(box.update().c_str(), 0755), 0);
  // The updater exits with 0 even when it refuses. The refusal shows only as its single message.
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.messages.size(), 1u) << run.err;
  EXPECT_EQ(run.messages[0].caption, "Velmora4 Update");
  EXPECT_TRUE(TextMatches(
      "Update error: this update is for another build of Velmora: " +
          Utf8(name) +
          " differs.\nInstall first the updates that lead to the build this "
          "one was made for, or ask for an update made for the build "
          "installed here.",
      run.messages[0].text))
      << run.messages[0].text;
  EXPECT_EQ(box.Tree(), before);
  // Restores the old content so that the real runs in RoundTrip start from the true OLD build.
  box.Write(relative, content);
}

// Builds three trees in the sandbox: old, new, and an installation that starts as a copy of old
// and is pointed to by the registry path. It then packs, applies every part, and compares the
// installation with NEW.
void RoundTrip(unsigned seed, Figures* figures) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Sandbox box(SandboxBase());
  Generator generator(seed);
  Layout old_layout;
  Layout new_layout;
  std::string build;
  generator.Make(ToolSeesWindowsPaths(), &old_layout, &new_layout, &build);
  Materialize(box, "old", old_layout);
  Materialize(box, "new", new_layout);
  // The installation: the old build again, attributes and all.
  Materialize(box, "install", old_layout);
  box.WriteRegistryPath(box.install());
  // Snapshots taken before pack runs, used to prove that pack leaves OLD and NEW untouched.
  const auto old_tree = TreeAt(box.root() + "/old");
  const auto new_tree = TreeAt(box.root() + "/new");

  RunOptions options;
  options.tool = PackCommand();
  std::vector<std::string> args;
  if (!build.empty()) args = {"--build", build};
  args.push_back("--json");
  args.push_back(ToolPath(box.root() + "/old"));
  args.push_back(ToolPath(box.root() + "/new"));
  args.push_back(ToolPath(box.root() + "/out"));
  const RunResult packed = box.Run(args, options);
  Json report;
  ASSERT_TRUE(ParseJson(packed.out, &report)) << packed.out << packed.err;
  EXPECT_EQ(packed.err, "");
  EXPECT_EQ(report["bugs"].items.size(), 0u) << packed.out;
  // With no "cannot" item, the exit code must be 0 and the verdict "carried"; otherwise 1 and
  // "cannot-carry".
  const bool all = report["cannot"].items.empty();
  EXPECT_EQ(packed.exit_code, all ? 0 : 1);
  EXPECT_EQ(report["verdict"].text, all ? "carried" : "cannot-carry");
  // OLD and NEW are read only.
  EXPECT_EQ(TreeAt(box.root() + "/old"), old_tree);
  EXPECT_EQ(TreeAt(box.root() + "/new"), new_tree);

  std::set<std::string> reported;
  std::set<std::string> reported_backup;
  // Reported paths are split by top folder. Backup is compared separately because the updater adds
  // backups to the installation's Backup.
  for (const Json& item : report["cannot"].items) {
    const std::string key = Fold(FromReport(item["path"].text));
    (Top(key) == "BACKUP" ? reported_backup : reported).insert(key);
  }

  // Every part in order, with the real updater, from its own folder.
  const std::vector<Json>& parts = report["parts"].items;
  ASSERT_FALSE(parts.empty());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    // A single part is written straight into out; several parts go into out/1, out/2 and so on.
    const std::string folder =
        parts.size() == 1 ? "out" : "out/" + std::to_string(p + 1);
    EXPECT_TRUE(box.Exists(folder + "/vlmfile.sha256")) << folder;
  }
  // This must run before any part is applied. The refusal check needs the installation still at
  // OLD, apart from the one file it changes.
  RefusedOnAnotherBase(box, parts.size() == 1 ? "out" : "out/1", figures);
  std::size_t carried = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::string folder =
        parts.size() == 1 ? box.root() + "/out"
                          : box.root() + "/out/" + std::to_string(p + 1);
    // Each part is moved into the update folder, run there by the updater, and then moved back.
    // The empty folder is recreated after each run, as in RefusedOnAnotherBase.
    ASSERT_EQ(rmdir(box.update().c_str()), 0);
    ASSERT_EQ(rename(folder.c_str(), box.update().c_str()), 0) << folder;
    RunOptions run_options;
    run_options.tool = ToolCommand();
    const RunResult run = box.Run({}, run_options);
    ASSERT_EQ(rename(box.update().c_str(), folder.c_str()), 0);
    ASSERT_EQ(mkdir(box.update().c_str(), 0755), 0);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.err_well_formed) << run.err;
    std::string summary = "The following files were updated:\n\n";
    const std::vector<Json>& lines = parts[p]["entries"].items;
    // Every part holds at most 50 entries, which is why large pairs spread over several parts.
    EXPECT_LE(lines.size(), 50u);
    for (const Json& line : lines) {
      // A _BuildNumber line adds "Update BuildNumber to: <build>" to the expected summary and must
      // sit in the last part. Every other line is one carried file.
      if (line["module"].text == "_BuildNumber") {
        summary += "Update BuildNumber to: " + line["folder"].text + "\n";
        EXPECT_EQ(p + 1, parts.size()) << "the build number comes last";
      } else {
        summary += line["module"].text + "\n";
        ++carried;
      }
    }
    ASSERT_EQ(run.messages.size(), 1u) << run.err;
    EXPECT_EQ(run.messages[0].caption, "Velmora4 Update");
    // The names as the box shows them: UTF-8 under either build.
    EXPECT_TRUE(TextMatches(Utf8(summary), run.messages[0].text))
        << run.messages[0].text;
  }

  // What still differs from NEW is exactly what pack reported.
  const auto installed = TreeAt(box.install());
  // Pairs whose pack reported nothing must leave no difference at all outside Backup.
  const std::set<std::string> differing =
      Differing(Keyed(installed, false), Keyed(new_tree, false));
  EXPECT_EQ(differing, reported);
  // The installation's Backup gains backups, so it is not compared here. Instead OLD's Backup
  // against NEW's must differ in exactly what was reported for Backup.
  EXPECT_EQ(Differing(Keyed(old_tree, true), Keyed(new_tree, true)),
            reported_backup);

  // Every replaced DLL at the top of elmdll has its old content in Backup
  // (under the name Backup had for it, in whatever letter case).
  const auto backups = Keyed(installed, true);
  std::map<std::string, std::string> old_files;
  for (const auto& item : old_tree) old_files[Fold(item.first)] = item.second;
  for (const Json& part : parts) {
    for (const Json& line : part["entries"].items) {
      const std::string module = FromReport(line["module"].text);
      const std::string key = Fold(line["folder"].text + "/" + module);
      // A line expects a backup only if its folder is exactly lower-case "elmdll", the module has
      // no subfolder and ends in a lower-case ".dll", and the file existed in OLD. Example:
      // "UP.DLL", or any file when the folder is "ElmDll", expects no backup.
      const bool top_dll = line["folder"].text == "elmdll" &&
                           module.find('/') == std::string::npos &&
                           module.size() > 4 &&
                           module.compare(module.size() - 4, 4, ".dll") == 0;
      const bool replaced = old_files.count(key) != 0;
      EXPECT_EQ(line["backup"].boolean, top_dll && replaced) << module;
      if (top_dll && replaced) {
        // Looked up by folded key, so the backup can have any letter case. Its content must equal
        // the OLD copy.
        const auto backup = backups.find(Fold("Backup/" + module));
        ASSERT_NE(backup, backups.end()) << module;
        EXPECT_EQ(backup->second.second, old_files[key]) << module;
      }
    }
  }

  // The build number, stored by the last part.
  unsigned long type = 0;
  std::vector<unsigned char> data;
  const bool stored = box.RegistryValue("Build Number", &type, &data);
  // The value must be stored exactly when a build was passed with --build, and then it must equal
  // SzData of that build.
  EXPECT_EQ(stored, !build.empty());
  if (stored) {
    EXPECT_EQ(data, SzData(build));
  }

  ++figures->pairs;
  figures->parts += static_cast<int>(parts.size());
  figures->carried += static_cast<int>(carried);
  figures->reported +=
      static_cast<int>(reported.size() + reported_backup.size());
  // Counted for the printed figures only; the EXPECT above already fails the test.
  if (differing != reported) ++figures->mismatches;
}

// Several hundred pairs natively; under Wine, where each run costs about
// a second, a share of them.
constexpr unsigned kBatches = 10;
// Seeds are spaced by kPairsPerBatch in every mode, so batch b uses seeds b*30+1 onward. Example:
// under Wine, batch 2 runs seeds 61 and 62.
constexpr unsigned kPairsPerBatch = 30;
constexpr unsigned kPairsPerBatchUnderWine = 2;

class PackRoundTrip : public ::testing::TestWithParam<unsigned> {};

TEST_P(PackRoundTrip, LeavesTheInstallationEqualToNewButWhatItReports) {
  if (PackCommand().empty()) GTEST_SKIP() << "VELMORA_PACK is not set";
  const unsigned pairs =
      ToolSeesWindowsPaths() ? kPairsPerBatchUnderWine : kPairsPerBatch;
  Figures figures;
  // VELMORA_PACK_SEED runs one pair again, in the first batch.
  if (const char* seed = std::getenv("VELMORA_PACK_SEED")) {
    // Only batch 0 runs the chosen seed; every other batch returns at once. The value is parsed
    // with atol and is not checked.
    if (GetParam() == 0)
      RoundTrip(static_cast<unsigned>(std::atol(seed)), &figures);
    return;
  }
  for (unsigned i = 0; i < pairs; ++i) {
    RoundTrip(GetParam() * kPairsPerBatch + i + 1, &figures);
    // Stops at the first fatal failure, so the figures are printed only for a batch that ran to
    // the end.
    if (HasFatalFailure()) return;
  }
  std::cout << "pack round trip, batch " << GetParam()
            << ": pairs=" << figures.pairs << " parts=" << figures.parts
            << " carried=" << figures.carried
            << " reported=" << figures.reported
            << " mismatches=" << figures.mismatches
            << " refused-on-another-base=" << figures.wrong_bases << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PackRoundTrip, ::testing::Range(0u, kBatches));

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// ---- Hand-written cases ---------------------------------------------------

struct Line {
  // Part numbers start at 1 to match the out/1, out/2 folder names.
  std::size_t part;  // from 1
  const char* module;
  const char* folder;
  const char* action;
  bool backup;
};

struct Reported {
  const char* path;
  // Matched as a prefix of the reported reason.
  const char* why;  // its start
};

struct PackCase {
  const char* name;
  // Builds both trees through the sandbox.
  std::function<void(Sandbox&)> build;  // writes old/ and new/
  std::vector<std::string> options;
  int exit_code;
  std::vector<Line> lines;
  std::vector<Reported> cannot;
  std::vector<std::string> text;  // lines of the text report, in order
};

// Creates each ancestor of the file's folder from the top down, then the folder itself, then the
// file. Example: "old/elmdll/core.dll" makes "old", then "old/elmdll". The path must contain a
// slash.
void Write(Sandbox& box, const std::string& path, const std::string& text) {
  const std::string folder = path.substr(0, path.rfind('/'));
  for (std::size_t at = folder.find('/'); at != std::string::npos;
       at = folder.find('/', at + 1)) {
    box.MakeFolder(folder.substr(0, at));
  }
  box.MakeFolder(folder);
  box.Write(path, text);
}

// The demonstration's two builds.
void DemoBuilds(Sandbox& box) {
  // charts.dll is identical in both builds, so it gets no line. The expected byte counts are the
  // content lengths: 26 + 30 + 24 + 26 = 106 bytes carried.
  Write(box, "old/elmdll/core.dll", "core library, build 4.1.0\n");
  Write(box, "old/elmdll/charts.dll", "charting library, build 4.1.0\n");
  Write(box, "old/Velmora.exe", "main program, build 4.1.0\n");
  Write(box, "new/elmdll/core.dll", "core library, build 4.2.1\n");
  Write(box, "new/elmdll/charts.dll", "charting library, build 4.1.0\n");
  Write(box, "new/elmdll/reports.dll", "reporting add-in, build 4.2.1\n");
  Write(box, "new/Velmora.exe", "main program, build 4.2.1\n");
  Write(box, "new/notes.txt", "release notes for 4.2.1\n");
}

const std::vector<PackCase>& AllPackCases() {
  // Lines and reported paths are listed in the order the report gives them. An empty text list
  // checks no text output.
  static const std::vector<PackCase> cases = {
      {"demo",
       DemoBuilds,
       {"--build", "4.2.1"},
       0,
       {{1, "core.dll", "elmdll", "", true},
        {1, "reports.dll", "elmdll", "_AddModule", false},
        {1, "notes.txt", "root", "", false},
        {1, "Velmora.exe", "root", "", false},
        {1, "_BuildNumber", "4.2.1", "", false}},
       {},
       {"   1  core.dll elmdll -  ->  replaces elmdll\\core.dll, 26 bytes, "
        "backing up the old copy first",
        "   2  reports.dll elmdll _AddModule  ->  adds elmdll\\reports.dll, "
        "30 bytes",
        "   3  notes.txt root -  ->  adds notes.txt, 24 bytes",
        "   4  Velmora.exe root -  ->  replaces Velmora.exe, 26 bytes",
        "   5  _BuildNumber 4.2.1 -  ->  stores \"Build Number\" = 4.2.1",
        "Carried: 4 files, 106 bytes, in 1 update folder",
        "Self-check (velmora-plan's functions on OLD): every line is "
        "predicted to install",
        "Verdict: everything is carried and checked"}},
      {"nothing changed",
       [](Sandbox& box) {
         // Identical trees still give one update folder with no lines.
         Write(box, "old/a.txt", "same");
         Write(box, "new/a.txt", "same");
       },
       {},
       0,
       {},
       {},
       {"  (no line: nothing changed)",
        "Carried: 0 files, 0 bytes, in 1 update folder"}},
      {"removed, new folders, and a file that becomes a folder",
       [](Sandbox& box) {
         // Deletions, new folders and a file that becomes a folder all exit with 1. p.dll is
         // unchanged, so it gives no line.
         Write(box, "old/gone.txt", "old");
         Write(box, "old/swap", "a file");
         Write(box, "old/plugins/p.dll", "old");
         Write(box, "new/plugins/p.dll", "old");
         Write(box, "new/swap/inside.txt", "now a folder");
         Write(box, "new/extras/e.dll", "new");
       },
       {},
       1,
       {},
       {{"extras", "a folder OLD lacks: the updater creates no folder"},
        {"extras\\e.dll", "in a folder OLD lacks"},
        {"gone.txt", "removed in NEW: the updater deletes nothing"},
        {"swap", "a file in OLD that is a folder in NEW"},
        {"swap\\inside.txt", "in a folder OLD lacks"}},
       {"Cannot be carried (5), left out:",
        "  gone.txt: removed in NEW: the updater deletes nothing",
        "Verdict: written, but not everything can be carried"}},
      {"letter case, white space, _BuildNumber and a folder named root",
       [](Sandbox& box) {
         // Each of these is reported and none becomes a line. x.dll is unchanged.
         Write(box, "old/Main.exe", "old");
         Write(box, "new/main.exe", "old");
         Write(box, "old/root/r.txt", "old");
         Write(box, "new/root/r.txt", "new");
         Write(box, "new/my notes.txt", "new");
         Write(box, "old/elmdll/x.dll", "old");
         Write(box, "new/elmdll/x.dll", "old");
         Write(box, "new/elmdll/_BuildNumber", "new");
       },
       {},
       1,
       {},
       {{"elmdll\\_BuildNumber", "its module name is _BuildNumber"},
        {"main.exe", "its name changes only in letter case"},
        {"my notes.txt", "a white space in its name"},
        {"root\\r.txt", "in a top folder named root"}},
       {}},
      {"hidden, system and read-only installed copies",
       [](Sandbox& box) {
         Write(box, "old/elmdll/h.dll", "old");
         Write(box, "new/elmdll/h.dll", "new");
         box.SetDosAttributes("old/elmdll/h.dll", 0x2);
         Write(box, "old/s.exe", "old");
         Write(box, "new/s.exe", "new");
         box.SetDosAttributes("old/s.exe", 0x4);
         Write(box, "old/h.txt", "old");
         Write(box, "new/h.txt", "new");
         box.SetDosAttributes("old/h.txt", 0x2);
         Write(box, "old/r.cfg", "old");
         Write(box, "new/r.cfg", "new");
         box.SetReadOnly("old/r.cfg");
         // System alone does not stop the copy of another kind of file.
         Write(box, "old/s.txt", "old");
         Write(box, "new/s.txt", "new");
         box.SetDosAttributes("old/s.txt", 0x4);
       },
       {},
       1,
       {{1, "s.txt", "root", "", false}},
       {{"elmdll\\h.dll", "the installed DLL or EXE is hidden or system"},
        {"h.txt", "the installed copy is hidden"},
        {"r.cfg", "the installed copy is read-only"},
        {"s.exe", "the installed DLL or EXE is hidden or system"}},
       {}},
      {"DLLs that are not backed up",
       [](Sandbox& box) {
         // UP.DLL fails the lower-case ".dll" rule and deep.dll is not at the top of elmdll, so
         // neither is backed up. ElmDll2 and its file exist only in OLD.
         Write(box, "old/elmdll/UP.DLL", "old");
         Write(box, "new/elmdll/UP.DLL", "new");
         Write(box, "old/elmdll/sub/deep.dll", "old");
         Write(box, "new/elmdll/sub/deep.dll", "new");
         Write(box, "old/ElmDll2/x.dll", "old");
       },
       {},
       1,
       {{1, "sub\\deep.dll", "elmdll", "", false},
        {1, "UP.DLL", "elmdll", "", false}},
       {{"ElmDll2", "removed in NEW"}, {"ElmDll2\\x.dll", "removed in NEW"}},
       {"   1  sub\\deep.dll elmdll -  ->  replaces elmdll\\sub\\deep.dll, 3 "
        "bytes, not backed up: the updater backs up only the DLLs at the top "
        "of elmdll",
        "   2  UP.DLL elmdll -  ->  replaces elmdll\\UP.DLL, 3 bytes, not "
        "backed up: the updater backs up \".dll\" in lower case only"}},
      {"one module name in two folders goes into two parts",
       [](Sandbox& box) {
         // Two files with the same module name go into separate parts, and the build number
         // follows in the last part.
         Write(box, "old/core.dll", "old top");
         Write(box, "old/elmdll/core.dll", "old elmdll");
         Write(box, "new/core.dll", "new top");
         Write(box, "new/elmdll/core.dll", "new elmdll");
       },
       {"--build", "7"},
       0,
       {{1, "core.dll", "root", "", false},
        {2, "core.dll", "elmdll", "", true},
        {2, "_BuildNumber", "7", "", false}},
       {},
       {}},
      {"a path too long for the installation given",
       [](Sandbox& box) {
         // "C:\\" plus 60 characters, "\\data\\" and a 204-character name makes 273 characters,
         // more than 259. The empty expected path leaves the reported path unchecked.
         Write(box, "old/data/a.txt", "old");
         Write(box, "new/data/a.txt", "new");
         Write(box, "new/data/" + std::string(200, 'n') + ".txt", "new");
       },
       {"--install-dir", "C:\\" + std::string(60, 'i')},
       1,
       {{1, "a.txt", "data", "", false}},
       {{"",
         "the updater would refuse its line: the installed path would be "
         "longer than 259 characters"}},
       {}},
  };
  // A function-local static, so the table already exists when INSTANTIATE_TEST_SUITE_P asks for
  // its size.
  return cases;
}

class PackCases : public ::testing::TestWithParam<std::size_t> {};

// Runs pack twice on the same trees: once with --json into out, checked line by line, and once as
// text into out-text. Both runs must write the same update.
TEST_P(PackCases, ReportsAndWritesAsExpected) {
  if (PackCommand().empty()) GTEST_SKIP() << "VELMORA_PACK is not set";
  const PackCase& test = AllPackCases()[GetParam()];
  SCOPED_TRACE(test.name);
  Sandbox box;
  box.MakeFolder("old");
  box.MakeFolder("new");
  test.build(box);
  RunOptions options;
  options.tool = PackCommand();
  std::vector<std::string> args = test.options;
  args.push_back(ToolPath(box.root() + "/old"));
  args.push_back(ToolPath(box.root() + "/new"));
  args.push_back(ToolPath(box.root() + "/out"));
  std::vector<std::string> json_args = args;
  json_args.insert(json_args.begin(), "--json");
  const RunResult json_run = box.Run(json_args, options);
  EXPECT_EQ(json_run.exit_code, test.exit_code);
  EXPECT_EQ(json_run.err, "");
  Json report;
  ASSERT_TRUE(ParseJson(json_run.out, &report)) << json_run.out;

  std::vector<Line> lines;
  const std::vector<Json>& parts = report["parts"].items;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::string folder =
        box.root() + "/out" +
        (parts.size() == 1 ? std::string() : "/" + std::to_string(p + 1));
    std::string manifest;
    for (const Json& entry : parts[p]["entries"].items) {
      // The expected manifest of each part is rebuilt from the report as "module folder[ action]"
      // lines ending in CRLF. The Line entries collected here serve only for the count check.
      lines.push_back(
          {p + 1, nullptr, nullptr, nullptr, entry["backup"].boolean});
      const std::string words =
          entry["module"].text + " " + entry["folder"].text +
          (entry["action"].text.empty() ? std::string()
                                        : " " + entry["action"].text);
      manifest += words + "\r\n";
    }
    EXPECT_EQ(box.Read(folder.substr(box.root().size() + 1) + "/vlmfile.upd"),
              manifest);
  }
  ASSERT_EQ(lines.size(), test.lines.size()) << json_run.out;
  std::size_t i = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (const Json& entry : parts[p]["entries"].items) {
      const Line& want = test.lines[i++];
      SCOPED_TRACE(want.module);
      EXPECT_EQ(p + 1, want.part);
      EXPECT_EQ(entry["module"].text, want.module);
      EXPECT_EQ(entry["folder"].text, want.folder);
      EXPECT_EQ(entry["action"].text, want.action);
      EXPECT_EQ(entry["backup"].boolean, want.backup);
    }
  }
  const std::vector<Json>& cannot = report["cannot"].items;
  ASSERT_EQ(cannot.size(), test.cannot.size()) << json_run.out;
  for (std::size_t k = 0; k < cannot.size(); ++k) {
    const std::string path = cannot[k]["path"].text;
    // An empty expected path skips the path check.
    if (*test.cannot[k].path != '\0') {
      EXPECT_EQ(path, test.cannot[k].path);
    }
    // rfind(prefix, 0) == 0 tests that the reason starts with the expected text.
    EXPECT_EQ(cannot[k]["why"].text.rfind(test.cannot[k].why, 0), 0u)
        << cannot[k]["why"].text;
  }
  EXPECT_EQ(report["bugs"].items.size(), 0u);

  // The text form of the same pack, into a second folder.
  args.back() = ToolPath(box.root() + "/out-text");
  const RunResult text_run = box.Run(args, options);
  EXPECT_EQ(text_run.exit_code, test.exit_code);
  std::size_t from = 0;
  for (const std::string& line : test.text) {
    // Each expected line must appear whole, between newlines, after the previous match. Setting
    // from to at + 1 lets the newline that ends one match begin the next.
    const std::size_t at = text_run.out.find("\n" + line + "\n", from);
    EXPECT_NE(at, std::string::npos) << line << "\n" << text_run.out;
    if (at != std::string::npos) from = at + 1;
  }
  // Both runs wrote the same update.
  EXPECT_EQ(TreeAt(box.root() + "/out"), TreeAt(box.root() + "/out-text"));
}

INSTANTIATE_TEST_SUITE_P(Table, PackCases,
                         ::testing::Range<std::size_t>(0,
                                                       AllPackCases().size()));

// Nothing is written when the arguments or the folders do not allow it.
TEST(PackRefuses, WritesNothingWithAClearMessage) {
  // Each refusal must exit with 2, print nothing on standard output and leave the whole sandbox
  // unchanged. A missing output argument, an unknown option, a build of "4 2", an output that is a
  // non-empty folder or a file, a missing OLD, a missing parent folder, and an output inside NEW
  // are all refused.
  if (PackCommand().empty()) GTEST_SKIP() << "VELMORA_PACK is not set";
  Sandbox box;
  Write(box, "old/a.txt", "old");
  Write(box, "new/a.txt", "new");
  Write(box, "full/x", "already here");
  RunOptions options;
  options.tool = PackCommand();
  const std::string old_tree = ToolPath(box.root() + "/old");
  const std::string new_tree = ToolPath(box.root() + "/new");
  struct Refusal {
    std::vector<std::string> args;
    const char* error;  // the start of standard error
  };
  const std::vector<Refusal> refusals = {
      {{old_tree, new_tree}, "usage: velmora-pack"},
      {{"--frobnicate", old_tree, new_tree, ToolPath(box.root() + "/o")},
       "usage: velmora-pack"},
      {{"--build", "4 2", old_tree, new_tree, ToolPath(box.root() + "/o")},
       "usage: velmora-pack"},
      {{old_tree, new_tree, ToolPath(box.root() + "/full")},
       "velmora-pack: the update folder exists and is not an empty folder"},
      {{old_tree, new_tree, ToolPath(box.root() + "/full/x")},
       "velmora-pack: the update folder exists and is not an empty folder"},
      {{ToolPath(box.root() + "/none"), new_tree, ToolPath(box.root() + "/o")},
       "velmora-pack: not a folder"},
      {{old_tree, new_tree, ToolPath(box.root() + "/none/o")},
       "velmora-pack: the folder to hold the update folder is missing"},
      {{old_tree, new_tree, ToolPath(box.root() + "/new/out")},
       "velmora-pack: the update folder must lie outside OLD and NEW"},
  };
  const auto before = TreeAt(box.root());
  for (const Refusal& refusal : refusals) {
    const RunResult run = box.Run(refusal.args, options);
    EXPECT_EQ(run.exit_code, 2) << refusal.error;
    EXPECT_EQ(run.out, "");
    // Under Wine a console program's standard error is not passed on.
    if (!ToolSeesWindowsPaths()) {
      // The start of standard error is checked only where the run passes it on.
      EXPECT_EQ(run.err.rfind(refusal.error, 0), 0u) << run.err;
    }
    EXPECT_EQ(TreeAt(box.root()), before) << refusal.error;
  }
}

}  // namespace
}  // namespace e2e
