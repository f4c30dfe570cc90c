// The plan-against-run comparison that every plannable update run of the
// end-to-end scenarios goes through.
#include "plan_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "gtest/gtest.h"

namespace e2e {

namespace {

const Json kNullJson;

// The characters of the Windows-1252 bytes 0x80 to 0x9F; the five it
// leaves undefined read as the C1 controls of their own number.
constexpr unsigned kWindows1252High[32] = {
    0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021,
    0x2C6,  0x2030, 0x160,  0x2039, 0x152,  0x8D,   0x17D,  0x8F,
    0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};

// The Windows-1252 byte that reads as the character code, as the reports
// write each byte; false for a character no byte reads as.
bool ByteOfCharacter(unsigned code, char* byte) {
  if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) {
    *byte = static_cast<char>(code);
    return true;
  }
  for (unsigned k = 0; k < 32; ++k) {
    if (kWindows1252High[k] == code) {
      *byte = static_cast<char>(0x80 + k);
      return true;
    }
  }
  return false;
}

struct JsonParser {
  const std::string& s;
  std::size_t i = 0;

  void Blank() {
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) {
      ++i;
    }
  }
  bool Take(char c) {
    Blank();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool Word(const char* word, Json* value, Json::Kind kind, bool truth) {
    const std::string w = word;
    if (s.compare(i, w.size(), w) != 0) return false;
    i += w.size();
    value->kind = kind;
    value->boolean = truth;
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    for (;;) {
      if (i >= s.size()) return false;
      const char c = s[i++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (static_cast<unsigned char>(c) >= 0x80) {
        // A character in UTF-8, which the reports write for one byte.
        unsigned code = static_cast<unsigned char>(c);
        std::size_t more = code >= 0xE0 ? 2 : code >= 0xC0 ? 1 : 3;
        if (more > 2 || i + more > s.size()) return false;
        code &= more == 2 ? 0x0F : 0x1F;
        for (; more > 0; --more) {
          code = (code << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
        }
        char byte = 0;
        if (!ByteOfCharacter(code, &byte)) return false;
        *out += byte;
        continue;
      }
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i >= s.size()) return false;
      const char e = s[i++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          if (i + 4 > s.size()) return false;
          const unsigned long code =
              std::strtoul(s.substr(i, 4).c_str(), nullptr, 16);
          i += 4;
          // The reports escape controls only, each the reading of the
          // byte of its number.
          if (code > 0xFF) return false;
          *out += static_cast<char>(code);
          break;
        }
        default:
          return false;
      }
    }
  }
  bool Value(Json* value) {
    Blank();
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '{') {
      ++i;
      value->kind = Json::kObject;
      if (Take('}')) return true;
      do {
        std::string name;
        Blank();
        if (!String(&name) || !Take(':')) return false;
        if (!Value(&value->members[name])) return false;
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++i;
      value->kind = Json::kArray;
      if (Take(']')) return true;
      do {
        value->items.emplace_back();
        if (!Value(&value->items.back())) return false;
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      value->kind = Json::kString;
      return String(&value->text);
    }
    if (c == 't') return Word("true", value, Json::kBool, true);
    if (c == 'f') return Word("false", value, Json::kBool, false);
    if (c == 'n') return Word("null", value, Json::kNull, false);
    char* end = nullptr;
    value->number = std::strtod(s.c_str() + i, &end);
    if (end == s.c_str() + i) return false;
    i = static_cast<std::size_t>(end - s.c_str());
    value->kind = Json::kNumber;
    return true;
  }
};

std::string ReadFile(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  *exists = static_cast<bool>(in);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Paths as the harness sees them (UTF-8) with the letters of
// Windows-1252 in upper case, as Windows compares names: a to z, the
// Latin-1 letters but for the division sign, and y, s, oe, z with marks.
std::string Folded(const std::string& path) {
  std::string folded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const unsigned char next =
        i + 1 < path.size() ? static_cast<unsigned char>(path[i + 1]) : 0;
    if (c >= 'a' && c <= 'z') {
      folded += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC3 && next >= 0xA0 && next <= 0xBE && next != 0xB7) {
      folded += static_cast<char>(c);
      folded += static_cast<char>(next - 0x20);  // à..þ
      ++i;
    } else if (c == 0xC3 && next == 0xBF) {
      folded += "\xC5\xB8";  // ÿ
      ++i;
    } else if (c == 0xC5 && (next == 0xA1 || next == 0x93 || next == 0xBE)) {
      folded += static_cast<char>(c);
      folded += static_cast<char>(next - 1);  // š œ ž
      ++i;
    } else {
      folded += static_cast<char>(c);
    }
  }
  return folded;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return Folded(a) == Folded(b);
}

// The path that Win32 opens for a path as written: a folder on the way
// loses one trailing dot, the last component every trailing dot and space.
std::string TrimmedAsWin32(const std::string& path) {
  std::string trimmed;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("\\/", start);
    std::string part = path.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos) {
      if (part.size() > 1 && part.back() == '.' && part != "..") {
        part.pop_back();
      }
      trimmed += part + path[end];
      start = end + 1;
      continue;
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
      part.pop_back();
    }
    return trimmed + part;
  }
}

// A path as the tool wrote it, made relative to the sandbox's root with
// '/' separators; empty when it is not inside the installation.
std::string SandboxRelative(const Sandbox& box, const std::string& written) {
  const std::string tool_path = TrimmedAsWin32(written);
  const std::string prefix = box.ToolInstallDir();
  if (tool_path.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = tool_path.substr(prefix.size());
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string relative = "install";
  for (const std::string& part : [&] {
         std::vector<std::string> parts;
         std::string part;
         std::istringstream in(rest);
         while (std::getline(in, part, '/')) {
           if (!part.empty()) parts.push_back(part);
         }
         return parts;
       }()) {
    relative += "/" + part;
  }
  return relative;
}

// Both builds read their single-byte text as Windows-1252 and show it as
// Unicode: in file names on the disk (as UTF-8), and in the message blocks
// (UTF-8 natively, and from the trace that scripts/wine-run decodes). The
// plan holds the bytes the program handles (ParseJson gives them back);
// this gives what the harness sees of them.
std::string AsShown(const std::string& text) {
  std::string seen;
  for (const char c : text) {
    const unsigned byte = static_cast<unsigned char>(c);
    const unsigned code =
        (byte >= 0x80 && byte < 0xA0) ? kWindows1252High[byte - 0x80] : byte;
    if (code < 0x80) {
      seen += static_cast<char>(code);
    } else if (code < 0x800) {
      seen += static_cast<char>(0xC0 | (code >> 6));
      seen += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      seen += static_cast<char>(0xE0 | (code >> 12));
      seen += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      seen += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return seen;
}

using Tree = std::vector<std::pair<std::string, std::string>>;

const std::string* Find(const Tree& tree, const std::string& relative) {
  for (const auto& entry : tree) {
    if (SameIgnoringCase(entry.first, relative)) return &entry.second;
  }
  return nullptr;
}

std::string Describe(const std::set<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += "  " + path + "\n";
  return text;
}

}  // namespace

const Json& Json::operator[](const std::string& name) const {
  const auto found = members.find(name);
  return found == members.end() ? kNullJson : found->second;
}

bool ParseJson(const std::string& text, Json* value) {
  JsonParser parser{text};
  if (!parser.Value(value)) return false;
  parser.Blank();
  return parser.i == text.size();
}

std::vector<std::string> PlannerCommand() {
  const char* planner = std::getenv("VELMORA_PLAN");
  if (planner == nullptr) return {};
  return SplitWords(planner);
}

bool RunIsPlannable(const std::vector<std::string>& args,
                    const RunOptions& options) {
  if (PlannerCommand().empty() || !options.tool.empty() ||
      options.file_size_limit != 0 || options.kill_after_microseconds >= 0 ||
      options.kill_when || !options.overlap_name.empty() ||
      !options.folder.empty()) {
    return false;
  }
  // An unattended run's messages go to its log, not to standard error.
  if (AsksForAnUnattendedRun(args)) return false;
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  if (joined.empty()) return true;
  // Removal, or what either build might take for it.
  const unsigned char first = static_cast<unsigned char>(joined[0]);
  if (first <= ' ') return false;
  return !SameIgnoringCase(joined.substr(0, 6), "remove");
}

PlanCheck PlanBeforeRun(const Sandbox& box, const RunOptions& options) {
  PlanCheck check;
  check.tree_before = box.Tree();
  bool registry_existed = false;
  const std::string registry_before =
      ReadFile(box.registry(), &registry_existed);

  std::vector<std::string> command = PlannerCommand();
  command.push_back("--json");
  RunOptions plan_options;
  plan_options.tool = command;
  plan_options.environment = options.environment;
  const RunResult planned = box.Run({}, plan_options);
  check.exit_code = planned.exit_code;

  EXPECT_EQ(box.Tree(), check.tree_before) << "the plan changed files";
  bool registry_exists = false;
  const std::string registry_after = ReadFile(box.registry(), &registry_exists);
  EXPECT_EQ(registry_exists, registry_existed)
      << "the plan made or removed the registry file";
  EXPECT_TRUE(registry_after == registry_before)
      << "the plan changed the registry file";
  EXPECT_TRUE(planned.err.empty()) << "the plan wrote to standard error:\n"
                                   << planned.err;
  EXPECT_TRUE(planned.exit_code >= 0 && planned.exit_code <= 3)
      << "plan exit code " << planned.exit_code;
  check.planned =
      ParseJson(planned.out, &check.plan) && check.plan.kind == Json::kObject;
  EXPECT_TRUE(check.planned) << "the plan is not JSON:\n" << planned.out;

  if (const char* log = std::getenv("VELMORA_PLAN_LOG")) {
    if (FILE* out = std::fopen(log, "a")) {
      const auto* test =
          ::testing::UnitTest::GetInstance()->current_test_info();
      std::fprintf(out, "%s.%s\n", test->test_suite_name(), test->name());
      std::fclose(out);
    }
  }
  return check;
}

void CompareRunWithPlan(const Sandbox& box, const PlanCheck& check,
                        const RunResult& run) {
  if (!check.planned) return;
  const Json& plan = check.plan;
  const std::string verdict = plan["verdict"].text;
  const std::vector<Json>& messages = plan["messages"].items;
  SCOPED_TRACE("plan verdict " + verdict);

  // Where the plan warns that a folder has too little room, which copy
  // runs out of it depends on what else the disk holds by then: the plan
  // can only say that one will, and the run must show it.
  for (const Json& need : plan["space"].items) {
    if (need["free"].kind == Json::kNumber &&
        need["needed"].number > need["free"].number) {
      bool disk_full_shown = false;
      for (const auto& message : run.messages) {
        if (message.text.find("error=112") != std::string::npos) {
          disk_full_shown = true;
        }
      }
      EXPECT_TRUE(disk_full_shown)
          << "the plan warned of too little room in " << need["folder"].text
          << " and the run showed no full disk";
      return;
    }
  }

  // The messages, in order.
  EXPECT_EQ(messages.size(), run.messages.size())
      << "planned and shown messages differ in number";
  for (std::size_t i = 0; i < messages.size() && i < run.messages.size(); ++i) {
    EXPECT_EQ(messages[i]["caption"].text, run.messages[i].caption)
        << "message " << i;
    const std::string planned = AsShown(messages[i]["text"].text);
    EXPECT_TRUE(TextMatches(planned, run.messages[i].text))
        << "message " << i << " planned:\n"
        << planned << "\nshown:\n"
        << run.messages[i].text;
  }

  // The exit status says what the messages say.
  const bool failure_shown =
      std::any_of(messages.begin(), messages.end(), [](const Json& message) {
        return message["caption"].text != "Velmora4 Update" ||
               message["text"].text.compare(0, 5, "ERROR") == 0 ||
               message["text"].text.compare(0, 13, "Update error:") == 0;
      });
  if (failure_shown) {
    EXPECT_GE(check.exit_code, 2) << "a failure is planned";
  } else if (verdict == "clean") {
    EXPECT_EQ(check.exit_code, 0);
  }

  // The files: every change planned, every planned install made.
  const Tree after = box.Tree();
  const Tree& before = check.tree_before;
  std::set<std::string> planned_paths;
  // What each install of the run put in place, for a later entry that
  // backs the same file up under another letter case.
  Tree installed;
  for (const Json& entry : plan["entries"].items) {
    const std::string outcome = entry["outcome"].text;
    const std::string target =
        AsShown(SandboxRelative(box, entry["target"].text));
    std::string module = AsShown(entry["module"].text);
    std::replace(module.begin(), module.end(), '\\', '/');
    if (outcome == "install") {
      EXPECT_FALSE(target.empty())
          << "install outside the installation: " << entry["target"].text;
      planned_paths.insert(target);
      const std::string* source = Find(before, "update/" + module);
      const std::string* now = Find(after, target);
      EXPECT_TRUE(now != nullptr) << "planned install missing: " << target;
      if (source != nullptr && now != nullptr) {
        EXPECT_TRUE(*now == *source)
            << target << " does not hold update/" << module;
      }
    }
    if (entry["backup"].boolean && check.exit_code != 3 &&
        (verdict != "blocked" && verdict != "refused")) {
      const std::string backup = "install/Backup/" + module;
      planned_paths.insert(backup);
      const std::string* earlier = Find(installed, target);
      const std::string* old =
          earlier != nullptr ? earlier : Find(before, target);
      const std::string* now = Find(after, backup);
      EXPECT_TRUE(old != nullptr && now != nullptr && *old == *now)
          << "planned backup " << backup << " does not hold the old " << target;
    }
    if (outcome == "install") {
      const std::string* source = Find(before, "update/" + module);
      // The latest first, for Find.
      if (source != nullptr)
        installed.insert(installed.begin(), {target, *source});
    }
  }
  for (const auto& entry : after) {
    if (entry.second == "d" || entry.first.compare(0, 8, "install/") != 0) {
      continue;
    }
    const std::string* old = Find(before, entry.first);
    if (old != nullptr && *old == entry.second) continue;
    bool planned = false;
    for (const std::string& path : planned_paths) {
      if (SameIgnoringCase(path, entry.first)) planned = true;
    }
    EXPECT_TRUE(planned) << "unplanned change: " << entry.first
                         << "\nplanned:\n"
                         << Describe(planned_paths);
  }
  for (const auto& entry : before) {
    // A run clears the temporaries that a killed run left beside its
    // targets; they were never modules.
    if (entry.first.find("/.velmora-copy-") != std::string::npos) continue;
    if (entry.second != "d" && Find(after, entry.first) == nullptr) {
      ADD_FAILURE() << "the run removed " << entry.first;
    }
  }
}

}  // namespace e2e
