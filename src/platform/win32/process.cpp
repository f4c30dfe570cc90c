// Where the process runs: its id, its current and temporary folders, the
// machine's name and its clock.
#include <cstring>

#include "platform/win32/internal.h"

namespace platform {

using win32::Fail;

namespace {

// A NetBIOS name has at most MAX_COMPUTERNAME_LENGTH characters; room for
// a longer one, which some systems keep, costs nothing.
constexpr DWORD kComputerNameRoom = 256;

// "C:\", the shortest folder that ends in a backslash of its own.
constexpr DWORD kDriveRootLength = 3;

// The room of a caller's buffer, as the A functions count it.
DWORD Room(std::size_t capacity) {
  return capacity < MAXDWORD ? static_cast<DWORD>(capacity) : MAXDWORD;
}

// Copies text and its terminator into out, or fails with ERROR_MORE_DATA
// when they do not fit `capacity` bytes.
bool CopyOut(const char* text, DWORD length, char* out, std::size_t capacity) {
  if (length >= capacity) return Fail(ERROR_MORE_DATA);
  std::memcpy(out, text, length + 1);
  return true;
}

}  // namespace

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

bool CurrentFolder(char* folder, std::size_t capacity) {
  const DWORD room = Room(capacity);
  // The length without the terminator when it fits, the room it needs
  // (terminator included) when it does not, 0 on failure.
  const DWORD length = GetCurrentDirectoryA(room, folder);
  if (length == 0) return false;
  if (length >= room) return Fail(ERROR_MORE_DATA);
  return true;
}

bool TempFolder(char* folder, std::size_t capacity) {
  const DWORD room = Room(capacity);
  // Counted as GetCurrentDirectoryA's.
  DWORD length = GetTempPathA(room, folder);
  if (length == 0) return false;
  if (length >= room) return Fail(ERROR_MORE_DATA);
  // Without its trailing backslash, but a drive's root keeps it ("C:\").
  if (length > kDriveRootLength && folder[length - 1] == '\\') {
    folder[length - 1] = '\0';
  }
  return true;
}

bool ComputerName(char* name, std::size_t capacity) {
  char found[kComputerNameRoom];
  DWORD length = kComputerNameRoom;
  if (!GetComputerNameA(found, &length)) return false;
  return CopyOut(found, length, name, capacity);
}

void LocalTimeNow(LocalTime* now) {
  const DWORD saved = GetLastError();
  SYSTEMTIME local;
  GetLocalTime(&local);
  TIME_ZONE_INFORMATION zone;
  // The bias is UTC minus local time, in minutes; the part that applies
  // now is the one the call names.
  LONG bias = 0;
  switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD:
      bias = zone.Bias + zone.StandardBias;
      break;
    case TIME_ZONE_ID_DAYLIGHT:
      bias = zone.Bias + zone.DaylightBias;
      break;
    case TIME_ZONE_ID_UNKNOWN:
      bias = zone.Bias;
      break;
    default:  // TIME_ZONE_ID_INVALID: no offset is known
      break;
  }
  now->year = local.wYear;
  now->month = local.wMonth;
  now->day = local.wDay;
  now->hour = local.wHour;
  now->minute = local.wMinute;
  now->second = local.wSecond;
  now->millisecond = local.wMilliseconds;
  now->utc_offset_minutes = -static_cast<int>(bias);
  SetLastError(saved);
}

}  // namespace platform
