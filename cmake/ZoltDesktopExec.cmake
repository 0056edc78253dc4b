# Run by `cmake --install` (see ZoltInstall.cmake): writes zolt.desktop with
# Exec= naming the installed program, in the quoting desktop files use. A path
# holding a reserved character is one argument in double quotes, with " ` $
# and \ escaped by a backslash inside them; a literal % is written %%; and the
# file's own escapes for string values (\\ \t \n \r) come on top. GLib and KWin
# (which compares the path with the program's own) read the path back exactly.
#
# In: ZOLT_DESKTOP_TEMPLATE, ZOLT_DESKTOP_STAGED, ZOLT_BINDIR, ZOLT_APPLICATIONS_DIR.
get_filename_component(zolt_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(zolt_exec "${zolt_prefix}/${ZOLT_BINDIR}/zolt")
string(REPLACE "%" "%%" zolt_exec "${zolt_exec}")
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
