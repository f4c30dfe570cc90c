// velmora-plan's pure parts: the notes on the manifest's traps, found from
// the manifest's bytes, and the JSON writer.
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "plan/plan.h"

namespace {

using plan::Note;

// A manifest line the updater never reads. It carries the line's number, its module word, and
// which of the two reasons dropped it.
struct IgnoredLine {
  unsigned line;
  std::string module;
  unsigned note;  // kNoteAfterEntry50 or kNoteAfterCtrlZ
};

// notes holds one bitmask for each piece the scan reads, in reading order. ignored lists the
// dropped lines, those after entry 50 first, then those after a Ctrl-Z, matching how the test
// joins the two lists.
struct NotesCase {
  const char* name;
  std::string manifest;
  const char* existing_folder;  // an installed folder, or null
  std::vector<unsigned> notes;  // of each entry read, in order
  std::vector<IgnoredLine> ignored;
};

std::string Lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += "m" + std::to_string(i) + ".txt root\n";
  return text;
}

std::vector<NotesCase> NotesCases() {
  // A line of exactly 998 characters yields its piece plus an empty piece for the break. Both get
  // kNoteLineCut, and the empty one also gets kNoteEmptyModuleName. When the text runs on instead,
  // the second piece holds the rest of the line.
  const std::string cut(998, 'x');
  return {
      {"plain", "core.dll elmdll\nvelmora.exe root\n", nullptr, {0, 0}, {}},
      {"dll in capitals",
       "core.DLL elmdll\n",
       nullptr,
       {plan::kNoteExtensionCase},
       {}},
      {"exe in mixed case",
       "velmora.Exe root\n",
       nullptr,
       {plan::kNoteExtensionCase},
       {}},
      {"other extension in capitals is no trap",
       "notes.TXT root\n",
       nullptr,
       {0},
       {}},
      {"ROOT", "notes.txt ROOT\n", nullptr, {plan::kNoteFolderCase}, {}},
      {"ElmDll", "core.dll ElmDll\n", nullptr, {plan::kNoteFolderCase}, {}},
      {"installed folder in other case",
       "a.txt Data\n",
       "data",
       {plan::kNoteFolderCase},
       {}},
      {"installed folder as it is", "a.txt data\n", "data", {0}, {}},
      {"_AddModule in any case", "a.dll elmdll _addMODULE\n", nullptr, {0}, {}},
      {"another action word",
       "a.dll elmdll AddModule\n",
       nullptr,
       {plan::kNoteActionWord},
       {}},
      {"action word on a build number",
       "_BuildNumber 4.2 x\n",
       nullptr,
       {plan::kNoteActionWord},
       {}},
      {"_buildnumber is a module",
       "_buildNumber 4.2\n",
       nullptr,
       {plan::kNoteBuildNumberCase},
       {}},
      {"blank line",
       "a.txt root\n\n",
       nullptr,
       {0, plan::kNoteEmptyModuleName},
       {}},
      {"line of exactly 998 characters",
       cut + "\nb.txt root\n",
       nullptr,
       {plan::kNoteLineCut, plan::kNoteLineCut | plan::kNoteEmptyModuleName, 0},
       {}},
      {"line longer than 998 characters",
       cut + "tail root\n",
       nullptr,
       {plan::kNoteLineCut, plan::kNoteLineCut},
       {}},
      {"lone CR joins two words",
       "a.dll\relmdll\n",
       nullptr,
       {plan::kNoteCrJoins},
       {}},
      {"CR LF line end", "a.dll elmdll\r\n", nullptr, {0}, {}},
      {"CR between blanks", "a.dll \r elmdll\n", nullptr, {0}, {}},
      {"words after a zero byte",
       std::string("a.dll\0 elmdll\n", 14),
       nullptr,
       {plan::kNoteAfterZeroByte},
       {}},
      {"zero byte at the end",
       std::string("a.dll elmdll\0\n", 14),
       nullptr,
       {0},
       {}},
      {"text after a Ctrl-Z",
       "a.txt root\x1a b.txt root\nc.txt root\n",
       nullptr,
       {0},
       {{1, "b.txt", plan::kNoteAfterCtrlZ},
        {2, "c.txt", plan::kNoteAfterCtrlZ}}},
      {"Ctrl-Z at the end", "a.txt root\n\x1a\n", nullptr, {0}, {}},
      {"fifty lines", Lines(50), nullptr, std::vector<unsigned>(50, 0), {}},
      {"line 51 and after",
       Lines(52),
       nullptr,
       std::vector<unsigned>(50, 0),
       {{51, "m51.txt", plan::kNoteAfterEntry50},
        {52, "m52.txt", plan::kNoteAfterEntry50}}},
  };
}

class Notes : public ::testing::TestWithParam<NotesCase> {};

// Each piece the scan read is judged on its own. TrapNotes combines the entry, the facts found
// from the bytes, and the installed folder name into one bitmask.
TEST_P(Notes, FollowTheUpdatersReading) {
  const NotesCase& c = GetParam();
  plan::ManifestScan scan;
  plan::ScanManifest(reinterpret_cast<const unsigned char*>(c.manifest.data()),
                     c.manifest.size(), &scan);
  std::vector<unsigned> notes;
  for (const plan::ScannedPiece& piece : scan.read) {
    notes.push_back(
        plan::TrapNotes(piece.entry, piece.facts, c.existing_folder));
  }
  EXPECT_EQ(notes, c.notes);

  std::vector<std::pair<unsigned, std::string>> want, got;
  // The two reasons are counted apart. got joins both lists, so only the separate sizes show that
  // each line went to the right one.
  std::size_t after_50 = 0, after_ctrl_z = 0;
  for (const IgnoredLine& line : c.ignored) {
    want.emplace_back(line.line, line.module);
    (line.note == plan::kNoteAfterEntry50 ? after_50 : after_ctrl_z) += 1;
  }
  // The lines after entry 50 are added first, then those after a Ctrl-Z. want must list them in
  // that order.
  for (const UpdateEntry& entry : scan.after_entry_50) {
    got.emplace_back(entry.line, entry.module_name);
  }
  for (const UpdateEntry& entry : scan.after_ctrl_z) {
    got.emplace_back(entry.line, entry.module_name);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(scan.after_entry_50.size(), after_50);
  EXPECT_EQ(scan.after_ctrl_z.size(), after_ctrl_z);
}

// gtest accepts only letters, digits and underscores in a test name. Every other character becomes
// '_', so "dll in capitals" runs as dll_in_capitals.
INSTANTIATE_TEST_SUITE_P(
    Traps, Notes, ::testing::ValuesIn(NotesCases()),
    [](const ::testing::TestParamInfo<NotesCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) {
        const char c = *p;
        // isalnum needs a value an unsigned char can hold. Passing a plain char with its high bit
        // set would give it a negative number.
        name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
      }
      return name;
    });

struct JsonCase {
  const char* name;
  std::string text;
  std::string json;
};

TEST(JsonString, ReadsEveryByteAsWindows1252AndEscapesControls) {
  const JsonCase cases[] = {
      {"plain", "core.dll", "\"core.dll\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line breaks and tab", "a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {"control bytes", std::string("\x01\x1f\x7f", 3),
       "\"\\u0001\\u001f\\u007f\""},
      // Two bytes that happen to be UTF-8 for é are two characters, and
      // a lone E9 is é: never alike.
      {"C3 A9", "caf\xc3\xa9", "\"caf\xc3\x83\xc2\xa9\""},
      {"lone E9", "caf\xe9", "\"caf\xc3\xa9\""},
      {"C7 86 AC", "\xc7\x86\xac", "\"\xc3\x87\xe2\x80\xa0\xc2\xac\""},
      {"euro sign and y with diaeresis", "\x80\x9f\xff",
       "\"\xe2\x82\xac\xc5\xb8\xc3\xbf\""},
      {"no-break space", "\xa0", "\"\xc2\xa0\""},
      {"the five bytes Windows-1252 leaves undefined", "\x81\x8d\x8f\x90\x9d",
       "\"\\u0081\\u008d\\u008f\\u0090\\u009d\""},
  };
  for (const JsonCase& c : cases) {
    std::string out;
    plan::AppendJsonString(&out, c.text);
    EXPECT_EQ(out, c.json) << c.name;
  }
}

// Two different names never print alike: every byte, alone or after any
// other, gives a string of its own.
TEST(JsonString, TwoDifferentNamesNeverPrintAlike) {
  // The first byte runs over 1 to 255. A second byte of 0 means the name has one byte only. That
  // gives 255 × 256 = 65,280 distinct names, 255 of one byte and 65,025 of two. An equal count of
  // distinct outputs shows that no two of them print alike.
  std::set<std::string> seen;
  std::size_t names = 0;
  for (int first = 1; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      std::string name(1, static_cast<char>(first));
      if (second != 0) name += static_cast<char>(second);
      std::string out;
      plan::AppendJsonString(&out, name);
      seen.insert(out);
      ++names;
    }
  }
  EXPECT_EQ(seen.size(), names);
}

TEST(JsonPlan, HoldsEveryFieldInItsForm) {
  plan::Plan p;
  p.installation = "C:\\Velmora";
  p.manifest = "C:\\Update\\vlmfile.upd";
  plan::PlannedEntry install;
  std::snprintf(install.entry.module_name, sizeof install.entry.module_name,
                "core.DLL");
  std::snprintf(install.entry.folder_word, sizeof install.entry.folder_word,
                "elmdll");
  install.entry.action_word[0] = '\0';
  install.entry.line = 1;
  install.entry.long_word = LongWord::kNone;
  install.outcome = plan::Outcome::kInstall;
  install.target = "C:\\Velmora\\elmdll\\core.DLL";
  install.replaces = true;
  install.notes = plan::kNoteExtensionCase;
  install.backup_kept = true;
  install.module_check = ModuleCheck::kVerified;
  install.base_check = BaseCheck::kNew;
  // fail and held start as copies of the entry before them. Each copy changes only the fields set
  // after it, so the three lines of expected output differ just there.
  plan::PlannedEntry fail = install;
  fail.backup_kept = false;
  fail.module_check = ModuleCheck::kUnchecked;
  fail.base_check = BaseCheck::kUnchecked;
  std::snprintf(fail.entry.module_name, sizeof fail.entry.module_name,
                "gone.txt");
  fail.entry.line = 2;
  fail.outcome = plan::Outcome::kFail;
  fail.error = 2;
  fail.backup = true;
  fail.notes = 0;
  fail.target = "C:\\Velmora\\elmdll\\gone.txt";
  plan::PlannedEntry held = fail;
  std::snprintf(held.entry.module_name, sizeof held.entry.module_name,
                "Velmora.exe");
  std::snprintf(held.entry.folder_word, sizeof held.entry.folder_word, "root");
  held.entry.line = 3;
  held.error = 32;
  held.backup = false;
  held.target = "C:\\Velmora\\Velmora.exe";
  // The fields are the process id, the program, and how it holds the file. The quote in the second
  // program name checks escaping both in the holders array and in the generated "why" text.
  platform::Holder runs = {412, "Velmora.exe", platform::HoldKind::kRuns};
  platform::Holder opens = {9, "scan\"me.exe", platform::HoldKind::kOpen};
  held.holders = {runs, opens};
  p.entries = {install, fail, held};
  // The trailing newline of the message text must come out as an escaped \n inside the JSON
  // string.
  p.messages = {{"Update WinMain", "CopyFile=gone.txt, error=2\n"}};
  p.check = VerifyVerdict::kVerified;
  p.verdict = plan::Verdict::kFailures;
  std::string out;
  plan::WriteJson(p, &out);
  EXPECT_EQ(
      out,
      "{\"installation\": \"C:\\\\Velmora\", \"manifest\": "
      "\"C:\\\\Update\\\\vlmfile.upd\",\n"
      " \"entries\": [\n"
      "  {\"line\": 1, \"module\": \"core.DLL\", \"folder\": \"elmdll\", "
      "\"action\": \"\", \"outcome\": \"install\", \"target\": "
      "\"C:\\\\Velmora\\\\elmdll\\\\core.DLL\", "
      "\"backup\": false, \"error\": null, \"backup_kept\": true, \"holders\": "
      "[], \"notes\": [\"extension-case\"], \"why\": \"replaces "
      "C:\\\\Velmora\\\\elmdll\\\\core.DLL, "
      "keeping the backup: the installed copy is already this module\", "
      "\"module_check\": "
      "\"verified\", \"base_check\": \"new\"},\n"
      "  {\"line\": 2, \"module\": \"gone.txt\", \"folder\": \"elmdll\", "
      "\"action\": \"\", \"outcome\": \"fail\", \"target\": "
      "\"C:\\\\Velmora\\\\elmdll\\\\gone.txt\", "
      "\"backup\": true, \"error\": 2, \"backup_kept\": false, \"holders\": "
      "[], \"notes\": [], \"why\": \"the copy to "
      "C:\\\\Velmora\\\\elmdll\\\\gone.txt "
      "fails with error 2: the module is missing from the update folder\", "
      "\"module_check\": null, \"base_check\": null},\n"
      "  {\"line\": 3, \"module\": \"Velmora.exe\", \"folder\": \"root\", "
      "\"action\": \"\", \"outcome\": \"fail\", \"target\": "
      "\"C:\\\\Velmora\\\\Velmora.exe\", "
      "\"backup\": false, \"error\": 32, \"backup_kept\": false, \"holders\": "
      "[{\"program\": \"Velmora.exe\", \"process_id\": 412, \"how\": "
      "\"runs\"}, "
      "{\"program\": \"scan\\\"me.exe\", \"process_id\": 9, \"how\": "
      "\"open\"}], "
      "\"notes\": [], \"why\": \"the copy to C:\\\\Velmora\\\\Velmora.exe "
      "fails with error 32: in use, held by Velmora.exe (process 412), which "
      "runs it, and by scan\\\"me.exe (process 9), which has it open\", "
      "\"module_check\": "
      "null, \"base_check\": null}],\n"
      " \"messages\": [\n"
      "  {\"caption\": \"Update WinMain\", \"text\": \"CopyFile=gone.txt, "
      "error=2\\n\"}],\n"
      " \"space\": [],\n"
      " \"check\": \"verified\", \"check_subject\": \"\",\n"
      " \"verdict\": \"failures\"}\n");
  // The verdict was set by hand to kFailures, and ExitStatus maps it to kExitFailure.
  EXPECT_EQ(plan::ExitStatus(p), plan::kExitFailure);
}

// Failures outrank notes. A failure is a kFail outcome or a folder that needs more than its free
// bytes. Equal amounts fit, so a need of 100 against 100 free is clean and 101 fails. kBlocks and
// kRefused give their own verdicts. A skip, an ignored line, any note, or a build number not
// stored gives "with notes", with statuses 0, 1 and 2 in turn.
TEST(PlanVerdict, FailuresThenNotesThenClean) {
  struct Case {
    const char* name;
    std::vector<plan::Outcome> outcomes;
    unsigned notes;           // on the first entry
    bool stored;              // of build-number entries
    unsigned long long need;  // bytes one folder needs, against 100 free
    plan::Verdict verdict;
    int status;
  };
  using plan::Outcome;
  using plan::Verdict;
  const Case cases[] = {
      {"all installed",
       {Outcome::kInstall, Outcome::kBuildNumber},
       0,
       true,
       100,
       Verdict::kClean,
       0},
      {"one skipped",
       {Outcome::kInstall, Outcome::kSkip},
       0,
       true,
       0,
       Verdict::kWithNotes,
       1},
      {"one ignored",
       {Outcome::kInstall, Outcome::kIgnored},
       0,
       true,
       0,
       Verdict::kWithNotes,
       1},
      {"a note",
       {Outcome::kInstall},
       plan::kNoteActionWord,
       true,
       0,
       Verdict::kWithNotes,
       1},
      {"empty build number",
       {Outcome::kBuildNumber},
       0,
       false,
       0,
       Verdict::kWithNotes,
       1},
      {"a copy fails",
       {Outcome::kSkip, Outcome::kFail},
       0,
       true,
       0,
       Verdict::kFailures,
       2},
      {"no room", {Outcome::kInstall}, 0, true, 101, Verdict::kFailures, 2},
      {"blocked",
       {Outcome::kStopped, Outcome::kBlocks},
       0,
       true,
       0,
       Verdict::kBlocked,
       2},
      {"refused",
       {Outcome::kRefused, Outcome::kStopped},
       0,
       true,
       0,
       Verdict::kRefused,
       2},
  };
  for (const Case& c : cases) {
    plan::Plan p;
    for (Outcome outcome : c.outcomes) {
      plan::PlannedEntry entry;
      entry.outcome = outcome;
      entry.stored = c.stored;
      p.entries.push_back(entry);
    }
    // The notes go on the first entry only. Every case has at least one entry, so index 0 always
    // exists.
    p.entries[0].notes = c.notes;
    plan::SpaceNeed need;
    need.folder = "C:\\Velmora";
    need.needed = c.need;
    // Each plan gets one folder with 100 bytes known to be free, so only need decides whether
    // space is a failure.
    need.free = 100;
    need.free_known = true;
    p.space.push_back(need);
    p.verdict = plan::JudgePlan(p);
    EXPECT_EQ(p.verdict, c.verdict) << c.name;
    EXPECT_EQ(plan::ExitStatus(p), c.status) << c.name;
  }
}

TEST(PlanArguments, TakeTheUsageAndNothingElse) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    const char* install;
    bool json;
    const char* folder;
  };
  // At most one folder word is taken, and "-" counts as a folder. --install needs a value and may
  // appear once. --json may come anywhere, and an unknown option is refused. Fields the words do
  // not set stay null or false.
  const Case cases[] = {
      {{}, true, nullptr, false, nullptr},
      {{"--json"}, true, nullptr, true, nullptr},
      {{"--install", "/opt/v", "upd"}, true, "/opt/v", false, "upd"},
      {{"upd", "--json", "--install", "D"}, true, "D", true, "upd"},
      {{"--install"}, false, nullptr, false, nullptr},
      {{"a", "b"}, false, nullptr, false, nullptr},
      {{"--install", "a", "--install", "b"}, false, nullptr, false, nullptr},
      {{"--verbose"}, false, nullptr, false, nullptr},
      {{"-"}, true, nullptr, false, "-"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    plan::Arguments parsed;
    const bool ok = plan::ParseArguments(static_cast<int>(argv.size()),
                                         argv.data(), &parsed);
    ASSERT_EQ(ok, c.ok) << ::testing::PrintToString(c.words);
    // A refused parse says nothing about the fields, so they are checked only when the words were
    // accepted.
    if (!ok) continue;
    EXPECT_STREQ(parsed.install, c.install);
    EXPECT_EQ(parsed.json, c.json);
    EXPECT_STREQ(parsed.update_folder, c.folder);
  }
}

}  // namespace
