// Starts a command on a window station and desktop of its own, which no
// one sees, as a service runs, or a program that a deployment tool starts
// as SYSTEM in session 0: a window there is never shown to anybody, and a
// message box there waits for ever. For scripts/wine-run
// (VELMORA_WINE_STATION) and the unattended scenarios under Wine.
//
//   velmora-wine-station COMMAND LINE...
//
// The rest of its own command line, as written, is the command's. Waits
// for the command and ends with its exit code; 126 when the station, the
// desktop or the process cannot be made.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Exit code of the helper itself when it cannot start the command, the
// same as a shell's "found but not executable".
constexpr int kCannotStart = 126;
constexpr char kDesktopName[] = "velmora-desktop";

// Its own command line after its program's name and the blanks after it,
// split as the C runtime splits argv[0]: to the closing quotation mark
// when it starts with one, else to the first blank.
std::string RestOfCommandLine() {
  const char* line = GetCommandLineA();
  if (*line == '"') {
    ++line;
    while (*line != '\0' && *line != '"') ++line;
    if (*line == '"') ++line;
  } else {
    while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
  }
  while (*line == ' ' || *line == '\t') ++line;
  return line;
}

int Fail(const char* what) {
  std::fprintf(stderr, "velmora-wine-station: cannot %s: error %lu\n", what,
               GetLastError());
  return kCannotStart;
}

}  // namespace

int main() {
  std::string command = RestOfCommandLine();
  if (command.empty()) {
    std::fprintf(stderr, "usage: velmora-wine-station COMMAND LINE...\n");
    return kCannotStart;
  }
  // One station per helper process: two runs at once never share one.
  const std::string station_name =
      "velmora-station-" + std::to_string(GetCurrentProcessId());
  // A station made here is never the interactive one: it lacks
  // WSF_VISIBLE, which only WinSta0 has.
  const HWINSTA station =
      CreateWindowStationA(station_name.c_str(), 0, WINSTA_ALL_ACCESS, NULL);
  if (station == NULL) return Fail("create a window station");
  // A desktop is made on the calling process's station.
  const HWINSTA own = GetProcessWindowStation();
  if (!SetProcessWindowStation(station)) return Fail("enter the station");
  const HDESK desktop =
      CreateDesktopA(kDesktopName, NULL, NULL, 0, GENERIC_ALL, NULL);
  const DWORD desktop_error = GetLastError();
  SetProcessWindowStation(own);
  if (desktop == NULL) {
    SetLastError(desktop_error);
    return Fail("create a desktop");
  }
  std::string where = station_name + "\\" + kDesktopName;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = &where[0];
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL,
                      &startup, &process)) {
    return Fail(("start " + command).c_str());
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
    exit_code = kCannotStart;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseDesktop(desktop);
  CloseWindowStation(station);
  return static_cast<int>(exit_code);
}
