// How long the platform layer waits for another process that holds a file
// for a moment. Shared by both backends (and the run guard), so that the
// Windows build and the native build wait alike.
//
// Antivirus scanners and indexers open a file that was just written,
// replaced or renamed, for a fraction of a second, often without sharing
// it. An open for update, a rename over the file or its deletion then
// fails with a sharing or lock violation, or with access denied. Such a
// failure is tried again after a short, growing pause, until the pauses
// for that file add up to the bound; a file held past it fails exactly as
// it would have failed at once.
#ifndef VELMORA_PLATFORM_HELD_H
#define VELMORA_PLATFORM_HELD_H

#include "platform/platform.h"

namespace platform {

// The first pause, doubled after each retry up to the longest one.
constexpr unsigned long kHolderFirstPauseMilliseconds = 10;
constexpr unsigned long kHolderLongestPauseMilliseconds = 250;
// The most one file is waited for, in all.
constexpr unsigned long kHolderTotalWaitMilliseconds = 2000;

// The retries spent on one file.
struct HolderWait {
  unsigned long waited = 0;
  unsigned long next_pause = kHolderFirstPauseMilliseconds;
};

// True when `error`, the failure of an operation on the existing file
// `path`, may come from another process that holds the file: a sharing or
// lock violation, or access denied on a file that is neither read-only,
// hidden nor a folder (those are refused for good). Changes the last error.
bool IsHolderError(ErrorCode error, const char* path);

// Pauses for the next step of the schedule and returns true, or returns
// false at once when the bound is spent.
bool PauseForHolder(HolderWait* wait);

}  // namespace platform

#endif  // VELMORA_PLATFORM_HELD_H
