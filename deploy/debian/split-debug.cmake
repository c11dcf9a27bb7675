# Run by CPack on the package's staged files before it packs them: moves the programs' debug
# information out, as debhelper's dh_strip does, into CPACK_HEARTHPANEL_DEBUG_ROOT, from which
# scripts/package makes the -dbgsym package. Each program keeps a link to its file, which is
# named by the program's build ID, so debuggers and the stack traces of the log find it there.
set(debug_root "${CPACK_HEARTHPANEL_DEBUG_ROOT}")
file(REMOVE_RECURSE "${debug_root}")
file(GLOB programs "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND readelf -n "${program}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${program} has no build ID")
  endif()
  set(debug "${debug_root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(dir "${debug}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections "${program}" "${debug}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND objcopy "--add-gnu-debuglink=${debug}" "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
