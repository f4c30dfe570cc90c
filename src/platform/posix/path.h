// Windows-style path resolution on POSIX: turns a path of the platform
// interface (backslashes or slashes, names in any letter case) into the
// path of the file that Windows would have opened.
//
// It only looks names up; it reports system errors as errno values and
// leaves their translation to Windows numbers to the backend.
#ifndef VELMORA_PLATFORM_POSIX_PATH_H
#define VELMORA_PLATFORM_POSIX_PATH_H

#include <string>

namespace posix_path {

enum class LastComponent {
  kLookUp,   // a name: looked up like every other component
  kPattern,  // a search pattern: taken as written, wildcards allowed
};

enum class Outcome {
  kResolved,       // every folder on the way was found
  kInvalidName,    // a character Windows forbids in names
  kFolderMissing,  // a folder on the way is missing or is not a folder
  kSystemError,    // a lookup failed; system_error holds errno
};

struct Resolution {
  Outcome outcome = Outcome::kSystemError;
  int system_error = 0;
  // Defined for kResolved. `folder` holds the last component (never empty:
  // "." or "/" at the top), `name` is that component as found on disk, or
  // as written when it is missing or a pattern, and `path` is what to hand
  // to the system (with a trailing slash when the input ended with a
  // separator, so that only a folder can match it).
  std::string folder;
  std::string name;
  std::string path;
  bool exists = false;  // the last component was found (kLookUp only)
  bool trailing_separator = false;  // the input ended with a separator
};

// Resolves `path`, Windows-1252 text: both separators split, repeated ones
// collapse, a leading one makes the path absolute (else it is relative to
// the current folder). As Win32 does, the last component loses its
// trailing dots and spaces and every folder on the way one trailing dot
// (parts made only of dots excepted). Each component is then looked up by
// its UTF-8 form; one that does not exist exactly so is matched ignoring
// the case of the letters Windows-1252 holds; of several candidates the
// first in byte order wins. `name` and `path` are UTF-8. An empty path
// gives kFolderMissing, as it names no file at all.
Resolution Resolve(const char* path, LastComponent last);

// The path of `name` inside `folder` ("." and "/" as Resolve gives them).
std::string Join(const std::string& folder, const std::string& name);

// True when the name matches the pattern (both UTF-8) as Wine's
// FindFirstFileA matches a long name: `*` any run of characters, `?`
// exactly one, all else equal ignoring case, dots and stars left over at
// the end of the name ignored. 8.3 short names are not matched.
bool MatchesPattern(const std::string& pattern, const std::string& name);

// Ordering of UTF-8 names by their upper-case characters (as NTFS orders
// them), ties broken by byte order.
bool NameLess(const std::string& a, const std::string& b);

}  // namespace posix_path

#endif  // VELMORA_PLATFORM_POSIX_PATH_H
