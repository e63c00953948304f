# Gives a Windows program its resources (cmake/windows/app.rc.in): the product icon, a version
# resource (company "Pelorin", the version of pc/version.h) and an application manifest (run as
# the invoking user, UTF-8 as the active code page, long paths, per-monitor DPI, Windows 7 to 11).
#   pelorin_windows_resources(target PRODUCT "Pelorin" DESCRIPTION "..." FILE "Pelorin.exe")
file(STRINGS ${PROJECT_SOURCE_DIR}/pc/version.h _pelorin_version_line REGEX "kVersionNumber = [0-9]+")
string(REGEX REPLACE ".*kVersionNumber = ([0-9]+).*" "\\1" PELORIN_VERSION_NUMBER "${_pelorin_version_line}")
if(NOT PELORIN_VERSION_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No kVersionNumber in pc/version.h")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pc/version.h)

function(pelorin_windows_resources target)
  cmake_parse_arguments(RES "" "PRODUCT;DESCRIPTION;FILE" "" ${ARGN})
  set(RES_ICON ${PELORIN_ICON_ICO})
  set(RES_VERSION ${PELORIN_VERSION_NUMBER})
  set(RES_VERSION_NUMBER ${PELORIN_VERSION_NUMBER})
  string(REGEX REPLACE "[^A-Za-z0-9]" "" RES_INTERNAL "${RES_PRODUCT}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources-${target})
  set(RES_MANIFEST ${dir}/app.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/app.manifest.in ${RES_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/app.rc.in ${dir}/app.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/app.rc)
  # windres reads the icon and the manifest while compiling the .rc file.
  set_source_files_properties(${dir}/app.rc PROPERTIES OBJECT_DEPENDS "${PELORIN_ICON_ICO};${RES_MANIFEST}")
  add_dependencies(${target} pelorin-icon)
endfunction()
