// velmora-pack: the update folder that turns an installation laid out as
// OLD into one laid out as NEW, written with the updater's own rules and
// checked, part by part, with the planner's functions before it is handed
// on. It reads OLD and NEW and never changes them.
#ifndef VELMORA_PACK_PACK_H
#define VELMORA_PACK_PACK_H

#include <cstddef>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "plan/plan.h"

namespace pack {

// Exit statuses of velmora-pack.
constexpr int kExitCarried = 0;      // everything carried and checked
constexpr int kExitCannotCarry = 1;  // written, something cannot be carried
constexpr int kExitNothing = 2;      // nothing written
constexpr int kExitPackBug = 3;      // written, but the self-check failed

// Where the installation is taken to be when --install-dir is not given:
// the usual place of a 32-bit program on 64-bit Windows. A path under it
// that would not fit 259 characters cannot be carried.
constexpr char kTypicalInstallDir[] =
    "C:\\Program Files (x86)\\Corvane\\Velmora4";

// The lines of one manifest: the updater reads no more.
constexpr std::size_t kLinesPerPart = kMaxEntries;

struct Arguments {
  const char* build = nullptr;        // --build NUMBER
  const char* old_build = nullptr;    // --old-build NUMBER
  const char* install_dir = nullptr;  // --install-dir PATH
  bool json = false;                  // --json
  const char* old_tree = nullptr;
  const char* new_tree = nullptr;
  const char* out = nullptr;
};

constexpr char kUsage[] =
    "usage: velmora-pack [--build NUMBER] [--old-build NUMBER] "
    "[--install-dir PATH] [--json] OLD NEW OUT\n";

// Parses the arguments after the program's name. False on anything else
// than the usage allows, a build number the manifest cannot hold included.
bool ParseArguments(int count, char** arguments, Arguments* parsed);

// One file the update carries, as one manifest line.
struct Line {
  UpdateEntry entry = {};
  std::string path;    // relative to the tree, backslashes ("" for builds)
  std::string source;  // the file in NEW
  std::string base;    // the installed copy in OLD (empty when OLD lacks it)
  unsigned long long bytes = 0;
  bool replaces = false;  // OLD has the file
  bool backup = false;    // the updater backs the old copy up first
  const char* not_backed_up = nullptr;  // why an elmdll DLL is not
  std::size_t part = 0;                 // from 0
  unsigned line = 0;                    // in its manifest, from 1
};

// One path of either tree that the update cannot make equal to NEW.
struct Cannot {
  std::string path;  // relative, as NEW names it (or OLD, when NEW lacks it)
  std::string why;
};

// A line that the planner does not predict to install: a fault of pack.
struct Bug {
  std::size_t part = 0;
  unsigned line = 0;
  std::string text;
};

struct Part {
  std::string folder;  // OUT, or OUT\1, OUT\2...
  std::vector<Line> lines;
};

struct Result {
  std::string old_tree;
  std::string new_tree;
  std::string out;
  std::vector<Part> parts;
  std::vector<Cannot> cannot;
  std::vector<Bug> bugs;
  bool checked = false;  // the self-check ran
};

// How a tree is read: every folder and file below a root, by path.
struct Node {
  std::string path;  // relative, backslash-separated, as found
  std::string key;   // path with the letter case folded
  bool folder = false;
  unsigned long attributes = 0;
  unsigned long long bytes = 0;
  bool twin = false;       // another name of the folder folds the same
  bool unnamable = false;  // the found name does not lead back to it
};

// A failed step of pack: what it did, on which path, with which code.
using plan::Failure;

// Reads the tree below root, folders before what they hold. False, with
// *failed saying which folder and why, when a folder cannot be listed.
bool ReadTree(const std::string& root, std::vector<Node>* nodes,
              Failure* failed);

// The folded form of a name as Windows compares names on a volume: the
// letters of Windows-1252 in upper case, by the platform's one rule
// (FoldAnsiCase, text/codepage.h).
std::string FoldCase(const std::string& name);

// True when the two files hold the same bytes. False, with *unread saying
// which file and why, when either cannot be opened or read; *unread stays
// empty (no path) when both could be read.
bool SameContent(const std::string& a, const std::string& b, Failure* unread);

// Compares the trees and decides every line and every path that cannot be
// carried; installation is the longer of the installation path and OLD's,
// under which the path-length refusals are judged. False, with *failed
// saying which file (of OLD or of NEW) and why, when a file cannot be read.
bool Compare(const char* installation, const std::string& old_root,
             const std::vector<Node>& old_nodes, const std::string& new_root,
             const std::vector<Node>& new_nodes, std::vector<Line>* lines,
             std::vector<Cannot>* cannot, Failure* failed);

// Splits the lines into parts of at most kLinesPerPart, the build-number
// line (when build is set) last, and numbers them.
void SplitIntoParts(const std::string& out, std::vector<Line> lines,
                    const char* build, std::vector<Part>* parts);

// The bytes of one part's manifest.
std::string ManifestText(const Part& part);

// Writes OUT and every part: folders, modules, manifest and check file
// (vlmfile.sha256: the SHA-256 and size of each module as written and of
// each installed file of OLD it replaces, OLD's and NEW's build numbers
// when known). Each module is copied checked against the hash of NEW's
// file, so the check file names the bytes in OUT. False, with *failed
// saying what failed where (a file of NEW or OLD that cannot be read, or
// the path in OUT that cannot be written) and why, at the first failure.
bool WriteParts(const std::string& out, const std::vector<Part>& parts,
                const char* old_build, const char* new_build, Failure* failed);

// Makes the process's current directory the given folder.
using EnterFolder = bool (*)(const char* folder);

// The planner's prediction of every part, each from its own folder, on an
// installation equal to OLD (whose build number is old_build, when
// given); every line not predicted to install, and every module or
// installed file its check file does not verify, is a bug.
void CheckParts(const std::string& old_root, const char* old_build,
                EnterFolder enter, Result* result);

void WriteText(const Result& result, std::string* out);
void WriteJson(const Result& result, std::string* out);
int ExitStatus(const Result& result);

// The whole program, given absolute OLD, NEW and OUT. The report goes to
// out; a reason for writing nothing goes to error.
int RunPack(const Arguments& arguments, EnterFolder enter, std::string* out,
            std::string* error);

// The path made absolute against the process's current directory.
using AbsolutePath = std::string (*)(const char* path);

// The program after its entry, from the arguments after the program's
// name: the usage on a usage error, else the three folders made absolute
// and RunPack.
int RunPackProgram(int count, char** arguments, AbsolutePath absolute,
                   EnterFolder enter, std::string* out, std::string* error);

}  // namespace pack

#endif  // VELMORA_PACK_PACK_H
