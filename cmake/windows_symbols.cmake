# The MinGW release program ships stripped; its symbols stay in the build folder, so that a
# crash address from a user's machine can be named later:
#   x86_64-w64-mingw32-addr2line -f -C -e <build>/bin/PeloraVPN.debug 0x140012345
# The program and the debug file carry the same build id (a CodeView record), which
# `objdump -p` shows for both.
function(pelora_keep_symbols exe)
  foreach(target ${exe} ${ARGN})
    target_compile_options(${target} PRIVATE -g)
  endforeach()
  target_link_options(${exe} PRIVATE -Wl,--build-id)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy not found: the program's symbols could not be kept")
  endif()
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${exe}> ${exe}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${exe}.debug
            $<TARGET_FILE_NAME:${exe}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${exe}>
    COMMENT "Keeping the symbols of ${exe} in ${exe}.debug; stripping ${exe}"
    VERBATIM)
endfunction()
