# The X11 input burst driver speaks XTEST through xcb.
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
target_link_libraries(xinput_burst PRIVATE PkgConfig::XCB_XTEST)
