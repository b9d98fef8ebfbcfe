# The NSIS installer (Debian's nsis: makensis runs on Linux too):
#   cmake --build <build> --target installer  ->  <build>/installer/PeloraVPN-Setup-<version>.exe
# It installs what the stage folder holds: PeloraVPN.exe, resources/ and, with
# PELORA_WIREGUARD_DIR, wireguard/ (wireguard.exe and wg.exe). scripts/sign-windows signs the
# program, the uninstaller and the installer when PELORA_SIGN_CERT and PELORA_SIGN_KEY name a
# certificate and key at build time, and says so when they do not.
set(PELORA_URL_INFO_ABOUT "" CACHE STRING "The product's web page, for Add/Remove Programs")
set(PELORA_HELP_LINK "" CACHE STRING "The support page, for Add/Remove Programs")

find_program(PELORA_MAKENSIS makensis)
if(NOT PELORA_MAKENSIS)
  message(STATUS "makensis not found: no installer target")
  return()
endif()
# Signing happens when the installer is packed; a certificate named at configure time is also
# a dependency, so a new one re-signs.
set(_sign_inputs)
if(DEFINED ENV{PELORA_SIGN_CERT} AND DEFINED ENV{PELORA_SIGN_KEY})
  set(_sign_inputs $ENV{PELORA_SIGN_CERT} $ENV{PELORA_SIGN_KEY})
else()
  message(STATUS "PELORA_SIGN_CERT/PELORA_SIGN_KEY not set: the program and installer stay "
                 "unsigned unless they are set when building")
endif()

set(_sign ${CMAKE_SOURCE_DIR}/scripts/sign-windows)
file(GLOB _resources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*.*)

# pelora_add_installer(<target> VERSION <v> OUTPUT <setup.exe> [WIREGUARD <wireguard.exe> <wg.exe>]
#                      [MARK <text>] [DEPENDS <targets>])
# MARK appends a text to the staged programs, which still run, so that a check can tell the
# files of two installers apart.
function(pelora_add_installer target)
  cmake_parse_arguments(A "" "VERSION;OUTPUT;MARK" "WIREGUARD;DEPENDS" ${ARGN})
  set(stage ${CMAKE_BINARY_DIR}/installer/${target}.stage)
  set(defines)
  set(steps)
  if(A_WIREGUARD)
    list(APPEND steps COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/wireguard)
    list(GET A_WIREGUARD 0 _wg)
    list(GET A_WIREGUARD 1 _wg_cli)
    list(APPEND steps COMMAND ${CMAKE_COMMAND} -E copy ${_wg} ${stage}/wireguard/wireguard.exe
                      COMMAND ${CMAKE_COMMAND} -E copy ${_wg_cli} ${stage}/wireguard/wg.exe)
    list(APPEND defines -DWITH_WIREGUARD)
  endif()
  if(A_MARK)
    set(_marked ${stage}/PeloraVPN.exe)
    if(A_WIREGUARD)
      list(APPEND _marked ${stage}/wireguard/wireguard.exe ${stage}/wireguard/wg.exe)
    endif()
    foreach(_file ${_marked})
      list(APPEND steps COMMAND ${CMAKE_COMMAND} "-DTEXT=${A_MARK}" -DFILE=${_file}
                                -P ${CMAKE_SOURCE_DIR}/cmake/append_text.cmake)
    endforeach()
  endif()
  foreach(_value URL_INFO_ABOUT HELP_LINK)
    if(PELORA_${_value})
      list(APPEND defines "-D${_value}=${PELORA_${_value}}")
    endif()
  endforeach()
  add_custom_command(OUTPUT ${A_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/resources
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:PeloraVPN> ${stage}/PeloraVPN.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${_resources} ${stage}/resources
    ${steps}
    COMMAND ${CMAKE_COMMAND} -E env PELORA_SIGN_URL=${PELORA_URL_INFO_ABOUT}
            ${_sign} ${stage}/PeloraVPN.exe
    COMMAND ${CMAKE_COMMAND} -E env PELORA_SIGN_URL=${PELORA_URL_INFO_ABOUT}
            ${PELORA_MAKENSIS} -V2 -DVERSION=${A_VERSION} "-DPUBLISHER=${PELORA_PUBLISHER}"
            -DSTAGE=${stage} -DOUTFILE=${A_OUTPUT} -DSIGN_COMMAND=${_sign} ${defines}
            ${CMAKE_SOURCE_DIR}/installer/PeloraVPN.nsi
    DEPENDS PeloraVPN ${A_DEPENDS} ${A_WIREGUARD} ${_resources} ${_sign} ${_sign_inputs}
            ${CMAKE_SOURCE_DIR}/installer/PeloraVPN.nsi
    COMMENT "Packing ${A_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${A_OUTPUT})
endfunction()

set(_wireguard)
if(PELORA_WIREGUARD_DIR)
  set(_wireguard WIREGUARD ${PELORA_WIREGUARD_DIR}/wireguard.exe ${PELORA_WIREGUARD_DIR}/wg.exe)
endif()
pelora_add_installer(installer VERSION ${PROJECT_VERSION}
  OUTPUT ${CMAKE_BINARY_DIR}/installer/PeloraVPN-Setup-${PROJECT_VERSION}.exe ${_wireguard})

# For the upgrade checks (scripts/wine-install-e2e): two later versions, each with its own
# program file and a stand-in WireGuard that can hold its files.
if(PELORA_BUILD_TESTS AND TARGET file_holder)
  set(_upgrades)
  foreach(_step 1 2)
    math(EXPR _patch "${PROJECT_VERSION_PATCH} + ${_step}")
    set(_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_patch})
    pelora_add_installer(installer_upgrade_${_step} VERSION ${_version}
      OUTPUT ${CMAKE_BINARY_DIR}/installer/upgrade/PeloraVPN-Setup-${_version}.exe
      WIREGUARD $<TARGET_FILE:file_holder> $<TARGET_FILE:file_holder>
      MARK "upgrade check ${_version}" DEPENDS file_holder)
    list(APPEND _upgrades installer_upgrade_${_step})
  endforeach()
  add_custom_target(upgrade_installers DEPENDS ${_upgrades})
endif()
