# The headless desktop every test under tests/e2e/ runs against (fixture "rig").
add_test(NAME rig_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/rig.sh start ${CMAKE_BINARY_DIR}/rig)
set_tests_properties(rig_start PROPERTIES FIXTURES_SETUP rig LABELS e2e RESOURCE_LOCK rig TIMEOUT 60)
add_test(NAME rig_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/rig.sh stop ${CMAKE_BINARY_DIR}/rig)
set_tests_properties(rig_stop PROPERTIES FIXTURES_CLEANUP rig LABELS e2e RESOURCE_LOCK rig TIMEOUT 60)

# A real gnome-shell (fixture "gnome"), for the tests under tests/e2e/gnome/.
add_test(NAME gnome_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/gnome.sh start ${CMAKE_BINARY_DIR}/gnome)
set_tests_properties(gnome_start PROPERTIES FIXTURES_SETUP gnome LABELS "e2e;gnome" RESOURCE_LOCK gnome
  TIMEOUT 180)
add_test(NAME gnome_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/gnome.sh stop ${CMAKE_BINARY_DIR}/gnome)
set_tests_properties(gnome_stop PROPERTIES FIXTURES_CLEANUP gnome LABELS "e2e;gnome" RESOURCE_LOCK gnome
  TIMEOUT 60)

# Plain mutter (fixture "mutter"), for the tests under tests/e2e/mutter/.
add_test(NAME mutter_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/mutter.sh start ${CMAKE_BINARY_DIR}/mutter)
set_tests_properties(mutter_start PROPERTIES FIXTURES_SETUP mutter LABELS "e2e;mutter" RESOURCE_LOCK mutter
  TIMEOUT 180)
add_test(NAME mutter_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/mutter.sh stop ${CMAKE_BINARY_DIR}/mutter)
set_tests_properties(mutter_stop PROPERTIES FIXTURES_CLEANUP mutter LABELS "e2e;mutter" RESOURCE_LOCK mutter
  TIMEOUT 60)
