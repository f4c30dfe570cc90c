// The process entry of velmora-plan on POSIX: enters the update folder,
// plans, and writes the plan to standard output.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "plan/plan.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  plan::Arguments arguments;
  if (!plan::ParseArguments(argc - 1, argv + 1, &arguments)) {
    std::fputs(plan::kUsage, stderr);
    return plan::kExitCannotPlan;
  }
  if (arguments.update_folder != nullptr &&
      chdir(arguments.update_folder) != 0) {
    std::fprintf(stderr, "velmora-plan: cannot enter the update folder %s\n",
                 arguments.update_folder);
    return plan::kExitCannotPlan;
  }
  std::vector<char> folder(4096);
  std::string manifest = kManifestName;
  if (getcwd(folder.data(), folder.size()) != nullptr) {
    manifest = folder.data();
    if (manifest.back() != '/') manifest += '/';
    manifest += kManifestName;
  }
  std::string out;
  const int status = plan::RunPlan(arguments, manifest.c_str(), &out);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
      std::fflush(stdout) != 0) {
    return plan::kExitCannotPlan;
  }
  return status;
}
