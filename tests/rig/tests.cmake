# The headless desktop every test under tests/e2e/ runs against (fixture "rig").
add_test(NAME rig_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/rig.sh start ${CMAKE_BINARY_DIR}/rig)
set_tests_properties(rig_start PROPERTIES FIXTURES_SETUP rig LABELS e2e RESOURCE_LOCK rig TIMEOUT 60)
add_test(NAME rig_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/rig.sh stop ${CMAKE_BINARY_DIR}/rig)
set_tests_properties(rig_stop PROPERTIES FIXTURES_CLEANUP rig LABELS e2e RESOURCE_LOCK rig TIMEOUT 60)
