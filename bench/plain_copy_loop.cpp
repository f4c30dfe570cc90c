// The plain copy loops that the Windows benchmark (bench/bench_wine.py)
// times velmora-update.exe against: the least a program can do for the
// same copies, with the system's own CopyFileA.
//
//   velmora-bench-loop inplace LIST   CopyFileA over each destination
//   velmora-bench-loop atomic LIST    CopyFileA to a temporary beside the
//                                     destination, FlushFileBuffers on it,
//                                     MoveFileExA over the destination
//
// LIST holds one step a line: "D<TAB>folder" creates a folder (an existing
// one is fine), "C<TAB>from<TAB>to" copies. When done, the loop shows a
// message box, as velmora-update shows its summary, so that both are timed
// to the same point; a failure shows its step and error code instead.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kLineCapacity = 2 * MAX_PATH + 8;
constexpr char kTemporaryPrefix[] = ".loop-";

bool Fail(const char* what, const char* path) {
  char text[kLineCapacity + 64];
  std::snprintf(text, sizeof text, "FAILED %s %s error=%lu", what, path,
                static_cast<unsigned long>(GetLastError()));
  MessageBoxA(NULL, text, "plain copy loop", MB_OK);
  return false;
}

// to's folder and "\.loop-NAME", or false when it does not fit.
bool TemporaryFor(const char* to, char* temporary) {
  const char* slash = std::strrchr(to, '\\');
  const std::size_t folder = slash == NULL ? 0 : slash - to + 1;
  const char* name = to + folder;
  if (folder + sizeof kTemporaryPrefix + std::strlen(name) > MAX_PATH) {
    return false;
  }
  std::memcpy(temporary, to, folder);
  std::strcpy(temporary + folder, kTemporaryPrefix);
  std::strcat(temporary, name);
  return true;
}

bool CopyAtomic(const char* from, const char* to) {
  char temporary[MAX_PATH];
  if (!TemporaryFor(to, temporary)) return Fail("name", to);
  if (!CopyFileA(from, temporary, FALSE)) return Fail("CopyFileA", temporary);
  HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return Fail("CreateFileA", temporary);
  const BOOL flushed = FlushFileBuffers(file);
  CloseHandle(file);
  if (!flushed) return Fail("FlushFileBuffers", temporary);
  if (!MoveFileExA(temporary, to,
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail("MoveFileExA", to);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "inplace") != 0 &&
                    std::strcmp(argv[1], "atomic") != 0)) {
    std::fprintf(stderr, "usage: velmora-bench-loop inplace|atomic LIST\n");
    return 2;
  }
  const bool atomic = std::strcmp(argv[1], "atomic") == 0;
  std::FILE* list = std::fopen(argv[2], "r");
  if (list == NULL) return Fail("fopen", argv[2]) ? 0 : 1;
  char line[kLineCapacity];
  bool ok = true;
  while (ok && std::fgets(line, sizeof line, list) != NULL) {
    line[std::strcspn(line, "\r\n")] = '\0';
    char* from = std::strchr(line, '\t');
    if (from == NULL) continue;
    *from++ = '\0';
    if (line[0] == 'D') {
      if (!CreateDirectoryA(from, NULL) &&
          GetLastError() != ERROR_ALREADY_EXISTS) {
        ok = Fail("CreateDirectoryA", from);
      }
      continue;
    }
    char* to = std::strchr(from, '\t');
    if (to == NULL) continue;
    *to++ = '\0';
    if (atomic) {
      ok = CopyAtomic(from, to);
    } else if (!CopyFileA(from, to, FALSE)) {
      ok = Fail("CopyFileA", to);
    }
  }
  std::fclose(list);
  if (ok) MessageBoxA(NULL, "done", "plain copy loop", MB_OK);
  return ok ? 0 : 1;
}
