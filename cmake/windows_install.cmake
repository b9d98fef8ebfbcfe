# Install layout on Windows: PeloraVPN.exe with resources/ and wireguard/ beside it, and the Qt
# libraries and plugins it needs deployed next to it by windeployqt.
#   cmake --install <build> --prefix <folder>
set(PELORA_WIREGUARD_DIR "" CACHE PATH
    "Folder holding wireguard.exe and wg.exe of WireGuard for Windows, shipped in wireguard/")

install(TARGETS PeloraVPN RUNTIME DESTINATION .)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION resources)
if(PELORA_WIREGUARD_DIR)
  install(FILES ${PELORA_WIREGUARD_DIR}/wireguard.exe ${PELORA_WIREGUARD_DIR}/wg.exe
          DESTINATION wireguard)
else()
  message(STATUS "PELORA_WIREGUARD_DIR not set: the installed client will look for an "
                 "installed WireGuard for Windows instead")
endif()

# windeployqt sits beside qmake; vcpkg keeps Qt's tools under tools/Qt6/bin.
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
if(Qt6_DIR)
  list(APPEND _qt_bins ${Qt6_DIR}/../../../bin ${Qt6_DIR}/../../../tools/Qt6/bin)
endif()
find_program(PELORA_WINDEPLOYQT NAMES windeployqt windeployqt6 HINTS ${_qt_bins})
if(PELORA_WINDEPLOYQT)
  install(CODE "
    execute_process(
      COMMAND \"${PELORA_WINDEPLOYQT}\" --no-translations --no-system-d3d-compiler
              --no-opengl-sw \"\${CMAKE_INSTALL_PREFIX}/PeloraVPN.exe\"
      RESULT_VARIABLE _deployed)
    if(NOT _deployed EQUAL 0)
      message(FATAL_ERROR \"windeployqt failed: \${_deployed}\")
    endif()")
else()
  message(WARNING "windeployqt not found: the installed client will lack its Qt libraries")
endif()
