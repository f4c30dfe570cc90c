// The process entry of velmora-pack on POSIX: makes the three folders
// absolute (the self-check enters each part's folder), packs, and writes
// the report to standard output.
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "pack/pack.h"

namespace {

std::string Absolute(const char* path) {
  if (path[0] == '/') return path;
  // The longest path the system hands out, its terminator included.
  std::vector<char> folder(PATH_MAX);
  if (getcwd(folder.data(), folder.size()) == nullptr) return path;
  std::string absolute = folder.data();
  if (absolute.back() != '/') absolute += '/';
  return absolute + path;
}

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
  const int status = pack::RunPackProgram(argc - 1, argv + 1, Absolute,
                                          EnterFolder, &out, &error);
  std::fputs(error.c_str(), stderr);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
      std::fflush(stdout) != 0) {
    return pack::kExitNothing;
  }
  return status;
}
