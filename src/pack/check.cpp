// The self-check: each part, as written, planned by velmora-plan's own
// functions on an installation equal to OLD, from its own folder as the
// updater would run it. Every line must read back as it was meant and be
// predicted to install; any other prediction is a fault of pack.
//
// A later part is planned on OLD itself, which is what the installation
// is for it once the earlier parts went through: each file is carried by
// one line of one part only (checked here), no part makes a folder or
// touches a file that a later part reads or replaces, and the Backup
// folder that the first run makes the planner already counts on.
#include <set>

#include "deploy/paths.h"
#include "pack/pack.h"
#include "plan/plan.h"
#include "text/text.h"

namespace pack {

namespace {

constexpr char kBugCannotEnter[] = "the part's folder cannot be entered";
constexpr char kBugCannotPlan[] =
    "the planner cannot plan the part (no installation or no manifest)";
constexpr char kBugLineCount[] =
    "the manifest reads back with another number of lines";
constexpr char kBugWords[] =
    "the line reads back with other words than were written";
constexpr char kBugBackup[] =
    "the planner disagrees on the backup of the old copy";
constexpr char kBugCheckFile[] =
    "the check file does not verify the part on OLD: ";
constexpr char kBugChecked[] =
    "the check file does not verify the module or its installed copy";
constexpr char kBugTwice[] =
    "this installed file is already carried by an earlier line";

void AddBug(Result* result, std::size_t part, unsigned line,
            const std::string& text) {
  Bug bug;
  bug.part = part;
  bug.line = line;
  bug.text = text;
  result->bugs.push_back(bug);
}

bool SameWords(const UpdateEntry& a, const UpdateEntry& b) {
  return std::string(a.module_name) == b.module_name &&
         std::string(a.folder_word) == b.folder_word &&
         std::string(a.action_word) == b.action_word;
}

std::string Prediction(const plan::PlannedEntry& planned) {
  std::string text = "predicted ";
  text += plan::OutcomeName(planned.outcome);
  if (planned.error != platform::kErrorSuccess) {
    text += " (error " + std::to_string(planned.error) + ")";
  }
  if (!planned.refusal.empty()) text += ": " + planned.refusal;
  return text;
}

}  // namespace

void CheckParts(const std::string& old_root, const char* old_build,
                EnterFolder enter, Result* result) {
  result->checked = true;
  std::set<std::string> carried;
  for (std::size_t p = 0; p < result->parts.size(); ++p) {
    const Part& part = result->parts[p];
    if (!enter(part.folder.c_str())) {
      AddBug(result, p, 0, kBugCannotEnter);
      continue;
    }
    plan::Plan planned;
    const std::string manifest = part.folder + "\\" + kManifestName;
    plan::MakePlan(old_root.c_str(), manifest.c_str(), &planned, old_build);
    if (planned.verdict == plan::Verdict::kCannotPlan) {
      AddBug(result, p, 0, kBugCannotPlan);
      continue;
    }
    // A part written by hand has none; pack writes one into every part.
    if (planned.check == VerifyVerdict::kDamagedFolder ||
        planned.check == VerifyVerdict::kWrongBase) {
      AddBug(result, p, 0, std::string(kBugCheckFile) + planned.check_subject);
    }
    if (planned.entries.size() != part.lines.size()) {
      AddBug(result, p, 0, kBugLineCount);
      continue;
    }
    for (std::size_t i = 0; i < part.lines.size(); ++i) {
      const Line& line = part.lines[i];
      const plan::PlannedEntry& entry = planned.entries[i];
      if (!SameWords(line.entry, entry.entry)) {
        AddBug(result, p, line.line, kBugWords);
        continue;
      }
      if (planned.check != VerifyVerdict::kNoCheckFile &&
          !IsBuildNumberEntry(line.entry) &&
          (entry.module_check != ModuleCheck::kVerified ||
           entry.base_check != BaseCheck::kOld)) {
        AddBug(result, p, line.line, kBugChecked);
        continue;
      }
      if (IsBuildNumberEntry(line.entry)) {
        if (entry.outcome != plan::Outcome::kBuildNumber || !entry.stored) {
          AddBug(result, p, line.line, Prediction(entry));
        }
        continue;
      }
      if (entry.outcome != plan::Outcome::kInstall ||
          entry.replaces != line.replaces) {
        AddBug(result, p, line.line, Prediction(entry));
        continue;
      }
      if (entry.backup != line.backup) {
        AddBug(result, p, line.line, kBugBackup);
        continue;
      }
      if (!carried.insert(FoldCase(entry.target)).second) {
        AddBug(result, p, line.line, kBugTwice);
      }
    }
  }
}

}  // namespace pack
