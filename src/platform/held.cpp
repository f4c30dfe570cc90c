// The schedule of retries for files held by another process (held.h).
#include "platform/held.h"

namespace platform {

bool IsHolderError(ErrorCode error, const char* path) {
  if (error == kErrorSharingViolation || error == kErrorLockViolation) {
    return true;
  }
  if (error != kErrorAccessDenied) return false;
  // Access denied is also Windows' answer to a rename over, or a deletion
  // of, a file that another process holds open; it is a holder's only when
  // nothing about the file itself refuses the operation.
  unsigned long attributes = 0;
  if (!GetAttributes(path, &attributes)) return false;
  constexpr unsigned long kRefused =
      kAttributeReadOnly | kAttributeHidden | kAttributeDirectory;
  return (attributes & kRefused) == 0;
}

bool PauseForHolder(HolderWait* wait) {
  if (wait->waited >= kHolderTotalWaitMilliseconds) return false;
  unsigned long pause = wait->next_pause;
  if (pause > kHolderTotalWaitMilliseconds - wait->waited) {
    pause = kHolderTotalWaitMilliseconds - wait->waited;
  }
  Pause(pause);
  wait->waited += pause;
  wait->next_pause = wait->next_pause * 2 < kHolderLongestPauseMilliseconds
                         ? wait->next_pause * 2
                         : kHolderLongestPauseMilliseconds;
  return true;
}

}  // namespace platform
