// The report in its two forms, text for people and JSON for programs, the
// exit status, the arguments and the program around them.
#include <cstring>

#include "deploy/paths.h"
#include "pack/pack.h"
#include "plan/plan.h"
#include "platform/file_tests.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "text/text.h"

namespace pack {

namespace {

// The words written to the JSON "verdict" field.
constexpr char kVerdictCarried[] = "carried";
constexpr char kVerdictCannotCarry[] = "cannot-carry";
constexpr char kVerdictPackBug[] = "pack-bug";

// A manifest line number as the text report prints it, terminator included.
constexpr std::size_t kLineNumberCapacity = 16;
// OLD, NEW and OUT.
constexpr std::size_t kOperands = 3;
// The lowest byte that is not a control character; IsGoodBuildNumber rejects anything below it.
constexpr unsigned char kFirstPrintable = 0x20;

// A bug outranks anything left uncarried, so a result with both reads "pack-bug"; ExitStatus keeps
// the same order, so the JSON verdict and the exit status agree.
const char* VerdictName(const Result& result) {
  if (!result.bugs.empty()) return kVerdictPackBug;
  return result.cannot.empty() ? kVerdictCarried : kVerdictCannotCarry;
}

// An empty word, such as an absent action word, prints as "-" so the text line still shows
// something in its place.
std::string Word(const char* word) {
  return word[0] == '\0' ? std::string("-") : std::string(word);
}

// Bug parts are zero-based: in a three-part result, bug.part 1 is named "part 2", while a
// single-part result just says "the update".
std::string PartName(const Result& result, std::size_t part) {
  return result.parts.size() == 1 ? std::string("the update")
                                  : "part " + std::to_string(part + 1);
}

// A build number the manifest holds as one word the updater stores.
bool IsGoodBuildNumber(const char* text) {
  // Rejects empty text, text longer than kMaxFolderWordLength, and any manifest blank or control
  // byte, so the number stays one word of the manifest.
  const std::size_t length = std::strlen(text);
  if (length == 0 || length > kMaxFolderWordLength) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (IsManifestBlank(c) || c < kFirstPrintable) return false;
  }
  return true;
}

// "C:\x" and "C:/x/" are one folder; so are two spellings in other case.
std::string Comparable(const std::string& path) {
  // Folds case, turns '/' into '\' and drops trailing backslashes, so "C:/X/" and "c:\x" give the
  // same string.
  std::string folded = FoldCase(path);
  for (char& c : folded) {
    if (c == '/') c = '\\';
  }
  while (!folded.empty() && folded.back() == '\\') folded.pop_back();
  return folded;
}

// True when path is folder itself or lies below it: with folder "C:\a", "C:\A\b" is inside but
// "C:\ab" is not, because the byte after the prefix must be a backslash.
bool Inside(const std::string& path, const std::string& folder) {
  const std::string a = Comparable(path);
  const std::string b = Comparable(folder);
  return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 &&
                    a[b.size()] == '\\');
}

// True when OUT may be written: missing from an existing folder, or an
// empty folder.
bool IsUsableOut(const std::string& out) {
  // A missing OUT is usable only when the lookup fails with file-not-found; RunPack reads
  // LastError afterwards to tell path-not-found (a missing parent) from other refusals.
  unsigned long attributes = 0;
  if (!platform::GetAttributes(out.c_str(), &attributes)) {
    return platform::LastError() == platform::kErrorFileNotFound;
  }
  // An existing file is never usable.
  if ((attributes & platform::kAttributeDirectory) == 0) return false;
  const std::string pattern = out + "\\*";
  platform::Search* search = nullptr;
  platform::FoundEntry found;
  // A search that finds nothing at all counts as an empty folder.
  if (!platform::SearchFirst(pattern.c_str(), &search, &found)) {
    return platform::LastError() == platform::kErrorFileNotFound;
  }
  bool empty = true;
  // Stops at the first entry other than "." and "..", so a full folder is not listed to its end;
  // the search is closed in both cases.
  do {
    if (std::strcmp(found.name, ".") != 0 &&
        std::strcmp(found.name, "..") != 0) {
      empty = false;
    }
  } while (empty && platform::SearchNext(search, &found));
  platform::SearchClose(search);
  return empty;
}

}  // namespace

// Options and operands may mix in any order until "--", after which everything, even "--json", is
// an operand; a lone "-" is also an operand. Parsing fails on an unknown dash option, a repeated
// or valueless value option, anything but three operands, a bad build number, or an empty install
// dir. The parsed pointers point into arguments themselves.
bool ParseArguments(int count, char** arguments, Arguments* parsed) {
  *parsed = Arguments();
  std::vector<const char*> operands;
  bool options = true;
  for (int i = 0; i < count; ++i) {
    const char* argument = arguments[i];
    if (options && std::strcmp(argument, "--") == 0) {
      options = false;
    } else if (options && std::strcmp(argument, "--json") == 0) {
      parsed->json = true;
    } else if (options && (std::strcmp(argument, "--build") == 0 ||
                           std::strcmp(argument, "--old-build") == 0 ||
                           std::strcmp(argument, "--install-dir") == 0)) {
      if (i + 1 >= count) return false;
      // The third character tells the three options apart: 'b' for --build, 'o' for --old-build,
      // anything else for --install-dir.
      const char** value = argument[2] == 'b'   ? &parsed->build
                           : argument[2] == 'o' ? &parsed->old_build
                                                : &parsed->install_dir;
      // A value option given twice fails the parse instead of letting the last one win.
      if (*value != nullptr) return false;
      *value = arguments[++i];
    } else if (options && argument[0] == '-' && argument[1] != '\0') {
      return false;
    } else {
      operands.push_back(argument);
    }
  }
  // Exactly three operands, taken in order as OLD, NEW and OUT.
  if (operands.size() != kOperands) return false;
  for (const char* build : {parsed->build, parsed->old_build}) {
    if (build != nullptr && !IsGoodBuildNumber(build)) return false;
  }
  if (parsed->install_dir != nullptr && parsed->install_dir[0] == '\0') {
    return false;
  }
  parsed->old_tree = operands[0];
  parsed->new_tree = operands[1];
  parsed->out = operands[2];
  return true;
}

// Same precedence as VerdictName: bugs first, then anything left out.
int ExitStatus(const Result& result) {
  if (!result.bugs.empty()) return kExitPackBug;
  return result.cannot.empty() ? kExitCarried : kExitCannotCarry;
}

// Appends the header with the three folders, each part's manifest lines, the totals, what was left
// out, the self-check and the verdict.
void WriteText(const Result& result, std::string* out) {
  *out += "Old build:     " + result.old_tree + "\n";
  *out += "New build:     " + result.new_tree + "\n";
  *out += "Update folder: " + result.out + "\n";
  // Only file lines count toward the totals; build-number lines are shown but add neither a file
  // nor bytes.
  unsigned long long bytes = 0;
  std::size_t files = 0;
  for (std::size_t p = 0; p < result.parts.size(); ++p) {
    const Part& part = result.parts[p];
    *out += "\n";
    // A single part gets no "Part n of m" heading, only its manifest path.
    if (result.parts.size() > 1) {
      *out += "Part " + std::to_string(p + 1) + " of " +
              std::to_string(result.parts.size()) + ", run in this order: ";
    }
    *out += part.folder + "\\" + kManifestName + "\n";
    if (part.lines.empty()) *out += "  (no line: nothing changed)\n";
    for (const Line& line : part.lines) {
      char number[kLineNumberCapacity];
      // "%4u" right-aligns numbers up to 9999; the 16-byte buffer holds any unsigned value with
      // its terminator.
      FormatText(number, sizeof number, "%4u", line.line);
      *out += std::string(number) + "  " + line.entry.module_name + " " +
              line.entry.folder_word + " " + Word(line.entry.action_word) +
              "  ->  ";
      // A build-number entry's folder word is the build it stores; continue keeps it out of the
      // file totals.
      if (IsBuildNumberEntry(line.entry)) {
        *out +=
            "stores \"Build Number\" = " + std::string(line.entry.folder_word) +
            "\n";
        continue;
      }
      ++files;
      bytes += line.bytes;
      *out += (line.replaces ? "replaces " : "adds ") + line.path + ", " +
              std::to_string(line.bytes) + " bytes";
      if (line.backup) *out += ", backing up the old copy first";
      // An extra note, when set, printed after the size.
      if (line.not_backed_up != nullptr) {
        *out += std::string(", ") + line.not_backed_up;
      }
      *out += "\n";
    }
  }
  *out += "\nCarried: " + std::to_string(files) + " files, " +
          std::to_string(bytes) + " bytes, in " +
          std::to_string(result.parts.size()) +
          (result.parts.size() == 1 ? " update folder\n"
                                    : " parts to run in order\n");
  // This section appears only when something was left out.
  if (!result.cannot.empty()) {
    *out += "\nCannot be carried (" + std::to_string(result.cannot.size()) +
            "), left out:\n";
    for (const Cannot& item : result.cannot) {
      *out += "  " + item.path + ": " + item.why + "\n";
    }
  }
  *out += "\nSelf-check (velmora-plan's functions on OLD): ";
  if (result.bugs.empty()) {
    *out += "every line is predicted to install\n";
  } else {
    *out += "FAILED, a fault of velmora-pack:\n";
    for (const Bug& bug : result.bugs) {
      *out += "  " + PartName(result, bug.part) + ", line " +
              std::to_string(bug.line) + ": " + bug.text + "\n";
    }
  }
  *out += "Verdict: ";
  // Checked in the same order as ExitStatus, so a result with both bugs and cannot items gets the
  // bug verdict.
  if (!result.bugs.empty()) {
    *out += "written, but velmora-pack got it wrong: do not hand it on\n";
  } else if (!result.cannot.empty()) {
    *out += "written, but not everything can be carried\n";
  } else {
    *out += "everything is carried and checked\n";
  }
}

// Builds one JSON object by hand: old, new, out, parts with their folder and entries, cannot, bugs
// and verdict. Every string goes through plan::AppendJsonString; numbers and booleans are written
// directly.
void WriteJson(const Result& result, std::string* out) {
  *out += "{\"old\": ";
  plan::AppendJsonString(out, result.old_tree);
  *out += ", \"new\": ";
  plan::AppendJsonString(out, result.new_tree);
  *out += ", \"out\": ";
  plan::AppendJsonString(out, result.out);
  *out += ",\n \"parts\": [";
  for (std::size_t p = 0; p < result.parts.size(); ++p) {
    const Part& part = result.parts[p];
    *out += p == 0 ? "\n  " : ",\n  ";
    *out += "{\"folder\": ";
    plan::AppendJsonString(out, part.folder);
    *out += ", \"entries\": [";
    for (std::size_t i = 0; i < part.lines.size(); ++i) {
      const Line& line = part.lines[i];
      *out += i == 0 ? "\n    " : ",\n    ";
      *out += "{\"line\": " + std::to_string(line.line) + ", \"module\": ";
      plan::AppendJsonString(out, line.entry.module_name);
      *out += ", \"folder\": ";
      plan::AppendJsonString(out, line.entry.folder_word);
      *out += ", \"action\": ";
      plan::AppendJsonString(out, line.entry.action_word);
      *out += ", \"bytes\": " + std::to_string(line.bytes) +
              ", \"backup\": " + (line.backup ? "true" : "false") + "}";
    }
    *out += "]}";
  }
  *out += "],\n \"cannot\": [";
  for (std::size_t i = 0; i < result.cannot.size(); ++i) {
    *out += i == 0 ? "\n  " : ",\n  ";
    *out += "{\"path\": ";
    plan::AppendJsonString(out, result.cannot[i].path);
    *out += ", \"why\": ";
    plan::AppendJsonString(out, result.cannot[i].why);
    *out += "}";
  }
  *out += "],\n \"bugs\": [";
  for (std::size_t i = 0; i < result.bugs.size(); ++i) {
    const Bug& bug = result.bugs[i];
    *out += i == 0 ? "\n  " : ",\n  ";
    *out += "{\"part\": " + std::to_string(bug.part + 1) +
            ", \"line\": " + std::to_string(bug.line) + ", \"text\": ";
    plan::AppendJsonString(out, bug.text);
    *out += "}";
  }
  *out += "],\n \"verdict\": \"";
  *out += VerdictName(result);
  *out += "\"}\n";
}

// Refuses before writing anything unless both trees are folders, OUT is neither inside nor around
// either tree, OUT is usable and the installation path fits; only then reads, compares, splits,
// writes and self-checks. Every refusal returns kExitNothing with a message in *error and leaves
// *out untouched.
int RunPack(const Arguments& arguments, EnterFolder enter, std::string* out,
            std::string* error) {
  Result result;
  result.old_tree = arguments.old_tree;
  result.new_tree = arguments.new_tree;
  result.out = arguments.out;
  for (const std::string* tree : {&result.old_tree, &result.new_tree}) {
    if (!IsDirectory(tree->c_str())) {
      *error = "velmora-pack: not a folder: " + *tree + "\n";
      return kExitNothing;
    }
    // Both directions refuse: OUT below a tree, or a tree below OUT.
    if (Inside(result.out, *tree) || Inside(*tree, result.out)) {
      *error =
          "velmora-pack: the update folder must lie outside OLD and "
          "NEW: " +
          result.out + "\n";
      return kExitNothing;
    }
  }
  if (!IsUsableOut(result.out)) {
    // IsUsableOut leaves LastError from its failing call; path-not-found means OUT's parent folder
    // is missing, any other value means OUT exists but is a file or has entries.
    const bool no_parent =
        platform::LastError() == platform::kErrorPathNotFound;
    *error = no_parent ? "velmora-pack: the folder to hold the update "
                         "folder is missing: "
                       : "velmora-pack: the update folder exists and is not "
                         "an empty folder: ";
    *error += result.out + "\n";
    return kExitNothing;
  }
  // The path-length refusals are judged under the longer of the two
  // installations: the one the update is meant for, and OLD, where the
  // self-check plans it.
  const std::string installation = arguments.install_dir != nullptr
                                       ? arguments.install_dir
                                       : kTypicalInstallDir;
  // On equal lengths the installation path is taken.
  const std::string& longer = installation.size() >= result.old_tree.size()
                                  ? installation
                                  : result.old_tree;
  char backup_dir[kPathCapacity];
  // backup_dir is filled only to test that the backup folder's path fits; its contents are not
  // used after this.
  if (longer.size() >= kInstallDirCapacity ||
      !FormatBackupDir(longer.c_str(), backup_dir, sizeof backup_dir)) {
    *error =
        "velmora-pack: the installation path is too long for the "
        "updater: " +
        longer + "\n";
    return kExitNothing;
  }

  // One Failure serves both reads; because of ||, NEW is not read once OLD fails.
  std::vector<Node> old_nodes;
  std::vector<Node> new_nodes;
  Failure failed;
  if (!ReadTree(result.old_tree, &old_nodes, &failed) ||
      !ReadTree(result.new_tree, &new_nodes, &failed)) {
    *error = "velmora-pack: " + plan::FailureText(failed) + "\n";
    return kExitNothing;
  }
  std::vector<Line> lines;
  if (!Compare(longer.c_str(), result.old_tree, old_nodes, result.new_tree,
               new_nodes, &lines, &result.cannot, &failed)) {
    *error = "velmora-pack: " + plan::FailureText(failed) + "\n";
    return kExitNothing;
  }
  // Splitting reports no failure; writing can, and then leaves OUT partly written.
  SplitIntoParts(result.out, lines, arguments.build, &result.parts);
  if (!WriteParts(result.out, result.parts, arguments.old_build,
                  arguments.build, &failed)) {
    *error = "velmora-pack: " + plan::FailureText(failed) +
             "; the update folder is incomplete: delete it\n";
    return kExitNothing;
  }
  // Runs against OLD after the parts are written and fills result's bugs, which then decide the
  // verdict and the exit status.
  CheckParts(result.old_tree, arguments.old_build, enter, &result);
  if (arguments.json) {
    WriteJson(result, out);
  } else {
    WriteText(result, out);
  }
  return ExitStatus(result);
}

// Makes the three paths absolute before RunPack; parsed then points into these local strings,
// which outlive the call.
int RunPackProgram(int count, char** arguments, AbsolutePath absolute,
                   EnterFolder enter, std::string* out, std::string* error) {
  Arguments parsed;
  if (!ParseArguments(count, arguments, &parsed)) {
    *error = kUsage;
    return kExitNothing;
  }
  // The self-check enters each part's folder: relative names would move.
  const std::string old_tree = absolute(parsed.old_tree);
  const std::string new_tree = absolute(parsed.new_tree);
  const std::string out_folder = absolute(parsed.out);
  parsed.old_tree = old_tree.c_str();
  parsed.new_tree = new_tree.c_str();
  parsed.out = out_folder.c_str();
  return RunPack(parsed, enter, out, error);
}

}  // namespace pack
