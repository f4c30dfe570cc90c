// The check before an update changes anything: the update folder holds the
// bytes its check file names (the folder is not damaged), and the
// installation holds the build the update was made for (the right base).
// Decided here for the updater and the planner alike; each module's
// expected content then travels with its copy, which publishes only those
// bytes (platform::CopyFileOverChecked).
#ifndef VELMORA_DEPLOY_VERIFY_H
#define VELMORA_DEPLOY_VERIFY_H

#include <cstddef>

#include "manifest/checkfile.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "text/messages.h"

// What the check of an update folder found. The updater goes ahead on the
// first two and on the others shows the message of FormatVerifyFailure
// and changes nothing; unattended, kDamagedFolder ends with 1620 and
// kWrongBase with 1642 (Windows Installer's "this installation package
// could not be opened" and "the upgrade cannot be installed because the
// program to be upgraded is missing or another version").
enum class VerifyVerdict {
  kNoCheckFile,    // no check file: the update runs as it always has
  kVerified,       // every module and every replaced file is as listed
  kDamagedFolder,  // a module is not as listed, or the check file is bad
  kWrongBase,      // the installation is not the build it was made for
};

// What the check found of one module of the update folder.
enum class ModuleCheck {
  kUnchecked,  // no check file, a build-number line, or not reached
  kVerified,   // its size and SHA-256 are the listed ones
  kNotListed,  // the check file does not list it
  kMissing,    // it is not in the update folder, or cannot be read
  kDiffers,    // its size or SHA-256 is another
};

// What the check found of the installed file one line replaces.
enum class BaseCheck {
  kUnchecked,  // no check file, a build-number line, or not reached
  kOld,        // as the base holds it (absent where the base lacks it)
  kNew,        // already the new content: a rerun after a partial run
  kDiffers,    // neither: another build, or a file changed by hand
};

struct EntryVerification {
  ModuleCheck module = ModuleCheck::kUnchecked;
  BaseCheck base = BaseCheck::kUnchecked;
  bool expected_known = false;  // the copy is checked against these:
  platform::Sha256Digest expected = {};
  unsigned long long expected_bytes = 0;
};

// "Build Number" when the installed build number is not the one named.
constexpr char kBuildNumberSubject[] = "Build Number";
constexpr std::size_t kVerifySubjectCapacity = kMaxCheckNameLength + 1;

struct Verification {
  VerifyVerdict verdict = VerifyVerdict::kNoCheckFile;
  // What the message names: the module, the check file, the installed
  // file (below the installation, as the check file names it) or
  // kBuildNumberSubject.
  char subject[kVerifySubjectCapacity] = {};
  unsigned bad_line = 0;       // of a malformed check file
  bool build_differs = false;  // the installed build is not old-build
  EntryVerification entries[kMaxEntries];  // one per update-list entry
};

// The core of the check, given what it reads: the update list, the check
// file as read from the update folder (its status, the file when kRead,
// and the bad line when kMalformed), and the installed "Build Number"
// (null when there is none). It hashes each module of the update folder
// (the current directory) and each installed file the list replaces
// (ResolveTargetPath, under the installation folder `install`) once, and
// changes nothing.
// Every entry is checked, for the planner; the verdict names the first
// damaged module in list order, else a build number that differs, else
// the first installed file that differs.
void VerifyUpdate(const char* install, const UpdateList& list,
                  CheckFileStatus status, const CheckFile& check,
                  unsigned bad_line, const char* installed_build,
                  Verification* verification);

// VerifyUpdate on the check file of the current directory and the build
// number of the settings key.
void VerifyUpdateFolder(const char* install, const UpdateList& list,
                        Verification* verification);

// True when the check stops the update.
bool VerifyRefuses(const Verification& verification);

// The message of a refusing verdict.
constexpr std::size_t kVerifyMessageCapacity =
    sizeof messages::kWrongBaseFormat + sizeof messages::kFolderDamagedFormat +
    kVerifySubjectCapacity;
void FormatVerifyFailure(const Verification& verification, char* message,
                         std::size_t capacity);

// The installed file an entry replaces, as the check file names it: its
// target (ResolveTargetPath) below the installation folder, without the
// separator. False when it does not fit.
bool InstalledName(const UpdateEntry& entry, char* name, std::size_t capacity);

// The SHA-256 and size of a file, read once from start to end.
bool HashFile(const char* path, platform::Sha256Digest* digest,
              unsigned long long* bytes);

// The copy of an entry's module over its target: checked against the
// expected content when the check file gave one, plain otherwise.
bool CopyModule(const Verification& verification, std::size_t index,
                const char* from, const char* to);

#endif  // VELMORA_DEPLOY_VERIFY_H
