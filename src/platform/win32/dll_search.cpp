// Keeps the DLLs of the update folder and of the current folder out of our
// programs. Windows looks for a DLL that is not a KnownDLL in the program's
// folder first and in the current folder later; a user's update folder
// holds whatever was downloaded beside the program, and a DLL there named
// as a system DLL would run inside the updater with the user's rights.
//
// Three layers, each for a moment of the process's life:
//   - the load configuration below: its dependent-load flags tell the
//     loader to resolve the program's own imports from System32;
//   - RestrictDllSearch, first thing in each entry: every load from then
//     on, by us or by a system DLL, searches System32 only;
//   - the DLLs that would otherwise load before the entry runs (user32
//     and what it imports) are delay-loaded, so that they load after
//     RestrictDllSearch (velmora_delay_load in cmake/windows-programs.cmake).
#include "platform/win32/dll_search.h"

#include <windows.h>

// The loader finds this by name through the PE header's load
// configuration entry, which the linker fills from the symbol. MinGW's
// IMAGE_LOAD_CONFIG_DIRECTORY64 predates the field's name: the WORD after
// CSDVersion, Reserved1 there, is DependentLoadFlags. The loader reads only
// the Size bytes given, so the older, shorter layout is enough.
extern "C" const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),  // Size
    0,                                      // TimeDateStamp
    0,                                      // MajorVersion
    0,                                      // MinorVersion
    0,                                      // GlobalFlagsClear
    0,                                      // GlobalFlagsSet
    0,                                      // CriticalSectionDefaultTimeout
    0,                                      // DeCommitFreeBlockThreshold
    0,                                      // DeCommitTotalFreeThreshold
    0,                                      // LockPrefixTable
    0,                                      // MaximumAllocationSize
    0,                                      // VirtualMemoryThreshold
    0,                                      // ProcessAffinityMask
    0,                                      // ProcessHeapFlags
    0,                                      // CSDVersion
    LOAD_LIBRARY_SEARCH_SYSTEM32,           // DependentLoadFlags
    0,                                      // EditList
    0,                                      // SecurityCookie
    0,                                      // SEHandlerTable
    0,                                      // SEHandlerCount
};

namespace platform {
namespace win32 {

bool RestrictDllSearch() {
  return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
}

}  // namespace win32
}  // namespace platform
