# The product's icon, drawn once as pc/icon/pelorin.svg and rendered at build time into
# ${CMAKE_BINARY_DIR}/icon: "pelorin-N.png" for N in PELORIN_ICON_SIZES and "pelorin.ico" holding
# them all (Windows takes its sizes from there). Nothing rendered is kept in the source tree.
# Tools: rsvg-convert (librsvg2-bin) and icotool (icoutils), from scripts/install-deps.
set(PELORIN_ICON_SVG ${PROJECT_SOURCE_DIR}/pc/icon/pelorin.svg)
set(PELORIN_ICON_DIR ${CMAKE_BINARY_DIR}/icon)
set(PELORIN_ICON_SIZES 16 22 24 32 48 64 128 180 256)
find_program(RSVG_CONVERT rsvg-convert)
find_program(ICOTOOL icotool)
if(NOT RSVG_CONVERT OR NOT ICOTOOL)
  message(FATAL_ERROR "The icon needs rsvg-convert (librsvg2-bin) and icotool (icoutils): run scripts/install-deps")
endif()

set(PELORIN_ICON_PNGS)
foreach(size ${PELORIN_ICON_SIZES})
  set(png ${PELORIN_ICON_DIR}/pelorin-${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PELORIN_ICON_DIR}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${PELORIN_ICON_SVG}
    DEPENDS ${PELORIN_ICON_SVG}
    VERBATIM)
  list(APPEND PELORIN_ICON_PNGS ${png})
endforeach()
set(PELORIN_ICON_ICO ${PELORIN_ICON_DIR}/pelorin.ico)
# The sizes Windows uses; the largest is stored as PNG inside the .ico, the others as bitmaps
# (what older Windows reads). 22 (Linux menus) and 180 (a phone's home screen) stay PNG files only.
set(_pelorin_icon_small ${PELORIN_ICON_PNGS})
list(FILTER _pelorin_icon_small EXCLUDE REGEX "-(22|180|256)\\.png$")
add_custom_command(
  OUTPUT ${PELORIN_ICON_ICO}
  COMMAND ${ICOTOOL} --create --output ${PELORIN_ICON_ICO} ${_pelorin_icon_small} --raw=${PELORIN_ICON_DIR}/pelorin-256.png
  DEPENDS ${PELORIN_ICON_PNGS}
  VERBATIM)
add_custom_target(pelorin-icon ALL DEPENDS ${PELORIN_ICON_PNGS} ${PELORIN_ICON_ICO})
