# The screencopy tests run the capture against an in-process compositor stand-in,
# which needs the server side of libwayland and the protocol's server header.
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
set(ZOLT_SCREENCOPY_SERVER_HEADER ${CMAKE_BINARY_DIR}/protocols/wlr-screencopy-unstable-v1-server-protocol.h)
add_custom_command(OUTPUT ${ZOLT_SCREENCOPY_SERVER_HEADER}
  COMMAND ${WAYLAND_SCANNER} server-header ${WLR_PROTOCOLS_DIR}/wlr-screencopy-unstable-v1.xml
          ${ZOLT_SCREENCOPY_SERVER_HEADER}
  DEPENDS ${WLR_PROTOCOLS_DIR}/wlr-screencopy-unstable-v1.xml VERBATIM)
target_sources(core_capture_screencopy_test PRIVATE ${ZOLT_SCREENCOPY_SERVER_HEADER})
target_link_libraries(core_capture_screencopy_test PRIVATE PkgConfig::WAYLAND_SERVER)
