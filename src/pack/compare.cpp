// What the update must carry and what it cannot: the trees compared path
// by path, each changed or new file turned into a manifest line with the
// updater's own decisions (extension, backup, install decision, refusals),
// and every path the updater cannot make equal to NEW set aside with its
// reason.
#include <algorithm>
#include <cstring>
#include <map>

#include "deploy/paths.h"
#include "deploy/update.h"
#include "manifest/checkfile.h"
#include "pack/pack.h"
#include "platform/file_tests.h"
#include "platform/platform.h"
#include "text/text.h"

namespace pack {

namespace {

constexpr char kWhyRemoved[] = "removed in NEW: the updater deletes nothing";
constexpr char kWhyNewFolder[] =
    "a folder OLD lacks: the updater creates no folder";
constexpr char kWhyInNewFolder[] =
    "in a folder OLD lacks: the updater creates no folder";
constexpr char kWhyFileToFolder[] =
    "a file in OLD that is a folder in NEW: the updater neither deletes nor "
    "creates folders";
constexpr char kWhyFolderToFile[] =
    "a folder in OLD that is a file in NEW: the updater deletes nothing";
constexpr char kWhyCaseOnly[] =
    "its name changes only in letter case: the installed name stays as it "
    "is";
constexpr char kWhyTwins[] =
    "two names in one folder that differ only in letter case: Windows "
    "holds one of them";
constexpr char kWhyUnnamable[] =
    "a name the ANSI code page (Windows-1252) cannot hold: no path of the "
    "updater names it";
constexpr char kWhyBackup[] =
    "in Backup, the folder of the updater's own backups";
constexpr char kWhyWhiteSpace[] =
    "a white space in its name: the manifest separates its words with it";
constexpr char kWhyControl[] =
    "a control byte in its name (CR, LF and Ctrl-Z among them): the "
    "manifest cannot hold it";
constexpr char kWhyForbidden[] =
    "a character Windows forbids in names (< > : \" | ? *)";
constexpr char kWhyBuildNumberName[] =
    "its module name is _BuildNumber, which the manifest takes for a build "
    "number";
constexpr char kWhyManifestName[] =
    "its module name is vlmfile.upd, the name of the manifest beside it";
constexpr char kWhyCheckFileName[] =
    "its module name is vlmfile.sha256, the name of the check file beside "
    "the manifest";
constexpr char kWhyRootFolder[] =
    "in a top folder named root, which the manifest takes for the "
    "installation itself";
constexpr char kWhyRefusedPrefix[] = "the updater would refuse its line: ";
constexpr char kWhyHiddenModule[] =
    "the installed DLL or EXE is hidden or system: the updater skips it, "
    "and fails on it with _AddModule";
constexpr char kWhyReadOnly[] =
    "the installed copy is read-only: the write-access check would stop "
    "the whole update";
constexpr char kWhyHidden[] =
    "the installed copy is hidden: the updater's copy over it fails "
    "(error 5)";

constexpr char kNotBackedUpCase[] =
    "not backed up: the updater backs up \".dll\" in lower case only";
constexpr char kNotBackedUpDeep[] =
    "not backed up: the updater backs up only the DLLs at the top of "
    "elmdll";

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

constexpr char kFoldedBackup[] = "BACKUP";
constexpr char kFoldedElmdll[] = "ELMDLL";
constexpr char kFoldedDll[] = ".DLL";

using Tree = std::map<std::string, const Node*>;

Tree ByKey(const std::vector<Node>& nodes) {
  Tree tree;
  for (const Node& node : nodes) tree.emplace(node.key, &node);
  return tree;
}

std::string Parent(const std::string& path) {
  const std::size_t last = path.rfind('\\');
  return last == std::string::npos ? std::string() : path.substr(0, last);
}

std::string TopComponent(const std::string& path) {
  return path.substr(0, path.find('\\'));
}

const Node* Find(const Tree& tree, const std::string& key) {
  const auto found = tree.find(key);
  return found == tree.end() ? nullptr : found->second;
}

void Add(std::vector<Cannot>* cannot, const std::string& path,
         const std::string& why) {
  Cannot item;
  item.path = path;
  item.why = why;
  cannot->push_back(item);
}

// What the manifest's words cannot hold, before the updater's refusals.
const char* NameFault(const std::string& path) {
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (IsManifestBlank(byte)) return kWhyWhiteSpace;
  }
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < kFirstPrintable || byte == kDelete) return kWhyControl;
  }
  if (path.find_first_of("<>:\"|?*") != std::string::npos) {
    return kWhyForbidden;
  }
  return nullptr;
}

void CopyWord(const std::string& word, char* field, std::size_t longest,
              LongWord which, UpdateEntry* entry) {
  if (word.size() > longest) {
    if (entry->long_word == LongWord::kNone) entry->long_word = which;
    field[0] = '\0';
    return;
  }
  std::memcpy(field, word.data(), word.size());
  field[word.size()] = '\0';
}

// The manifest line of the file at path: "root" for the top, else the top
// folder as the folder word and the rest as the module name.
UpdateEntry EntryFor(const std::string& path) {
  UpdateEntry entry = {};
  const std::size_t first = path.find('\\');
  std::string module = path;
  std::string folder = kRootFolderWord;
  if (first != std::string::npos) {
    folder = path.substr(0, first);
    module = path.substr(first + 1);
    // The updater backs up the DLLs of "elmdll" written so exactly; the
    // path it forms finds the folder in whatever case it has.
    if (FoldCase(folder) == kFoldedElmdll) folder = kBackupFolderWord;
  }
  CopyWord(module, entry.module_name, kMaxModuleNameLength,
           LongWord::kModuleName, &entry);
  CopyWord(folder, entry.folder_word, kMaxFolderWordLength,
           LongWord::kFolderWord, &entry);
  return entry;
}

// Why the file at path cannot be written as a manifest line, or null.
std::string LineFault(const char* installation, const std::string& path,
                      const UpdateEntry& entry) {
  if (const char* fault = NameFault(path)) return fault;
  const std::size_t first = path.find('\\');
  if (first != std::string::npos &&
      path.compare(0, first, kRootFolderWord) == 0 &&
      first == std::strlen(kRootFolderWord)) {
    return kWhyRootFolder;
  }
  if (entry.long_word == LongWord::kNone) {
    if (IsBuildNumberEntry(entry)) return kWhyBuildNumberName;
    if (FoldCase(entry.module_name) == FoldCase(kManifestName)) {
      return kWhyManifestName;
    }
    if (FoldCase(entry.module_name) == FoldCase(kCheckFileName)) {
      return kWhyCheckFileName;
    }
  }
  if (const char* reason = EntryRefusalReason(installation, entry)) {
    return std::string(kWhyRefusedPrefix) + reason;
  }
  return std::string();
}

std::string FoldedExtension(const UpdateEntry& entry) {
  char extension[kExtensionCapacity];
  ModuleExtension(entry.module_name, extension, sizeof extension);
  return FoldCase(extension);
}

// Turns a changed or new file into its line, or says why it cannot be one.
// old is its installed copy in OLD (null for a new file).
std::string MakeLine(const char* installation, const std::string& old_root,
                     const Node* old, const std::string& new_root,
                     const Node& node, Line* line) {
  line->entry = EntryFor(node.path);
  const std::string fault = LineFault(installation, node.path, line->entry);
  if (!fault.empty()) return fault;

  const std::string installed = old_root + "\\" + node.path;
  const bool target_exists = old != nullptr && FileExists(installed.c_str());
  EntryDecision decision = DecideEntry(line->entry, target_exists);
  if (!decision.installs && old == nullptr) {
    // A DLL or EXE that is not installed yet goes in only as an addition.
    std::memcpy(line->entry.action_word, kAddModuleWord, sizeof kAddModuleWord);
    decision = DecideEntry(line->entry, target_exists);
  }
  if (old != nullptr) {
    // FileExists passes over hidden and system copies, so a DLL or EXE
    // that is one is not installed.
    if (!decision.installs) return kWhyHiddenModule;
    // The copy would refuse it; say which of its attributes does.
    if ((old->attributes & platform::kAttributesRefusingReplacement) != 0) {
      return (old->attributes & platform::kAttributeReadOnly) != 0
                 ? kWhyReadOnly
                 : kWhyHidden;
    }
  }
  line->path = node.path;
  line->source = new_root + "\\" + node.path;
  if (old != nullptr) line->base = old_root + "\\" + old->path;
  line->bytes = node.bytes;
  line->replaces = old != nullptr;
  const bool deeper = std::strpbrk(line->entry.module_name, "\\/") != nullptr;
  // Below elmdll the backup would go to a folder of Backup that nothing
  // makes, and the updater says nothing when it fails.
  line->backup = decision.backs_up && line->replaces && !deeper;
  if (line->replaces && !line->backup &&
      std::strcmp(line->entry.folder_word, kBackupFolderWord) == 0 &&
      FoldedExtension(line->entry) == kFoldedDll) {
    line->not_backed_up = deeper ? kNotBackedUpDeep : kNotBackedUpCase;
  }
  return std::string();
}

}  // namespace

bool Compare(const char* installation, const std::string& old_root,
             const std::vector<Node>& old_nodes, const std::string& new_root,
             const std::vector<Node>& new_nodes, std::vector<Line>* lines,
             std::vector<Cannot>* cannot, Failure* failed) {
  lines->clear();
  cannot->clear();
  const Tree old_tree = ByKey(old_nodes);
  const Tree new_tree = ByKey(new_nodes);
  std::vector<std::string> keys;
  for (const auto& item : old_tree) keys.push_back(item.first);
  for (const auto& item : new_tree) {
    if (old_tree.count(item.first) == 0) keys.push_back(item.first);
  }
  std::sort(keys.begin(), keys.end());

  for (const std::string& key : keys) {
    const Node* old = Find(old_tree, key);
    const Node* now = Find(new_tree, key);
    const std::string& path = now != nullptr ? now->path : old->path;

    if (TopComponent(key) == kFoldedBackup) {
      bool same = old != nullptr && now != nullptr && old->path == now->path &&
                  old->folder == now->folder;
      if (same && !now->folder) {
        Failure unread;
        same = old->bytes == now->bytes &&
               SameContent(old_root + "\\" + old->path,
                           new_root + "\\" + now->path, &unread);
      }
      if (!same) Add(cannot, path, kWhyBackup);
      continue;
    }
    if ((now != nullptr && (now->twin || now->unnamable)) ||
        (old != nullptr && (old->twin || old->unnamable))) {
      const bool twin =
          (now != nullptr && now->twin) || (old != nullptr && old->twin);
      Add(cannot, path, twin ? kWhyTwins : kWhyUnnamable);
      continue;
    }
    if (now == nullptr) {
      Add(cannot, path, kWhyRemoved);
      continue;
    }
    if (old == nullptr) {
      const std::string parent_key = Parent(key);
      const Node* parent = Find(old_tree, parent_key);
      if (now->folder) {
        Add(cannot, path, kWhyNewFolder);
        continue;
      }
      if (!parent_key.empty() && (parent == nullptr || !parent->folder)) {
        Add(cannot, path, kWhyInNewFolder);
        continue;
      }
      if (!parent_key.empty() && parent->path != Parent(now->path)) {
        Add(cannot, path, kWhyCaseOnly);
        continue;
      }
    } else {
      if (old->folder != now->folder) {
        Add(cannot, path, old->folder ? kWhyFolderToFile : kWhyFileToFolder);
        continue;
      }
      if (old->path != now->path) {
        Add(cannot, path, kWhyCaseOnly);
        continue;
      }
      if (now->folder) continue;
      Failure unread;
      const bool same = old->bytes == now->bytes &&
                        SameContent(old_root + "\\" + old->path,
                                    new_root + "\\" + now->path, &unread);
      if (same) continue;
      if (!unread.path.empty()) {
        *failed = unread;
        return false;
      }
    }
    Line line;
    const std::string fault =
        MakeLine(installation, old_root, old, new_root, *now, &line);
    if (!fault.empty()) {
      Add(cannot, path, fault);
      continue;
    }
    lines->push_back(line);
  }
  return true;
}

}  // namespace pack
