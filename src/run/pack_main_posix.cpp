// The process entry of velmora-pack on POSIX: makes the three folders
// absolute (the self-check enters each part's folder), packs, and writes
// the report to standard output.
#include <unistd.h>

#include <csignal>
#include <string>

#include "pack/pack.h"
#include "run/absolute_posix.h"
#include "run/output.h"

namespace {

bool EnterFolder(const char* folder) {
  // The core's paths may use backslashes; a POSIX folder name never does.
  std::string path = folder;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return chdir(path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string out;
  std::string error;
  const int status = pack::RunPackProgram(argc - 1, argv + 1, AbsolutePosixPath,
                                          EnterFolder, &out, &error);
  return WriteProgramOutput(out, error, status, pack::kExitNothing);
}
