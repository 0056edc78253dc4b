# Turns a file into C++ source: a byte array and its size, named by the caller.
# As a script:   cmake -DINPUT=file -DOUTPUT=out.cpp -DSYMBOL=NAME -P EmbedFile.cmake
# From CMake:    zolt_embed_file(target NAME file) adds the generated source to target.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n    " bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
       "// Generated from ${INPUT} by cmake/EmbedFile.cmake; do not edit.\n"
       "#include <cstddef>\n#include <cstdint>\n\n"
       "namespace zolt::embedded {\n"
       "extern const uint8_t ${SYMBOL}[] = {\n    ${bytes}\n};\n"
       "extern const size_t ${SYMBOL}_SIZE = ${size};\n"
       "}  // namespace zolt::embedded\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(ZOLT_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(zolt_embed_file target symbol input)
  set(output ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol} -P ${ZOLT_EMBED_SCRIPT}
    DEPENDS ${input} ${ZOLT_EMBED_SCRIPT}
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
