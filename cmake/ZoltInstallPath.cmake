# Run by `cmake --install` (see ZoltInstall.cmake) before anything is
# installed, and again by ZoltDesktopExec.cmake: the path the program is
# installed at, in zolt_program.
#
# A path holding a % is refused. Desktop files must write it as %% in Exec=,
# and GLib then looks for a program by the path as written, with the %%, finds
# none and does not load the file; written any other way the file breaks the
# rules. Either way no desktop would know the program.
#
# In: ZOLT_BINDIR.
get_filename_component(zolt_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(zolt_program "${zolt_prefix}/${ZOLT_BINDIR}/zolt")
string(FIND "${zolt_program}" "%" zolt_percent)
if(NOT zolt_percent EQUAL -1)
  # The indented line is printed as it is, so the path stays whole on it.
  message(FATAL_ERROR " zolt cannot be installed under a path holding %: ${zolt_program}\n"
    "Desktop files write a % in Exec= as %%, and GLib then looks for a program named with the %% "
    "and does not load zolt.desktop. Choose a prefix without %.")
endif()
