// The schedule of retries for files held by another process (held.h), and
// the order of FindHolders' answer, shared by both backends.
#include "platform/held.h"

#include <cstring>

namespace platform {

namespace {

// Every pause of the schedule, in this process. The tool runs one thread
// that waits for files, so one counter serves.
unsigned long holder_wait_total = 0;

// The holders asked about, at most: the running and loading ones come
// first, so the first entry already says whether one of them is there.
constexpr std::size_t kHoldersAsked = 8;

// True when a process that runs the file or has it loaded holds `path`.
bool HeldUntilItsHolderEnds(const char* path) {
  Holder holders[kHoldersAsked];
  std::size_t count = 0;
  if (!FindHolders(path, holders, kHoldersAsked, &count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (holders[i].kind == HoldKind::kRuns ||
        holders[i].kind == HoldKind::kLoaded) {
      return true;
    }
  }
  return false;
}

// Lower is stronger: kRuns, kLoaded, kOpen.
int Strength(HoldKind kind) {
  switch (kind) {
    case HoldKind::kRuns:
      return 0;
    case HoldKind::kLoaded:
      return 1;
    case HoldKind::kOpen:
      break;
  }
  return 2;
}

// Moves holders[at] up past the weaker entries before it.
void RaiseHolder(Holder* holders, std::size_t at) {
  while (at > 0 &&
         Strength(holders[at - 1].kind) > Strength(holders[at].kind)) {
    const Holder moved = holders[at - 1];
    holders[at - 1] = holders[at];
    holders[at] = moved;
    --at;
  }
}

void SetProgram(Holder* holder, const char* program) {
  const char* name = program == nullptr ? "" : program;
  const std::size_t length = std::strlen(name);
  const std::size_t kept =
      length < kHolderNameCapacity ? length : kHolderNameCapacity - 1;
  std::memcpy(holder->program, name, kept);
  holder->program[kept] = '\0';
}

}  // namespace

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
  return (attributes & kAttributesRefusingReplacement) == 0;
}

bool PauseForHolder(HolderWait* wait, const char* path) {
  if (!wait->holders_asked) {
    wait->holders_asked = true;
    wait->held_until_end = HeldUntilItsHolderEnds(path);
  }
  if (wait->held_until_end) return false;
  if (wait->waited >= kHolderTotalWaitMilliseconds) return false;
  unsigned long pause = wait->next_pause;
  if (pause > kHolderTotalWaitMilliseconds - wait->waited) {
    pause = kHolderTotalWaitMilliseconds - wait->waited;
  }
  Pause(pause);
  wait->waited += pause;
  holder_wait_total += pause;
  wait->next_pause = wait->next_pause * 2 < kHolderLongestPauseMilliseconds
                         ? wait->next_pause * 2
                         : kHolderLongestPauseMilliseconds;
  return true;
}

unsigned long HolderWaitTotalMilliseconds() { return holder_wait_total; }

void AddHolder(Holder* holders, std::size_t capacity, std::size_t* count,
               unsigned long process_id, const char* program, HoldKind kind) {
  for (std::size_t i = 0; i < *count; ++i) {
    if (holders[i].process_id != process_id) continue;
    if (Strength(kind) < Strength(holders[i].kind)) {
      holders[i].kind = kind;
      RaiseHolder(holders, i);
    }
    return;
  }
  std::size_t at = *count;
  if (at == capacity) {
    if (capacity == 0 ||
        Strength(holders[capacity - 1].kind) <= Strength(kind)) {
      return;
    }
    at = capacity - 1;
  } else {
    ++*count;
  }
  holders[at].process_id = process_id;
  holders[at].kind = kind;
  SetProgram(&holders[at], program);
  RaiseHolder(holders, at);
}

}  // namespace platform
