// The run: installation lookup, directory test, and one mode.
#include "run/updater.h"

#include "deploy/guard.h"
#include "deploy/remove.h"
#include "deploy/update.h"
#include "platform/file_tests.h"
#include "settings/settings.h"
#include "text/messages.h"
#include "text/text.h"

namespace {
constexpr char kRemoveArgument[] = "remove";
}  // namespace

bool IsRemoveArgument(const char* arguments) {
  return StartsWithIgnoringCase(arguments, kRemoveArgument);
}

int RunUpdater(const char* arguments) {
  ReadInstallDir();
  if (!IsDirectory(install_dir)) {
    ShowMessage(messages::kDirectoryNotFound, messages::kCaptionUpdate);
    return 0;
  }
  // Two runs at once would back up each other's new modules over the old
  // ones, and a removal would delete backups as they are made.
  platform::FolderGuard* guard = nullptr;
  if (!TakeInstallGuard(&guard)) {
    ShowMessage(messages::kAnotherRunGoingOn, messages::kCaptionUpdate);
    return 0;
  }
  if (IsRemoveArgument(arguments)) {
    RemoveBackup();
  } else {
    RunUpdateMode();
  }
  // Only after the last message: a run started while the summary is shown
  // must still find this one going on.
  platform::ReleaseFolderGuard(guard);
  return 0;
}
