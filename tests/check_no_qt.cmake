# cmake -DROOT=<src/client> -P check_no_qt.cmake
# Fails when a file of the core (everything outside ui/) includes a Qt header. A script of
# CMake's own, so that ctest needs no shell on Windows.
file(GLOB_RECURSE files "${ROOT}/*.h" "${ROOT}/*.cpp" "${ROOT}/*.in")
set(found "")
foreach(file IN LISTS files)
  file(RELATIVE_PATH relative "${ROOT}" "${file}")
  if(relative MATCHES "^ui/")
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "#[ \t]*include[ \t]*[<\"]Q")
  foreach(line IN LISTS lines)
    list(APPEND found "${file}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" found)
  message(FATAL_ERROR "Qt headers in the core:\n${found}")
endif()
