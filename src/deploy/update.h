// Update mode: back up, install, record the build number, and summarise.
#ifndef VELMORA_DEPLOY_UPDATE_H
#define VELMORA_DEPLOY_UPDATE_H

#include <cstddef>

#include "deploy/report.h"
#include "deploy/verify.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "text/messages.h"
#include "text/text.h"

constexpr std::size_t kExtensionCapacity = 256;

// The summary lists every module installed and every build number stored;
// it is sized from the manifest's limits so that it is never cut.
constexpr std::size_t kLongestSummaryLine =
    sizeof "Update BuildNumber to: \n" - 1 + kMaxFolderWordLength;
static_assert(kLongestSummaryLine >= kMaxModuleNameLength + 1,
              "a module line must fit too");
constexpr std::size_t kSummaryCapacity =
    sizeof messages::kSummaryHeader + kMaxEntries * kLongestSummaryLine;

constexpr std::size_t kCopyMessageCapacity =
    sizeof messages::kCopyFailureFormat + kMaxModuleNameLength +
    kMaxDecimalDigits;

// The progress line names one module.
constexpr std::size_t kProgressLineCapacity =
    sizeof messages::kProgressModuleFormat + kMaxModuleNameLength +
    2 * kMaxDecimalDigits;

// The text of the one message that ends an update that went ahead.
struct Summary {
  char text[kSummaryCapacity];
  std::size_t length;
};
void BeginSummary(Summary* summary);
void AddInstalledModule(Summary* summary, const UpdateEntry& entry);
void AddStoredBuildNumber(Summary* summary, const UpdateEntry& entry);

// The message shown when the copy of the entry's module fails with error.
void FormatCopyFailure(const UpdateEntry& entry, platform::ErrorCode error,
                       char* message, std::size_t capacity);

// The extension of a module name: from the last dot of its last component
// (after the last backslash or slash, and after a drive prefix) to the end,
// dot and case kept. Empty when that component has no dot or is "." or
// "..".
void ModuleExtension(const char* module_name, char* extension,
                     std::size_t capacity);

// True when the entry's installed copy is backed up before the install: a
// ".dll" (exact case) for the "elmdll" folder.
bool IsBackedUp(const UpdateEntry& entry);

// The install decision: every module that is neither ".dll" nor ".exe";
// a ".dll" or ".exe" marked "_AddModule"; any other ".dll" or ".exe" only
// when target_exists.
bool ShouldInstall(const UpdateEntry& entry, bool target_exists);

// What update mode does with one entry, decided before it acts on it.
struct EntryDecision {
  bool build_number;  // a build-number line: its value is stored
  bool backs_up;      // the installed copy is copied into Backup first
  bool installs;      // the module is copied over its target
};

// A rerun must not back up the modules its first run installed over the
// old ones it saved: when the installed copy of an entry that is backed up
// already holds, byte for byte, the module about to be installed, the
// backup there is kept as it is. target is the entry's installed path;
// checked is what the check file told of it, when there is one: a target
// found already new needs no second read.
bool KeepsExistingBackup(const UpdateEntry& entry, const char* target,
                         const EntryVerification& checked);

// target_exists is what FileExists says of the entry's target (unused for
// build-number lines). Both the updater and the planner decide here.
EntryDecision DecideEntry(const UpdateEntry& entry, bool target_exists);

// Runs the whole update for the manifest in the current directory, telling
// and logging through report and noting each failure there. An unattended
// run stores the build number only once every module has been installed
// or skipped by the rules, so that the installation's record never claims
// a build it does not hold.
void RunUpdateMode(RunReport* report);

#endif  // VELMORA_DEPLOY_UPDATE_H
