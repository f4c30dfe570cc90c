// The installation's run guard, on the platform's folder guard, which the
// system releases when the process ends: a killed run never locks the
// installation out.
#include "deploy/guard.h"

bool TakeInstallGuard(const char* install, platform::FolderGuard** guard) {
  *guard = nullptr;
  if (platform::TakeFolderGuard(install, kInstallGuardWaitMilliseconds,
                                guard)) {
    return true;
  }
  return platform::LastError() != platform::kErrorLockViolation;
}

bool IsInstallGuardHeld(const char* install) {
  bool held = false;
  return platform::IsFolderGuardHeld(install, &held) && held;
}
