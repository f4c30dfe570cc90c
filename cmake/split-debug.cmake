# Moves the debug information of a freshly linked program into PROGRAM.debug
# and leaves the program stripped, with a .gnu_debuglink naming that file
# and its CRC. Run after each link (cmake/windows-programs.cmake):
#   cmake -DPROGRAM=... -DOBJCOPY=... -P split-debug.cmake
# (a Debug build keeps its information inside the program).
get_filename_component(PROGRAM "${PROGRAM}" ABSOLUTE)
get_filename_component(folder "${PROGRAM}" DIRECTORY)
get_filename_component(name "${PROGRAM}" NAME)

# objcopy writes a new PE header and stamps the clock in it, unless
# SOURCE_DATE_EPOCH names a time; 0 is what the linker leaves
# (--no-insert-timestamp), and the debug file's CRC in the link depends on
# it too.
set(ENV{SOURCE_DATE_EPOCH} 0)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${folder}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "split-debug: ${ARGN} failed")
  endif()
endfunction()

run("${OBJCOPY}" --only-keep-debug "${name}" "${name}.debug")
# The symbol table goes too: it is in the debug file. The link carries only
# the file's name, so the two can move together anywhere.
run("${OBJCOPY}" --strip-all "--add-gnu-debuglink=${name}.debug"
  "${name}" "${name}.stripped")
file(RENAME "${folder}/${name}.stripped" "${PROGRAM}")
