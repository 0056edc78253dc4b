# zolt_layer(<target> OWNS <entry>... [PUBLIC <dep>...] [PRIVATE <dep>...])
#
# One layer of the program as a static library. An entry names what the layer
# owns below src/: a folder ending in "/" (its files, not its subfolders) or a
# path without extension (its .hpp and .cpp).
#
# src/ itself is on no include path. Each layer publishes only its own headers,
# through links under <build>/layers/<target>/ that keep their src/-relative
# names, so a file sees the headers of its own layer and of the layers it links
# and nothing else: an include that runs against the layering does not compile.
set(ZOLT_SRC ${CMAKE_SOURCE_DIR}/src)

function(zolt_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "OWNS;PUBLIC;PRIVATE")
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  set(sources)
  foreach(entry ${L_OWNS})
    if(entry MATCHES "/$")
      file(GLOB found CONFIGURE_DEPENDS ${ZOLT_SRC}/${entry}*.cpp ${ZOLT_SRC}/${entry}*.hpp)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${ZOLT_SRC}/${entry}.cpp ${ZOLT_SRC}/${entry}.hpp)
    endif()
    if(NOT found)
      message(FATAL_ERROR "${name}: no sources for ${entry}")
    endif()
    set_property(GLOBAL APPEND PROPERTY ZOLT_OWNED_FILES ${found})
    foreach(f ${found})
      if(f MATCHES "\\.cpp$")
        list(APPEND sources ${f})
      else()
        file(RELATIVE_PATH rel ${ZOLT_SRC} ${f})
        get_filename_component(dir ${root}/${rel} DIRECTORY)
        file(MAKE_DIRECTORY ${dir})
        file(CREATE_LINK ${f} ${root}/${rel} SYMBOLIC)
      endif()
    endforeach()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
endfunction()

# Fails the configuration when a source or header below src/ belongs to no
# layer or to two, so that a new file is placed on purpose.
function(zolt_check_layers)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${ZOLT_SRC}/*.cpp ${ZOLT_SRC}/*.hpp)
  list(REMOVE_ITEM all ${ZOLT_SRC}/main.cpp)
  get_property(owned GLOBAL PROPERTY ZOLT_OWNED_FILES)
  foreach(f ${all})
    list(FIND owned ${f} first)
    if(first EQUAL -1)
      message(FATAL_ERROR "${f} belongs to no layer: add it to one in src/CMakeLists.txt")
    endif()
    list(REMOVE_AT owned ${first})
    list(FIND owned ${f} second)
    if(NOT second EQUAL -1)
      message(FATAL_ERROR "${f} belongs to two layers")
    endif()
  endforeach()
endfunction()
