# The package lists of scripts/install-deps.sh, read by its own function.
add_test(NAME install_deps_read_list
  COMMAND /bin/bash ${CMAKE_CURRENT_LIST_DIR}/install_deps_test.sh ${CMAKE_SOURCE_DIR}/scripts/install-deps.sh)
set_tests_properties(install_deps_read_list PROPERTIES LABELS unit TIMEOUT 60)
