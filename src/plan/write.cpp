// The plan's two forms, text for people and JSON for programs, its exit
// status and the program around them.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "deploy/report.h"
#include "plan/plan.h"
#include "text/codepage.h"
#include "text/messages.h"
#include "text/text.h"

namespace plan {

// Each name is the JSON value of "outcome" and also the word after the arrow in the text rows; the
// empty string after the switch only covers a value outside the enumerators.
const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kInstall:
      return "install";
    case Outcome::kSkip:
      return "skip";
    case Outcome::kFail:
      return "fail";
    case Outcome::kBuildNumber:
      return "build-number";
    case Outcome::kBlocks:
      return "blocks";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kStopped:
      return "stopped";
    case Outcome::kIgnored:
      return "ignored";
  }
  return "";
}

// kUnchecked gives null rather than a word, so that AppendJsonName writes a JSON null for an entry
// that had no check file to go by.
const char* ModuleCheckName(ModuleCheck check) {
  switch (check) {
    case ModuleCheck::kUnchecked:
      return nullptr;
    case ModuleCheck::kVerified:
      return "verified";
    case ModuleCheck::kNotListed:
      return "not-listed";
    case ModuleCheck::kMissing:
      return "missing";
    case ModuleCheck::kDiffers:
      return "differs";
  }
  return nullptr;
}

// Like ModuleCheckName, null for kUnchecked so the JSON "base_check" value comes out as null.
const char* BaseCheckName(BaseCheck check) {
  switch (check) {
    case BaseCheck::kUnchecked:
      return nullptr;
    case BaseCheck::kOld:
      return "old";
    case BaseCheck::kNew:
      return "new";
    case BaseCheck::kDiffers:
      return "differs";
  }
  return nullptr;
}

namespace {

// The characters JSON readers show as nothing or as a control: the C0
// controls, DEL and the C1 controls (among them the readings of the five
// bytes Windows-1252 leaves undefined) go out as \u00XX; the text form
// shows a C0 control as '?'.
constexpr char32_t kFirstPrintable = 0x20;
constexpr char32_t kDelete = 0x7F;
constexpr char32_t kLastC1Control = 0x9F;

// The JSON value of "verdict"; VerdictText below gives the sentence the text form ends with for
// the same verdict.
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kClean:
      return "clean";
    case Verdict::kWithNotes:
      return "with-notes";
    case Verdict::kFailures:
      return "failures";
    case Verdict::kBlocked:
      return "blocked";
    case Verdict::kRunning:
      return "running";
    case Verdict::kRefused:
      return "refused";
    case Verdict::kDamaged:
      return "damaged";
    case Verdict::kWrongBase:
      return "wrong-base";
    case Verdict::kCannotPlan:
      return "cannot-plan";
  }
  return "";
}

const char* VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kClean:
      return "the update will go through, with no failure and nothing "
             "skipped or ignored";
    case Verdict::kWithNotes:
      return "the update will go through, but something is skipped, "
             "ignored or noted";
    case Verdict::kFailures:
      return "the update will go ahead, but a copy will fail or may not "
             "fit";
    case Verdict::kBlocked:
      return "nothing will be updated: the write-access check fails";
    case Verdict::kRunning:
      return "nothing will be updated now: another update or removal of "
             "this installation is running";
    case Verdict::kRefused:
      return "nothing will be updated: the manifest is refused";
    case Verdict::kDamaged:
      return "nothing will be updated: the update folder is not what its "
             "check file lists";
    case Verdict::kWrongBase:
      return "nothing will be updated: the installation is not the build "
             "the update was made for";
    case Verdict::kCannotPlan:
      return "nothing can be planned";
  }
  return "";
}

// Only the codes listed get their own reason; any other code reads "a system error", while Why
// still prints the number itself beside it.
const char* ErrorMeaning(platform::ErrorCode error) {
  switch (error) {
    case platform::kErrorFileNotFound:
      return "the module is missing from the update folder";
    case platform::kErrorPathNotFound:
      return "a folder is missing";
    case platform::kErrorAccessDenied:
      return "access denied: read-only, hidden, a folder, or no rights";
    case platform::kErrorSharingViolation:
      return "in use";
    case platform::kErrorInvalidName:
      return "a character Windows forbids in names";
    default:
      return "a system error";
  }
}

// A separate declaration carries the printf format attribute, so GCC and Clang check each call's
// format string against its arguments.
void Append(std::string* out, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Measures the formatted length first, then grows the string by that length plus one so vsnprintf
// has room for its terminating zero, and cuts that zero off again. For "%lu" with 412 it measures
// 3, grows by 4, writes "412" and a zero, and leaves 3 new bytes. A length of zero or a negative
// result from a formatting error appends nothing.
void Append(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring call consumes its va_list, so it works on a copy and the writing call gets the
  // untouched args.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    const std::size_t start = out->size();
    out->resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&(*out)[start], static_cast<std::size_t>(length) + 1, format,
                   args);
    // Drops the terminating zero vsnprintf wrote, leaving only the formatted characters in the
    // string.
    out->resize(start + static_cast<std::size_t>(length));
  }
  va_end(args);
}

// The processes found holding the entry's target, named after its
// failure: ", held by Velmora.exe (process 412), which runs it".
void AppendHolders(std::string* why, const PlannedEntry& planned) {
  // The first holder opens with ", held by" and each later one with ", and by"; with no holders
  // nothing is appended, so the reason ends at the error.
  for (std::size_t i = 0; i < planned.holders.size(); ++i) {
    const platform::Holder& holder = planned.holders[i];
    Append(why, "%s %s (process %lu), which %s",
           i == 0 ? ", held by" : ", and by", holder.program, holder.process_id,
           HoldKindText(holder.kind));
  }
}

// A name, or null when there is none.
void AppendJsonName(std::string* out, const char* name) {
  // The names passed here are the fixed words of the Name functions, which need no escaping, so
  // they are quoted as they are.
  if (name == nullptr) {
    *out += "null";
  } else {
    Append(out, "\"%s\"", name);
  }
}

// No check file gives null for the plan's "check" value; the other verdicts each have their JSON
// word.
const char* CheckVerdictName(VerifyVerdict verdict) {
  switch (verdict) {
    case VerifyVerdict::kNoCheckFile:
      return nullptr;
    case VerifyVerdict::kVerified:
      return "verified";
    case VerifyVerdict::kDamagedFolder:
      return "damaged";
    case VerifyVerdict::kWrongBase:
      return "wrong-base";
  }
  return nullptr;
}

// The capitals single out the findings against the check file, so they stand out in the text rows.
const char* ModuleCheckText(ModuleCheck check) {
  switch (check) {
    case ModuleCheck::kUnchecked:
      return "module not checked";
    case ModuleCheck::kVerified:
      return "module as listed";
    case ModuleCheck::kNotListed:
      return "module NOT LISTED in the check file";
    case ModuleCheck::kMissing:
      return "module MISSING or unreadable";
    case ModuleCheck::kDiffers:
      return "module DIFFERS from the check file";
  }
  return "";
}

const char* BaseCheckText(BaseCheck check) {
  switch (check) {
    case BaseCheck::kUnchecked:
      return "installed file not checked";
    case BaseCheck::kOld:
      return "installed file as the base holds it";
    case BaseCheck::kNew:
      return "installed file already new";
    case BaseCheck::kDiffers:
      return "installed file DIFFERS from the base";
  }
  return "";
}

// The two checks of one entry joined by a comma, as the text form's "check:" line shows them.
std::string CheckText(const PlannedEntry& planned) {
  return std::string(ModuleCheckText(planned.module_check)) + ", " +
         BaseCheckText(planned.base_check);
}

// Builds one entry's reason from its outcome and the flags that outcome uses; flags of other
// outcomes are not read. An install that replaces with a backup reads "replaces <target>, backing
// up the old copy first"; the same text goes into the text row and into the JSON "why".
std::string Why(const PlannedEntry& planned) {
  std::string why;
  switch (planned.outcome) {
    case Outcome::kInstall:
      Append(&why, "%s %s", planned.replaces ? "replaces" : "adds",
             planned.target.c_str());
      if (planned.backup) why += ", backing up the old copy first";
      if (planned.backup_kept) {
        why +=
            ", keeping the backup: the installed copy is already this module";
      }
      break;
    case Outcome::kSkip:
      // A hidden or system installed copy is passed over; otherwise the module is not installed
      // and the entry has no _AddModule.
      why = planned.hidden ? "the installed copy is hidden or system"
                           : "not installed, and no _AddModule";
      if (planned.backup) why += " (its old copy is still backed up)";
      break;
    case Outcome::kFail:
      // The code is printed as a number and then given its meaning, so a code without its own
      // reason still shows which one it was.
      Append(&why, "the copy to %s fails with error %lu: %s",
             planned.target.c_str(), planned.error,
             ErrorMeaning(planned.error));
      AppendHolders(&why, planned);
      break;
    case Outcome::kBuildNumber:
      if (planned.stored) {
        // The stored value is the entry's folder word, printed in quotes after the key.
        Append(&why, "stores \"Build Number\" = %s", planned.entry.folder_word);
      } else {
        why = "empty: nothing is stored";
      }
      break;
    case Outcome::kBlocks:
      Append(&why,
             "%s does not open for update (error %lu): nothing will be "
             "updated",
             planned.target.c_str(), planned.error);
      AppendHolders(&why, planned);
      break;
    case Outcome::kRefused:
      why = planned.refusal;
      break;
    case Outcome::kStopped:
      why = "not reached: the update stops before any entry";
      break;
    case Outcome::kIgnored:
      why = "never read";
      break;
  }
  return why;
}

// The JSON name of how a holder holds a file.
const char* HoldKindName(platform::HoldKind kind) {
  switch (kind) {
    case platform::HoldKind::kRuns:
      return "runs";
    case platform::HoldKind::kLoaded:
      return "loaded";
    case platform::HoldKind::kOpen:
      return "open";
  }
  return "open";
}

// Text lines of the text form: a line break in a value would break rows.
std::string OneLine(const std::string& text) {
  // A line feed becomes " / " and every other byte below 0x20 becomes '?', carriage returns and
  // tabs included; all other bytes pass as they are. "a\r\nb" comes out as "a? / b".
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      line += " / ";
    } else if (static_cast<unsigned char>(c) < kFirstPrintable) {
      line += '?';
    } else {
      line += c;
    }
  }
  return line;
}

// An empty word shows as "-", so a row still has one word in each of its three columns.
const char* Word(const char* word) { return word[0] == '\0' ? "-" : word; }

}  // namespace

void AppendJsonString(std::string* out, const std::string& text) {
  *out += '"';
  for (const char byte : text) {
    const char32_t c = CharacterOfAnsiByte(static_cast<unsigned char>(byte));
    // The tests compare the decoded character, not the raw byte, so a quote or backslash is found
    // through its code point.
    if (c == '"') {
      *out += "\\\"";
    } else if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c == '\r') {
      *out += "\\r";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (c < kFirstPrintable || (c >= kDelete && c <= kLastC1Control)) {
      Append(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      AppendUtf8(c, out);
    }
  }
  *out += '"';
}

// The output is reset before parsing. The argument after --install is taken whatever it is, so
// "--install --json" names an installation called "--json". A second --install, --install as the
// last argument, another argument that starts with '-', or a second operand fails; --json may be
// repeated.
bool ParseArguments(int count, char** arguments, Arguments* parsed) {
  *parsed = Arguments();
  for (int i = 0; i < count; ++i) {
    const char* argument = arguments[i];
    if (std::strcmp(argument, "--json") == 0) {
      parsed->json = true;
    } else if (std::strcmp(argument, "--install") == 0) {
      if (i + 1 >= count || parsed->install != nullptr) return false;
      parsed->install = arguments[++i];
    } else if (argument[0] == '-' && argument[1] != '\0') {
      return false;
    } else {
      if (parsed->update_folder != nullptr) return false;
      parsed->update_folder = argument;
    }
  }
  return true;
}

// Every verdict where a copy fails or nothing is updated maps to kExitFailure; a value outside the
// enumerators is treated as nothing being planned.
int ExitStatus(const Plan& plan) {
  switch (plan.verdict) {
    case Verdict::kClean:
      return kExitClean;
    case Verdict::kWithNotes:
      return kExitWithNotes;
    case Verdict::kFailures:
    case Verdict::kBlocked:
    case Verdict::kRunning:
    case Verdict::kRefused:
    case Verdict::kDamaged:
    case Verdict::kWrongBase:
      return kExitFailure;
    case Verdict::kCannotPlan:
      return kExitCannotPlan;
  }
  return kExitCannotPlan;
}

// Writes the header, one row per entry with its check and note lines, the room section when any
// folder needs room, then the messages heading, even when there is no message, and the verdict
// last.
void WriteText(const Plan& plan, std::string* out) {
  Append(out, "Installation: %s\n",
         plan.installation.empty() ? "(none)" : plan.installation.c_str());
  Append(out, "Manifest:     %s\n", plan.manifest.c_str());
  // The column heading appears only when there is at least one entry to put under it.
  if (!plan.entries.empty()) {
    *out += "\nline  module / folder / action  ->  outcome: why\n";
  }
  for (const PlannedEntry& planned : plan.entries) {
    const UpdateEntry& entry = planned.entry;
    // The line number is right-aligned in four columns; each word goes through OneLine so a stray
    // line break cannot split the row.
    Append(out, "%4u  %s %s %s  ->  %s", entry.line,
           OneLine(Word(entry.module_name)).c_str(),
           OneLine(Word(entry.folder_word)).c_str(),
           OneLine(Word(entry.action_word)).c_str(),
           OutcomeName(planned.outcome));
    Append(out, ": %s\n", OneLine(Why(planned)).c_str());
    // The check line is written only when at least one of the two checks ran for the entry.
    if (planned.module_check != ModuleCheck::kUnchecked ||
        planned.base_check != BaseCheck::kUnchecked) {
      Append(out, "        check: %s\n", CheckText(planned).c_str());
    }
    // Notes come out in the order of kNoteTexts, not in the order of their bits, so they keep the
    // same order in both forms.
    for (std::size_t i = 0; i < kNoteTextCount; ++i) {
      if ((planned.notes & kNoteTexts[i].note) != 0) {
        Append(out, "        note (%s): %s\n", kNoteTexts[i].id,
               kNoteTexts[i].text);
      }
    }
  }
  if (!plan.space.empty()) *out += "\nRoom needed beside the old copies:\n";
  for (const SpaceNeed& need : plan.space) {
    Append(out, "  %s: %llu bytes", need.folder.c_str(), need.needed);
    if (!need.free_known) {
      *out += ", free room unknown\n";
    } else {
      // The warning appears only when needed exceeds free; needing exactly the free room counts as
      // fitting.
      Append(out, ", %llu free%s\n", need.free,
             need.needed > need.free ? "  WARNING: it will not fit" : "");
    }
  }
  *out += "\nMessages velmora-update would show:\n";
  for (const PlannedMessage& message : plan.messages) {
    *out += MessageBlock(message.caption, message.text, "  ");
  }
  Append(out, "\nVerdict: %s\n", VerdictText(plan.verdict));
}

// Writes the keys in a fixed order and gives each entry object all of its keys. "error" holds a
// number only for kFail and kBlocks, otherwise null; "free" is null when unknown, and "check" is
// null without a check file.
void WriteJson(const Plan& plan, std::string* out) {
  *out += "{\"installation\": ";
  AppendJsonString(out, plan.installation);
  *out += ", \"manifest\": ";
  AppendJsonString(out, plan.manifest);
  *out += ",\n \"entries\": [";
  bool first = true;
  for (const PlannedEntry& planned : plan.entries) {
    const UpdateEntry& entry = planned.entry;
    *out += first ? "\n  " : ",\n  ";
    first = false;
    Append(out, "{\"line\": %u, \"module\": ", entry.line);
    AppendJsonString(out, entry.module_name);
    *out += ", \"folder\": ";
    AppendJsonString(out, entry.folder_word);
    *out += ", \"action\": ";
    AppendJsonString(out, entry.action_word);
    Append(out,
           ", \"outcome\": \"%s\", \"target\": ", OutcomeName(planned.outcome));
    AppendJsonString(out, planned.target);
    Append(out,
           ", \"backup\": %s, \"error\": ", planned.backup ? "true" : "false");
    // The error code is recorded only for these two outcomes, so the others print null rather than
    // kErrorSuccess.
    if (planned.outcome == Outcome::kFail ||
        planned.outcome == Outcome::kBlocks) {
      Append(out, "%lu", planned.error);
    } else {
      *out += "null";
    }
    Append(out, ", \"backup_kept\": %s, \"holders\": [",
           planned.backup_kept ? "true" : "false");
    for (std::size_t i = 0; i < planned.holders.size(); ++i) {
      const platform::Holder& holder = planned.holders[i];
      Append(out, "%s{\"program\": ", i == 0 ? "" : ", ");
      AppendJsonString(out, holder.program);
      Append(out, ", \"process_id\": %lu, \"how\": \"%s\"}", holder.process_id,
             HoldKindName(holder.kind));
    }
    *out += "]";
    *out += ", \"notes\": [";
    bool first_note = true;
    for (std::size_t i = 0; i < kNoteTextCount; ++i) {
      if ((planned.notes & kNoteTexts[i].note) == 0) continue;
      if (!first_note) *out += ", ";
      first_note = false;
      Append(out, "\"%s\"", kNoteTexts[i].id);
    }
    *out += "], \"why\": ";
    AppendJsonString(out, Why(planned));
    *out += ", \"module_check\": ";
    AppendJsonName(out, ModuleCheckName(planned.module_check));
    *out += ", \"base_check\": ";
    AppendJsonName(out, BaseCheckName(planned.base_check));
    *out += "}";
  }
  *out += "],\n \"messages\": [";
  first = true;
  for (const PlannedMessage& message : plan.messages) {
    *out += first ? "\n  " : ",\n  ";
    first = false;
    *out += "{\"caption\": ";
    AppendJsonString(out, message.caption);
    *out += ", \"text\": ";
    AppendJsonString(out, message.text);
    *out += "}";
  }
  *out += "],\n \"space\": [";
  first = true;
  for (const SpaceNeed& need : plan.space) {
    *out += first ? "\n  " : ",\n  ";
    first = false;
    *out += "{\"folder\": ";
    AppendJsonString(out, need.folder);
    Append(out, ", \"needed\": %llu, \"free\": ", need.needed);
    if (need.free_known) {
      Append(out, "%llu", need.free);
    } else {
      *out += "null";
    }
    *out += "}";
  }
  *out += "],\n \"check\": ";
  AppendJsonName(out, CheckVerdictName(plan.check));
  *out += ", \"check_subject\": ";
  AppendJsonString(out, plan.check_subject);
  Append(out, ",\n \"verdict\": \"%s\"}\n", VerdictName(plan.verdict));
}

bool Failed(Failure* failure, const char* operation, const std::string& path) {
  failure->operation = operation;
  failure->path = path;
  // The code is read from platform::LastError at this call, so Failed belongs straight after the
  // call that failed, before another platform call can change that value.
  failure->code = platform::LastError();
  return false;
}

std::string FailureText(const Failure& failure) {
  std::string text;
  Append(&text, "cannot %s %s (error %lu)", failure.operation,
         failure.path.c_str(), failure.code);
  return text;
}

// A null install is passed on as it is, leaving MakePlan to go by the settings key; no installed
// build is given, so the installed build comes from the settings key too.
int RunPlan(const Arguments& arguments, const char* manifest,
            std::string* out) {
  Plan plan;
  MakePlan(arguments.install, manifest, &plan);
  if (arguments.json) {
    WriteJson(plan, out);
  } else {
    WriteText(plan, out);
  }
  return ExitStatus(plan);
}

// A usage error writes only kUsage to error and plans nothing. The update folder, when given, is
// entered before the manifest path is formed, because in_current_folder resolves against the
// current directory. Without an operand the manifest is looked for in the directory the process
// started in.
int RunPlanProgram(int count, char** arguments, EnterFolder enter,
                   InCurrentFolder in_current_folder, std::string* out,
                   std::string* error) {
  Arguments parsed;
  if (!ParseArguments(count, arguments, &parsed)) {
    *error = kUsage;
    return kExitCannotPlan;
  }
  if (parsed.update_folder != nullptr) {
    Failure failure;
    // The failure is filled by hand, not through Failed, because enter reports its own cause in
    // failure.code.
    failure.operation = kOperationEnterUpdateFolder;
    failure.path = parsed.update_folder;
    if (!enter(parsed.update_folder, &failure.code)) {
      *error = "velmora-plan: " + FailureText(failure) + "\n";
      return kExitCannotPlan;
    }
  }
  // This runs after the folder was entered, so the manifest named in the output is the one inside
  // the update folder.
  const std::string manifest = in_current_folder(kManifestName);
  return RunPlan(parsed, manifest.c_str(), out);
}

}  // namespace plan
