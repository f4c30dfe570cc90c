// velmora-plan: what velmora-update would do with an update folder on an
// installation, found with the updater's own decisions and the platform
// calls its copies would fail on, without changing anything.
#ifndef VELMORA_PLAN_PLAN_H
#define VELMORA_PLAN_PLAN_H

#include <cstddef>
#include <string>
#include <vector>

#include "deploy/paths.h"
#include "deploy/verify.h"
#include "manifest/manifest.h"
#include "platform/platform.h"

namespace plan {

// A step that failed, with its cause: what was done, on which path, and
// the code the call that failed gave (Windows numbering), filled where it
// failed. velmora-plan and velmora-pack print it as it is.
struct Failure {
  const char* operation = "";  // a verb and its object: "read", "write"...
  std::string path;
  platform::ErrorCode code = platform::kErrorSuccess;
};

// The operations of failures, as the reports print them.
constexpr char kOperationRead[] = "read";
constexpr char kOperationReadFolder[] = "read the folder";
constexpr char kOperationWrite[] = "write";
constexpr char kOperationEnterUpdateFolder[] = "enter the update folder";

// Fills *failure with the operation, the path and the platform's last
// error. Returns false, for the failing step to return.
bool Failed(Failure* failure, const char* operation, const std::string& path);

// "cannot <operation> <path> (error <code>)".
std::string FailureText(const Failure& failure);

enum class Outcome {
  kInstall,      // copied over or beside the installed copy
  kSkip,         // passed over without a word
  kFail,         // the copy fails and a message says so
  kBuildNumber,  // stored as "Build Number" (or nothing, when empty)
  kBlocks,       // the write-access check fails on it: nothing is updated
  kRefused,      // the manifest is refused because of it
  kStopped,      // never reached: the update stops before any entry
  kIgnored,      // never read: after the 50th entry or after a Ctrl-Z
};

// The JSON name of an outcome ("install", "skip"...).
const char* OutcomeName(Outcome outcome);

// The traps of the manifest's rules that an entry falls into.
enum Note : unsigned {
  kNoteExtensionCase = 1u << 0,
  kNoteFolderCase = 1u << 1,
  kNoteActionWord = 1u << 2,
  kNoteBuildNumberCase = 1u << 3,
  kNoteLineCut = 1u << 4,
  kNoteAfterCtrlZ = 1u << 5,
  kNoteCrJoins = 1u << 6,
  kNoteAfterZeroByte = 1u << 7,
  kNoteEmptyModuleName = 1u << 8,
  kNoteAfterEntry50 = 1u << 9,
};

struct NoteText {
  Note note;
  const char* id;    // the JSON value
  const char* text;  // the explanation in the text output
};
extern const NoteText kNoteTexts[];
extern const std::size_t kNoteTextCount;

// What the bytes of one piece of the manifest show beyond its words.
struct PieceFacts {
  bool cut = false;         // ended at 998 characters, not at a line end
  bool continues = false;   // the rest of a line that was cut
  bool cr_joins = false;    // a lone CR between two non-blank bytes
  bool after_zero = false;  // non-blank bytes after a zero byte
};

struct ScannedPiece {
  UpdateEntry entry = {};
  PieceFacts facts;
};

// The manifest as the updater reads it, piece by piece with the facts of
// each, and the pieces it never reads.
struct ManifestScan {
  std::vector<ScannedPiece> read;
  std::vector<UpdateEntry> after_entry_50;
  std::vector<UpdateEntry> after_ctrl_z;
};

// Reads manifest bytes through the updater's own reader.
void ScanManifest(const unsigned char* bytes, std::size_t size,
                  ManifestScan* scan);

// The notes of one read entry. existing_folder is the name of a folder of
// the installation that equals the entry's folder word ignoring case, or
// null when there is none.
unsigned TrapNotes(const UpdateEntry& entry, const PieceFacts& facts,
                   const char* existing_folder);

struct PlannedEntry {
  UpdateEntry entry = {};
  Outcome outcome = Outcome::kStopped;
  bool replaces = false;     // kInstall: an installed copy is there
  bool backup = false;       // the installed copy is copied into Backup first
  bool backup_kept = false;  // kInstall: the installed copy is already this
                             // module, so its backup is left as it is
  bool hidden = false;       // kSkip: the installed copy is hidden or system
  bool stored = false;       // kBuildNumber: a value is stored
  platform::ErrorCode error = platform::kErrorSuccess;  // kFail, kBlocks
  std::string target;   // the installed path (empty for build numbers)
  std::string refusal;  // kRefused: the refusal text of this line
  // kFail, kBlocks: the processes found holding the target, when another
  // process holds it.
  std::vector<platform::Holder> holders;
  unsigned notes = 0;
  // What the check file says of the module and of the installed file it
  // replaces (kUnchecked without a check file).
  ModuleCheck module_check = ModuleCheck::kUnchecked;
  BaseCheck base_check = BaseCheck::kUnchecked;
};

struct PlannedMessage {
  std::string caption;
  std::string text;
};

// The room one destination folder needs for the new content, which sits
// beside the old until it replaces it.
struct SpaceNeed {
  std::string folder;
  unsigned long long needed = 0;
  unsigned long long free = 0;
  bool free_known = false;
};

enum class Verdict {
  kClean,       // goes through, nothing skipped, ignored or noted
  kWithNotes,   // goes through, something skipped, ignored or noted
  kFailures,    // goes through with a failure message (or no room)
  kBlocked,     // the write-access check stops it
  kRunning,     // another update or removal of the installation is running
  kRefused,     // the manifest is refused
  kDamaged,     // the check file finds the update folder damaged
  kWrongBase,   // the check file finds another build installed
  kCannotPlan,  // no installation directory or no manifest
};

struct Plan {
  std::string installation;
  std::string manifest;
  std::vector<PlannedEntry> entries;
  std::vector<PlannedMessage> messages;
  std::vector<SpaceNeed> space;
  // The check of the update folder and its base; its subject is what the
  // refusal names.
  VerifyVerdict check = VerifyVerdict::kNoCheckFile;
  std::string check_subject;
  Verdict verdict = Verdict::kCannotPlan;
};

// Exit statuses of velmora-plan.
constexpr int kExitClean = 0;
constexpr int kExitWithNotes = 1;
constexpr int kExitFailure = 2;
constexpr int kExitCannotPlan = 3;

struct Arguments {
  const char* install = nullptr;        // --install DIR
  bool json = false;                    // --json
  const char* update_folder = nullptr;  // the one operand
};

constexpr char kUsage[] =
    "usage: velmora-plan [--install DIR] [--json] [UPDATE_FOLDER]\n";

// Parses the arguments after the program's name. False on anything else
// than the usage allows.
bool ParseArguments(int count, char** arguments, Arguments* parsed);

// Plans the update of the manifest in the current directory, for the
// installation named by install (or the settings key when null).
// manifest names the manifest in the output. installed_build, when not
// null, is taken for the installed "Build Number" instead of the settings
// key's (velmora-pack's self-check, whose OLD is a folder without one).
void MakePlan(const char* install, const char* manifest, Plan* plan,
              const char* installed_build = nullptr);

// The JSON names of what the check found ("verified", "old"...; null for
// kUnchecked).
const char* ModuleCheckName(ModuleCheck check);
const char* BaseCheckName(BaseCheck check);

// The verdict of a plan whose update goes ahead past the write-access
// check: failures (a copy failure, or a folder without the room), else
// notes (anything skipped, ignored, noted, or an empty build number), else
// clean. A refused or blocked entry decides alone.
Verdict JudgePlan(const Plan& plan);

int ExitStatus(const Plan& plan);

// Appends text as a JSON string, each byte read as Windows-1252 as every
// program here reads names (text/codepage.h), so that two different names
// never come out alike: the character in UTF-8, but for a control (C0, DEL
// or C1, the five bytes Windows-1252 leaves undefined among them), which
// goes out as \u00XX, and JSON's own escapes.
void AppendJsonString(std::string* out, const std::string& text);

void WriteText(const Plan& plan, std::string* out);
void WriteJson(const Plan& plan, std::string* out);

// The whole program after the entry has entered the update folder: the
// plan written in the chosen form to out, and the exit status.
int RunPlan(const Arguments& arguments, const char* manifest, std::string* out);

// Makes the process's current directory the given folder. False, with
// *code the cause in Windows numbering, when it cannot.
using EnterFolder = bool (*)(const char* folder, platform::ErrorCode* code);

// The path of name in the process's current directory, spelt as the
// entry's system spells paths; name itself when that folder is unknown.
using InCurrentFolder = std::string (*)(const char* name);

// The program after its entry, from the arguments after the program's
// name: the usage on a usage error, the update folder entered when one is
// given, then RunPlan on the manifest there. The plan goes to out; a
// reason for planning nothing goes to error.
int RunPlanProgram(int count, char** arguments, EnterFolder enter,
                   InCurrentFolder in_current_folder, std::string* out,
                   std::string* error);

}  // namespace plan

#endif  // VELMORA_PLAN_PLAN_H
