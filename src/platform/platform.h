// The platform layer: the only way the core reaches the operating system.
//
// Every call is shaped after the Win32 call named beside it and keeps its
// contract: a boolean result, and on failure a Windows error number that
// LastError() returns until the next call of this interface. Out-arguments
// are defined only when the call succeeded. Paths are single-byte text; both
// backslash and slash separate components.
//
// Exactly one backend implements this header, chosen by the build:
// win32/ calls the real functions, posix/ emulates them.
// Nothing above this header may include an operating-system header.
#ifndef VELMORA_PLATFORM_PLATFORM_H
#define VELMORA_PLATFORM_PLATFORM_H

#include <cstddef>

namespace platform {

// Windows' error numbers, the common language of both backends.
using ErrorCode = unsigned long;
constexpr ErrorCode kErrorSuccess = 0;
constexpr ErrorCode kErrorFileNotFound = 2;
constexpr ErrorCode kErrorPathNotFound = 3;
constexpr ErrorCode kErrorAccessDenied = 5;
constexpr ErrorCode kErrorInvalidHandle = 6;
constexpr ErrorCode kErrorNotEnoughMemory = 8;
constexpr ErrorCode kErrorInvalidData = 13;
constexpr ErrorCode kErrorNoMoreFiles = 18;
// ERROR_GEN_FAILURE: what the POSIX backend reports for a system error
// that has no closer Windows number.
constexpr ErrorCode kErrorGenFailure = 31;
constexpr ErrorCode kErrorSharingViolation = 32;
// ERROR_LOCK_VIOLATION: what TakeFolderGuard reports for a guard that
// another process holds.
constexpr ErrorCode kErrorLockViolation = 33;
constexpr ErrorCode kErrorFileExists = 80;
constexpr ErrorCode kErrorInvalidParameter = 87;
constexpr ErrorCode kErrorDiskFull = 112;
constexpr ErrorCode kErrorInvalidName = 123;
constexpr ErrorCode kErrorDirNotEmpty = 145;
constexpr ErrorCode kErrorAlreadyExists = 183;
constexpr ErrorCode kErrorFilenameTooLong = 206;
constexpr ErrorCode kErrorMoreData = 234;

// The error of the last failed call of this interface (GetLastError).
ErrorCode LastError();

// ---- Registry -------------------------------------------------------------

// Access masks, with Windows' values.
constexpr unsigned long kKeyRead = 0x20019;   // KEY_READ
constexpr unsigned long kKeyWrite = 0x20006;  // KEY_WRITE

// Value types, with Windows' values.
constexpr unsigned long kRegSz = 1;  // REG_SZ

struct RegistryKey;  // opaque; each backend defines it

// RegCreateKeyExA(HKEY_USERS, subkey, 0, class_name, REG_OPTION_NON_VOLATILE,
// access, NULL, &key, NULL): opens the key below HKEY_USERS, creating it
// when it is missing. On success *key must be closed with
// RegistryCloseKey.
bool RegistryCreateUsersKey(const char* subkey, const char* class_name,
                            unsigned long access, RegistryKey** key);

// RegOpenKeyExA(HKEY_USERS, subkey, 0, access, &key): opens the key below
// HKEY_USERS only when it exists; nothing is created. Fails with
// kErrorFileNotFound when the key (or, natively, the registry file) is
// missing. On success *key must be closed with RegistryCloseKey.
bool RegistryOpenUsersKey(const char* subkey, unsigned long access,
                          RegistryKey** key);

// RegQueryValueExA(key, name, NULL, &type, data, size): copies the value's
// bytes into data (capacity *size) and sets *size to their number. Fails
// with kErrorFileNotFound when the value is absent and kErrorMoreData when
// it does not fit; the type is not reported.
bool RegistryQueryValue(RegistryKey* key, const char* name, unsigned char* data,
                        unsigned long* size);

// RegSetValueExA(key, name, 0, type, data, size).
bool RegistrySetValue(RegistryKey* key, const char* name, unsigned long type,
                      const unsigned char* data, unsigned long size);

// RegCloseKey(key). A null key is ignored.
void RegistryCloseKey(RegistryKey* key);

// ---- Hashing --------------------------------------------------------------

// SHA-256 through the platform's own library: on Windows CNG
// (BCryptOpenAlgorithmProvider, BCryptCreateHash, BCryptHashData,
// BCryptFinishHash from bcrypt.dll, delay-loaded like every system DLL but
// kernel32), natively OpenSSL's libcrypto (EVP). Never a hash of our own.
constexpr std::size_t kSha256Bytes = 32;
struct Sha256Digest {
  unsigned char bytes[kSha256Bytes];
};

struct Hash;  // opaque; each backend defines it

// Starts a SHA-256 over no bytes yet. On success *hash must be ended with
// HashEnd or HashAbandon. Fails with kErrorNotEnoughMemory, or the error of
// the library, when no hash can be made.
bool HashBegin(Hash** hash);

// Adds size bytes of data to the hash.
bool HashData(Hash* hash, const unsigned char* data, std::size_t size);

// Finishes the hash into *digest and frees it, whether or not it succeeds.
bool HashEnd(Hash* hash, Sha256Digest* digest);

// Frees the hash without a result. A null hash is ignored; LastError() is
// kept.
void HashAbandon(Hash* hash);

// ---- Files ----------------------------------------------------------------

// Attribute bits, with Windows' values.
constexpr unsigned long kAttributeReadOnly = 0x01;
constexpr unsigned long kAttributeHidden = 0x02;
constexpr unsigned long kAttributeSystem = 0x04;
constexpr unsigned long kAttributeDirectory = 0x10;
constexpr unsigned long kAttributeArchive = 0x20;
constexpr unsigned long kAttributeNormal = 0x80;

// What CopyFileOver never replaces, for good (kErrorAccessDenied, decided
// before anything is written): a folder, a read-only file or a hidden one.
// Windows documents the last two for CopyFileA; a rename would replace
// them, so both backends check. The one statement of the rule: the
// backends' copies, the retries for holders (held.h), the planner and
// velmora-pack ask it here.
constexpr unsigned long kAttributesRefusingReplacement =
    kAttributeDirectory | kAttributeReadOnly | kAttributeHidden;

// GetFileAttributesA: false (INVALID_FILE_ATTRIBUTES) when the path cannot
// be examined.
bool GetAttributes(const char* path, unsigned long* attributes);

// One entry of a file search (WIN32_FIND_DATAA's name and attributes).
constexpr std::size_t kFoundNameCapacity = 260;  // MAX_PATH
struct FoundEntry {
  char name[kFoundNameCapacity];  // the entry's own name, no folder
  unsigned long attributes;
};

struct Search;  // opaque; each backend defines it

// FindFirstFileA(pattern, &entry): `*` and `?` may stand in the last
// component. On success *search must be closed with SearchClose. Fails with
// kErrorFileNotFound when nothing matches.
bool SearchFirst(const char* pattern, Search** search, FoundEntry* entry);

// FindNextFileA: fails with kErrorNoMoreFiles after the last entry.
bool SearchNext(Search* search, FoundEntry* entry);

// FindClose. A null search is ignored.
void SearchClose(Search* search);

// CreateDirectoryA(path, NULL), and the new folder made durable: what
// goes into it next may count on it surviving a power cut. False when the
// folder cannot be created, or when it was created but the flush that
// makes it durable failed (with that error; the folder then stays, as
// usable as any folder, but a power cut may take it away).
bool CreateFolder(const char* path);

// CopyFileA(from, to, FALSE), made atomic: `to` is replaced whole or not
// at all. Both backends follow one protocol, in steps of the same names:
// StageFile writes the new content to a hidden temporary file in `to`'s
// folder, FlushStaged forces it to disk, PublishStaged renames it over
// `to` in one step, DiscardStaged removes it after any failure. The
// temporary's name starts with ".velmora-copy-" and does not end in
// ".dll"; it is never seen by FileExists nor matched by a search for
// "*.dll". Until the rename the old content stays in place, so a
// replacement needs room for both.
//
// On success `to` holds the source's bytes, its attributes (read-only,
// hidden, system, archive) and its last-write time.
//
// On failure `to` holds its old content and attributes, or is still
// absent, and the temporary is gone. The error:
//   kErrorFileNotFound      `from` is missing (checked first);
//   kErrorPathNotFound      `from`'s or `to`'s folder is missing;
//   kErrorAccessDenied      `to` is read-only, hidden or a folder, or the
//                           rights are missing;
//   kErrorSharingViolation  `to` is in use: held open by another process,
//                           a running program, or `from` itself;
//   kErrorDiskFull          the new content does not fit beside the old.
// The refusals are decided before anything is written.
//
// A process killed during the call leaves `to` old or new, never torn. It
// leaves no temporary behind, except when killed in the instant between
// the last write and the rename; the next copy into that folder deletes
// such a leftover.
bool CopyFileOver(const char* from, const char* to);

// CopyFileOver, with the content checked on its way: the bytes written
// to the staged temporary are hashed (SHA-256, the calls below) as they
// are read from `from`, and the temporary is published only when their
// size and hash equal `expected_bytes` and `expected`. Otherwise it is
// discarded and `to` keeps its old content: the bytes published are the
// bytes checked, whatever `from` holds when the copy reads it. The same
// steps as CopyFileOver and the same errors, and one more:
//   kErrorInvalidData       what was read is not the expected content
//                           (ERROR_INVALID_DATA: no other failure of a
//                           copy gives it, so a caller can tell).
bool CopyFileOverChecked(const char* from, const char* to,
                         const Sha256Digest& expected,
                         unsigned long long expected_bytes);

// What CopyFileOver(from, to) would refuse before it writes anything,
// asked without writing anything: the same steps the copy begins with, in
// its order (the source opened, then the destination looked at and, when
// it exists, opened for update; holders waited for as the copy waits for
// them). True when the copy would go on to write (it may still fail
// later, on a full disk); false with the error the copy would fail with.
// The planner and velmora-pack ask the copy's refusals here.
bool CheckCopyFileOver(const char* from, const char* to);

// DeleteFileA(path).
bool DeleteOneFile(const char* path);

// RemoveDirectoryA(path): the folder must be empty.
bool RemoveFolder(const char* path);

// CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
// FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL) followed
// at once by CloseHandle: true when the existing file opens for update. The
// file is neither created, truncated nor touched.
bool ProbeOpenForUpdate(const char* path);

// GetDiskFreeSpaceExA(folder, &available, NULL, NULL): the bytes that the
// file system holding the existing folder lets the caller still write.
bool FreeSpace(const char* folder, unsigned long long* bytes);

// GetFileAttributesExA(path, GetFileExInfoStandard, &data): the size in
// bytes of an existing file.
bool FileSize(const char* path, unsigned long long* bytes);

// CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW,
// FILE_ATTRIBUTE_NORMAL, NULL), WriteFile of all of data, FlushFileBuffers
// and CloseHandle: a new file holding exactly data. Fails with
// kErrorFileExists when anything is already there (nothing is replaced)
// and kErrorPathNotFound when its folder is missing; a failure after the
// file was created deletes it again.
bool WriteNewFile(const char* path, const unsigned char* data,
                  std::size_t size);

struct ReadFile;  // opaque; each backend defines it

// Opens an existing file for reading only, sharing it for reading and
// writing with other processes. On success *file must be closed with
// CloseReadFile.
bool OpenReadFile(const char* path, ReadFile** file);

// Reads up to `capacity` bytes; *got is 0 at end of file.
bool ReadBytes(ReadFile* file, unsigned char* buffer, std::size_t capacity,
               std::size_t* got);

// Closes the file. A null file is ignored.
void CloseReadFile(ReadFile* file);

struct AppendFile;  // opaque; each backend defines it

// CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
// NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL): opens the file for
// appending, creating it when it is missing; what is there stays. Other
// processes may read it, and append to it, while it is open. Fails with
// kErrorPathNotFound when its folder is missing and kErrorAccessDenied when
// it is a folder or read-only (natively even for root, and natively also
// when it is a FIFO, socket or device), or the rights are missing. On
// success *file must be closed with CloseAppendFile.
bool OpenAppendFile(const char* path, AppendFile** file);

// WriteFile of all of data at the end of the file, in one write where the
// system allows, so that lines appended by two processes do not mix.
// Nothing is flushed.
bool AppendBytes(AppendFile* file, const unsigned char* data, std::size_t size);

// Closes the file. A null file is ignored.
void CloseAppendFile(AppendFile* file);

// GetCurrentDirectoryA: the current folder, as the relative paths of this
// interface resolve against it (natively in Windows-1252, as every path of
// this interface). Fails with kErrorMoreData when it does not fit
// `capacity` bytes with its terminator.
bool CurrentFolder(char* folder, std::size_t capacity);

// GetTempPathA: the folder for temporary files (%TEMP%, C:\Windows\Temp
// for a service; natively $TMPDIR when set and not empty, else /tmp),
// without its trailing separator, which only a root ("C:\", "/") keeps.
// Nothing says that the folder exists. Fails with kErrorMoreData when it
// does not fit.
bool TempFolder(char* folder, std::size_t capacity);

// ---- Processes ------------------------------------------------------------

// Sleep(milliseconds): the calling thread waits that long.
void Pause(unsigned long milliseconds);

// GetCurrentProcessId.
unsigned long CurrentProcessId();

// GetComputerNameA: this machine's NetBIOS name (natively the host name up
// to its first dot). Fails with kErrorMoreData when it does not fit.
bool ComputerName(char* name, std::size_t capacity);

// The local time now, to the millisecond, with its offset from UTC
// (GetLocalTime and GetTimeZoneInformation; natively localtime_r).
struct LocalTime {
  int year, month, day;  // month and day from 1
  int hour, minute, second, millisecond;
  int utc_offset_minutes;  // local time minus UTC, e.g. 60 or -300
};
void LocalTimeNow(LocalTime* now);

// How another process uses a file it holds.
enum class HoldKind {
  kRuns,    // the file is the process's program (its main image)
  kLoaded,  // the file is loaded into it (a DLL, a mapping)
  kOpen,    // it has the file open, nothing more is known
};

constexpr std::size_t kHolderNameCapacity = 260;  // MAX_PATH
struct Holder {
  unsigned long process_id;
  char program[kHolderNameCapacity];  // the program's file name, no folder
  HoldKind kind;
};

// The processes other than this one that hold the existing file `path`,
// as far as the platform can tell: on Windows those whose main image or
// loaded modules include it (a Toolhelp snapshot), and those the Restart
// Manager names where it answers; natively those that run it, map it or
// have it open (/proc). One entry per process, of the strongest kind it
// holds the file by. Fills up to `capacity` entries, the running and
// loading ones first (when more are found, the weakest are left out), and
// sets *count to the number filled. Found none is "unknown", never
// "free": a process may hold a file in ways no call shows (under Wine, an
// open handle). Fails only when the file cannot be looked up (its error).
bool FindHolders(const char* path, Holder* holders, std::size_t capacity,
                 std::size_t* count);

// The milliseconds that calls of this interface have spent, since the
// process started, waiting for other processes to let go of files (the
// pauses of the schedule of held.h, which waits for a holder that only
// has a file open and not for a program that runs or loads it). A caller
// that reads it before and after a call knows whether, and how long, that
// call waited.
unsigned long HolderWaitTotalMilliseconds();

struct FolderGuard;  // opaque; each backend defines it

// Takes the guard of the existing folder `folder`: while one process holds
// it, no other process takes it, whatever path names the folder (letter
// case, separators, trailing separators and dots, links), and whichever
// user runs the other process. The system releases it when the process
// ends, however it ends; nothing is created or written for it. Waits up to
// `wait_milliseconds` for a holder to let go.
//
// On success *guard must be released with ReleaseFolderGuard. Fails with
// kErrorLockViolation when another process still holds the guard, and
// with the error of looking up or opening the folder otherwise.
bool TakeFolderGuard(const char* folder, unsigned long wait_milliseconds,
                     FolderGuard** guard);

// Whether another process holds the guard of the existing folder `folder`,
// asked without keeping anything: the guard is free again when the call
// returns, and taking it elsewhere in the meantime waits at most a moment.
bool IsFolderGuardHeld(const char* folder, bool* held);

// Releases the guard. A null guard is ignored.
void ReleaseFolderGuard(FolderGuard* guard);

// ---- User interface -------------------------------------------------------

// Whether a message box of this process would be seen: false when the
// process's window station is not visible (a service, a program that a
// deployment tool starts as SYSTEM in session 0, a desktop created for
// it), where a box would wait for a click that can never come. Natively
// always true: a message is written, never waited on.
bool HasVisibleDesktop();

// MessageBoxA(NULL, text, caption, MB_OK | MB_SETFOREGROUND); returns when
// the message has been delivered (on Windows: when the user dismissed it).
void ShowMessageBox(const char* text, const char* caption);

// The progress of a long update, shown while its copies run: on Windows a
// small window without buttons (caption, the line, a bar over the bytes),
// drawn by a thread of its own so that it stays responsive, and only once
// the run has lasted kProgressWindowDelayMilliseconds; natively one line
// on standard error, redrawn in place, only when standard error is a
// terminal (otherwise nothing at all is written).
//
// One display at a time, from one thread:
//   ProgressBegin    starts a display of `total_bytes` bytes under
//                    `caption`; nothing may show yet;
//   ProgressStep     names what is being done now (`line`, shown as given)
//                    and sets the bytes done before it, so that a copy that
//                    moved more or fewer bytes than foreseen does not drift;
//   ProgressAdvance  adds bytes copied; the copy's data loop of each
//                    backend calls it once per chunk, also when no display
//                    runs, so it must cost next to nothing then;
//   ProgressEnd      takes the display down and returns only when it is
//                    gone (the window destroyed, the line erased). It must
//                    be called before every ShowMessageBox of the run, so
//                    that each message stays alone; calling it without a
//                    display is harmless.
// Nothing of the display is ever an error of the run: none of these calls
// fails or touches LastError().
constexpr unsigned long kProgressWindowDelayMilliseconds = 500;
void ProgressBegin(const char* caption, unsigned long long total_bytes);
void ProgressStep(const char* line, unsigned long long done_bytes);
void ProgressAdvance(unsigned long long bytes);
void ProgressEnd();

}  // namespace platform

#endif  // VELMORA_PLATFORM_PLATFORM_H
