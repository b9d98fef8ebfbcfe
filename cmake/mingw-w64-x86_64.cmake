# Cross build for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64-posix).
# The -posix compiler is needed: the win32-threads one has no std::thread.
# Executables are linked statically so that Wine (or a bare Windows) needs no MinGW DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and helpers run under Wine.
find_program(PELORA_WINE NAMES wine64 wine)
if(PELORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORA_WINE})
endif()

# Boost and nlohmann/json are header-only and the host's copies serve, but the host's
# /usr/include must never reach the cross compiler (its libc headers would shadow MinGW's).
# So a folder beside the build holds links to just those two trees.
set(_stage ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_stage}/include ${_stage}/share/cmake/nlohmann_json)
foreach(_tree boost nlohmann)
  if(NOT EXISTS ${_stage}/include/${_tree} AND EXISTS /usr/include/${_tree})
    file(CREATE_LINK /usr/include/${_tree} ${_stage}/include/${_tree} SYMBOLIC)
  endif()
endforeach()
file(GLOB _json_configs /usr/share/cmake/nlohmann_json/*.cmake)
foreach(_cfg ${_json_configs})
  get_filename_component(_name ${_cfg} NAME)
  if(NOT EXISTS ${_stage}/share/cmake/nlohmann_json/${_name})
    file(CREATE_LINK ${_cfg} ${_stage}/share/cmake/nlohmann_json/${_name} SYMBOLIC)
  endif()
endforeach()
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${_stage}/include)
set(nlohmann_json_DIR ${_stage}/share/cmake/nlohmann_json)
unset(_stage)
