# The headless desktop every test under tests/e2e/ runs against (fixture "rig").
add_test(NAME rig_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/rig.sh start ${CMAKE_BINARY_DIR}/rig)
set_tests_properties(rig_start PROPERTIES FIXTURES_SETUP rig LABELS e2e RESOURCE_LOCK rig TIMEOUT 60)
add_test(NAME rig_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/rig.sh stop ${CMAKE_BINARY_DIR}/rig)
set_tests_properties(rig_stop PROPERTIES FIXTURES_CLEANUP rig LABELS e2e RESOURCE_LOCK rig TIMEOUT 60)

# A real desktop of tests/rig/<name>.sh as the fixture <name>, for the tests under tests/e2e/<name>/:
# gnome-shell (gnome) and plain mutter (mutter).
function(zolt_desktop_fixture name)
  add_test(NAME ${name}_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/${name}.sh start ${CMAKE_BINARY_DIR}/${name})
  set_tests_properties(${name}_start PROPERTIES FIXTURES_SETUP ${name} LABELS "e2e;${name}"
    RESOURCE_LOCK ${name} TIMEOUT 180)
  add_test(NAME ${name}_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/${name}.sh stop ${CMAKE_BINARY_DIR}/${name})
  set_tests_properties(${name}_stop PROPERTIES FIXTURES_CLEANUP ${name} LABELS "e2e;${name}"
    RESOURCE_LOCK ${name} TIMEOUT 60)
endfunction()
zolt_desktop_fixture(gnome)
zolt_desktop_fixture(mutter)
