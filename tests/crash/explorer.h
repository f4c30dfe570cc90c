// The crash-state explorer: what a power cut could leave on disk at any
// moment of a recorded run, built and checked state by state.
//
// The model is the weak one that POSIX allows. An operation is durable
// only once an fsync made it so: an fsync of a file makes its data, its
// size and its existence durable; an fsync of a folder makes durable the
// entries that mkdir, link, unlink, rename and rmdir made in it. Every
// other operation issued before the crash may be lost, independently of
// the others, and a lost entry of a folder takes the folder's whole
// content with it. A write that is not durable may survive whole, not at
// all, or torn: the explorer tries one torn form per write, its first half
// (the bound that keeps the number of states finite; the files of a run
// are written in one write each, so every file can be torn once).
//
// The states of a crash point are the durable operations plus every
// combination of the others, replayed in their order. Where one crash
// point has more than kMaxCombinations combinations (only broken
// protocols get there), the explorer tries a documented family instead:
// everything kept, everything lost, each one operation lost, each one
// kept, and each in-order prefix kept.
#ifndef VELMORA_TESTS_CRASH_EXPLORER_H
#define VELMORA_TESTS_CRASH_EXPLORER_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace crash {

constexpr long kFolder = 0;
constexpr long kMaxCombinations = 4096;

// The file-system tree below one folder, every entry by absolute path:
// folders (kFolder) and files (an inode number, whose content is in
// contents). The root folder itself is an entry.
struct Tree {
  std::map<std::string, long> entries;
  std::map<long, std::string> contents;
};

// The tree below root as it stands on disk.
Tree Snapshot(const std::string& root);

// Empties root and builds tree in it. False, with *error, on any failure.
bool Build(const Tree& tree, const std::string& root, std::string* error);

// The content of path in tree; false when it is absent or a folder.
bool ContentAt(const Tree& tree, const std::string& path, std::string* content);

// One operation of a run, with the inode it acts on resolved.
enum class Kind {
  kMkdir,       // path
  kRmdir,       // path
  kLink,        // path names inode (a new file, or a temporary's name)
  kRename,      // path to `to`; inode is the file moved
  kUnlink,      // path
  kWrite,       // data at offset into inode
  kTruncate,    // inode cut or grown to offset bytes
  kSyncFile,    // fsync of inode
  kSyncFolder,  // fsync of the folder path
};

struct Effect {
  Kind kind;
  std::string path;
  std::string to;
  long inode = 0;
  long long offset = 0;
  std::string data;
};

// A recorded run: the tree before it and its operations in order.
struct Recording {
  Tree before;
  std::vector<Effect> effects;
};

// Reads the recorder's trace of a run that started from `before`.
bool ReadRecording(const std::string& trace_file, const Tree& before,
                   Recording* recording, std::string* error);

// The tree after every operation of the recording.
Tree ReplayAll(const Recording& recording);

// One effect as a line of text, for reports.
std::string Describe(const Effect& effect);

// Broken protocols, made from a recording of the real one.
enum class Mutant {
  kNone,
  kNoTemporaryFsync,  // the staged file is never flushed
  kFsyncAfterRename,  // the staged file is flushed only after its rename
  kNoFolderSync,      // no folder is ever flushed
  kRegistryInPlace,   // the registry file truncated and rewritten in place
  kMkdirNotSynced,    // a new folder's parent is not flushed after mkdir
};
const char* MutantName(Mutant mutant);
Recording Mutate(const Recording& recording, Mutant mutant,
                 const std::string& registry);

// What a run must keep, whenever it stops.
struct Expectations {
  std::string registry;  // the registry file, absolute
  std::string backup_folder;
  // Each module that the run backs up, with its backup.
  std::vector<std::pair<std::string, std::string>> backups;
  // A run that has ended has made all of its work durable.
  bool durable_at_end = true;
  // Rerunning the tool on each state: its command line, run in cwd with
  // VELMORA_REGISTRY set; empty: no reruns.
  std::vector<std::string> rerun;
  std::string cwd;
  std::string root;  // where states are built for the reruns
};

struct Figures {
  long crash_points = 0;
  long bounded_points = 0;  // points where the family replaced the product
  long combinations = 0;    // states built in memory, before deduplication
  long states = 0;          // distinct states
  long violations = 0;      // distinct states that break a rule
  long reruns = 0;
  std::string first_violation;            // the one at the earliest crash point
  std::vector<std::string> rules_broken;  // every kind seen, once each
};

// Explores every crash point of the recording and checks every state.
Figures Explore(const Recording& recording, const Expectations& expectations);

// Runs a program to its end: argv in cwd, with extra environment; its
// standard error into *err. False when it could not be run or did not exit.
bool RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                const std::vector<std::pair<std::string, std::string>>& env,
                std::string* err);

}  // namespace crash

#endif  // VELMORA_TESTS_CRASH_EXPLORER_H
