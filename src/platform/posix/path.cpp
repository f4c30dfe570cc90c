// Windows-style path resolution on POSIX. Names are looked up one
// component at a time, so that each can fall back to a match ignoring case
// the way Windows file systems behave; a new name is altered only as Win32
// alters it (trailing dots and spaces) and by its reading as Windows-1252.
#include "platform/posix/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "text/codepage.h"

namespace posix_path {
namespace {

// Characters Windows refuses in a name; refused here too so that both
// builds accept the same paths.
constexpr char kForbiddenInNames[] = "<>:\"|?*";
constexpr unsigned char kLastControlCharacter = 31;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsForbidden(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return (byte >= 1 && byte <= kLastControlCharacter) ||
         std::strchr(kForbiddenInNames, c) != nullptr;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  const std::u32string x = DecodeUtf8Text(a);
  const std::u32string y = DecodeUtf8Text(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (UpperCaseForNames(x[i]) != UpperCaseForNames(y[i])) {
      return false;
    }
  }
  return true;
}

bool IsOnlyDots(const std::string& component) {
  return component.find_first_not_of('.') == std::string::npos;
}

// Win32 trims names on its way to the file system (measured under Wine):
// the last component loses every trailing dot and space, a folder on the
// way loses one trailing dot and keeps its spaces. Parts made only of dots
// are left as written: Windows resolves them lexically, which is not
// copied here (the tool refuses them in manifests).
void TrimLastComponent(std::string* name) {
  if (IsOnlyDots(*name)) return;
  while (!name->empty() && (name->back() == '.' || name->back() == ' ')) {
    name->pop_back();
  }
}

void TrimInnerComponent(std::string* name) {
  if (!IsOnlyDots(*name) && name->back() == '.') name->pop_back();
}

enum class Lookup { kFound, kMissing, kError };

// Finds `name` in `folder`: exactly as written when it exists so, else the
// first entry in byte order that equals it ignoring case.
Lookup FindEntry(const std::string& folder, const std::string& name,
                 std::string* found, int* error) {
  struct stat info;
  if (lstat(Join(folder, name).c_str(), &info) == 0) {
    *found = name;
    return Lookup::kFound;
  }
  if (errno != ENOENT) {
    *error = errno;
    return Lookup::kError;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *error = errno;
    return Lookup::kError;
  }
  bool any = false;
  for (struct dirent* entry = readdir(dir); entry != nullptr;
       entry = readdir(dir)) {
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (SameIgnoringCase(candidate, name) && (!any || candidate < *found)) {
      *found = candidate;
      any = true;
    }
  }
  closedir(dir);
  return any ? Lookup::kFound : Lookup::kMissing;
}

bool IsMissingFolder(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

std::string Join(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

Resolution Resolve(const char* path, LastComponent last) {
  Resolution result;
  const std::string text = path == nullptr ? "" : path;
  std::vector<std::string> components;
  std::string current;
  for (char c : text) {
    if (IsSeparator(c)) {
      if (!current.empty()) components.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) components.push_back(current);
  const bool absolute = !text.empty() && IsSeparator(text[0]);
  bool trailing_separator = !components.empty() && IsSeparator(text.back());

  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i + 1 == components.size() && last == LastComponent::kPattern) break;
    for (char c : components[i]) {
      if (IsForbidden(c)) {
        result.outcome = Outcome::kInvalidName;
        return result;
      }
    }
  }

  // A component followed by a separator is a folder on the way.
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i + 1 < components.size() || trailing_separator) {
      TrimInnerComponent(&components[i]);
    } else {
      TrimLastComponent(&components[i]);
    }
  }
  // A last component made only of spaces and dots named its folder.
  if (!components.empty() && components.back().empty()) {
    components.pop_back();
    trailing_separator = !components.empty();
  }
  // Names on disk are the UTF-8 of the interface's Windows-1252 text.
  for (std::string& component : components) {
    component = Utf8FromAnsi(component);
  }
  result.trailing_separator = trailing_separator;

  if (components.empty()) {
    if (!absolute) {
      result.outcome = Outcome::kFolderMissing;
      return result;
    }
    result.outcome = Outcome::kResolved;
    result.folder = "/";
    result.path = "/";
    result.exists = last == LastComponent::kLookUp;
    return result;
  }

  std::string folder = absolute ? "/" : ".";
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    std::string found;
    int error = 0;
    const Lookup lookup = FindEntry(folder, components[i], &found, &error);
    if (lookup == Lookup::kMissing ||
        (lookup == Lookup::kError && IsMissingFolder(error))) {
      result.outcome = Outcome::kFolderMissing;
      return result;
    }
    if (lookup == Lookup::kError) {
      result.system_error = error;
      return result;
    }
    folder = Join(folder, found);
  }

  result.name = components.back();
  if (last == LastComponent::kLookUp) {
    std::string found;
    int error = 0;
    const Lookup lookup = FindEntry(folder, result.name, &found, &error);
    if (lookup == Lookup::kError) {
      if (IsMissingFolder(error)) {
        result.outcome = Outcome::kFolderMissing;
      } else {
        result.system_error = error;
      }
      return result;
    }
    if (lookup == Lookup::kFound) {
      result.name = found;
      result.exists = true;
    }
  }
  result.outcome = Outcome::kResolved;
  result.folder = folder;
  result.path = Join(folder, result.name);
  if (trailing_separator) result.path += "/";
  return result;
}

bool MatchesPattern(const std::string& pattern, const std::string& name) {
  // Wine's matcher, step for step, so that both builds find the same
  // files: a star skips ahead to the next character equal to the one that
  // follows it in the pattern (a '?' there is taken literally), and on a
  // mismatch the scan resumes one character after the last try. At the end
  // of the name, the dots and stars left in the pattern are ignored, so
  // "*.*" and "a.*" match names without a dot.
  const std::u32string mask = DecodeUtf8Text(pattern);
  const std::u32string text = DecodeUtf8Text(name);
  auto same = [](char32_t a, char32_t b) {
    return UpperCaseForNames(a) == UpperCaseForNames(b);
  };
  std::size_t m = 0;
  std::size_t n = 0;
  std::size_t joker = std::string::npos;  // the pattern just after a star
  std::size_t retry = 0;
  while (n < text.size() && m < mask.size()) {
    if (mask[m] == U'*') {
      while (m < mask.size() && mask[m] == U'*') ++m;
      if (m == mask.size()) return true;
      joker = m;
      while (n < text.size() && !same(text[n], mask[m])) ++n;
      retry = n;
    } else if (mask[m] == U'?') {
      ++m;
      ++n;
    } else if (same(mask[m], text[n])) {
      ++m;
      ++n;
      if (m == mask.size()) {
        if (n == text.size()) return true;
        if (joker != std::string::npos) m = joker;
      }
    } else if (joker != std::string::npos) {
      m = joker;
      n = ++retry;
    } else {
      return false;
    }
  }
  while (m < mask.size() && (mask[m] == U'.' || mask[m] == U'*')) ++m;
  return n == text.size() && m == mask.size();
}

bool NameLess(const std::string& a, const std::string& b) {
  // Compared as upper-case characters, as NTFS orders a folder (and Wine
  // hands out a listing), so that '_' follows the letters.
  const std::u32string x = DecodeUtf8Text(a);
  const std::u32string y = DecodeUtf8Text(b);
  const std::size_t common = x.size() < y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < common; ++i) {
    const char32_t p = UpperCaseForNames(x[i]);
    const char32_t q = UpperCaseForNames(y[i]);
    if (p != q) return p < q;
  }
  if (x.size() != y.size()) return x.size() < y.size();
  return a < b;
}

}  // namespace posix_path
