# The NSIS installer (Debian's nsis: makensis runs on Linux too):
#   cmake --build <build> --target installer  ->  <build>/installer/PeloraVPN-Setup-<version>.exe
# It installs what the stage folder holds: PeloraVPN.exe, resources/ and, with
# PELORA_WIREGUARD_DIR, wireguard/ (wireguard.exe and wg.exe).
find_program(PELORA_MAKENSIS makensis)
if(NOT PELORA_MAKENSIS)
  message(STATUS "makensis not found: no installer target")
  return()
endif()

set(_stage ${CMAKE_BINARY_DIR}/installer/stage)
set(_setup ${CMAKE_BINARY_DIR}/installer/PeloraVPN-Setup-${PROJECT_VERSION}.exe)
file(GLOB _resources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*.*)
set(_wireguard_steps)
set(_wireguard_define)
if(PELORA_WIREGUARD_DIR)
  set(_wireguard_steps
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/wireguard
    COMMAND ${CMAKE_COMMAND} -E copy ${PELORA_WIREGUARD_DIR}/wireguard.exe
            ${PELORA_WIREGUARD_DIR}/wg.exe ${_stage}/wireguard)
  set(_wireguard_define -DWITH_WIREGUARD)
endif()

add_custom_command(OUTPUT ${_setup}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/resources
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:PeloraVPN> ${_stage}/PeloraVPN.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${_resources} ${_stage}/resources
  ${_wireguard_steps}
  COMMAND ${PELORA_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} "-DPUBLISHER=${PELORA_PUBLISHER}"
          -DSTAGE=${_stage} -DOUTFILE=${_setup} ${_wireguard_define}
          ${CMAKE_SOURCE_DIR}/installer/PeloraVPN.nsi
  DEPENDS PeloraVPN ${_resources} ${CMAKE_SOURCE_DIR}/installer/PeloraVPN.nsi
  COMMENT "Packing ${_setup}"
  VERBATIM)
add_custom_target(installer DEPENDS ${_setup})
unset(_stage)
unset(_setup)
