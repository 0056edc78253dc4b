# What `cmake --install` puts under the prefix: the program, the desktop file
# that names it, and the icons the tray item points hosts at.
#
# KWin lets a program use its screenshot service only when a desktop file in
# an applications folder names that program (Exec=, compared with the
# program's own path) and lists org.kde.KWin.ScreenShot2 under
# X-KDE-DBUS-Restricted-Interfaces. The prefix is only known at install time
# (`cmake --install build --prefix DIR`), so the file is written then
# (ZoltDesktopExec.cmake).
include(GNUInstallDirs)

# A prefix the desktop file cannot name is refused before anything is put there.
install(CODE "
  set(ZOLT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/ZoltInstallPath.cmake\")
")

install(TARGETS zolt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The tray item's IconThemePath is <prefix>/share/icons, two folders above the
# program: the theme icons "zolt" and "zolt-symbolic" live below it.
install(FILES ${CMAKE_SOURCE_DIR}/src/daemon/icons/zolt-color.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/64x64/apps RENAME zolt.png)
install(FILES ${CMAKE_SOURCE_DIR}/src/daemon/icons/zolt-white.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/64x64/apps RENAME zolt-symbolic.png)

install(CODE "
  set(ZOLT_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/src/zolt.desktop.in\")
  set(ZOLT_DESKTOP_STAGED \"${CMAKE_BINARY_DIR}/install/zolt.desktop\")
  set(ZOLT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ZOLT_APPLICATIONS_DIR \"${CMAKE_INSTALL_DATAROOTDIR}/applications\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/ZoltDesktopExec.cmake\")
")
