// Other processes that hold installed files while the tool runs: a
// program running from one, a DLL loaded, a file held open without
// sharing (for the whole run, or for a moment, as an antivirus scanner
// does), and another run's guard. Natively the holder is this test's own
// process or a child of it. Under Wine only Wine knows which Windows
// process holds what, so it is velmora-wine-busy (VELMORA_WINE_BUSY), a
// Windows program of our own that scripts/wine-run starts in the same Wine
// beside the tool and ends after it (VELMORA_WINE_COMPANION).
#ifndef VELMORA_TESTS_E2E_HOLDERS_H
#define VELMORA_TESTS_E2E_HOLDERS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "platform/platform.h"

namespace e2e {

inline std::string BusyProgram() {
  const char* busy = std::getenv("VELMORA_WINE_BUSY");
  return busy != nullptr ? busy : "";
}

class Busy {
 public:
  ~Busy() { Release(); }

  // Holds the installed file open without sharing it. Sets up options for
  // the run that meets it.
  bool HoldOpen(Sandbox& box, const std::string& relative,
                RunOptions* options) {
    const std::string path = box.root() + "/" + relative;
    if (!ToolSeesWindowsPaths()) {
      held_ = open(path.c_str(), O_RDONLY);
      return held_ >= 0;
    }
    return Companion(BusyProgram() + " hold " + WindowsPath(path), options);
  }

  // Starts the installed file as a program (a copy of a real one, which it
  // becomes) and keeps it running.
  bool Run(Sandbox& box, const std::string& relative, RunOptions* options) {
    const std::string path = box.root() + "/" + relative;
    const std::string program =
        ToolSeesWindowsPaths() ? BusyProgram() : "/bin/sleep";
    std::ifstream in(program, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    box.Write(relative, content.str());
    if (chmod(path.c_str(), 0755) != 0) return false;
    if (ToolSeesWindowsPaths()) return Companion(path + " run", options);
    // The pipe closes when exec succeeds. Probing the file for writing
    // instead would make the exec fail (ETXTBSY) whenever a probe came
    // first.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return false;
    child_ = fork();
    if (child_ == 0) {
      execl(path.c_str(), "velmora.exe", "30", static_cast<char*>(nullptr));
      const int error = errno;
      if (write(started[1], &error, sizeof error) < 0) _exit(126);
      _exit(127);
    }
    close(started[1]);
    int error = 0;
    ssize_t got;
    do {
      got = read(started[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(started[0]);
    if (child_ < 0 || got != 0) return false;
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
    return fd < 0 && errno == ETXTBSY;
  }

  // Keeps the installed file loaded in another process, as a DLL is in
  // the programs that use it: under Wine a real DLL copied to it and
  // loaded by velmora-wine-busy (the probe DLL the Wine suite builds,
  // VELMORA_WINE_PROBE); natively a child process that maps it and closes
  // its descriptor.
  bool Load(Sandbox& box, const std::string& relative, RunOptions* options) {
    const std::string path = box.root() + "/" + relative;
    if (ToolSeesWindowsPaths()) {
      const char* dll = std::getenv("VELMORA_WINE_PROBE");
      if (dll == nullptr) return false;
      std::ifstream in(dll, std::ios::binary);
      if (!in) return false;
      std::ostringstream content;
      content << in.rdbuf();
      box.Write(relative, content.str());
      return Companion(BusyProgram() + " load " + WindowsPath(path), options);
    }
    return HoldInChild(path, true);
  }

  // Keeps the installed file open in another process, without sharing it
  // (a scanner, or a program that reads it): under Wine velmora-wine-busy;
  // natively a child process, which the platform sees as another holder
  // where this test's own process it would not.
  bool HoldOpenElsewhere(Sandbox& box, const std::string& relative,
                         RunOptions* options) {
    const std::string path = box.root() + "/" + relative;
    if (ToolSeesWindowsPaths()) {
      return Companion(BusyProgram() + " hold " + WindowsPath(path), options);
    }
    return HoldInChild(path, false);
  }

  // Holds the guard of the installation, as a run of the tool that is
  // going on does: natively this test's process takes it; under Wine,
  // velmora-wine-busy beside the run.
  bool HoldGuard(Sandbox& box, RunOptions* options) {
    if (ToolSeesWindowsPaths()) {
      return Companion(
          BusyProgram() + " takeguard " + WindowsPath(box.install()), options);
    }
    return platform::TakeFolderGuard(box.install().c_str(), 0, &guard_);
  }

  // Natively, the process that runs or maps the file; 0 otherwise.
  pid_t process() const { return child_ > 0 ? child_ : 0; }

  // Lets go (under Wine the companion ended with the run already).
  void Release() {
    if (held_ >= 0) close(held_);
    held_ = -1;
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    child_ = -1;
    platform::ReleaseFolderGuard(guard_);
    guard_ = nullptr;
  }

 private:
  static bool Companion(const std::string& command, RunOptions* options) {
    if (BusyProgram().empty()) return false;
    options->environment.push_back({"VELMORA_WINE_COMPANION", command});
    return true;
  }

  // A child that opens path, maps it when `map` and closes its descriptor,
  // or keeps it open otherwise; returns once the child holds it.
  bool HoldInChild(const std::string& path, bool map) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    child_ = fork();
    if (child_ == 0) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) _exit(126);
      if (map) {
        struct stat info;
        if (fstat(fd, &info) != 0 ||
            mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ,
                 MAP_PRIVATE, fd, 0) == MAP_FAILED) {
          _exit(126);
        }
        close(fd);
      }
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(126);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ssize_t got;
    do {
      got = read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(ready[0]);
    return child_ > 0 && got == 1;
  }

  int held_ = -1;
  pid_t child_ = -1;
  platform::FolderGuard* guard_ = nullptr;
};

constexpr long kBriefHoldMilliseconds = 500;

class Holder {
 public:
  ~Holder() { Release(); }

  // Holds the file from now on; with `milliseconds` >= 0, lets go that long
  // after the tool has started.
  bool Hold(const Sandbox& box, const std::string& relative, long milliseconds,
            RunOptions* options) {
    const std::string path = box.root() + "/" + relative;
    if (ToolSeesWindowsPaths()) {
      if (BusyProgram().empty()) return false;
      std::string command = BusyProgram() + " hold " + WindowsPath(path);
      if (milliseconds >= 0) command += " " + std::to_string(milliseconds);
      options->environment.push_back({"VELMORA_WINE_COMPANION", command});
      return true;
    }
    // Close-on-exec: a copy inherited by the tool would hold the file on.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    if (milliseconds >= 0) {
      options->started = [this, milliseconds](pid_t) {
        releaser_ = std::thread([this, milliseconds] {
          std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
          Release();
        });
      };
    }
    return true;
  }

  // Once another file is put in place at `relative`, holds it for
  // `milliseconds`, as a scanner does with a file just written.
  bool HoldNew(const Sandbox& box, const std::string& relative,
               long milliseconds, RunOptions* options) {
    const std::string path = box.root() + "/" + relative;
    if (ToolSeesWindowsPaths()) {
      if (BusyProgram().empty()) return false;
      options->environment.push_back(
          {"VELMORA_WINE_COMPANION", BusyProgram() + " holdnew " +
                                         WindowsPath(path) + " " +
                                         std::to_string(milliseconds)});
      return true;
    }
    struct stat first;
    if (stat(path.c_str(), &first) != 0) return false;
    releaser_ = std::thread([this, path, first, milliseconds] {
      int fd = -1;
      while (!stop_ && fd < 0) {
        struct stat now;
        if (stat(path.c_str(), &now) == 0 && now.st_ino != first.st_ino) {
          fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      if (fd < 0) return;
      held_new_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      close(fd);
    });
    return true;
  }

  // Natively: whether HoldNew held a new file.
  bool held_new() const { return held_new_; }

  void Release() {
    stop_ = true;
    const int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
    if (releaser_.joinable() &&
        releaser_.get_id() != std::this_thread::get_id()) {
      releaser_.join();
    }
  }

 private:
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_new_{false};
  std::thread releaser_;
};

}  // namespace e2e

#endif  // VELMORA_TESTS_E2E_HOLDERS_H
