// Who holds a file. Two sources, each answering what it can see:
//   - a Toolhelp snapshot of the processes, and of each one's modules: a
//     process whose first module (its main image) is the file runs it,
//     one with the file among its other modules has it loaded;
//   - the Restart Manager, where the system has it and it answers, which
//     also names processes that merely have the file open.
// A process whose modules cannot be listed (another user's, a protected
// one) is skipped. Module paths are compared with the file's full path
// ignoring case; one that names a file of the same name by another path
// (a short name, another drive mapping) is compared by the file's
// identity on its volume.
//
// rstrtmgr.dll is delay-loaded (CMakeLists.txt), so that it loads under
// the restricted DLL search of dll_search.cpp, at the first FindHolders.
#include <windows.h>
// After windows.h, which they need.
#include <restartmanager.h>
#include <tlhelp32.h>

#include <new>

#include "platform/win32/internal.h"

namespace platform {

using win32::Fail;

namespace {

// CreateToolhelp32Snapshot of a process's modules may fail with
// ERROR_BAD_LENGTH while the process loads or unloads one; it is asked
// again this often.
constexpr int kModuleSnapshotAttempts = 3;
// RmGetList is asked for this many entries first, then for as many as it
// says it has, a few times over while the list grows meanwhile.
constexpr UINT kFirstRestartManagerEntries = 16;
constexpr int kRestartManagerAttempts = 3;

struct FileIdentity {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
};

// The file's identity on its volume, opened for its attributes only: no
// holder's sharing mode refuses that.
bool IdentityOf(const char* path, FileIdentity* identity) {
  const HANDLE file =
      CreateFileA(path, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!known) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index_high = info.nFileIndexHigh;
  identity->index_low = info.nFileIndexLow;
  return true;
}

const char* FileNameOf(const char* path) {
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') name = c + 1;
  }
  return name;
}

// The file looked for: its full path and, where it can be known, its
// identity.
struct Target {
  char path[MAX_PATH];
  bool identified;
  FileIdentity identity;
};

bool IsTarget(const char* path, const Target& target) {
  if (lstrcmpiA(path, target.path) == 0) return true;
  if (!target.identified ||
      lstrcmpiA(FileNameOf(path), FileNameOf(target.path)) != 0) {
    return false;
  }
  FileIdentity identity;
  return IdentityOf(path, &identity) &&
         identity.volume == target.identity.volume &&
         identity.index_high == target.identity.index_high &&
         identity.index_low == target.identity.index_low;
}

// The process's module snapshot; INVALID_HANDLE_VALUE when its modules
// cannot be listed.
HANDLE ModuleSnapshot(DWORD process_id) {
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kModuleSnapshotAttempts; ++attempt) {
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32,
                                        process_id);
    if (snapshot != INVALID_HANDLE_VALUE ||
        GetLastError() != ERROR_BAD_LENGTH) {
      break;
    }
  }
  return snapshot;
}

// Whether the process runs the file or has it loaded; false when neither,
// or when its modules cannot be listed.
bool HoldsAsModule(DWORD process_id, const Target& target, HoldKind* kind) {
  const HANDLE snapshot = ModuleSnapshot(process_id);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  MODULEENTRY32 module;
  module.dwSize = sizeof module;
  bool found = false;
  bool first = true;
  for (BOOL more = Module32First(snapshot, &module); more && !found;
       more = Module32Next(snapshot, &module)) {
    if (IsTarget(module.szExePath, target)) {
      *kind = first ? HoldKind::kRuns : HoldKind::kLoaded;
      found = true;
    }
    first = false;
  }
  CloseHandle(snapshot);
  return found;
}

void AddModuleHolders(const Target& target, Holder* holders,
                      std::size_t capacity, std::size_t* count) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  const DWORD own = GetCurrentProcessId();
  PROCESSENTRY32 process;
  process.dwSize = sizeof process;
  for (BOOL more = Process32First(snapshot, &process); more;
       more = Process32Next(snapshot, &process)) {
    // 0 is the idle process, whose modules are nobody's.
    if (process.th32ProcessID == 0 || process.th32ProcessID == own) continue;
    HoldKind kind = HoldKind::kOpen;
    if (HoldsAsModule(process.th32ProcessID, target, &kind)) {
      AddHolder(holders, capacity, count, process.th32ProcessID,
                FileNameOf(process.szExeFile), kind);
    }
  }
  CloseHandle(snapshot);
}

// A process that the Restart Manager names: it runs the file when its
// image is the file, otherwise all that is known is that it uses it.
void AddUser(const RM_PROCESS_INFO& info, const Target& target, Holder* holders,
             std::size_t capacity, std::size_t* count) {
  const DWORD process_id = info.Process.dwProcessId;
  char program[MAX_PATH];
  program[0] = '\0';
  HoldKind kind = HoldKind::kOpen;
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process != NULL) {
    char image[MAX_PATH];
    DWORD length = MAX_PATH;
    if (QueryFullProcessImageNameA(process, 0, image, &length)) {
      if (IsTarget(image, target)) kind = HoldKind::kRuns;
      lstrcpynA(program, FileNameOf(image), MAX_PATH);
    }
    CloseHandle(process);
  }
  if (program[0] == '\0' &&
      WideCharToMultiByte(CP_ACP, 0, info.strAppName, -1, program, MAX_PATH,
                          NULL, NULL) == 0) {
    program[0] = '\0';
  }
  AddHolder(holders, capacity, count, process_id, program, kind);
}

void AddRestartManagerHolders(const Target& target, Holder* holders,
                              std::size_t capacity, std::size_t* count) {
  WCHAR wide[MAX_PATH];
  if (MultiByteToWideChar(CP_ACP, 0, target.path, -1, wide, MAX_PATH) == 0) {
    return;
  }
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1];
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return;
  LPCWSTR files[] = {wide};
  UINT room = kFirstRestartManagerEntries;
  RM_PROCESS_INFO* list = NULL;
  UINT listed = 0;
  if (RmRegisterResources(session, 1, files, 0, NULL, 0, NULL) ==
      ERROR_SUCCESS) {
    for (int attempt = 0; attempt < kRestartManagerAttempts; ++attempt) {
      delete[] list;
      list = new (std::nothrow) RM_PROCESS_INFO[room];
      if (list == NULL) break;
      UINT needed = 0;
      UINT got = room;
      DWORD reasons = 0;
      const DWORD status = RmGetList(session, &needed, &got, list, &reasons);
      if (status == ERROR_SUCCESS) {
        listed = got <= room ? got : 0;
        break;
      }
      if (status != ERROR_MORE_DATA || needed <= room) break;
      room = needed;
    }
  }
  const DWORD own = GetCurrentProcessId();
  for (UINT i = 0; i < listed; ++i) {
    if (list[i].Process.dwProcessId == own) continue;
    AddUser(list[i], target, holders, capacity, count);
  }
  delete[] list;
  RmEndSession(session);
}

}  // namespace

bool FindHolders(const char* path, Holder* holders, std::size_t capacity,
                 std::size_t* count) {
  if (count == NULL || (holders == NULL && capacity != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  Target target;
  const DWORD length = GetFullPathNameA(path, MAX_PATH, target.path, NULL);
  if (length == 0) return false;
  if (length >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
  if (GetFileAttributesA(target.path) == INVALID_FILE_ATTRIBUTES) return false;
  target.identified = IdentityOf(target.path, &target.identity);
  *count = 0;
  AddModuleHolders(target, holders, capacity, count);
  AddRestartManagerHolders(target, holders, capacity, count);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace platform
