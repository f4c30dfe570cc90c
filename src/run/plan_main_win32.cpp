// The process entry of velmora-plan.exe, a console program: the DLL search
// restricted, the update folder entered with SetCurrentDirectoryA, the
// manifest named from GetCurrentDirectoryA, and the program itself
// (plan::RunPlanProgram), whose plan goes to standard output.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "plan/plan.h"
#include "platform/win32/dll_search.h"
#include "run/output.h"

namespace {

bool EnterFolder(const char* folder, platform::ErrorCode* code) {
  if (SetCurrentDirectoryA(folder)) return true;
  *code = GetLastError();
  return false;
}

std::string InCurrentFolder(const char* name) {
  char folder[MAX_PATH];
  const DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
  if (length == 0 || length >= sizeof folder) return name;
  // A drive's top folder ("C:\\") already ends with the separator.
  std::string path = folder;
  if (path.back() != '\\') path += '\\';
  return path + name;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else can load a DLL: none from the update folder.
  platform::win32::RestrictDllSearch();
  // The bytes as the writers made them: no CR added before each LF, so
  // that the JSON texts are the updater's texts byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
  std::string out;
  std::string error;
  const int status = plan::RunPlanProgram(argc - 1, argv + 1, EnterFolder,
                                          InCurrentFolder, &out, &error);
  return WriteProgramOutput(out, error, status, plan::kExitCannotPlan);
}
