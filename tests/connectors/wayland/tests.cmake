# The connector's stand-in compositor runs in the test process: it needs the
# server side of libwayland and the layer shell's server header.
pkg_check_modules(WAYLAND_SERVER_CONNECTOR REQUIRED IMPORTED_TARGET wayland-server)
set(ZOLT_LAYER_SERVER_HEADER ${CMAKE_BINARY_DIR}/protocols/wlr-layer-shell-unstable-v1-server-protocol.h)
add_custom_command(OUTPUT ${ZOLT_LAYER_SERVER_HEADER}
  COMMAND ${WAYLAND_SCANNER} server-header ${WLR_PROTOCOLS_DIR}/wlr-layer-shell-unstable-v1.xml
          ${ZOLT_LAYER_SERVER_HEADER}
  DEPENDS ${WLR_PROTOCOLS_DIR}/wlr-layer-shell-unstable-v1.xml VERBATIM)
target_sources(connectors_wayland_fake_compositor_test PRIVATE ${ZOLT_LAYER_SERVER_HEADER})
target_link_libraries(connectors_wayland_fake_compositor_test PRIVATE PkgConfig::WAYLAND_SERVER_CONNECTOR)
