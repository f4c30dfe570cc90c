// Where the process runs: its id, its current and temporary folders, the
// machine's name and its clock. Folders come back in Windows-1252, as
// every path of the interface, so that they resolve to where they point.
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/codepage.h"
#include "platform/posix/internal.h"

namespace platform {

using namespace posix;

namespace {

constexpr char kTempVariable[] = "TMPDIR";
constexpr char kDefaultTempFolder[] = "/tmp";
// getcwd's first buffer; it grows for a deeper folder.
constexpr std::size_t kFirstFolderBytes = PATH_MAX;
constexpr std::size_t kHostNameBytes = HOST_NAME_MAX + 1;

// Copies text and its terminator into out, or fails with kErrorMoreData
// when they do not fit `capacity` bytes.
bool CopyOut(const std::string& text, char* out, std::size_t capacity) {
  if (out == nullptr) return Fail(kErrorInvalidParameter);
  if (text.size() >= capacity) return Fail(kErrorMoreData);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return Succeed();
}

}  // namespace

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(getpid());
}

bool CurrentFolder(char* folder, std::size_t capacity) {
  std::vector<char> buffer(kFirstFolderBytes);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return FailErrno(errno);
    buffer.resize(buffer.size() * 2);
  }
  return CopyOut(posix_codepage::AnsiFromUtf8(buffer.data()), folder, capacity);
}

bool TempFolder(char* folder, std::size_t capacity) {
  const char* set = std::getenv(kTempVariable);
  std::string path = set != nullptr && *set != '\0' ? set : kDefaultTempFolder;
  // As GetTempPathA's, less its trailing separator; the root stays "/".
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return CopyOut(posix_codepage::AnsiFromUtf8(path), folder, capacity);
}

bool ComputerName(char* name, std::size_t capacity) {
  char host[kHostNameBytes];
  if (gethostname(host, sizeof host) != 0) return FailErrno(errno);
  host[sizeof host - 1] = '\0';  // gethostname may leave a cut name open
  std::string text = host;
  // The NetBIOS name is a single label: a domain has no part in it.
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) text.resize(dot);
  return CopyOut(text, name, capacity);
}

void LocalTimeNow(LocalTime* now) {
  struct timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  struct tm local;
  std::memset(&local, 0, sizeof local);
  localtime_r(&clock.tv_sec, &local);
  now->year = local.tm_year + 1900;
  now->month = local.tm_mon + 1;
  now->day = local.tm_mday;
  now->hour = local.tm_hour;
  now->minute = local.tm_min;
  now->second = local.tm_sec;
  now->millisecond = static_cast<int>(clock.tv_nsec / 1000000L);
  now->utc_offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace platform
