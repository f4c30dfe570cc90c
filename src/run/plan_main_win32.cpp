// The process entry of velmora-plan.exe: a console program that enters the
// update folder, plans, and writes the plan to standard output.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "manifest/manifest.h"
#include "plan/plan.h"
#include "platform/win32/dll_search.h"

int main(int argc, char** argv) {
  // Before anything else can load a DLL: none from the update folder.
  platform::win32::RestrictDllSearch();
  // The bytes as the writers made them: no CR added before each LF, so
  // that the JSON texts are the updater's texts byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
  plan::Arguments arguments;
  if (!plan::ParseArguments(argc - 1, argv + 1, &arguments)) {
    std::fputs(plan::kUsage, stderr);
    return plan::kExitCannotPlan;
  }
  if (arguments.update_folder != nullptr &&
      !SetCurrentDirectoryA(arguments.update_folder)) {
    std::fprintf(stderr, "velmora-plan: cannot enter the update folder %s\n",
                 arguments.update_folder);
    return plan::kExitCannotPlan;
  }
  char folder[MAX_PATH];
  std::string manifest = kManifestName;
  const DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
  if (length > 0 && length < sizeof folder) {
    // A drive's top folder ("C:\\") already ends with the separator.
    manifest = folder;
    if (manifest.back() != '\\') manifest += '\\';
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
