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
//
// A running program is not waited for. The first time a file meets such a
// failure, its holders are asked once (FindHolders). When one of them runs
// the file or has it loaded (HoldKind kRuns or kLoaded), the failure stands
// at once: that program holds the file until it ends, which may be hours
// away, and the bound is for scanners, not for it. A holder that merely has
// the file open, which is how a scanner holds it, is waited for, and so is
// a file whose holders cannot be found: found none is "unknown", never
// "a scanner" nor "free".
#ifndef VELMORA_PLATFORM_HELD_H
#define VELMORA_PLATFORM_HELD_H

#include <cstddef>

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
  bool holders_asked = false;   // FindHolders was asked about the file
  bool held_until_end = false;  // a program runs it or has it loaded
};

// True when `error`, the failure of an operation on the existing file
// `path`, may come from another process that holds the file: a sharing or
// lock violation, or access denied on a file that is neither read-only,
// hidden nor a folder (those are refused for good). Changes the last error.
bool IsHolderError(ErrorCode error, const char* path);

// Called after a holder's failure on the existing file `path`: pauses for
// the next step of the schedule and returns true, or returns false at
// once when the bound is spent or when a program that runs the file or
// has it loaded holds it (asked of FindHolders at the first call for the
// file). Every pause counts towards HolderWaitTotalMilliseconds. Changes
// the last error.
bool PauseForHolder(HolderWait* wait, const char* path);

// Puts the holder `process_id` (program `program`, cut to fit) into
// holders[0..*count), which has room for `capacity`, in FindHolders' order:
// the running and loading ones before those that only have the file open.
// A process already there keeps one entry, of the stronger kind. When the
// list is full, a holder of a stronger kind takes the place of the last
// weaker one; otherwise it is left out. Shared by both backends'
// FindHolders.
void AddHolder(Holder* holders, std::size_t capacity, std::size_t* count,
               unsigned long process_id, const char* program, HoldKind kind);

}  // namespace platform

#endif  // VELMORA_PLATFORM_HELD_H
