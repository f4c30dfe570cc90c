// The process entry of velmora-pack.exe: a console program that makes the
// three folders absolute (the self-check enters each part's folder),
// packs, and writes the report to standard output.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "pack/pack.h"
#include "platform/win32/dll_search.h"
#include "run/output.h"

namespace {

std::string Absolute(const char* path) {
  char full[MAX_PATH];
  const DWORD length = GetFullPathNameA(path, sizeof full, full, NULL);
  if (length == 0 || length >= sizeof full) return path;
  return full;
}

bool EnterFolder(const char* folder) {
  return SetCurrentDirectoryA(folder) != FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else can load a DLL from the current folder.
  platform::win32::RestrictDllSearch();
  // The bytes as the writers made them: no CR added before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  std::string out;
  std::string error;
  const int status = pack::RunPackProgram(argc - 1, argv + 1, Absolute,
                                          EnterFolder, &out, &error);
  return WriteProgramOutput(out, error, status, pack::kExitNothing);
}
