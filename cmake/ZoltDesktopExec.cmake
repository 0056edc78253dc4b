# Run by `cmake --install` (see ZoltInstall.cmake): writes zolt.desktop with
# Exec= naming the installed program, in the quoting desktop files use. A path
# holding a reserved character is one argument in double quotes, with " ` $
# and \ escaped by a backslash inside them; and the file's own escapes for
# string values (\\ \t \n \r) come on top. GLib and KWin (which compares the
# path with the program's own) read the path back exactly. A path holding a %,
# which no form GLib loads can name, never gets here (ZoltInstallPath.cmake).
#
# In: ZOLT_DESKTOP_TEMPLATE, ZOLT_DESKTOP_STAGED, ZOLT_BINDIR, ZOLT_APPLICATIONS_DIR.
include("${CMAKE_CURRENT_LIST_DIR}/ZoltInstallPath.cmake")
set(zolt_exec "${zolt_program}")
if(zolt_exec MATCHES "[ \t\n\r\"'\\\\><~|&;$*?#`()]")
  string(REPLACE "\\" "\\\\" zolt_exec "${zolt_exec}")
  string(REPLACE "\"" "\\\"" zolt_exec "${zolt_exec}")
  string(REPLACE "`" "\\`" zolt_exec "${zolt_exec}")
  string(REPLACE "$" "\\$" zolt_exec "${zolt_exec}")
  set(zolt_exec "\"${zolt_exec}\"")
endif()
string(REPLACE "\\" "\\\\" zolt_exec "${zolt_exec}")
string(REPLACE "\t" "\\t" zolt_exec "${zolt_exec}")
string(REPLACE "\n" "\\n" zolt_exec "${zolt_exec}")
string(REPLACE "\r" "\\r" zolt_exec "${zolt_exec}")
set(ZOLT_EXEC "${zolt_exec}")
configure_file("${ZOLT_DESKTOP_TEMPLATE}" "${ZOLT_DESKTOP_STAGED}" @ONLY)
file(INSTALL "${ZOLT_DESKTOP_STAGED}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZOLT_APPLICATIONS_DIR}")
