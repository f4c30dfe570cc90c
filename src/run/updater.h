// The run of the update tool, from its command line to the end of one
// mode. The process entry of each platform calls RunUpdater and ends the
// process with its result.
#ifndef VELMORA_RUN_UPDATER_H
#define VELMORA_RUN_UPDATER_H

#include "run/arguments.h"

// Runs the whole tool for the argument text (the command line after the
// program's own name). Every message has been shown, or logged, when it
// returns. Returns the process exit code: 0 for a run with a window,
// whatever happened, as the tool always has; for an unattended run (a
// silent switch, or no visible desktop to show a box on), the outcome in
// Windows Installer's numbers (deploy/report.h).
int RunUpdater(const char* arguments);

#endif  // VELMORA_RUN_UPDATER_H
