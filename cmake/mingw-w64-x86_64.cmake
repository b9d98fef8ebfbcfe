# Cross build for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64-posix).
# The -posix compiler is needed: the win32-threads one has no std::thread.
# Executables are linked statically so that Wine (or a bare Windows) needs no MinGW DLLs.
#
# MINGW_DEPS_PREFIX (cache variable or environment) names an unpacked prefix with static
# Windows builds of Qt 6, libcurl (Schannel) and OpenSSL; without it only the core builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_AR /usr/bin/${MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY /usr/bin/${MINGW_TRIPLET}-objcopy CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT MINGW_DEPS_PREFIX AND DEFINED ENV{MINGW_DEPS_PREFIX})
  set(MINGW_DEPS_PREFIX "$ENV{MINGW_DEPS_PREFIX}")
endif()
set(MINGW_DEPS_PREFIX "${MINGW_DEPS_PREFIX}" CACHE PATH
    "Unpacked prefix with static Windows builds of Qt 6, libcurl and OpenSSL")
# try_compile() projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
if(MINGW_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${MINGW_DEPS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${MINGW_DEPS_PREFIX}")
  # Qt's host tools (moc, rcc, uic) come from the native Qt of the same version.
  set(QT_HOST_PATH /usr CACHE PATH "Host Qt installation")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Host Qt CMake packages")
  # pkg-config must never hand the host's Linux libraries to the cross link.
  set(ENV{PKG_CONFIG_LIBDIR} "${MINGW_DEPS_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${MINGW_TRIPLET}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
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
