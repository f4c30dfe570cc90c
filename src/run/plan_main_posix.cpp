// The process entry of velmora-plan on POSIX: the update folder entered
// with chdir, the manifest named from getcwd, and the program itself
// (plan::RunPlanProgram), whose plan goes to standard output.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "plan/plan.h"
#include "platform/posix/internal.h"
#include "run/absolute_posix.h"
#include "run/output.h"

namespace {

bool EnterFolder(const char* folder, platform::ErrorCode* code) {
  if (chdir(folder) == 0) return true;
  *code = platform::posix::FromErrno(errno);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string out;
  std::string error;
  const int status = plan::RunPlanProgram(argc - 1, argv + 1, EnterFolder,
                                          AbsolutePosixPath, &out, &error);
  return WriteProgramOutput(out, error, status, plan::kExitCannotPlan);
}
