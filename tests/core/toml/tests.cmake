# The TOML conformance suite shipped by golang-github-burntsushi-toml-dev, run
# whole through the decoder tool, and the bounded fuzz runs built by
# scripts/test.d/fuzz-toml.sh.
set(ZOLT_TOML_SUITE /usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests)
add_test(NAME toml_conformance
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/conformance.py $<TARGET_FILE:toml_decode> ${ZOLT_TOML_SUITE})
set_tests_properties(toml_conformance PROPERTIES LABELS conformance TIMEOUT 300)

set(ZOLT_TOML_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz-toml)
foreach(target toml_parse_fuzz toml_edit_fuzz)
  add_test(NAME ${target}
    COMMAND /bin/bash ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.sh ${ZOLT_TOML_FUZZ_DIR} ${target} ${ZOLT_TOML_SUITE})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
