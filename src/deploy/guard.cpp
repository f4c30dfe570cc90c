// The installation's run guard, on the platform's folder guard, which the
// system releases when the process ends: a killed run never locks the
// installation out.
#include "deploy/guard.h"

#include "settings/settings.h"

bool TakeInstallGuard(platform::FolderGuard** guard) {
  *guard = nullptr;
  if (platform::TakeFolderGuard(install_dir, kInstallGuardWaitMilliseconds,
                                guard)) {
    return true;
  }
  return platform::LastError() != platform::kErrorLockViolation;
}

bool IsInstallGuardHeld() {
  bool held = false;
  return platform::IsFolderGuardHeld(install_dir, &held) && held;
}
