# What every Windows program of the build shares, so that a release can be
# checked against the source: the same source gives the same bytes, whatever
# the folder it was built in and whenever it was built.
#   - no link time stamp in the PE header (ld stamps the clock otherwise);
#   - no build or source folder in the binary or its debug information:
#     the build folder becomes "." and source names lose their folder, so
#     a debugger started in a checkout of the source finds the files
#     (./src/deploy/update.cpp);
#   - outside Debug, the program is stripped and its debug information kept
#     beside it in PROGRAM.exe.debug, named with its CRC by .gnu_debuglink,
#     so a debugger finds it and a crash can still be read.
# Included by the top-level CMakeLists.txt of the Windows build before any
# target.

# Debug information for our own code too (it costs the program nothing once
# stripped: GCC's code does not depend on -g).
add_compile_options(-g
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
  # Checked before the source folder, so a build folder inside the source
  # tree maps to "." rather than to "build-win".
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
add_link_options(-Wl,--no-insert-timestamp)
# windres needs nothing: its output holds neither a folder nor a time (its
# resource directories carry a zero time stamp).

find_program(VELMORA_OBJCOPY NAMES ${CMAKE_OBJCOPY}
  ${VELMORA_MINGW_PREFIX}-objcopy objcopy REQUIRED)

# The link rule itself fills the load configuration entry of a program
# that defines _load_config_used (src/platform/win32/dll_search.cpp), which
# this linker leaves empty, before anything is stripped: see
# cmake/load-config.py.
find_program(VELMORA_PYTHON NAMES python3 REQUIRED)
list(APPEND CMAKE_CXX_LINK_EXECUTABLE
  "\"${VELMORA_PYTHON}\" \"${CMAKE_CURRENT_LIST_DIR}/load-config.py\" <TARGET>")

# The link rule itself splits the debug information off (see
# cmake/split-debug.cmake), so every executable of the build gets it,
# whichever folder adds it, with nothing to call per target.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND CMAKE_CXX_LINK_EXECUTABLE
    "\"${CMAKE_COMMAND}\" -DPROGRAM=<TARGET> -DOBJCOPY=${VELMORA_OBJCOPY} -P \"${CMAKE_CURRENT_LIST_DIR}/split-debug.cmake\"")
endif()

# The programs a release ships: every executable of the build but the test
# helpers (tests/), whichever folder adds it. Written to
# windows-programs.txt in the build folder, one file name a line, for
# scripts/release.
function(velmora_collect_programs dir out)
  set(found)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(source ${target} SOURCE_DIR)
    if(type STREQUAL "EXECUTABLE" AND
       NOT source MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
      list(APPEND found "$<TARGET_FILE_NAME:${target}>")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    velmora_collect_programs("${subdir}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(velmora_write_program_list)
  velmora_collect_programs("${PROJECT_SOURCE_DIR}" programs)
  list(JOIN programs "\n" lines)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/windows-programs.txt"
    CONTENT "${lines}\n")
endfunction()
# At the end of the top folder, once every folder below has added its
# targets.
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}"
  CALL velmora_write_program_list)

# velmora_delay_load(DLL): a library target velmora_delayed_DLL that
# imports DLL's functions the way its MinGW import library does, but
# delay-loaded: DLL loads at the first call of one of them, not before the
# program's entry. Link the programs' system DLLs through it (all but
# kernel32 and the C runtime, which load first anyway): a DLL imported the
# ordinary way loads, with what it imports, before the entry can call
# platform::win32::RestrictDllSearch, so its imports are searched for in
# the program's folder first (user32 imports version.dll, for one).
find_program(VELMORA_DLLTOOL NAMES ${CMAKE_DLLTOOL}
  ${VELMORA_MINGW_PREFIX}-dlltool REQUIRED)
find_program(VELMORA_NM NAMES ${CMAKE_NM} ${VELMORA_MINGW_PREFIX}-nm REQUIRED)
function(velmora_delay_load dll)
  find_library(VELMORA_IMPORT_${dll} ${dll} REQUIRED)
  set(import "${VELMORA_IMPORT_${dll}}")
  # The exported names, from the import library's __imp_ symbols.
  execute_process(COMMAND "${VELMORA_NM}" -g --defined-only "${import}"
    OUTPUT_VARIABLE symbols RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "velmora_delay_load: ${VELMORA_NM} ${import} failed")
  endif()
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@]+" names "${symbols}")
  list(TRANSFORM names REPLACE "^ I __imp_" "")
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(JOIN names "\n" lines)
  set(folder "${PROJECT_BINARY_DIR}/delay-load")
  file(CONFIGURE OUTPUT "${folder}/${dll}.def"
    CONTENT "LIBRARY ${dll}.dll\nEXPORTS\n${lines}\n")
  set(library "${folder}/lib${dll}-delayed.a")
  # dlltool names its symbols after the output's path as given: a name
  # without a folder keeps the build folder out of the programs.
  add_custom_command(OUTPUT "${library}"
    COMMAND "${VELMORA_DLLTOOL}" --input-def ${dll}.def
      --dllname ${dll}.dll --output-delaylib lib${dll}-delayed.a
    WORKING_DIRECTORY "${folder}"
    DEPENDS "${folder}/${dll}.def"
    COMMENT "Delay-load library for ${dll}.dll")
  add_custom_target(velmora_delayed_${dll}_file DEPENDS "${library}")
  add_library(velmora_delayed_${dll} STATIC IMPORTED GLOBAL)
  set_target_properties(velmora_delayed_${dll} PROPERTIES
    IMPORTED_LOCATION "${library}")
  add_dependencies(velmora_delayed_${dll} velmora_delayed_${dll}_file)
endfunction()
