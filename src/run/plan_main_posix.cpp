// The process entry of velmora-plan on POSIX: the update folder entered
// with chdir, the manifest named from getcwd, and the program itself
// (plan::RunPlanProgram), whose plan goes to standard output.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "plan/plan.h"
#include "platform/posix/internal.h"

namespace {

bool EnterFolder(const char* folder, platform::ErrorCode* code) {
  if (chdir(folder) == 0) return true;
  *code = platform::posix::FromErrno(errno);
  return false;
}

std::string InCurrentFolder(const char* name) {
  // The longest path the system hands out, its terminator included.
  std::vector<char> folder(PATH_MAX);
  if (getcwd(folder.data(), folder.size()) == nullptr) return name;
  std::string path = folder.data();
  if (path.back() != '/') path += '/';
  return path + name;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string out;
  std::string error;
  const int status = plan::RunPlanProgram(argc - 1, argv + 1, EnterFolder,
                                          InCurrentFolder, &out, &error);
  std::fputs(error.c_str(), stderr);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
      std::fflush(stdout) != 0) {
    return plan::kExitCannotPlan;
  }
  return status;
}
