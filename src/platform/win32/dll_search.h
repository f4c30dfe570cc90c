// Where a Windows program of ours may load DLLs from. Only the Windows
// entries (src/run/*_win32.cpp) include this; the core never does.
#ifndef VELMORA_PLATFORM_WIN32_DLL_SEARCH_H
#define VELMORA_PLATFORM_WIN32_DLL_SEARCH_H

namespace platform {
namespace win32 {

// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32): from here on,
// every DLL the process loads by name, directly or as another DLL's
// import, comes from System32 only, never from the program's folder (the
// update folder, full of DLLs we did not write) nor from the current one.
// Call it first thing in every program's entry, before anything can load
// a DLL. Linking the object that defines it also gives the program a load
// configuration whose dependent-load flags say the same for the program's
// own imports. Returns false, with the last-error slot set, when the
// system refused; the program goes on, as it would on a system without
// the call.
bool RestrictDllSearch();

}  // namespace win32
}  // namespace platform

#endif  // VELMORA_PLATFORM_WIN32_DLL_SEARCH_H
