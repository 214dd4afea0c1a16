# kelvra_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the library of the calling folder from every *.cpp in it and below it (tests excluded),
# and, when tests are enabled, one GoogleTest binary <name>_test from every *_test.cpp. New files are
# picked up without editing any list, so parallel work on one module does not collide here.
function(kelvra_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources "")
  set(tests "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests "${src}")
    else()
      list(APPEND sources "${src}")
    endif()
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    kelvra_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(KELVRA_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    kelvra_warnings(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()

function(kelvra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
                                           -Woverloaded-virtual -Wimplicit-fallthrough)
  if(KELVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kelvra_text_resources(<target> DIR <folder> HEADER <include path> NAMESPACE <c++ namespace>)
#
# Compiles every file of <folder> into <target> as a byte-exact text: each file "name.ext" becomes a
# function `std::string_view name()` in <namespace>, declared in the generated header <include path>
# (written from the repository root, like every other include). Texts the model sees, such as
# system prompts, live in these files rather than in string literals spread through code.
function(kelvra_text_resources target)
  cmake_parse_arguments(ARG "" "DIR;HEADER;NAMESPACE" "" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS "${ARG_DIR}/*")
  list(SORT files)
  set(gen_root "${CMAKE_BINARY_DIR}/generated")
  set(header "${gen_root}/${ARG_HEADER}")
  string(REGEX REPLACE "\\.hpp$" ".cpp" source "${header}")
  set(decls "")
  set(defs "")
  foreach(f IN LISTS files)
    get_filename_component(name "${f}" NAME_WE)
    file(READ "${f}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND decls "std::string_view ${name}();\n")
    string(APPEND defs "namespace { constexpr char k_${name}[] = {${bytes} 0}; }\n"
                       "std::string_view ${name}() { return {k_${name}, ${size}}; }\n")
  endforeach()
  file(CONFIGURE OUTPUT "${header}" CONTENT
       "// Generated from ${ARG_DIR}; edit those files instead.\n#pragma once\n#include <string_view>\nnamespace ${ARG_NAMESPACE} {\n${decls}}\n")
  file(CONFIGURE OUTPUT "${source}" CONTENT
       "// Generated from ${ARG_DIR}.\n#include \"${ARG_HEADER}\"\nnamespace ${ARG_NAMESPACE} {\n${defs}}\n")
  target_sources(${target} PRIVATE "${source}")
  target_include_directories(${target} PUBLIC "${gen_root}")
endfunction()
