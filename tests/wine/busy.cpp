// A process of our own that keeps a file in use under Wine, for the in-use
// scenarios (scripts/wine-run starts it as the program's companion):
//   velmora-wine-busy hold PATH   holds PATH open for reading, sharing
//                                 nothing, as another program may;
//   velmora-wine-busy run         only runs: copied into the installation,
//                                 it is a running program there.
// Writes "ready" to standard output once it holds what it should, then
// waits until it is killed.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    HANDLE held = CreateFileA(argv[2], GENERIC_READ, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (held == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "cannot open %s: error %lu\n", argv[2],
                   GetLastError());
      return 1;
    }
  } else if (argc != 2 || std::strcmp(argv[1], "run") != 0) {
    std::fprintf(stderr, "usage: velmora-wine-busy hold PATH | run\n");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
