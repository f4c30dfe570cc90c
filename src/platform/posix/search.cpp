// File search, emulating FindFirstFileA: the whole folder listing is taken
// at once, matched, and handed out in name order, each name turned into
// Windows-1252 as FindFirstFileA turns it into the ANSI code page.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/codepage.h"
#include "platform/posix/internal.h"

namespace platform {

struct Search {
  std::vector<FoundEntry> entries;  // taken whole by SearchFirst
  std::size_t next;
};

using posix_path::LastComponent;
using posix_path::Resolution;
using namespace posix;

bool SearchFirst(const char* pattern, Search** search, FoundEntry* entry) {
  if (pattern == nullptr || search == nullptr || entry == nullptr) {
    return Fail(kErrorInvalidParameter);
  }
  const Resolution resolution =
      posix_path::Resolve(pattern, LastComponent::kPattern);
  if (!CheckResolved(resolution)) return false;
  if (resolution.name.empty() || resolution.trailing_separator) {
    return Fail(kErrorFileNotFound);
  }
  DIR* dir = opendir(resolution.folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(kErrorPathNotFound);
    return FailErrno(errno);
  }
  std::vector<std::string> names;
  for (struct dirent* found = readdir(dir); found != nullptr;
       found = readdir(dir)) {
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    if (posix_path::MatchesPattern(resolution.name, name)) {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end(), posix_path::NameLess);

  Search* result = new Search{{}, 0};
  for (const std::string& name : names) {
    const std::string path = posix_path::Join(resolution.folder, name);
    struct stat info;
    // A dangling link is listed as the link itself; an entry that vanished
    // since the listing is left out.
    if (stat(path.c_str(), &info) != 0 && lstat(path.c_str(), &info) != 0) {
      continue;
    }
    // A name that FoundEntry cannot hold whole is skipped, never cut.
    const std::string ansi = posix_codepage::AnsiFromUtf8(name);
    if (ansi.size() >= kFoundNameCapacity) continue;
    FoundEntry found;
    std::memcpy(found.name, ansi.c_str(), ansi.size() + 1);
    found.attributes = AttributesFrom(info, path);
    result->entries.push_back(found);
  }
  if (result->entries.empty()) {
    delete result;
    return Fail(kErrorFileNotFound);
  }
  *entry = result->entries[0];
  result->next = 1;
  *search = result;
  return Succeed();
}

bool SearchNext(Search* search, FoundEntry* entry) {
  if (search == nullptr) return Fail(kErrorInvalidHandle);
  if (entry == nullptr) return Fail(kErrorInvalidParameter);
  if (search->next >= search->entries.size()) return Fail(kErrorNoMoreFiles);
  *entry = search->entries[search->next++];
  return Succeed();
}

void SearchClose(Search* search) { delete search; }

}  // namespace platform
