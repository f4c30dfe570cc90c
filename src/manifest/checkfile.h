// The check file beside the manifest: what the update folder holds and
// what the installation it was made for holds, so that an update runs only
// with the bytes it was made with and only on the build it was made for.
//
// Plain text, one record a line, every line ended by LF (CR LF as written):
//
//   velmora-check 1
//   # any comment
//   old-build 4.2.0
//   new-build 4.2.1
//   module 26 <64 hex digits>  core.dll
//   base 20 <64 hex digits>  elmdll\core.dll
//   end 2
//
// "module": a file of the update folder, by its module name; "base": an
// installed file the update replaces, by its path below the installation,
// as the installation held it when the update was made. Each gives the
// size in bytes and the SHA-256, followed, as in a sha256sum line, by two
// spaces and the name. "old-build" and "new-build" (each optional, once)
// are the "Build Number" the update is made for and the one it stores.
// "end" counts the records and must be the last line, so that a cut file
// is never taken for a shorter one. Anything else is malformed.
#ifndef VELMORA_MANIFEST_CHECKFILE_H
#define VELMORA_MANIFEST_CHECKFILE_H

#include <cstddef>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "platform/platform.h"

constexpr char kCheckFileName[] = "vlmfile.sha256";
constexpr char kCheckFileHeader[] = "velmora-check 1";

// A name is a module name, or a folder word, a backslash and a module name.
constexpr std::size_t kMaxCheckNameLength =
    kMaxFolderWordLength + 1 + kMaxModuleNameLength;
constexpr std::size_t kMaxCheckBuildLength = kMaxFolderWordLength;
constexpr std::size_t kMaxCheckSizeDigits = 20;
// A module and a base for each of a manifest's entries, and as many again
// for files the manifest does not name.
constexpr std::size_t kMaxCheckRecords = 4 * kMaxEntries;
constexpr std::size_t kMaxCheckLineLength =
    sizeof "module " - 1 + kMaxCheckSizeDigits + 1 +
    2 * platform::kSha256Bytes + 2 + kMaxCheckNameLength;
// Header, comments, builds and end beside the records; more is refused
// unread.
constexpr std::size_t kMaxCheckLines = kMaxCheckRecords + 64;
constexpr std::size_t kMaxCheckFileBytes =
    kMaxCheckLines * (kMaxCheckLineLength + 2);

enum class CheckKind { kModule, kBase };

struct CheckRecord {
  CheckKind kind = CheckKind::kModule;
  unsigned long long bytes = 0;
  platform::Sha256Digest digest = {};
  std::string name;  // as written: backslashes, the manifest's bytes
};

struct CheckFile {
  std::string old_build;  // empty when not named
  std::string new_build;  // empty when not named
  std::vector<CheckRecord> records;
};

// Parses check file bytes. False when they are malformed in any way, with
// *bad_line the first line at fault (from 1; the line after the last for a
// file cut short).
bool ParseCheckFile(const unsigned char* bytes, std::size_t size,
                    CheckFile* check, unsigned* bad_line);

// The bytes of a check file: the one writer, which ParseCheckFile reads
// back equal. comment, when not empty, is written as a comment line.
std::string FormatCheckFile(const CheckFile& check, const std::string& comment);

enum class CheckFileStatus {
  kMissing,    // no file of that name: the update is applied unchecked
  kRead,       // read and well formed
  kMalformed,  // malformed, cut short, too long, or there but unreadable
};

// Reads the check file `path` (relative to the current directory).
CheckFileStatus ReadCheckFile(const char* path, CheckFile* check,
                              unsigned* bad_line);

// The record of this kind and name, or null. Names compare as Windows
// compares them in a path: ASCII letters in either case, and "/" for "\".
const CheckRecord* FindCheckRecord(const CheckFile& check, CheckKind kind,
                                   const char* name);

// Digests as the check file writes them: 64 lower-case hex digits.
std::string DigestHex(const platform::Sha256Digest& digest);

#endif  // VELMORA_MANIFEST_CHECKFILE_H
