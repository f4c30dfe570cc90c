// The end-to-end harness: sandboxes and tool runs.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "plan_check.h"
#include "platform/posix/regfile.h"

namespace e2e {
namespace {

// The registry key that WriteRegistryPath writes under and that RegistryValue and
// RegistryKeyExists look up; the doubled backslashes are C escapes, so the key holds single
// separators.
constexpr char kSettingsKey[] =
    "HKEY_USERS\\.DEFAULT\\Software\\Corvane\\Velmora";
// Upper bound on one tool run: RunTool polls until it passes, then kills the tool, waits for it
// and records a test failure.
constexpr int kRunTimeoutSeconds = 180;
// The Windows build's message texts reach the harness through Wine's trace,
// which keeps about 289 characters of the text written with C escapes (a
// line break counts two, a byte above 0x7e five). A text longer than that
// is compared by the start that arrived, which must not be much shorter.
constexpr std::size_t kLongestTracedText = 288;
// An expected text whose escaped length exceeds kLongestTracedText also matches a strict prefix of
// itself, but only if that prefix has at least this many escaped characters; a shorter start fails
// the match.
constexpr std::size_t kShortestTracedStart = 200;

// Counts characters as the trace writes them. Line break, carriage return, tab, backslash and
// double quote take two, other bytes below 0x20 or above 0x7e take five, and the rest take one.
// For example, "a\n\xff" counts 1 + 2 + 5 = 8.
std::size_t EscapedLength(const std::string& text) {
  std::size_t length = 0;
  for (const char c : text) {
    // The cast comes before the range test so that bytes above 0x7f, which are negative in a
    // signed char, fall in the above-0x7e case.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t' || c == '\\' || c == '"') {
      length += 2;
    } else if (byte < 0x20 || byte > 0x7e) {
      length += 5;
    } else {
      length += 1;
    }
  }
  return length;
}

// Returns the file's bytes unchanged. A missing or unreadable file gives an empty string, which
// RunTool relies on for output and exit files that were never written.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Deletes a path recursively without following symbolic links. Each folder is first made
// owner-accessible so that read-only folders left by a scenario can still be emptied; every
// failure is ignored.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // The dot entries are skipped because following them would recurse forever.
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Appends every entry under base/relative, depth first and in sorted name order, so two walks of
// equal trees give equal vectors. Folders appear as "name/" paired with "d", and files as their
// path paired with their whole content.
void Walk(const std::string& base, const std::string& relative,
          std::vector<std::pair<std::string, std::string>>* out) {
  // An empty relative walks base itself and yields paths relative to it, such as "a/b".
  const std::string path = relative.empty() ? base : base + "/" + relative;
  DIR* dir = opendir(path.c_str());
  // A path that is not a readable folder adds nothing.
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir order depends on the file system, so the names are sorted before descending.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // An entry that vanished between readdir and lstat is skipped.
    if (lstat((base + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The trailing slash keeps a folder apart from a file of the same name whose content is "d".
      out->emplace_back(rel + "/", "d");
      Walk(base, rel, out);
    } else {
      out->emplace_back(rel, ReadWholeFile(base + "/" + rel));
    }
  }
}

// The process that runs the tool itself: the one the harness started, or
// under Wine the Windows process that scripts/wine-run started and named in
// the pid file. 0 while that is not known yet.
pid_t ToolProcess(pid_t started, const std::string& pid_path) {
  // Natively the forked child execs the tool directly, so the started pid is the tool's.
  if (!ToolSeesWindowsPaths()) return started;
  std::ifstream in(pid_path);
  long pid = 0;
  // An absent, empty or unparsable pid file means the Windows process is not known yet, and the
  // polling callers try again on the next pass.
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

// Splits on whitespace with no quoting, so a command word cannot contain a space; "wine-run
// tool.exe" gives two words.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Parses standard error as a sequence of blocks: a "+-- caption" line, text lines each "| text" or
// a bare "|" for an empty line, and a closing "+--". Returns false on any other line, on an
// unclosed block or on output that does not end with a line break. Empty output gives true with no
// messages.
bool ParseMessages(const std::string& err, std::vector<Message>* messages) {
  messages->clear();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) return false;  // every line ends
    lines.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size();) {
    // rfind from position 0 tests only for the prefix.
    if (lines[i].rfind("+-- ", 0) != 0) return false;
    Message message;
    message.caption = lines[i].substr(4);
    bool first = true;
    // Reaching the end of the lines before the closing "+--" means the block was never closed.
    for (++i;; ++i) {
      if (i == lines.size()) return false;
      const std::string& line = lines[i];
      if (line == "+--") break;
      std::string text_line;
      if (line == "|") {
        text_line = "";
      } else if (line.rfind("| ", 0) == 0) {
        text_line = line.substr(2);
      } else {
        return false;
      }
      // Lines are joined without a trailing break; for example, "| a", "|", "| b" give the text
      // "a\n\nb".
      if (!first) message.text += '\n';
      message.text += text_line;
      first = false;
    }
    // Steps past the closing line to the next block's caption.
    ++i;
    messages->push_back(message);
  }
  return true;
}

// Only the exact value "windows" selects Windows paths; unset or any other value means native
// paths.
bool ToolSeesWindowsPaths() {
  const char* style = std::getenv("VELMORA_TOOL_PATHS");
  return style != nullptr && std::string(style) == "windows";
}

// Exact equality always matches. Natively, or when the expected text fits the trace, nothing else
// does. Otherwise a strict prefix of the expected text matches if it is at least
// kShortestTracedStart escaped characters long.
bool TextMatches(const std::string& expected, const std::string& actual) {
  if (expected == actual) return true;
  if (!ToolSeesWindowsPaths()) return false;
  if (EscapedLength(expected) <= kLongestTracedText) return false;
  return EscapedLength(actual) >= kShortestTracedStart &&
         actual.size() < expected.size() &&
         expected.compare(0, actual.size(), actual) == 0;
}

// Registry string data is the text's bytes followed by one zero byte, so "ab" gives 'a', 'b', 0.
std::vector<unsigned char> SzData(const std::string& text) {
  std::vector<unsigned char> data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

Sandbox::Sandbox() : Sandbox(0) {}

Sandbox::Sandbox(int depth) : Sandbox(depth, "") {}

Sandbox::Sandbox(const std::string& base) : Sandbox(0, base) {}

// Creates a unique folder under base, or TMPDIR, or /tmp, then depth nested levelN folders inside
// it. root_ is the innermost folder, where install and update are made, and outer_ is the top that
// the destructor removes.
Sandbox::Sandbox(int depth, const std::string& base) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (!base.empty() ? base : std::string(tmp != nullptr ? tmp : "/tmp")) +
      "/velmora-e2e-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp fills in the XXXXXX in place, so buffer holds the created name. A failure is recorded,
  // but construction carries on.
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  outer_ = buffer.data();
  root_ = outer_;
  // For example, depth 2 gives root_ = outer_ + "/level1/level2".
  for (int level = 1; level <= depth; ++level) {
    root_ += "/level" + std::to_string(level);
    if (mkdir(root_.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot make folder " << root_;
    }
  }
  MakeFolder("install");
  MakeFolder("update");
}

Sandbox::~Sandbox() {
  // Setting VELMORA_KEEP_SANDBOX to any value keeps the files for inspection.
  if (std::getenv("VELMORA_KEEP_SANDBOX") == nullptr) RemoveTree(outer_);
}

// Maps a Unix path onto Wine's Z: drive, which exposes the Unix root, so "/tmp/x" becomes
// "Z:\tmp\x".
std::string WindowsPath(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

// The form in which the tool sees a sandbox path, which is how paths appear in its messages.
std::string ToolPath(const std::string& path) {
  return ToolSeesWindowsPaths() ? WindowsPath(path) : path;
}

std::string Sandbox::ToolInstallDir() const { return ToolPath(install()); }

// Creates or overwrites the file under root_; a write error records a test failure instead of
// throwing.
void Sandbox::Write(const std::string& relative, const std::string& content) {
  const std::string path = root_ + "/" + relative;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void Sandbox::MakeFolder(const std::string& relative) {
  const std::string path = root_ + "/" + relative;
  // An existing folder is accepted, so the same path can be made twice.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "cannot make folder " << path;
  }
}

// Adds nested folders with names made of 'L' under install until the absolute path is exactly
// length characters long, and returns it relative to root_. For example, with install() at 30
// characters and length 100, the first part is 60 (size 91) and the second is 8 (size 100).
std::string Sandbox::MakeFolderOfLength(std::size_t length) {
  constexpr std::size_t kLongestPart = 60;
  std::string relative = "install";
  std::size_t size = install().size();
  while (size < length) {
    // Each part costs a separator; never leave a remainder of one, which
    // could not hold a name.
    std::size_t part = std::min(kLongestPart, length - size - 1);
    // For example, with 62 characters left, a part of 60 would leave 1, which is room only for a
    // separator. Taking 59 leaves 2: a separator and a one-letter name.
    if (length - size - 1 - part == 1) --part;
    relative += "/" + std::string(part, 'L');
    size += part + 1;
    MakeFolder(relative);
  }
  // A length shorter than install() itself never runs the loop and is reported here.
  if (size != length) ADD_FAILURE() << "cannot make a path of " << length;
  return relative;
}

std::string Sandbox::Read(const std::string& relative) const {
  return ReadWholeFile(root_ + "/" + relative);
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool Sandbox::Exists(const std::string& relative) const {
  struct stat st;
  return lstat((root_ + "/" + relative).c_str(), &st) == 0;
}

// Uses stat, which follows links, so a link to a folder counts as a folder; a missing path does
// not.
bool Sandbox::IsFolder(const std::string& relative) const {
  struct stat st;
  return stat((root_ + "/" + relative).c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// Clears the write bits for owner, group and others and keeps every other mode bit.
void Sandbox::SetReadOnly(const std::string& relative) {
  const std::string path = root_ + "/" + relative;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 ||
      chmod(path.c_str(), st.st_mode & ~static_cast<mode_t>(0222)) != 0) {
    ADD_FAILURE() << "cannot make read-only " << path;
  }
}

// A path is read-only only if no write bit is set; a missing path gives false.
bool Sandbox::IsReadOnly(const std::string& relative) const {
  struct stat st;
  return stat((root_ + "/" + relative).c_str(), &st) == 0 &&
         (st.st_mode & 0222) == 0;
}

// Reads user.DOSATTRIB as a hexadecimal number and keeps only the bits in 0x6; a missing attribute
// gives 0. One byte of the buffer is held back for the terminator added after the read.
unsigned Sandbox::DosAttributes(const std::string& relative) const {
  char value[64];
  const ssize_t size = getxattr((root_ + "/" + relative).c_str(),
                                "user.DOSATTRIB", value, sizeof value - 1);
  if (size <= 0) return 0;
  value[size] = '\0';
  return static_cast<unsigned>(std::strtoul(value, nullptr, 16)) & 0x6u;
}

// The modification time in microseconds, with leftover nanoseconds truncated, or -1 when the path
// cannot be stat'ed.
long long Sandbox::ModifiedMicroseconds(const std::string& relative) const {
  struct stat st;
  if (stat((root_ + "/" + relative).c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000 +
         st.st_mtim.tv_nsec / 1000;
}

// Stores the bits as a "0x" hexadecimal string without a terminator, the form that DosAttributes
// parses.
void Sandbox::SetDosAttributes(const std::string& relative, unsigned bits) {
  const std::string path = root_ + "/" + relative;
  char value[16];
  std::snprintf(value, sizeof value, "0x%x", bits);
  if (setxattr(path.c_str(), "user.DOSATTRIB", value, std::strlen(value), 0) !=
      0) {
    ADD_FAILURE() << "cannot set user.DOSATTRIB on " << path << ": "
                  << std::strerror(errno);
  }
}

// Entries under install come before those under update, and each path keeps its top folder, as in
// "install/a".
std::vector<std::pair<std::string, std::string>> Sandbox::Tree() const {
  std::vector<std::pair<std::string, std::string>> tree;
  Walk(root_, "install", &tree);
  Walk(root_, "update", &tree);
  return tree;
}

// Paths are relative to the given folder itself.
std::vector<std::pair<std::string, std::string>> TreeAt(
    const std::string& path) {
  std::vector<std::pair<std::string, std::string>> tree;
  Walk(path, "", &tree);
  return tree;
}

// An empty relative walks all of root_.
std::vector<std::pair<std::string, std::string>> Sandbox::TreeOf(
    const std::string& relative) const {
  std::vector<std::pair<std::string, std::string>> tree;
  Walk(relative.empty() ? root_ : root_ + "/" + relative, "", &tree);
  return tree;
}

// Writes a REGEDIT4 file with CRLF line ends that holds only the settings key and its Path value.
// Backslashes and double quotes are escaped, so "Z:\a" is stored as "Z:\\a".
void Sandbox::WriteRegistryPath(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  WriteRegistryText("REGEDIT4\r\n\r\n[" + std::string(kSettingsKey) +
                    "]\r\n\"Path\"=\"" + escaped + "\"\r\n\r\n");
}

// Replaces the whole registry file; no error is reported.
void Sandbox::WriteRegistryText(const std::string& text) {
  std::ofstream out(registry(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Copies the named value of the settings key into type and data. Returns false and leaves both
// untouched if the file does not parse or the key or the value is missing.
bool Sandbox::RegistryValue(const std::string& name, unsigned long* type,
                            std::vector<unsigned char>* data) const {
  const std::string text = ReadWholeFile(registry());
  regfile::Document document;
  if (!regfile::Parse(reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), &document)) {
    return false;
  }
  const regfile::Key* key = regfile::FindKey(&document, kSettingsKey);
  if (key == nullptr) return false;
  const regfile::Value* value = regfile::FindValue(*key, name);
  if (value == nullptr) return false;
  *type = value->type;
  *data = value->data;
  return true;
}

// True only when the file parses and holds the settings key, whatever values it has.
bool Sandbox::RegistryKeyExists() const {
  const std::string text = ReadWholeFile(registry());
  regfile::Document document;
  return regfile::Parse(reinterpret_cast<const unsigned char*>(text.data()),
                        text.size(), &document) &&
         regfile::FindKey(&document, kSettingsKey) != nullptr;
}

RunResult Sandbox::Run(const std::vector<std::string>& args) const {
  return Run(args, RunOptions());
}

RunResult Sandbox::Run(const std::vector<std::string>& args,
                       const RunOptions& options) const {
  // When the run can be planned, the expected effect is computed from the sandbox before the tool
  // runs and compared with the result afterwards.
  if (!RunIsPlannable(args, options)) return RunTool(args, options);
  const PlanCheck check = PlanBeforeRun(*this, options);
  const RunResult result = RunTool(args, options);
  CompareRunWithPlan(*this, check, result);
  return result;
}

namespace {

// True when the arguments ask for an unattended run, whose exit code is one
// of Windows Installer's numbers; every other run of the tool ends with 0.
bool MayEndWithAWindowsCode(const std::vector<std::string>& args) {
  // The comparison ignores case, so "/QN" counts, and one matching argument is enough.
  for (const std::string& arg : args) {
    std::string word = arg;
    for (char& c : word) c = static_cast<char>(std::tolower(c));
    for (const char* quiet : {"/quiet", "/qn", "/silent", "/verysilent", "/s",
                              "--quiet", "--silent"}) {
      if (word == quiet) return true;
    }
  }
  return false;
}

}  // namespace

// Forks and runs the tool command (options.tool, else VELMORA_TOOL split into words) with args
// appended. It runs in update or options.folder, reads from /dev/null and writes its output to
// files under root_. It polls until the tool ends, a kill fires or the timeout passes, then
// collects the results and removes the files.
RunResult Sandbox::RunTool(const std::vector<std::string>& args,
                           const RunOptions& options) const {
  RunResult result;
  std::vector<std::string> words = options.tool;
  if (words.empty()) {
    const char* tool = std::getenv("VELMORA_TOOL");
    if (tool == nullptr || *tool == '\0') {
      ADD_FAILURE() << "VELMORA_TOOL names no command";
      return result;
    }
    words = SplitWords(tool);
  }
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // execvp wants mutable char pointers; words outlives the exec, so the pointers stay valid.
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  // overlap_name keeps apart the files of runs that share a sandbox.
  const std::string out_path = root_ + "/.stdout" + options.overlap_name;
  const std::string err_path = root_ + "/.stderr" + options.overlap_name;
  const std::string pid_path = root_ + "/.pid" + options.overlap_name;
  const std::string exit_path = root_ + "/.exit" + options.overlap_name;
  // Stale pid and exit files from an earlier run would otherwise be read as this run's.
  unlink(pid_path.c_str());
  unlink(exit_path.c_str());
  const std::string wine_exit_path = WindowsPath(exit_path);
  const std::string dir =
      options.folder.empty() ? update() : root_ + "/" + options.folder;
  const std::string reg = registry();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(dir.c_str()) != 0 ||
        setenv("VELMORA_REGISTRY", reg.c_str(), 1) != 0) {
      // 126 marks a failure to set up the child before exec, and 127 below marks that exec itself
      // failed.
      _exit(126);
    }
    // Only a run that may end with more than 8 bits asks for the whole
    // code: the launcher that learns it costs Wine a process start.
    if (ToolSeesWindowsPaths() && MayEndWithAWindowsCode(args) &&
        setenv("VELMORA_WINE_EXIT_FILE", wine_exit_path.c_str(), 1) != 0) {
      _exit(126);
    }
    // The pid file is requested only when a callback needs the tool's process.
    if ((options.kill_when || options.started) &&
        setenv("VELMORA_WINE_PID_FILE", pid_path.c_str(), 1) != 0) {
      _exit(126);
    }
    for (const auto& variable : options.environment) {
      if (setenv(variable.first.c_str(), variable.second.c_str(), 1) != 0) {
        _exit(126);
      }
    }
    if (options.file_size_limit != 0) {
      // Ignored signals stay ignored across exec.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      limit.rlim_cur = options.file_size_limit;
      limit.rlim_max = options.file_size_limit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    // Only the child's environment and limits were changed, so the harness keeps its own.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(kRunTimeoutSeconds);
  bool kill_sent = false;
  pid_t kill_target = 0;
  bool start_told = false;
  for (;;) {
    // WNOHANG lets the loop serve callbacks and timers while the tool runs.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (options.started && !start_told) {
      const pid_t tool = ToolProcess(pid, pid_path);
      if (tool > 0) {
        // started is called at most once, as soon as the tool's process is known.
        options.started(tool);
        start_told = true;
      }
    }
    const bool watching = options.kill_when && !kill_sent;
    if (watching) {
      // Under Wine the target stays 0 until the pid file appears, and after that it is kept.
      if (kill_target == 0) kill_target = ToolProcess(pid, pid_path);
      if (kill_target > 0 && options.kill_when(kill_target)) {
        kill(kill_target, SIGKILL);
        kill_sent = true;
        // Loops back at once to reap the killed process without sleeping.
        continue;
      }
    }
    // A negative delay means no timed kill. For example, 1500 sleeps in steps of at most 200
    // microseconds until 1.5 ms after the start, then kills the process.
    if (options.kill_after_microseconds >= 0 && !kill_sent) {
      const auto kill_at =
          start + std::chrono::microseconds(options.kill_after_microseconds);
      const auto now = std::chrono::steady_clock::now();
      if (now < kill_at) {
        // Sleep in small steps so that the kill lands close to its time.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(
                kill_at - now, std::chrono::microseconds(200)));
        continue;
      }
      // The timed kill goes to the started process, not to the process named in the pid file.
      kill(pid, SIGKILL);
      kill_sent = true;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed tool so that no child is left behind.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the tool did not end within " << kRunTimeoutSeconds
                    << " s";
      break;
    }
    // A watched run is looked at often, so that the kill lands close to
    // the moment it waits for.
    if (watching) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A death by a signal gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // scripts/wine-run reports its program's death by a signal as a shell
  // does, 128 and the signal's number.
  result.killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                  (kill_sent && ToolSeesWindowsPaths() && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 128 + SIGKILL);
  // A Windows code wider than 8 bits survives only as its low byte in the status. The exit file's
  // whole code is used when its low byte agrees, so a file holding 1603 with status 67 (1603 &
  // 0xFF) gives 1603.
  if (ToolSeesWindowsPaths() && WIFEXITED(status)) {
    // The whole code, when it is the one the status was cut from.
    const std::string code = ReadWholeFile(exit_path);
    char* end = nullptr;
    const long whole = std::strtol(code.c_str(), &end, 10);
    // An empty or unparsable file, or one whose low byte differs, leaves the status code in place.
    if (!code.empty() && end != code.c_str() &&
        (whole & 0xFF) == WEXITSTATUS(status)) {
      result.exit_code = static_cast<int>(whole);
    }
  }
  result.out = ReadWholeFile(out_path);
  result.err = ReadWholeFile(err_path);
  // Removing the files means the next run on this sandbox starts fresh and a walk of all of root_
  // does not list them.
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  unlink(pid_path.c_str());
  unlink(exit_path.c_str());
  // err_well_formed is false when standard error holds anything other than message blocks.
  result.err_well_formed = ParseMessages(result.err, &result.messages);
  return result;
}

// VELMORA_PACK, or the native velmora-pack beside the native tool.
std::vector<std::string> PackCommand() {
  // VELMORA_PACK wins and is split into words. Otherwise a native single-word VELMORA_TOOL gives
  // the velmora-pack beside it, provided it is executable. An empty vector means no pack command.
  const char* pack = std::getenv("VELMORA_PACK");
  if (pack != nullptr && *pack != '\0') return SplitWords(pack);
  const char* tool = std::getenv("VELMORA_TOOL");
  if (tool == nullptr || ToolSeesWindowsPaths()) return {};
  const std::vector<std::string> words = SplitWords(tool);
  if (words.size() != 1) return {};
  const std::string beside =
      words[0].substr(0, words[0].rfind('/') + 1) + "velmora-pack";
  if (access(beside.c_str(), X_OK) != 0) return {};
  return {beside};
}

// The code a scenario should expect: the whole Windows code under Wine, and natively only its low
// byte, which is all a native status keeps; 1603 gives 67 natively.
int ExitCodeAsSeen(int windows_code) {
  return ToolSeesWindowsPaths() ? windows_code : windows_code & 0xFF;
}

}  // namespace e2e
