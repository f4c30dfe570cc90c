// The planted-DLL scenarios' control: a program with none of our
// protections that loads each DLL named on its command line by name, with
// the system's default search, as any unprotected program or system DLL
// would. Where it finds the planted probe, the probe leaves its marker: so
// the scenario knows that its probes, its overrides and its markers can
// show a load at all, before it trusts their silence for our programs.
//   velmora-wine-dll-control NAME.dll...
#include <windows.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) LoadLibraryA(argv[i]);
  return 0;
}
