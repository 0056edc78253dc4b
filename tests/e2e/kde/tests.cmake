# Real KWin (tests/rig/kde.sh, fixture "kde"): zolt installed into a prefix of the fixture's
# own, kwin_wayland at scale 1 and 2 and kwin_x11. The tests in this folder need it.
add_test(NAME kde_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/kde.sh start ${CMAKE_BINARY_DIR})
set_tests_properties(kde_start PROPERTIES FIXTURES_SETUP kde LABELS e2e RESOURCE_LOCK kde TIMEOUT 180)
add_test(NAME kde_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rig/kde.sh stop ${CMAKE_BINARY_DIR}/kde)
set_tests_properties(kde_stop PROPERTIES FIXTURES_CLEANUP kde LABELS e2e RESOURCE_LOCK kde TIMEOUT 60)
