// The guard that keeps two runs of the tool on one installation apart: an
// update or a removal holds it from before it reads the manifest or
// changes anything until its last message has been dismissed.
#ifndef VELMORA_DEPLOY_GUARD_H
#define VELMORA_DEPLOY_GUARD_H

#include "platform/platform.h"

// How long a run waits for the guard before it says that another run is
// going on. A planner that asks whether a run is going on holds the guard
// for an instant; a run started in that instant waits for it instead.
constexpr unsigned long kInstallGuardWaitMilliseconds = 500;

// Takes the guard of the installation folder `install`, an existing
// directory. False only when
// another run holds it. When the folder cannot even be opened for the
// guard, the run goes on unguarded, as before the guard existed (and
// *guard stays null): it would then fail at its first file anyway.
bool TakeInstallGuard(const char* install, platform::FolderGuard** guard);

// True when another run holds the guard of the installation folder
// `install`.
bool IsInstallGuardHeld(const char* install);

#endif  // VELMORA_DEPLOY_GUARD_H
