# The installed desktop file, read back by GLib for prefixes that need quoting.
add_test(NAME install_desktop_file
  COMMAND /bin/bash ${CMAKE_CURRENT_LIST_DIR}/desktop_file_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_desktop_file PROPERTIES LABELS unit TIMEOUT 120)
