// The progress of a long update: the Windows build's window, found on the
// virtual display by its caption and process while the copies run and gone
// before every message box; the native build's line on a terminal, erased
// before every message block; and, wherever standard error is not a
// terminal, messages byte for byte as without any progress.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "expect.h"
#include "harness.h"

namespace e2e {
namespace {

constexpr char kErase[] = "\r\033[K";
constexpr std::size_t kMiB = 1024 * 1024;

// One manifest, its modules, and what standard error holds after the run
// when it is not a terminal, byte for byte.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::size_t>> modules;  // name, size
  std::string manifest;
  std::string err;
  // The progress lines a terminal shows, in order, each drawn at least
  // once (the bar and percentage after them vary).
  std::vector<std::string> lines;
};

const std::vector<Case> kCases = {
    {"two modules",
     {{"a.dat", kMiB}, {"b.dat", 3 * kMiB}},
     "a.dat root\nb.dat root\n_BuildNumber 7\n",
     "+-- Velmora4 Update\n"
     "| The following files were updated:\n"
     "|\n"
     "| a.dat\n"
     "| b.dat\n"
     "| Update BuildNumber to: 7\n"
     "|\n"
     "+--\n",
     {"Updating a.dat (1 of 2)", "Updating b.dat (2 of 2)"}},
    {"a failed copy between two",
     {{"a.dat", 2 * kMiB}, {"c.dat", 2 * kMiB}},
     "a.dat root\nmissing.dat root\nc.dat root\n",
     "+-- Update WinMain\n"
     "| CopyFile=missing.dat, error=2\n"
     "|\n"
     "+--\n"
     "+-- Velmora4 Update\n"
     "| The following files were updated:\n"
     "|\n"
     "| a.dat\n"
     "| c.dat\n"
     "|\n"
     "+--\n",
     {"Updating a.dat (1 of 3)", "Updating missing.dat (2 of 3)",
      "Updating c.dat (3 of 3)"}},
};

void Lay(Sandbox& box, const Case& c) {
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  for (const auto& module : c.modules) {
    box.Write("update/" + module.first,
              std::string(module.second, module.first[0]));
  }
  box.Write("update/vlmfile.upd", c.manifest);
}

TEST(Progress, RedirectedStandardErrorHoldsTheMessagesAlone) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Lay(box, c);
    const RunResult result = box.Run({});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// ---- Native: a terminal -----------------------------------------------------

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what the tool wrote to its terminal
  std::string out;
};

// Runs the native tool in the update folder with standard error on a
// pseudo-terminal in raw mode (so its bytes arrive as written) and standard
// output on a pipe.
TerminalRun RunOnTerminal(const Sandbox& box) {
  TerminalRun run;
  const std::vector<std::string> tool = SplitWords(std::getenv("VELMORA_TOOL"));
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios mode;
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  int out[2];
  if (slave < 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no terminal or pipe";
    return run;
  }
  const std::string registry = box.registry();
  const std::string update = box.update();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (chdir(update.c_str()) != 0 || dup2(null, 0) < 0 ||
        dup2(out[1], 1) < 0 || dup2(slave, 2) < 0) {
      _exit(127);
    }
    setenv("VELMORA_REGISTRY", registry.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& word : tool) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  close(out[1]);
  struct pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.terminal, &run.out};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // EIO on the terminal once no process holds it any more.
      close(fds[i].fd);
      fds[i].fd = -1;
      --open_count;
    }
  }
  waitpid(pid, &run.status, 0);
  return run;
}

// Splits what the terminal got into the progress draws (the text after
// each erase; empty for an erase alone) and the message blocks, checking
// that each block follows an erase and nothing but the blocks stays.
struct TerminalOutput {
  std::vector<std::string> draws;
  std::string blocks;
  bool every_block_after_an_erase = true;
  bool ends_with_a_block = true;
};

TerminalOutput Parse(const std::string& terminal) {
  TerminalOutput parsed;
  std::size_t at = 0;
  bool erased = true;  // nothing is drawn at the start
  while (at < terminal.size()) {
    if (terminal.compare(at, sizeof kErase - 1, kErase) == 0) {
      at += sizeof kErase - 1;
      std::size_t end = at;
      while (end < terminal.size() && terminal[end] != '\r' &&
             terminal.compare(end, 4, "+-- ") != 0) {
        ++end;
      }
      parsed.draws.push_back(terminal.substr(at, end - at));
      erased = end == at;
      at = end;
      continue;
    }
    const std::size_t close = terminal.find("\n+--\n", at);
    const std::size_t end =
        close == std::string::npos ? terminal.size() : close + 5;
    if (!erased) parsed.every_block_after_an_erase = false;
    parsed.blocks += terminal.substr(at, end - at);
    at = end;
  }
  parsed.ends_with_a_block = erased;
  return parsed;
}

TEST(Progress, TerminalShowsALineAndErasesItBeforeEachMessage) {
  if (ToolSeesWindowsPaths()) {
    GTEST_SKIP() << "the line is the native build's; the Windows build's "
                    "window is ProgressWindow";
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Lay(box, c);
    const TerminalRun run = RunOnTerminal(box);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.out, "");
    const TerminalOutput parsed = Parse(run.terminal);
    EXPECT_EQ(parsed.blocks, c.err) << run.terminal;
    EXPECT_TRUE(parsed.every_block_after_an_erase) << run.terminal;
    EXPECT_TRUE(parsed.ends_with_a_block) << run.terminal;
    // Each line shows, in order, with its bar.
    std::size_t next = 0;
    for (const std::string& draw : parsed.draws) {
      if (next < c.lines.size() && draw.rfind(c.lines[next] + " [", 0) == 0) {
        ++next;
      }
    }
    EXPECT_EQ(next, c.lines.size()) << run.terminal;
    EXPECT_EQ(box.Read("install/" + c.modules.back().first),
              std::string(c.modules.back().second, c.modules.back().first[0]));
  }
}

// ---- Windows: the window, under Wine ----------------------------------------

constexpr char kWindowCaption[] = "Velmora4 Update";

// What scripts/wine-run saw of the program's windows (VELMORA_WINE_WINDOWS).
// X reuses the ids of destroyed windows, so a window is told from a
// message box by when it was seen: a box shows only after Wine traced it.
struct WindowLog {
  int boxes = 0;               // message boxes found
  int boxes_with_company = 0;  // found while another window was visible
  int most_at_once = 0;        // windows of the program visible at once
  // Names of the windows seen before the first box was traced: no box can
  // be among them.
  std::vector<std::string> before_any_box;
  // Windows seen that were not the box traced last (nor the one before,
  // on its way out).
  int others = 0;
};

WindowLog ReadWindowLog(const std::string& path) {
  WindowLog log;
  std::ifstream in(path);
  std::string text;
  std::string group;
  int in_group = 0;
  std::vector<std::vector<std::string>> sightings;  // boxes traced, id
  std::vector<std::string> box_ids = {""};          // by box number
  while (std::getline(in, text)) {
    std::istringstream words(text);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "box") {
      int others = 0;
      words >> others;
      ++log.boxes;
      box_ids.push_back(third);
      if (others != 0) ++log.boxes_with_company;
      continue;
    }
    // One group of lines per change, all of one moment.
    if (first != group) {
      group = first;
      in_group = 0;
    }
    if (third == "-") continue;
    sightings.push_back({second, third});
    ++in_group;
    if (in_group > log.most_at_once) log.most_at_once = in_group;
    std::string name;
    std::getline(words, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    if (second == "0") log.before_any_box.push_back(name);
  }
  for (const auto& seen : sightings) {
    const std::size_t traced = std::strtoul(seen[0].c_str(), nullptr, 10);
    const bool box =
        traced > 0 && traced < box_ids.size() &&
        (box_ids[traced] == seen[1] || box_ids[traced - 1] == seen[1]);
    if (!box) ++log.others;
  }
  return log;
}

// The answers of the program's window to velmora-wine-busy's questions,
// asked throughout the run (see tests/wine/busy.cpp).
struct Answers {
  int answered = 0;
  int silent = 0;
};

RunResult RunWatched(const Sandbox& box, const std::vector<std::string>& args,
                     WindowLog* log, Answers* answers = nullptr) {
  const std::string path = box.root() + "/windows.log";
  const std::string answer_path = box.root() + "/answers.log";
  RunOptions options;
  options.environment = {{"VELMORA_WINE_WINDOWS", path}};
  if (answers != nullptr) {
    const char* busy = std::getenv("VELMORA_WINE_BUSY");
    EXPECT_NE(busy, nullptr) << "VELMORA_WINE_BUSY names velmora-wine-busy";
    if (busy != nullptr) {
      options.environment.push_back(
          {"VELMORA_WINE_COMPANION", std::string(busy) + " answer " +
                                         WindowsPath(answer_path) + " " +
                                         kWindowCaption});
    }
  }
  // Named, so that the run is not planned first: the plan check would hold
  // every file of the tree in memory, and it is checked elsewhere.
  options.tool = SplitWords(std::getenv("VELMORA_TOOL"));
  const RunResult result = box.Run(args, options);
  *log = ReadWindowLog(path);
  if (answers != nullptr) {
    std::ifstream in(answer_path);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "answered") ++answers->answered;
      if (line == "silent") ++answers->silent;
    }
  }
  return result;
}

// A file of `size` zero bytes, made sparse: nothing to write here, while
// the tool reads and writes every byte of it.
void WriteZeros(const Sandbox& box, const std::string& relative,
                std::size_t size) {
  const std::string path = box.root() + "/" + relative;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
  close(fd);
}

// True when the file holds exactly `size` zero bytes; read a piece at a
// time, never whole.
bool HoldsZeros(const Sandbox& box, const std::string& relative,
                std::size_t size) {
  std::ifstream in(box.root() + "/" + relative, std::ios::binary);
  std::vector<char> piece(kMiB);
  std::size_t total = 0;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < got; ++i) {
      if (piece[i] != 0) return false;
    }
    total += got;
  }
  return total == size;
}

TEST(ProgressWindow, LargeUpdateShowsItDuringTheCopyAndNeverBesideABox) {
  if (!ToolSeesWindowsPaths()) {
    GTEST_SKIP() << "the window is the Windows build's; the native build's "
                    "line is Progress.TerminalShowsALine...";
  }
  // How long a copy lasts depends on the disk and on what else the
  // machine writes: one that ended within the half second the window waits
  // proves nothing, so the module grows until the window shows, up to a
  // size whose copy no disk here finishes that fast.
  constexpr std::size_t kFirstSize = 256 * kMiB;
  constexpr std::size_t kLargestSize = 2048 * kMiB;
  for (std::size_t size = kFirstSize; size <= kLargestSize; size *= 2) {
    SCOPED_TRACE(std::to_string(size / kMiB) + " MiB");
    Sandbox box;
    box.WriteRegistryPath(box.install());
    WriteZeros(box, "update/big.dat", size);
    box.Write("update/small.dat", "small");
    box.Write("update/vlmfile.upd",
              "big.dat root\nmissing.dat root\nsmall.dat root\n");
    WindowLog log;
    Answers answers;
    const RunResult result = RunWatched(box, {}, &log, &answers);
    ExpectMessages(result,
                   {{"Update WinMain", "CopyFile=missing.dat, error=2\n"},
                    Summary("big.dat\nsmall.dat\n")});
    EXPECT_TRUE(HoldsZeros(box, "install/big.dat", size));
    EXPECT_EQ(box.Read("install/small.dat"), "small");
    // Gone before each box appeared, the summary's too, whatever the size.
    EXPECT_EQ(log.boxes, 2);
    EXPECT_EQ(log.boxes_with_company, 0)
        << "a message box appeared beside another window";
    EXPECT_EQ(log.most_at_once, 1);
    // A window that stood for less than one question proves too little:
    // the next size keeps it up longer.
    const bool asked = answers.answered + answers.silent > 0;
    if ((log.before_any_box.empty() || !asked) && size < kLargestSize) {
      continue;
    }
    // Found by caption and process during the copy, before any box.
    EXPECT_EQ(log.before_any_box, std::vector<std::string>{kWindowCaption});
    EXPECT_GE(log.others, 1);
    // Its own thread answers at once while the main thread copies.
    EXPECT_GE(answers.answered, 1);
    EXPECT_EQ(answers.silent, 0);
    break;
  }
}

TEST(ProgressWindow, QuickUpdateAndRemovalNeverShowIt) {
  if (!ToolSeesWindowsPaths()) {
    GTEST_SKIP() << "the window is the Windows build's";
  }
  Sandbox box;
  box.WriteRegistryPath(box.install());
  box.MakeFolder("install/elmdll");
  box.Write("install/elmdll/core.dll", "old");
  box.Write("update/core.dll", "new");
  box.Write("update/notes.txt", "notes");
  box.Write("update/vlmfile.upd",
            "core.dll elmdll\nmissing.dat root\nnotes.txt root\n");
  WindowLog log;
  RunWatched(box, {}, &log);
  EXPECT_EQ(log.boxes, 2);
  EXPECT_EQ(log.others, 0);
  EXPECT_TRUE(log.before_any_box.empty());
  EXPECT_EQ(log.boxes_with_company, 0);
  ASSERT_TRUE(box.Exists("install/Backup/core.dll"));
  const RunResult removal = RunWatched(box, {"remove"}, &log);
  ExpectMessages(removal, {});
  EXPECT_FALSE(box.Exists("install/Backup"));
  EXPECT_EQ(log.boxes, 0);
  EXPECT_EQ(log.others, 0);
}

}  // namespace
}  // namespace e2e
