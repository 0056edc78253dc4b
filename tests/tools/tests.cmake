# The X11 input burst driver speaks XTEST through xcb.
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
target_link_libraries(xinput_burst PRIVATE PkgConfig::XCB_XTEST)
# kwin_input speaks KWin's fake input protocol (from plasma-wayland-protocols, a test package).
set(ZOLT_FAKE_INPUT_XML /usr/share/plasma-wayland-protocols/fake-input.xml)
set(ZOLT_FAKE_INPUT_OUT ${CMAKE_BINARY_DIR}/protocols-test)
file(MAKE_DIRECTORY ${ZOLT_FAKE_INPUT_OUT})
add_custom_command(OUTPUT ${ZOLT_FAKE_INPUT_OUT}/fake-input-client-protocol.h
  COMMAND ${WAYLAND_SCANNER} client-header ${ZOLT_FAKE_INPUT_XML} ${ZOLT_FAKE_INPUT_OUT}/fake-input-client-protocol.h
  DEPENDS ${ZOLT_FAKE_INPUT_XML} VERBATIM)
add_custom_command(OUTPUT ${ZOLT_FAKE_INPUT_OUT}/fake-input-protocol.c
  COMMAND ${WAYLAND_SCANNER} private-code ${ZOLT_FAKE_INPUT_XML} ${ZOLT_FAKE_INPUT_OUT}/fake-input-protocol.c
  DEPENDS ${ZOLT_FAKE_INPUT_XML} VERBATIM)
target_sources(kwin_input PRIVATE ${ZOLT_FAKE_INPUT_OUT}/fake-input-client-protocol.h
  ${ZOLT_FAKE_INPUT_OUT}/fake-input-protocol.c)
target_include_directories(kwin_input PRIVATE ${ZOLT_FAKE_INPUT_OUT})
