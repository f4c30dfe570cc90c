// Who holds a file, natively (FindHolders from /proc), and the rule the
// retry schedule draws from it: a program that runs the file or has it
// loaded is not waited for, one that only has it open still is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/held.h"
#include "platform/platform.h"
#include "scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// How another process comes to hold the file.
enum class Hold {
  kNobody,
  kThisProcess,  // the test itself has it open: never its own holder
  kRunning,      // a copy of a real program, started from the file
  kMapping,      // a child that maps the file and closes its descriptor
  kOpen,         // a child that has it open
};

// The holding process, ended on destruction.
class HoldingChild {
 public:
  ~HoldingChild() { Stop(); }

  // Starts the holder of `path` and returns once it holds the file; a
  // child that holds it "briefly" lets go after `release_after` ms (0:
  // never). False when it could not be set up.
  bool Start(Hold hold, const std::string& path, long release_after = 0) {
    if (hold == Hold::kNobody) return true;
    if (hold == Hold::kThisProcess) {
      own_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      return own_ >= 0;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      RunChild(hold, path, release_after, ready[1]);
      _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    ssize_t got;
    do {
      got = read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (child_ < 0) return false;
    // A program holds its file once exec closed the pipe without a word;
    // the others say so with one byte.
    return hold == Hold::kRunning ? got == 0 : got == 1;
  }

  pid_t pid() const { return child_; }

  void Stop() {
    if (own_ >= 0) close(own_);
    own_ = -1;
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    child_ = -1;
  }

 private:
  // In the child: only system calls from here on.
  static void RunChild(Hold hold, const std::string& path, long release_after,
                       int ready) {
    if (hold == Hold::kRunning) {
      execl(path.c_str(), "holder.exe", "30", static_cast<char*>(nullptr));
      const char failed = 'x';
      if (write(ready, &failed, 1) < 0) _exit(126);
      _exit(127);
    }
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) _exit(126);
    if (hold == Hold::kMapping) {
      struct stat info;
      if (fstat(fd, &info) != 0 ||
          mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ,
               MAP_PRIVATE, fd, 0) == MAP_FAILED) {
        _exit(126);
      }
      close(fd);  // the mapping alone keeps the file
    }
    const char held = 'h';
    if (write(ready, &held, 1) != 1) _exit(126);
    if (release_after > 0) {
      usleep(static_cast<useconds_t>(release_after) * 1000);
      close(fd);
    }
    for (;;) pause();
  }

  int own_ = -1;
  pid_t child_ = -1;
};

class HoldersTest : public scratch::ScratchTest {
 protected:
  HoldersTest() : ScratchTest("velmora-holders") {}

  // The file a case holds: a copy of a real program when it is to run.
  void MakeFile(const std::string& relative, Hold hold) {
    if (hold == Hold::kRunning) {
      std::ifstream in("/bin/sleep", std::ios::binary);
      ASSERT_TRUE(in) << "no /bin/sleep";
      std::ofstream out(At(relative), std::ios::binary);
      out << in.rdbuf();
      out.close();
      ASSERT_EQ(chmod(At(relative).c_str(), 0755), 0);
    } else {
      ASSERT_TRUE(scratch::WriteWholeFile(At(relative), "module content"));
    }
  }
};

// The file name of this test program, which a forked child still runs.
std::string OwnProgramName() {
  char link[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
  if (length <= 0) return "";
  link[length] = '\0';
  const char* slash = std::strrchr(link, '/');
  return slash != nullptr ? slash + 1 : link;
}

struct HolderCase {
  const char* name;
  Hold hold;
  bool found;
  platform::HoldKind kind;
  bool runs_copy;  // the program is the file itself, else this test
};

TEST_F(HoldersTest, FindsWhoRunsMapsOrHasAFileOpenAndNobodyElse) {
  const HolderCase kCases[] = {
      {"free", Hold::kNobody, false, platform::HoldKind::kOpen, false},
      {"held by this process", Hold::kThisProcess, false,
       platform::HoldKind::kOpen, false},
      {"running", Hold::kRunning, true, platform::HoldKind::kRuns, true},
      {"mapped", Hold::kMapping, true, platform::HoldKind::kLoaded, false},
      {"open", Hold::kOpen, true, platform::HoldKind::kOpen, false},
  };
  for (const HolderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("held-") + c.name + ".exe";
    MakeFile(relative, c.hold);
    HoldingChild holder;
    ASSERT_TRUE(holder.Start(c.hold, At(relative)));
    platform::Holder holders[4];
    std::size_t count = 99;
    // Found through the interface's own path rules: letter case and
    // backslashes as a Windows caller writes them.
    std::string path = root_ + "\\" + relative;
    for (std::size_t i = root_.size(); i < path.size(); ++i) {
      if (path[i] >= 'a' && path[i] <= 'z') {
        path[i] = static_cast<char>(path[i] - 'a' + 'A');
      }
    }
    const auto start = Clock::now();
    ASSERT_TRUE(platform::FindHolders(path.c_str(), holders, 4, &count))
        << platform::LastError();
    const long milliseconds =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              Clock::now() - start)
                              .count());
    std::printf("%-22s %ld ms\n", c.name, milliseconds);
    if (!c.found) {
      EXPECT_EQ(count, 0u);
      continue;
    }
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(holders[0].process_id, static_cast<unsigned long>(holder.pid()));
    EXPECT_EQ(holders[0].kind, c.kind);
    EXPECT_STREQ(holders[0].program,
                 c.runs_copy ? relative.c_str() : OwnProgramName().c_str());
  }
}

TEST_F(HoldersTest, RunningAndLoadingHoldersComeFirstAndTheListIsBounded) {
  MakeFile("module.dll", Hold::kOpen);
  HoldingChild opener;
  HoldingChild mapper;
  ASSERT_TRUE(opener.Start(Hold::kOpen, At("module.dll")));
  ASSERT_TRUE(mapper.Start(Hold::kMapping, At("module.dll")));
  platform::Holder holders[2];
  std::size_t count = 0;
  ASSERT_TRUE(
      platform::FindHolders(At("module.dll").c_str(), holders, 2, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(holders[0].process_id, static_cast<unsigned long>(mapper.pid()));
  EXPECT_EQ(holders[0].kind, platform::HoldKind::kLoaded);
  EXPECT_EQ(holders[1].process_id, static_cast<unsigned long>(opener.pid()));
  EXPECT_EQ(holders[1].kind, platform::HoldKind::kOpen);
  // Room for one: the loading holder.
  ASSERT_TRUE(
      platform::FindHolders(At("module.dll").c_str(), holders, 1, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(holders[0].kind, platform::HoldKind::kLoaded);
  // No room: nothing written, still an answer.
  ASSERT_TRUE(
      platform::FindHolders(At("module.dll").c_str(), nullptr, 0, &count));
  EXPECT_EQ(count, 0u);
}

TEST_F(HoldersTest, AFileThatCannotBeLookedUpIsAnError) {
  platform::Holder holders[1];
  std::size_t count = 0;
  EXPECT_FALSE(
      platform::FindHolders(At("missing.dll").c_str(), holders, 1, &count));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(platform::FindHolders(At("missing/module.dll").c_str(), holders,
                                     1, &count));
  EXPECT_EQ(platform::LastError(), platform::kErrorPathNotFound);
}

// The shared list's order, whatever order the holders are met in.
TEST(AddHolder, KeepsOneEntryPerProcessStrongestKindFirst) {
  using platform::HoldKind;
  platform::Holder holders[3];
  std::size_t count = 0;
  platform::AddHolder(holders, 3, &count, 10, "open.exe", HoldKind::kOpen);
  platform::AddHolder(holders, 3, &count, 11, "other.exe", HoldKind::kOpen);
  platform::AddHolder(holders, 3, &count, 12, "loads.exe", HoldKind::kLoaded);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(holders[0].process_id, 12u);
  // Full: a running holder takes the last open one's place.
  platform::AddHolder(holders, 3, &count, 13, "runs.exe", HoldKind::kRuns);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(holders[0].process_id, 13u);
  EXPECT_EQ(holders[1].process_id, 12u);
  EXPECT_EQ(holders[2].process_id, 10u);
  // Full: another open one is left out.
  platform::AddHolder(holders, 3, &count, 14, "late.exe", HoldKind::kOpen);
  EXPECT_EQ(holders[2].process_id, 10u);
  // A process met again keeps one entry, of its stronger kind.
  platform::AddHolder(holders, 3, &count, 10, "open.exe", HoldKind::kRuns);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(holders[0].process_id, 13u);
  EXPECT_EQ(holders[1].process_id, 10u);
  EXPECT_EQ(holders[1].kind, HoldKind::kRuns);
  EXPECT_EQ(holders[2].process_id, 12u);
  platform::AddHolder(holders, 3, &count, 12, "loads.exe", HoldKind::kOpen);
  EXPECT_EQ(holders[2].kind, HoldKind::kLoaded);
  // A name too long for the entry is cut, terminated.
  platform::Holder one[1];
  std::size_t one_count = 0;
  const std::string long_name(platform::kHolderNameCapacity + 20, 'n');
  platform::AddHolder(one, 1, &one_count, 1, long_name.c_str(),
                      HoldKind::kOpen);
  EXPECT_EQ(std::strlen(one[0].program), platform::kHolderNameCapacity - 1);
}

struct WaitCase {
  const char* name;
  Hold hold;
  long release_after;  // ms; 0: holds on
  bool probe_succeeds;
  long least_wait;  // ms counted by HolderWaitTotalMilliseconds
  long most_wait;
};

TEST_F(HoldersTest, ARunningProgramIsNotWaitedForAnOpenHolderIs) {
  const long bound = platform::kHolderTotalWaitMilliseconds;
  const WaitCase kCases[] = {
      {"running program", Hold::kRunning, 0, false, 0, 0},
      {"loaded module", Hold::kMapping, 0, false, 0, 0},
      {"brief open holder", Hold::kOpen, 300, true, 250, bound - 1},
      {"lasting open holder", Hold::kOpen, 0, false, bound, bound},
  };
  for (const WaitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("waited-") + c.name + ".dll";
    MakeFile(relative, c.hold);
    HoldingChild holder;
    ASSERT_TRUE(holder.Start(c.hold, At(relative), c.release_after));
    const unsigned long waited_before = platform::HolderWaitTotalMilliseconds();
    const auto start = Clock::now();
    const bool probed = platform::ProbeOpenForUpdate(At(relative).c_str());
    const platform::ErrorCode error = platform::LastError();
    const long elapsed =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              Clock::now() - start)
                              .count());
    const long waited = static_cast<long>(
        platform::HolderWaitTotalMilliseconds() - waited_before);
    std::printf("%-22s %5ld ms, %5ld ms waited\n", c.name, elapsed, waited);
    EXPECT_EQ(probed, c.probe_succeeds);
    if (!c.probe_succeeds) {
      EXPECT_EQ(error, platform::kErrorSharingViolation);
    }
    EXPECT_GE(waited, c.least_wait);
    EXPECT_LE(waited, c.most_wait);
    // Not waited for: well under the bound, the look at /proc included.
    if (c.most_wait == 0) {
      EXPECT_LT(elapsed, bound / 4);
    }
  }
}

}  // namespace
