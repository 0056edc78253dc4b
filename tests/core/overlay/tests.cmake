# The snapshot tool must keep painting its frames (a person compares them with
# the reference PNGs in snapshots/).
add_test(NAME overlay_snapshot_writes_frames
  COMMAND overlay_snapshot ${CMAKE_BINARY_DIR}/overlay_snapshots)
set_tests_properties(overlay_snapshot_writes_frames PROPERTIES LABELS unit TIMEOUT 120)
