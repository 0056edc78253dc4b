# Generates client code for every Wayland protocol the project speaks, at build time,
# from Debian's XML files and from the project's own definitions under
# src/platform/wayland/protocols/ (protocols no Debian package ships).
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT WAYLAND_PROTOCOLS_DIR)
  set(WAYLAND_PROTOCOLS_DIR /usr/share/wayland-protocols)
endif()
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
file(GLOB WLR_PROTOCOL_DIRS LIST_DIRECTORIES true
  /usr/share/cargo/registry/wayland-protocols-*/wlr-protocols/unstable)
list(SORT WLR_PROTOCOL_DIRS)
list(POP_BACK WLR_PROTOCOL_DIRS WLR_PROTOCOLS_DIR)
if(NOT WLR_PROTOCOLS_DIR)
  message(FATAL_ERROR "wlr protocol XML not found: install librust-wayland-protocols-dev")
endif()

set(ZOLT_PROTOCOL_XMLS
  ${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml
  ${WAYLAND_PROTOCOLS_DIR}/stable/viewporter/viewporter.xml
  ${WAYLAND_PROTOCOLS_DIR}/staging/xdg-activation/xdg-activation-v1.xml
  ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml
  ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-decoration/xdg-decoration-unstable-v1.xml
  ${WAYLAND_PROTOCOLS_DIR}/unstable/tablet/tablet-unstable-v2.xml
  ${WLR_PROTOCOLS_DIR}/wlr-layer-shell-unstable-v1.xml
  ${WLR_PROTOCOLS_DIR}/wlr-screencopy-unstable-v1.xml
  ${WLR_PROTOCOLS_DIR}/wlr-data-control-unstable-v1.xml
  ${WLR_PROTOCOLS_DIR}/wlr-virtual-pointer-unstable-v1.xml
)
file(GLOB ZOLT_OWN_PROTOCOL_XMLS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/platform/wayland/protocols/*.xml)
list(APPEND ZOLT_PROTOCOL_XMLS ${ZOLT_OWN_PROTOCOL_XMLS})

set(ZOLT_PROTOCOL_OUT ${CMAKE_BINARY_DIR}/protocols)
file(MAKE_DIRECTORY ${ZOLT_PROTOCOL_OUT})
set(ZOLT_PROTOCOL_SOURCES)
foreach(xml ${ZOLT_PROTOCOL_XMLS})
  get_filename_component(name ${xml} NAME_WE)
  set(header ${ZOLT_PROTOCOL_OUT}/${name}-client-protocol.h)
  set(code ${ZOLT_PROTOCOL_OUT}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
    DEPENDS ${xml} VERBATIM)
  add_custom_command(OUTPUT ${code}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  list(APPEND ZOLT_PROTOCOL_SOURCES ${header} ${code})
endforeach()
# Generated headers are included as <name-client-protocol.h>.
add_library(zolt_protocols STATIC ${ZOLT_PROTOCOL_SOURCES})
target_include_directories(zolt_protocols PUBLIC ${ZOLT_PROTOCOL_OUT})
target_link_libraries(zolt_protocols PUBLIC PkgConfig::WAYLAND)
set_target_properties(zolt_protocols PROPERTIES LINKER_LANGUAGE C)
