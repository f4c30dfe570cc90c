// A DLL planted under the name of a system DLL (version.dll, imm32.dll, ...)
// to find out whether a program loads it from where it was planted. When a
// process loads it, it leaves a marker beside itself: an empty file named
// as the DLL with ".loaded" appended (version.dll.loaded), so that a test
// sees which copy ran, the one in the update folder or the one in the
// current folder.
//
// It exports nothing: Wine binds the imports it cannot find to stubs and
// still runs DllMain, so the marker appears even where the copy stands in
// for a DLL that another DLL imports.
#include <windows.h>

namespace {

// Room for the DLL's full path and the suffix.
constexpr char kMarkerSuffix[] = ".loaded";
constexpr DWORD kPathRoom = 1024;

void LeaveMarker(HINSTANCE self) {
  char path[kPathRoom + sizeof kMarkerSuffix];
  const DWORD length = GetModuleFileNameA(self, path, kPathRoom);
  if (length == 0 || length >= kPathRoom) return;
  lstrcpyA(path + length, kMarkerSuffix);
  const HANDLE marker =
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LeaveMarker(self);
  return TRUE;
}
