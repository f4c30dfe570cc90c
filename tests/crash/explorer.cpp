// The crash-state explorer (explorer.h): reading a recorded run, replaying
// any part of it, and checking what each crash state holds.
#include "explorer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include "platform/posix/regfile.h"

namespace crash {

namespace {

// A name counts as temporary when it is one of these prefixes followed by exactly
// kTemporarySuffixLength more characters: the checks skip it, and a rerun must not leave one.
constexpr char kCopyTemporary[] = ".velmora-copy-";
constexpr char kRegistryTemporary[] = ".velmora-registry-";
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr std::size_t kReadPiece = 64 * 1024;
// Only this many broken rules are written under the first violation's trace; every distinct rule
// still goes into rules_broken.
constexpr int kMaxReportedViolations = 3;

// Everything before the last slash, and "/" for a path whose only slash leads it; with no slash,
// rfind gives npos and the whole path comes back.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

bool HasPrefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The length test makes the match exact: after the 14-character copy prefix a name needs exactly
// six more characters, so 20 in all.
bool IsTemporaryName(const std::string& name) {
  for (const char* prefix : {kCopyTemporary, kRegistryTemporary}) {
    const std::string p = prefix;
    if (HasPrefix(name, p) &&
        name.size() == p.size() + kTemporarySuffixLength) {
      return true;
    }
  }
  return false;
}

// Only the text is lowered, so suffix must be given in lower case: a name ending ".DLL" matches
// ".dll".
bool EndsWithIgnoringCase(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[text.size() - length + i];
    if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
  }
  return true;
}

// Retries a read cut by a signal. True only when the end of the file is reached; on a read error,
// content keeps what was read before it.
bool ReadWhole(const std::string& path, std::string* content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content->clear();
  char buffer[kReadPiece];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return got == 0;
    }
    content->append(buffer, static_cast<std::size_t>(got));
  }
}

// The names in a folder, "." and ".." left out. False when it cannot be
// listed.
bool ListNames(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  for (struct dirent* found = readdir(dir); found != nullptr;
       found = readdir(dir)) {
    const std::string name = found->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  return true;
}

// Records folder and all below it. Each file takes the next number from *next_inode, so numbers
// follow the listing order, and two names of one file get two numbers. A folder that cannot be
// listed is still recorded, empty; an entry lstat cannot reach is left out.
void Walk(const std::string& folder, Tree* tree, long* next_inode) {
  tree->entries[folder] = kFolder;
  std::vector<std::string> names;
  if (!ListNames(folder, &names)) return;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      Walk(path, tree, next_inode);
    } else {
      const long inode = ++*next_inode;
      tree->entries[path] = inode;
      ReadWhole(path, &tree->contents[inode]);
    }
  }
}

// Empties folder but keeps it, depth first, and stops at the first entry it cannot remove, with
// *error naming that path.
bool RemoveBelow(const std::string& folder, std::string* error) {
  std::vector<std::string> names;
  if (!ListNames(folder, &names)) {
    *error = "cannot list " + folder;
    return false;
  }
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // Setting mode 0700 first lets the owner list and empty a folder even when the folder's own
      // mode denied that.
      chmod(path.c_str(), 0700);
      if (!RemoveBelow(path, error)) return false;
      if (rmdir(path.c_str()) != 0) {
        *error = "cannot remove " + path;
        return false;
      }
    } else if (unlink(path.c_str()) != 0) {
      *error = "cannot delete " + path;
      return false;
    }
  }
  return true;
}

bool ParentPresent(const Tree& tree, const std::string& path) {
  const auto found = tree.entries.find(ParentOf(path));
  return found != tree.entries.end() && found->second == kFolder;
}

// Relies on entries being ordered by path: the first key after folder + "/" is a child exactly
// when it starts with that text. For "/r/a", "/r/a-b" sorts before "/r/a/" and "/r/ab" sorts after
// every "/r/a/..." key, so neither is taken for a child.
bool HasChildren(const Tree& tree, const std::string& folder) {
  const auto next = tree.entries.upper_bound(folder + "/");
  return next != tree.entries.end() && HasPrefix(next->first, folder + "/");
}

// Grows content with zero bytes when the write reaches past its end: content "ab", offset 4 and
// data "xy" give "ab", two zero bytes, then "xy".
void Place(std::string* content, long long offset, const std::string& data) {
  const std::size_t at = static_cast<std::size_t>(offset);
  if (content->size() < at + data.size()) content->resize(at + data.size());
  content->replace(at, data.size(), data);
}

// Applies one effect; what cannot happen in the tree as it stands (an
// entry in a folder that is gone) does not happen.
void Apply(Tree* tree, const Effect& effect) {
  switch (effect.kind) {
    case Kind::kMkdir:
      if (ParentPresent(*tree, effect.path) &&
          tree->entries.count(effect.path) == 0) {
        tree->entries[effect.path] = kFolder;
      }
      break;
    // Only an empty folder goes, so an rmdir whose entries' removals were lost leaves the folder
    // in place.
    case Kind::kRmdir: {
      const auto found = tree->entries.find(effect.path);
      if (found != tree->entries.end() && found->second == kFolder &&
          !HasChildren(*tree, effect.path)) {
        tree->entries.erase(found);
      }
      break;
    }
    case Kind::kLink:
      if (ParentPresent(*tree, effect.path) &&
          tree->entries.count(effect.path) == 0) {
        tree->entries[effect.path] = effect.inode;
        tree->contents[effect.inode];  // exists, empty when nothing is kept
      }
      break;
    // Only a file moves, and only into a present folder. The assignment overwrites whatever the
    // target path held, and the inode goes along with its content unchanged.
    case Kind::kRename: {
      const auto found = tree->entries.find(effect.path);
      if (found == tree->entries.end() || found->second == kFolder ||
          !ParentPresent(*tree, effect.to)) {
        break;
      }
      const long inode = found->second;
      tree->entries.erase(found);
      tree->entries[effect.to] = inode;
      break;
    }
    case Kind::kUnlink: {
      const auto found = tree->entries.find(effect.path);
      if (found != tree->entries.end() && found->second != kFolder) {
        tree->entries.erase(found);
      }
      break;
    }
    // Writes and truncations reach the content by inode, so they apply whether or not the file
    // still has a name in the tree.
    case Kind::kWrite:
      Place(&tree->contents[effect.inode], effect.offset, effect.data);
      break;
    case Kind::kTruncate:
      tree->contents[effect.inode].resize(
          static_cast<std::size_t>(effect.offset));
      break;
    case Kind::kSyncFile:
    case Kind::kSyncFolder:
      break;
  }
}

bool IsSync(const Effect& effect) {
  return effect.kind == Kind::kSyncFile || effect.kind == Kind::kSyncFolder;
}

// Content effects become durable by an fsync of the same inode; every other non-sync effect
// changes folder entries and needs an fsync of the folder.
bool IsInodeEffect(const Effect& effect) {
  return effect.kind == Kind::kWrite || effect.kind == Kind::kTruncate;
}

// For each effect, the index of the first later sync that makes it durable
// (effects.size() when none does).
std::vector<std::size_t> DurableAt(const std::vector<Effect>& effects) {
  const std::size_t never = effects.size();
  std::vector<std::size_t> at(effects.size(), never);
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const Effect& effect = effects[i];
    if (IsSync(effect)) continue;
    auto first_sync = [&](auto covers) {
      for (std::size_t j = i + 1; j < effects.size(); ++j) {
        if (covers(effects[j])) return j;
      }
      return never;
    };
    if (IsInodeEffect(effect)) {
      at[i] = first_sync([&](const Effect& sync) {
        return sync.kind == Kind::kSyncFile && sync.inode == effect.inode;
      });
      continue;
    }
    // A rename changes two folders and is durable only once both are synced: with the source
    // folder synced at 9 and the target at 7, it is durable at 9. If either folder is never
    // synced, never (effects.size()) is the larger value and wins.
    std::vector<std::string> folders = {ParentOf(effect.path)};
    if (effect.kind == Kind::kRename) folders.push_back(ParentOf(effect.to));
    std::size_t latest = 0;
    for (const std::string& folder : folders) {
      latest = std::max(latest, first_sync([&](const Effect& sync) {
                          return sync.kind == Kind::kSyncFolder &&
                                 sync.path == folder;
                        }));
    }
    at[i] = latest;
  }
  return at;
}

// A canonical text of a tree, for telling states apart.
std::string Fingerprint(const Tree& tree) {
  std::string text;
  // Entries come in path order, so equal trees give equal text. Inode numbers are left out, so
  // equal contents under other inodes count as one state. The NULs, and each file's size before
  // its content, keep one entry's text from running into the next.
  for (const auto& entry : tree.entries) {
    text += entry.first;
    text += '\0';
    if (entry.second == kFolder) {
      text += "d";
    } else {
      const std::string& content = tree.contents.at(entry.second);
      text += "f" + std::to_string(content.size()) + ":" + content;
    }
    text += '\0';
  }
  return text;
}

// What a path holds: absent, a folder, or a file's content.
struct Slot {
  int kind = 0;  // 0 absent, 1 folder, 2 file
  std::string content;
  bool operator==(const Slot& other) const {
    return kind == other.kind && content == other.content;
  }
};

Slot At(const Tree& tree, const std::string& path) {
  Slot slot;
  const auto found = tree.entries.find(path);
  if (found == tree.entries.end()) return slot;
  if (found->second == kFolder) {
    slot.kind = 1;
    return slot;
  }
  slot.kind = 2;
  slot.content = tree.contents.at(found->second);
  return slot;
}

// Shows at most 24 bytes, control bytes as dots, and adds "..." when more follow: the content a,
// b, line feed, c, d shows as 5 bytes "ab.cd".
std::string Show(const Slot& slot) {
  if (slot.kind == 0) return "absent";
  if (slot.kind == 1) return "a folder";
  std::string shown = slot.content.substr(0, 24);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20) c = '.';
  }
  return std::to_string(slot.content.size()) + " bytes \"" + shown +
         (slot.content.size() > 24 ? "...\"" : "\"");
}

// The registry as a sorted list of (key, name, type, data), or false when
// the file is missing or does not parse.
bool RegistryValues(const Tree& tree, const std::string& file,
                    std::vector<std::string>* values) {
  const Slot slot = At(tree, file);
  if (slot.kind != 2) return false;
  regfile::Document document;
  if (!regfile::Parse(
          reinterpret_cast<const unsigned char*>(slot.content.data()),
          slot.content.size(), &document)) {
    return false;
  }
  values->clear();
  for (const regfile::Key& key : document.keys) {
    // A key is listed alone too, so an empty key counts. The sort makes the comparison ignore the
    // order of keys and values in the file.
    values->push_back(key.path + "\n");
    for (const regfile::Value& value : key.values) {
      values->push_back(key.path + "\n" + value.name + "\n" +
                        std::to_string(value.type) + "\n" +
                        std::string(value.data.begin(), value.data.end()));
    }
  }
  std::sort(values->begin(), values->end());
  return true;
}

// A file ending in .dll or .exe in any case, or lying directly in the backup folder, counts as a
// module or backup for the stray-file checks.
bool IsModuleLike(const std::string& path, const Expectations& expect) {
  return EndsWithIgnoringCase(path, ".dll") ||
         EndsWithIgnoringCase(path, ".exe") ||
         ParentOf(path) == expect.backup_folder;
}

// Judges crash states against old_, the tree before the run, and new_, the tree after every effect
// is replayed. It keeps a reference to expect, which must outlive it.
class Checker {
 public:
  Checker(const Recording& recording, const Expectations& expect)
      : old_(recording.before), new_(ReplayAll(recording)), expect_(expect) {
    for (const auto& entry : old_.entries) known_.insert(entry.first);
    for (const auto& entry : new_.entries) known_.insert(entry.first);
    // The registry is judged by its parsed values below, not by its bytes, so it is taken out of
    // the path-by-path check.
    known_.erase(expect_.registry);
    // A registry that is missing or does not parse in the old or the new tree leaves its flag
    // false, and then no state's registry can match that side.
    old_registry_ok_ = RegistryValues(old_, expect_.registry, &old_registry_);
    new_registry_ok_ = RegistryValues(new_, expect_.registry, &new_registry_);
  }

  const Tree& after() const { return new_; }

  // The rules every crash state keeps; each broken one adds a line.
  void CheckState(const Tree& state, bool run_ended,
                  std::vector<std::string>* broken) const {
    // Each known path, temporaries aside, must hold exactly its old slot or its new one; once the
    // run has ended and expect_.durable_at_end is set, only the new one.
    for (const std::string& path : known_) {
      if (IsTemporaryName(NameOf(path))) continue;
      const Slot now = At(state, path);
      const Slot before = At(old_, path);
      const Slot after = At(new_, path);
      if (!(now == before) && !(now == after)) {
        broken->push_back(Relative(path) + " is neither old (" + Show(before) +
                          ") nor new (" + Show(after) + "): " + Show(now));
      } else if (run_ended && expect_.durable_at_end && !(now == after)) {
        broken->push_back("after the run " + Relative(path) +
                          " is not new: " + Show(now));
      }
    }
    // A module that has become new, and whose new form differs from its old one, needs its paired
    // backup to hold the old module's slot already.
    for (const auto& pair : expect_.backups) {
      const Slot module = At(state, pair.first);
      const Slot old_module = At(old_, pair.first);
      if (!(module == At(new_, pair.first)) || module == old_module) continue;
      const Slot backup = At(state, pair.second);
      if (!(backup == old_module)) {
        broken->push_back(Relative(pair.first) +
                          " is new while its backup is " + Show(backup));
      }
    }
    // The registry must parse and hold exactly the old values or exactly the new ones, never a
    // mix.
    std::vector<std::string> registry;
    if (!RegistryValues(state, expect_.registry, &registry)) {
      broken->push_back("the registry file is missing or does not parse: " +
                        Show(At(state, expect_.registry)));
    } else if (!(old_registry_ok_ && registry == old_registry_) &&
               !(new_registry_ok_ && registry == new_registry_)) {
      broken->push_back(
          "the registry holds neither the old values nor the new ones");
    } else if (run_ended && expect_.durable_at_end &&
               registry != new_registry_) {
      broken->push_back("after the run the registry is not new");
    }
    // Paths neither tree knows: stray folders, temporaries and other files pass, but one that
    // looks like a module or backup is reported.
    for (const auto& entry : state.entries) {
      const std::string& path = entry.first;
      if (entry.second == kFolder || known_.count(path) != 0 ||
          path == expect_.registry || IsTemporaryName(NameOf(path))) {
        continue;
      }
      if (IsModuleLike(path, expect_)) {
        broken->push_back("an unknown module or backup " + Relative(path));
      }
    }
  }

  // The tool run again on the state must finish the update (or removal):
  // every file new, each backup holding what was installed when it ran
  // (and, where the crash came after the install, the backup made before
  // it: a rerun never backs up the new module over the old one), no
  // temporary left, no failure reported.
  void CheckRerun(const Tree& state, std::vector<std::string>* broken) const {
    std::string error;
    if (!Build(state, expect_.root, &error)) {
      broken->push_back("rerun: " + error);
      return;
    }
    std::string err;
    if (!RunProgram(expect_.rerun, expect_.cwd,
                    {{"VELMORA_REGISTRY", expect_.registry}}, &err)) {
      broken->push_back("rerun: the tool did not run to its end");
      return;
    }
    // A nonzero exit already makes RunProgram return false; besides that, any of these words in
    // the standard error counts as a failure.
    if (err.find("CopyFile=") != std::string::npos ||
        err.find("DeleteFile=") != std::string::npos ||
        err.find("ERROR") != std::string::npos) {
      broken->push_back("rerun: reported a failure: " + err);
    }
    const Tree result = Snapshot(expect_.root);
    // The rerun's own leftovers are checked as well as the known paths, so a module or temporary
    // it made anew is caught.
    std::set<std::string> paths = known_;
    for (const auto& entry : result.entries) paths.insert(entry.first);
    paths.erase(expect_.registry);
    for (const std::string& path : paths) {
      // The wanted slot is the new one, except for a backup whose module the state holds as a
      // file. If that module was already new, the backup stays as the state had it; otherwise it
      // takes the installed module. Module old O, backup absent: wanted O. Module new N, backup O:
      // wanted O.
      Slot wanted = At(new_, path);
      for (const auto& pair : expect_.backups) {
        const Slot installed = At(state, pair.first);
        if (pair.second != path || installed.kind != 2) continue;
        wanted = installed == At(new_, pair.first) ? At(state, pair.second)
                                                   : installed;
      }
      const Slot got = At(result, path);
      if (got == wanted) continue;
      // A file neither tree knew may stay when it is not a temporary and not module-like.
      if (known_.count(path) == 0 && got.kind != 0 &&
          !IsTemporaryName(NameOf(path)) && !IsModuleLike(path, expect_)) {
        continue;
      }
      broken->push_back("rerun: " + Relative(path) + " is " + Show(got) +
                        ", not " + Show(wanted));
    }
    std::vector<std::string> registry;
    if (!RegistryValues(result, expect_.registry, &registry) ||
        registry != new_registry_) {
      broken->push_back("rerun: the registry does not hold the new values");
    }
  }

  std::string Relative(const std::string& path) const {
    if (HasPrefix(path, expect_.root + "/")) {
      return path.substr(expect_.root.size() + 1);
    }
    return path;
  }

 private:
  Tree old_;
  Tree new_;
  const Expectations& expect_;
  std::set<std::string> known_;
  std::vector<std::string> old_registry_;
  std::vector<std::string> new_registry_;
  bool old_registry_ok_ = false;
  bool new_registry_ok_ = false;
};

// The choices of one crash point: for each pending effect, 0 lost, 1 kept,
// 2 kept torn (a write's first half).
std::vector<std::vector<int>> Combinations(const std::vector<int>& arity,
                                           bool* bounded) {
  // product stops growing once it passes kMaxCombinations, so it cannot overflow. With no pending
  // effect it stays 1, and the one choice is empty.
  long product = 1;
  for (int a : arity) {
    product *= a;
    if (product > kMaxCombinations) break;
  }
  std::vector<std::vector<int>> all;
  const std::size_t n = arity.size();
  *bounded = product > kMaxCombinations;
  if (!*bounded) {
    std::vector<int> digits(n, 0);
    // Counts like a number whose digit i runs from 0 to arity[i] - 1, lowest digit first: arity
    // {2, 3} gives (0,0), (1,0), (0,1), (1,1), (0,2), (1,2), then wraps to zeros and stops.
    for (;;) {
      all.push_back(digits);
      std::size_t i = 0;
      while (i < n && ++digits[i] == arity[i]) digits[i++] = 0;
      if (i == n) break;
    }
    return all;
  }
  // With too many choices, a sample is taken instead. It may repeat a choice; Explore's seen set
  // drops repeated states.
  all.push_back(std::vector<int>(n, 1));
  all.push_back(std::vector<int>(n, 0));
  for (std::size_t i = 0; i < n; ++i) {
    // Each effect alone is lost or torn while the others are kept; torn == 1 would repeat all
    // kept.
    for (int torn = 0; torn < arity[i]; ++torn) {
      if (torn == 1) continue;
      std::vector<int> one_lost(n, 1);
      one_lost[i] = torn;
      all.push_back(one_lost);
    }
    for (int kept = 1; kept < arity[i]; ++kept) {
      std::vector<int> one_kept(n, 0);
      one_kept[i] = kept;
      all.push_back(one_kept);
    }
    // The first i + 1 pending effects are kept and the rest lost, as if they had reached the disk
    // in order.
    std::vector<int> prefix(n, 0);
    for (std::size_t j = 0; j <= i; ++j) prefix[j] = 1;
    all.push_back(prefix);
  }
  return all;
}

// Two hex digits make one byte, so "41420a" gives "AB" and a line feed; an odd last digit is
// dropped.
std::string HexDecode(const std::string& hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace

Tree Snapshot(const std::string& root) {
  Tree tree;
  long next_inode = 0;
  Walk(root, &tree, &next_inode);
  return tree;
}

// Empties root but keeps it, then makes every entry below it. A folder's path sorts before every
// path under it, so each parent is made before its children. Each file takes one write, and a
// short write counts as failure; two names for one inode become two separate files.
bool Build(const Tree& tree, const std::string& root, std::string* error) {
  if (!RemoveBelow(root, error)) return false;
  for (const auto& entry : tree.entries) {
    const std::string& path = entry.first;
    if (path == root) continue;
    if (entry.second == kFolder) {
      if (mkdir(path.c_str(), 0755) != 0) {
        *error = "cannot make " + path;
        return false;
      }
      continue;
    }
    const std::string& content = tree.contents.at(entry.second);
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) !=
                      static_cast<ssize_t>(content.size())) {
      if (fd >= 0) close(fd);
      *error = "cannot write " + path;
      return false;
    }
    close(fd);
  }
  return true;
}

bool ContentAt(const Tree& tree, const std::string& path,
               std::string* content) {
  const Slot slot = At(tree, path);
  if (slot.kind != 2) return false;
  *content = slot.content;
  return true;
}

// Turns the trace, one tab-separated record per line, into effects. A live copy of before is kept
// current so that later opens and renames resolve paths to the inodes the run reached. A record of
// unknown kind or field count stops the reading, with *error naming its line.
bool ReadRecording(const std::string& trace_file, const Tree& before,
                   Recording* recording, std::string* error) {
  std::ifstream in(trace_file, std::ios::binary);
  if (!in) {
    *error = "no trace in " + trace_file;
    return false;
  }
  recording->before = before;
  recording->effects.clear();
  Tree live = before;
  // New inodes are numbered past the highest one in before, so they never collide with a file
  // already there.
  long next_inode = 0;
  for (const auto& content : before.contents) {
    next_inode = std::max(next_inode, content.first);
  }
  // A handle that is opened again is simply remapped to what it now reaches.
  std::map<long, long> inode_of;          // handle to inode
  std::map<long, std::string> folder_of;  // handle to folder
  std::string line;
  int number = 0;
  auto handle_inode = [&](const std::string& field, long* inode) {
    const auto found = inode_of.find(std::stol(field));
    if (found == inode_of.end()) return false;
    *inode = found->second;
    return true;
  };
  while (std::getline(in, line)) {
    ++number;
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.empty()) continue;
    const std::string& what = f[0];
    const std::string where = " (trace line " + std::to_string(number) + ")";
    Effect effect;
    bool has_effect = true;
    // Opening a folder or an existing file records nothing. "new" makes and links a fresh inode,
    // and "trunc" empties the existing file.
    if (what == "open" && f.size() == 4) {
      const long handle = std::stol(f[1]);
      has_effect = false;
      if (f[3] == "dir") {
        folder_of[handle] = f[2];
      } else if (f[3] == "new") {
        inode_of[handle] = ++next_inode;
        effect.kind = Kind::kLink;
        effect.path = f[2];
        effect.inode = next_inode;
        has_effect = true;
      } else {
        const auto found = live.entries.find(f[2]);
        if (found == live.entries.end() || found->second == kFolder) {
          *error = "open of an unknown file " + f[2] + where;
          return false;
        }
        inode_of[handle] = found->second;
        if (f[3] == "trunc") {
          effect.kind = Kind::kTruncate;
          effect.inode = found->second;
          effect.offset = 0;
          has_effect = true;
        }
      }
    } else if (what == "tmpfile" && f.size() == 3) {
      inode_of[std::stol(f[1])] = ++next_inode;
      live.contents[next_inode];
      has_effect = false;
    } else if (what == "write" && f.size() == 4) {
      effect.kind = Kind::kWrite;
      if (!handle_inode(f[1], &effect.inode)) {
        *error = "write to an unknown handle" + where;
        return false;
      }
      effect.offset = std::stoll(f[2]);
      effect.data = HexDecode(f[3]);
    } else if (what == "truncate" && f.size() == 3) {
      effect.kind = Kind::kTruncate;
      if (!handle_inode(f[1], &effect.inode)) {
        *error = "truncate of an unknown handle" + where;
        return false;
      }
      effect.offset = std::stoll(f[2]);
    } else if (what == "fsync" && f.size() == 2) {
      const long handle = std::stol(f[1]);
      if (folder_of.count(handle) != 0) {
        effect.kind = Kind::kSyncFolder;
        effect.path = folder_of[handle];
      } else if (handle_inode(f[1], &effect.inode)) {
        effect.kind = Kind::kSyncFile;
      } else {
        *error = "fsync of an unknown handle" + where;
        return false;
      }
    } else if (what == "link" && f.size() == 3) {
      effect.kind = Kind::kLink;
      effect.path = f[2];
      if (!handle_inode(f[1], &effect.inode)) {
        *error = "link of an unknown handle" + where;
        return false;
      }
    } else if (what == "rename" && f.size() == 3) {
      effect.kind = Kind::kRename;
      effect.path = f[1];
      effect.to = f[2];
      // The inode is looked up before this rename is applied to live, so it is the moved file, or
      // 0 when the source is absent. Mutate matches syncs and the staged registry by it.
      const auto found = live.entries.find(f[1]);
      effect.inode = found == live.entries.end() ? 0 : found->second;
    } else if (what == "unlink" && f.size() == 2) {
      effect.kind = Kind::kUnlink;
      effect.path = f[1];
    } else if (what == "mkdir" && f.size() == 2) {
      effect.kind = Kind::kMkdir;
      effect.path = f[1];
    } else if (what == "rmdir" && f.size() == 2) {
      effect.kind = Kind::kRmdir;
      effect.path = f[1];
    } else {
      *error = "a record the explorer does not model: " + line + where;
      return false;
    }
    // Applying each effect before recording it keeps live in step, so the next record sees the
    // tree this one left.
    if (!has_effect) continue;
    Apply(&live, effect);
    recording->effects.push_back(effect);
  }
  return true;
}

Tree ReplayAll(const Recording& recording) {
  Tree tree = recording.before;
  for (const Effect& effect : recording.effects) Apply(&tree, effect);
  return tree;
}

std::string Describe(const Effect& effect) {
  const std::string inode = "#" + std::to_string(effect.inode);
  switch (effect.kind) {
    case Kind::kMkdir:
      return "mkdir " + effect.path;
    case Kind::kRmdir:
      return "rmdir " + effect.path;
    case Kind::kLink:
      return "link " + inode + " as " + effect.path;
    case Kind::kRename:
      return "rename " + effect.path + " to " + effect.to;
    case Kind::kUnlink:
      return "unlink " + effect.path;
    case Kind::kWrite:
      return "write " + std::to_string(effect.data.size()) + " bytes at " +
             std::to_string(effect.offset) + " into " + inode;
    case Kind::kTruncate:
      return "truncate " + inode + " to " + std::to_string(effect.offset);
    case Kind::kSyncFile:
      return "fsync " + inode;
    case Kind::kSyncFolder:
      return "fsync folder " + effect.path;
  }
  return "?";
}

const char* MutantName(Mutant mutant) {
  switch (mutant) {
    case Mutant::kNone:
      return "none";
    case Mutant::kNoTemporaryFsync:
      return "no fsync of the temporary";
    case Mutant::kFsyncAfterRename:
      return "the fsync after the rename";
    case Mutant::kNoFolderSync:
      return "no folder sync";
    case Mutant::kRegistryInPlace:
      return "the registry written in place";
    case Mutant::kMkdirNotSynced:
      return "the mkdir not synced";
  }
  return "?";
}

// Rewrites a recorded run as a run lacking one step would have made it, so the explorer can be
// checked against it; before is kept as it is.
Recording Mutate(const Recording& recording, Mutant mutant,
                 const std::string& registry) {
  Recording mutated;
  mutated.before = recording.before;
  const std::vector<Effect>& in = recording.effects;
  std::vector<Effect>& out = mutated.effects;
  switch (mutant) {
    case Mutant::kNone:
      out = in;
      break;
    case Mutant::kNoTemporaryFsync:
    case Mutant::kNoFolderSync: {
      const Kind dropped = mutant == Mutant::kNoTemporaryFsync
                               ? Kind::kSyncFile
                               : Kind::kSyncFolder;
      for (const Effect& effect : in) {
        if (effect.kind != dropped) out.push_back(effect);
      }
      break;
    }
    // Each file sync moves to just after the first later rename of its inode: moved is keyed by
    // that rename's index, and the loop below emits the rename, then the syncs moved there. A sync
    // with no later rename stays where it is.
    case Mutant::kFsyncAfterRename: {
      std::map<std::size_t, std::vector<Effect>> moved;  // after a rename
      std::vector<bool> drop(in.size(), false);
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i].kind != Kind::kSyncFile) continue;
        for (std::size_t j = i + 1; j < in.size(); ++j) {
          if (in[j].kind == Kind::kRename && in[j].inode == in[i].inode) {
            moved[j].push_back(in[i]);
            drop[i] = true;
            break;
          }
        }
      }
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (!drop[i]) out.push_back(in[i]);
        for (const Effect& sync : moved[i]) out.push_back(sync);
      }
      break;
    }
    case Mutant::kRegistryInPlace: {
      // The staged registry's writes go straight into the registry file,
      // emptied first; its name and rename vanish.
      Tree live = recording.before;
      long staged = -1;
      long target = -1;
      // Finds the inode renamed onto the registry and the inode the registry held just before that
      // rename; without both, nothing changes.
      for (const Effect& effect : in) {
        if (effect.kind == Kind::kRename && effect.to == registry) {
          staged = effect.inode;
          const auto found = live.entries.find(registry);
          if (found != live.entries.end()) target = found->second;
        }
        Apply(&live, effect);
      }
      if (staged < 0 || target < 0) {
        out = in;
        break;
      }
      bool emptied = false;
      for (Effect effect : in) {
        // Folder syncs carry a path, not a file, so they stay out of the match.
        const bool staged_effect =
            effect.inode == staged && effect.kind != Kind::kSyncFolder;
        if (staged_effect &&
            (effect.kind == Kind::kLink || effect.kind == Kind::kRename)) {
          continue;
        }
        if (staged_effect) {
          effect.inode = target;
          if (!emptied) {
            Effect truncate;
            truncate.kind = Kind::kTruncate;
            truncate.inode = target;
            out.push_back(truncate);
            emptied = true;
          }
        }
        out.push_back(effect);
      }
      break;
    }
    // Drops a folder sync that comes right after a mkdir and syncs the new folder's parent.
    case Mutant::kMkdirNotSynced:
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (i > 0 && in[i - 1].kind == Kind::kMkdir &&
            in[i].kind == Kind::kSyncFolder &&
            in[i].path == ParentOf(in[i - 1].path)) {
          continue;
        }
        out.push_back(in[i]);
      }
      break;
  }
  return mutated;
}

// Tries a crash after each prefix of the effects, from none of them to all. At point k, each
// non-sync effect among the first k whose covering sync is not also among them is pending: it may
// be lost, kept, or, for a write of two bytes or more, torn to its first half. Each distinct state
// is checked, and rerun only when it keeps every rule.
Figures Explore(const Recording& recording, const Expectations& expect) {
  Figures figures;
  const Checker checker(recording, expect);
  const std::vector<Effect>& effects = recording.effects;
  const std::vector<std::size_t> durable_at = DurableAt(effects);
  std::unordered_set<std::string> seen;
  long first_point = -1;
  for (std::size_t k = 0; k <= effects.size(); ++k) {
    ++figures.crash_points;
    std::vector<std::size_t> pending;
    std::vector<int> arity;
    for (std::size_t i = 0; i < k; ++i) {
      // durable_at[i] < k means the covering sync ran before the crash, so the effect cannot be
      // lost.
      if (IsSync(effects[i]) || durable_at[i] < k) continue;
      pending.push_back(i);
      const bool tearable =
          effects[i].kind == Kind::kWrite && effects[i].data.size() >= 2;
      // A 5-byte write thus has three choices: lost, kept, or its first 2 bytes kept, since 5 / 2
      // rounds down.
      arity.push_back(tearable ? 3 : 2);
    }
    bool bounded = false;
    const std::vector<std::vector<int>> choices = Combinations(arity, &bounded);
    if (bounded) ++figures.bounded_points;
    for (const std::vector<int>& choice : choices) {
      ++figures.combinations;
      // Lost effects are skipped, so a kept one may meet a tree where it cannot happen, such as a
      // link into a folder whose mkdir was lost; Apply leaves it out.
      Tree state = recording.before;
      std::size_t next_pending = 0;
      for (std::size_t i = 0; i < k; ++i) {
        if (IsSync(effects[i])) continue;
        if (next_pending < pending.size() && pending[next_pending] == i) {
          const int kept = choice[next_pending++];
          if (kept == 0) continue;
          if (kept == 2) {
            Effect torn = effects[i];
            torn.data.resize(torn.data.size() / 2);
            Apply(&state, torn);
            continue;
          }
        }
        Apply(&state, effects[i]);
      }
      // The "E" mark keeps the final point apart, since the end-of-run rules apply there and a
      // tree seen earlier must be checked again.
      if (!seen.insert(Fingerprint(state) + (k == effects.size() ? "E" : ""))
               .second) {
        continue;
      }
      ++figures.states;
      std::vector<std::string> broken;
      checker.CheckState(state, k == effects.size(), &broken);
      if (broken.empty() && !expect.rerun.empty()) {
        ++figures.reruns;
        checker.CheckRerun(state, &broken);
      }
      if (broken.empty()) continue;
      ++figures.violations;
      for (const std::string& rule : broken) {
        if (std::find(figures.rules_broken.begin(), figures.rules_broken.end(),
                      rule) == figures.rules_broken.end()) {
          figures.rules_broken.push_back(rule);
        }
      }
      // Only the first violating state gets a full trace; later ones add just their rules.
      if (first_point >= 0) continue;
      first_point = static_cast<long>(k);
      std::string text = "crash point " + std::to_string(k) + " of " +
                         std::to_string(effects.size()) + ":\n";
      next_pending = 0;
      for (std::size_t i = 0; i < k; ++i) {
        // Marks each line by its fate at this crash: LOST, kept or TORN if pending, durable if
        // already synced, and blank for a sync.
        std::string mark = "         ";
        if (next_pending < pending.size() && pending[next_pending] == i) {
          const int kept = choice[next_pending++];
          mark = kept == 0   ? "  LOST   "
                 : kept == 1 ? "  kept   "
                             : "  TORN   ";
        } else if (!IsSync(effects[i])) {
          mark = "  durable";
        }
        std::string line = Describe(effects[i]);
        std::string root = expect.root + "/";
        for (std::size_t at = line.find(root); at != std::string::npos;
             at = line.find(root)) {
          line.erase(at, root.size());
        }
        text += mark + "  " + line + "\n";
      }
      int reported = 0;
      for (const std::string& rule : broken) {
        if (reported++ == kMaxReportedViolations) break;
        text += "  => " + rule + "\n";
      }
      figures.first_violation = text;
    }
  }
  return figures;
}

// Runs argv[0] directly, with no PATH search, in cwd, with env added to the inherited environment.
// Standard input and output go to /dev/null, and standard error is collected into *err. True only
// on a normal exit with status 0; a failed chdir or exec exits with 127.
bool RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                const std::vector<std::pair<std::string, std::string>>& env,
                std::string* err) {
  int pipe_fds[2];
  if (argv.empty() || pipe(pipe_fds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    for (const auto& variable : env) {
      setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or read would never see the end of the
  // pipe.
  close(pipe_fds[1]);
  err->clear();
  char buffer[4096];
  // Reading to the end before waiting keeps a child that writes a lot from blocking on a full
  // pipe.
  for (;;) {
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    err->append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace crash
