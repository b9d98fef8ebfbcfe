# Install layout on Windows: PeloraVPN.exe with resources/ and wireguard/ beside it, Qt's
# libraries and plugins, every other DLL the program loads that is not part of Windows (curl,
# OpenSSL, zlib, PCRE2, HarfBuzz, FreeType, libpng, ...) and the MSVC runtime, so that the
# folder starts on a clean machine.
#   cmake --install <build> --prefix <folder>
set(PELORA_WIREGUARD_DIR "" CACHE PATH
    "Folder holding wireguard.exe and wg.exe of WireGuard for Windows, shipped in wireguard/")

# Imported targets are directory-scoped: Qt was found for the UI's folder, so find it here too.
find_package(Qt6 REQUIRED COMPONENTS Core)
get_target_property(_qt_type Qt6::Core TYPE)
# A static build (the MinGW cross build) has no DLLs to ship, and CMake cannot follow a
# program's imports when cross-compiling.
if(_qt_type STREQUAL "STATIC_LIBRARY" OR CMAKE_CROSSCOMPILING)
  set(_shared_build OFF)
else()
  set(_shared_build ON)
endif()

if(_shared_build)
  install(TARGETS PeloraVPN RUNTIME_DEPENDENCY_SET pelora_runtime RUNTIME DESTINATION .)
else()
  install(TARGETS PeloraVPN RUNTIME DESTINATION .)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION resources)
if(PELORA_WIREGUARD_DIR)
  install(FILES ${PELORA_WIREGUARD_DIR}/wireguard.exe ${PELORA_WIREGUARD_DIR}/wg.exe
          DESTINATION wireguard)
else()
  message(STATUS "PELORA_WIREGUARD_DIR not set: the installed client will look for an "
                 "installed WireGuard for Windows instead")
endif()

if(NOT _shared_build)
  return()
endif()

# Where the DLLs of the libraries sit: vcpkg's bin folder (Qt6_DIR is <triplet>/share/Qt6
# there), or a plain Qt install's bin (Qt6_DIR is <prefix>/lib/cmake/Qt6).
set(_dll_dirs)
if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
  list(APPEND _dll_dirs "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin"
                        "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/debug/bin")
endif()
if(Qt6_DIR)
  list(APPEND _dll_dirs "${Qt6_DIR}/../../bin" "${Qt6_DIR}/../../../bin")
endif()
foreach(_lib CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
  if(TARGET ${_lib})
    foreach(_property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
      get_target_property(_location ${_lib} ${_property})
      if(_location AND _location MATCHES "\\.dll$")
        get_filename_component(_dir "${_location}" DIRECTORY)
        list(APPEND _dll_dirs "${_dir}")
      endif()
    endforeach()
  endif()
endforeach()

# The libraries' DLLs, found by following the executable's imports; Windows' own DLLs and its
# API sets stay out, and Qt's come with its deployment below (plugins included).
install(RUNTIME_DEPENDENCY_SET pelora_runtime
  PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" "^[Qq]t6"
  POST_EXCLUDE_REGEXES "[/\\\\][Ss]ystem32[/\\\\]" "[/\\\\][Ww]indows[/\\\\]"
  DIRECTORIES ${_dll_dirs}
  DESTINATION .)

# The MSVC runtime beside the program (Windows 10 and 11 carry the universal C runtime).
set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
include(InstallRequiredSystemLibraries)

# Qt's libraries and plugins (platforms, styles, image formats).
if(COMMAND qt_generate_deploy_app_script AND Qt6Core_VERSION VERSION_GREATER_EQUAL 6.5)
  qt_generate_deploy_app_script(TARGET PeloraVPN OUTPUT_SCRIPT _qt_deploy NO_TRANSLATIONS
                                NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT ${_qt_deploy})
elseif(COMMAND qt_generate_deploy_app_script)
  qt_generate_deploy_app_script(TARGET PeloraVPN FILENAME_VARIABLE _qt_deploy
                                NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT ${_qt_deploy})
else()
  # Older Qt: windeployqt sits beside qmake; vcpkg keeps Qt's tools under tools/Qt6/bin.
  set(_qt_bins)
  if(TARGET Qt6::qmake)
    foreach(_property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE)
      get_target_property(_qmake Qt6::qmake ${_property})
      if(_qmake)
        get_filename_component(_dir ${_qmake} DIRECTORY)
        list(APPEND _qt_bins ${_dir})
      endif()
    endforeach()
  endif()
  list(APPEND _qt_bins ${Qt6_DIR}/../../tools/Qt6/bin ${Qt6_DIR}/../../../bin)
  find_program(PELORA_WINDEPLOYQT NAMES windeployqt windeployqt6 HINTS ${_qt_bins})
  if(NOT PELORA_WINDEPLOYQT)
    message(FATAL_ERROR "windeployqt not found: the installed client would lack its Qt libraries")
  endif()
  install(CODE "
    execute_process(
      COMMAND \"${PELORA_WINDEPLOYQT}\" --no-translations --no-system-d3d-compiler
              --no-opengl-sw \"\${CMAKE_INSTALL_PREFIX}/PeloraVPN.exe\"
      RESULT_VARIABLE _deployed)
    if(NOT _deployed EQUAL 0)
      message(FATAL_ERROR \"windeployqt failed: \${_deployed}\")
    endif()")
endif()
