// The plan: the updater's steps in its order, each decided by the same
// functions the updater calls and each predicted failure read from the
// platform call the updater's copy would fail on. Nothing is created or
// written; installed modules are only opened and closed, as the
// write-access check opens them.
#include "plan/plan.h"

#include <cstring>
#include <memory>

#include "deploy/guard.h"
#include "deploy/paths.h"
#include "deploy/report.h"
#include "deploy/update.h"
#include "deploy/verify.h"
#include "manifest/checkfile.h"
#include "platform/file_tests.h"
#include "platform/held.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "text/codepage.h"
#include "text/messages.h"
#include "text/text.h"

namespace plan {

namespace {

// Far beyond any manifest of 50 lines: what lies past it is not scanned
// for notes (the entries themselves come from the updater's reader).
constexpr std::size_t kMaxScannedBytes = 1 << 20;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kRefusalCapacity = 512;

void AddMessage(Plan* plan, const char* caption, const char* text) {
  PlannedMessage message;
  message.caption = caption;
  message.text = text;
  plan->messages.push_back(message);
}

void ReadManifestBytes(std::vector<unsigned char>* bytes) {
  bytes->clear();
  platform::ReadFile* file = nullptr;
  if (!platform::OpenReadFile(kManifestName, &file)) return;
  unsigned char chunk[kReadChunk];
  std::size_t got = 0;
  while (bytes->size() < kMaxScannedBytes &&
         platform::ReadBytes(file, chunk, sizeof chunk, &got) && got > 0) {
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  platform::CloseReadFile(file);
}

// The folders of the installation, for the folder words that differ from
// one of them only in letter case.
std::vector<std::string> InstalledFolders(const char* install) {
  std::vector<std::string> folders;
  char pattern[kPathCapacity];
  if (!FormatText(pattern, sizeof pattern, "%s\\*", install)) {
    return folders;
  }
  platform::Search* search = nullptr;
  platform::FoundEntry found;
  if (!platform::SearchFirst(pattern, &search, &found)) return folders;
  do {
    if ((found.attributes & platform::kAttributeDirectory) != 0 &&
        std::strcmp(found.name, ".") != 0 &&
        std::strcmp(found.name, "..") != 0) {
      folders.push_back(found.name);
    }
  } while (platform::SearchNext(search, &found));
  platform::SearchClose(search);
  return folders;
}

const char* NearFolder(const std::vector<std::string>& folders,
                       const char* word) {
  for (const std::string& folder : folders) {
    if (SameAnsiName(folder, word)) return folder.c_str();
  }
  return nullptr;
}

std::string FolderOf(const std::string& path) {
  const std::size_t last = path.find_last_of("\\/");
  return last == std::string::npos ? std::string(".") : path.substr(0, last);
}

// One file to Windows: the letter case of Windows-1252 ignored, as the
// platform compares names.
bool SamePath(const std::string& a, const std::string& b) {
  return SameAnsiName(a, b);
}

bool Contains(const std::vector<std::string>& paths, const std::string& path) {
  for (const std::string& known : paths) {
    if (SamePath(known, path)) return true;
  }
  return false;
}

// What the run has changed by the time it reaches an entry.
struct RunState {
  std::string backup_dir;              // made before the first entry
  std::vector<std::string> installed;  // targets copied so far
};

// The error CopyFileOver(from, to) would fail with, or kErrorSuccess, as
// the copy's own checks answer it (CheckCopyFileOver). The run differs
// from now in what it has done by then: a source that an earlier entry of
// the run copies into place is there, and the Backup folder is made
// before the first copy.
platform::ErrorCode PredictCopy(const RunState& state, const std::string& from,
                                const std::string& to) {
  if (platform::CheckCopyFileOver(from.c_str(), to.c_str())) {
    return platform::kErrorSuccess;
  }
  const platform::ErrorCode error = platform::LastError();
  if (error == platform::kErrorFileNotFound &&
      Contains(state.installed, from)) {
    return platform::kErrorSuccess;
  }
  if (error == platform::kErrorPathNotFound &&
      SamePath(FolderOf(to), state.backup_dir)) {
    return platform::kErrorSuccess;
  }
  return error;
}

// The processes that hold the target of an entry whose copy or check
// fails because another process holds it.
void FindHoldersOf(PlannedEntry* planned) {
  if (!platform::IsHolderError(planned->error, planned->target.c_str())) {
    return;
  }
  platform::Holder found[kMaxNamedHolders];
  std::size_t count = 0;
  if (!platform::FindHolders(planned->target.c_str(), found, kMaxNamedHolders,
                             &count)) {
    return;
  }
  planned->holders.assign(found, found + count);
}

void AddSpace(Plan* plan, const std::string& folder, const char* file) {
  unsigned long long size = 0;
  if (!platform::FileSize(file, &size)) return;
  for (SpaceNeed& need : plan->space) {
    if (SamePath(need.folder, folder)) {
      need.needed += size;
      return;
    }
  }
  SpaceNeed need;
  need.folder = folder;
  need.needed = size;
  plan->space.push_back(need);
}

void PlanEntry(RunState* state, Plan* plan, Summary* summary,
               PlannedEntry* planned) {
  const UpdateEntry& entry = planned->entry;
  if (DecideEntry(entry, false).build_number) {
    planned->outcome = Outcome::kBuildNumber;
    planned->stored = IsStorableBuildNumber(entry.folder_word);
    if (planned->stored) AddStoredBuildNumber(summary, entry);
    return;
  }
  char target[kPathCapacity];
  // Refused earlier when it does not fit.
  const char* install = plan->installation.c_str();
  if (!ResolveTargetPath(install, entry, target, sizeof target)) return;
  planned->target = target;
  const bool earlier = Contains(state->installed, planned->target);
  const EntryDecision decision =
      DecideEntry(entry, earlier || FileExists(target));

  unsigned long attributes = 0;
  const bool present =
      earlier || (platform::GetAttributes(target, &attributes) &&
                  (attributes & platform::kAttributeDirectory) == 0);
  char backup[kPathCapacity];
  // The backup's own failure is never shown: it only decides whether the
  // old copy is saved. A module this run has already put in place is the
  // one it installs again, so its backup is kept, as it is when the
  // installation holds it already.
  if (decision.backs_up && present &&
      FormatBackupPath(install, entry, backup, sizeof backup) &&
      PredictCopy(*state, planned->target, backup) == platform::kErrorSuccess) {
    EntryVerification checked;
    checked.base = planned->base_check;
    if (decision.installs &&
        (earlier || KeepsExistingBackup(entry, target, checked))) {
      planned->backup_kept = true;
    } else {
      planned->backup = true;
      AddSpace(plan, FolderOf(backup), target);
    }
  }
  if (!decision.installs) {
    planned->outcome = Outcome::kSkip;
    planned->hidden = present;
    return;
  }
  planned->error = PredictCopy(*state, entry.module_name, planned->target);
  if (planned->error != platform::kErrorSuccess) {
    planned->outcome = Outcome::kFail;
    FindHoldersOf(planned);
    char message[kCopyMessageCapacity];
    FormatCopyFailure(entry, planned->error, message, sizeof message);
    AddMessage(plan, messages::kCaptionCopyFailure, message);
    return;
  }
  planned->outcome = Outcome::kInstall;
  planned->replaces = present;
  AddInstalledModule(summary, entry);
  AddSpace(plan, FolderOf(planned->target), entry.module_name);
  if (!earlier) state->installed.push_back(planned->target);
}

void CheckSpace(Plan* plan) {
  for (SpaceNeed& need : plan->space) {
    // A folder still to be made (Backup) takes room where it will be.
    const std::string folder =
        IsDirectory(need.folder.c_str()) ? need.folder : FolderOf(need.folder);
    need.free_known = platform::FreeSpace(folder.c_str(), &need.free);
  }
}

bool LacksSpace(const Plan& plan) {
  for (const SpaceNeed& need : plan.space) {
    if (need.free_known && need.needed > need.free) return true;
  }
  return false;
}

// The write-access check, entry by entry, as the updater makes it. True
// when it passes.
bool PlanWriteAccess(Plan* plan) {
  bool passes = true;
  for (PlannedEntry& planned : plan->entries) {
    if (planned.outcome == Outcome::kIgnored) continue;
    char target[kPathCapacity];
    platform::ErrorCode error = platform::kErrorSuccess;
    const bool opens =
        CheckEntryWriteAccess(plan->installation.c_str(), planned.entry, target,
                              sizeof target, &error);
    planned.target = target;
    if (!opens) {
      planned.outcome = Outcome::kBlocks;
      planned.error = error;
      FindHoldersOf(&planned);
      passes = false;
    }
  }
  return passes;
}

// Before any entry: the installation, the manifest, the refusals. False
// when the update stops there, with its message planned.
bool PlanStart(const char* install, Plan* plan, UpdateList* list) {
  char folder[kInstallDirCapacity] = {};
  if (install != nullptr) {
    // As the updater takes "Path": a folder too long for it is no folder.
    if (!FormatText(folder, sizeof folder, "%s", install)) folder[0] = '\0';
  } else if (PeekInstallDir(folder) == SettingsKey::kUnopenable) {
    AddMessage(plan, messages::kCaptionUpdate, messages::kRegistryPathNotFound);
  }
  plan->installation = folder;
  if (!IsDirectory(folder)) {
    AddMessage(plan, messages::kCaptionUpdate, messages::kDirectoryNotFound);
    return false;
  }
  if (!ReadManifestFile(kManifestName, list)) {
    AddMessage(plan, messages::kCaptionUpdate, messages::kManifestNotFound);
    return false;
  }
  return true;
}

// The check of the update folder and its base, as the updater makes it
// right after the refusals. False when it stops the update, with its
// message and verdict planned.
bool PlanCheck(const char* installation, const UpdateList& list,
               const char* installed_build, Plan* plan) {
  std::unique_ptr<CheckFile> check(new CheckFile);
  unsigned bad_line = 0;
  const CheckFileStatus status =
      ReadCheckFile(kCheckFileName, check.get(), &bad_line);
  char build[kBuildNumberCapacity];
  if (installed_build == nullptr && status == CheckFileStatus::kRead &&
      !check->old_build.empty() && ReadBuildNumber(build, sizeof build)) {
    installed_build = build;
  }
  std::unique_ptr<Verification> verification(new Verification);
  VerifyUpdate(installation, list, status, *check, bad_line, installed_build,
               verification.get());
  for (std::size_t i = 0; i < list.count && i < plan->entries.size(); ++i) {
    plan->entries[i].module_check = verification->entries[i].module;
    plan->entries[i].base_check = verification->entries[i].base;
  }
  plan->check = verification->verdict;
  plan->check_subject = verification->subject;
  if (!VerifyRefuses(*verification)) return true;
  char message[kVerifyMessageCapacity];
  FormatVerifyFailure(*verification, message, sizeof message);
  AddMessage(plan, messages::kCaptionUpdate, message);
  plan->verdict = verification->verdict == VerifyVerdict::kWrongBase
                      ? Verdict::kWrongBase
                      : Verdict::kDamaged;
  return false;
}

void AddIgnored(const std::vector<UpdateEntry>& entries, unsigned note,
                Plan* plan) {
  for (const UpdateEntry& entry : entries) {
    PlannedEntry planned;
    planned.entry = entry;
    planned.outcome = Outcome::kIgnored;
    planned.notes = note;
    plan->entries.push_back(planned);
  }
}

}  // namespace

Verdict JudgePlan(const Plan& plan) {
  bool failure = LacksSpace(plan);
  bool noted = false;
  for (const PlannedEntry& planned : plan.entries) {
    switch (planned.outcome) {
      case Outcome::kRefused:
        return Verdict::kRefused;
      case Outcome::kBlocks:
        return Verdict::kBlocked;
      case Outcome::kFail:
        failure = true;
        break;
      case Outcome::kSkip:
      case Outcome::kIgnored:
        noted = true;
        break;
      case Outcome::kBuildNumber:
        if (!planned.stored) noted = true;
        break;
      case Outcome::kInstall:
      case Outcome::kStopped:
        break;
    }
    if (planned.notes != 0) noted = true;
  }
  if (failure) return Verdict::kFailures;
  return noted ? Verdict::kWithNotes : Verdict::kClean;
}

void MakePlan(const char* install, const char* manifest, Plan* plan,
              const char* installed_build) {
  *plan = Plan();
  plan->manifest = manifest;
  std::unique_ptr<UpdateList> list(new UpdateList);
  if (!PlanStart(install, plan, list.get())) {
    plan->verdict = Verdict::kCannotPlan;
    return;
  }

  std::vector<unsigned char> bytes;
  ReadManifestBytes(&bytes);
  ManifestScan scan;
  ScanManifest(bytes.data(), bytes.size(), &scan);
  const char* installation = plan->installation.c_str();
  const std::vector<std::string> folders = InstalledFolders(installation);
  for (std::size_t i = 0; i < list->count; ++i) {
    PlannedEntry planned;
    planned.entry = list->entries[i];
    // The scan reads the same bytes with the same reader; it differs only
    // if the manifest changed between the two reads.
    const PieceFacts facts =
        i < scan.read.size() ? scan.read[i].facts : PieceFacts();
    planned.notes = TrapNotes(planned.entry, facts,
                              NearFolder(folders, planned.entry.folder_word));
    plan->entries.push_back(planned);
  }
  AddIgnored(scan.after_entry_50, kNoteAfterEntry50, plan);
  AddIgnored(scan.after_ctrl_z, kNoteAfterCtrlZ, plan);

  // The updater takes the guard before it reads anything: a run started
  // now would stop there, and so would every entry.
  if (IsInstallGuardHeld(installation)) {
    AddMessage(plan, messages::kCaptionUpdate, messages::kAnotherRunGoingOn);
    plan->verdict = Verdict::kRunning;
    return;
  }

  char refusal[kRefusalCapacity];
  if (!CheckUpdateListIsSafe(installation, *list, refusal, sizeof refusal)) {
    for (PlannedEntry& planned : plan->entries) {
      if (planned.outcome == Outcome::kIgnored) continue;
      const char* reason = EntryRefusalReason(installation, planned.entry);
      if (reason == nullptr) continue;
      char text[kRefusalCapacity];
      FormatText(text, sizeof text, messages::kManifestRefusedFormat,
                 planned.entry.line, reason);
      planned.outcome = Outcome::kRefused;
      planned.refusal = text;
    }
    AddMessage(plan, messages::kCaptionUpdate, refusal);
    plan->verdict = Verdict::kRefused;
    return;
  }
  if (!PlanCheck(installation, *list, installed_build, plan)) return;
  if (!PlanWriteAccess(plan)) {
    AddMessage(plan, messages::kCaptionUpdate, messages::kNoWriteAccess);
    plan->verdict = Verdict::kBlocked;
    return;
  }

  RunState state;
  char backup_dir[kPathCapacity];
  if (FormatBackupDir(installation, backup_dir, sizeof backup_dir)) {
    state.backup_dir = backup_dir;
  }
  std::unique_ptr<Summary> summary(new Summary);
  BeginSummary(summary.get());
  for (PlannedEntry& planned : plan->entries) {
    if (planned.outcome == Outcome::kIgnored) continue;
    PlanEntry(&state, plan, summary.get(), &planned);
  }
  AddMessage(plan, messages::kCaptionUpdate, summary->text);
  CheckSpace(plan);
  plan->verdict = JudgePlan(*plan);
}

}  // namespace plan
