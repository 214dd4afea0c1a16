# kelvra_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the library of the calling folder from every *.cpp in it and below it (tests excluded),
# and, when tests are enabled, one GoogleTest binary <name>_test from every *_test.cpp. New files are
# picked up without editing any list, so parallel work on one module does not collide here.
# DEPS are what the library's code includes or links; TEST_DEPS what its tests use besides.
# scripts/check-layers reads both lists: an include of a library that is not declared fails it.
function(kelvra_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  kelvra_folder_target(${name} DEPS ${ARG_DEPS} TESTS_OUT tests)
  if(KELVRA_BUILD_TESTS AND tests)
    kelvra_test_binary(${name}_test SOURCES ${tests} LIBS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# kelvra_module([DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the module of the calling folder, one folder of a library made of modules (core/): the
# target is named after the folder's path (core/llm/http gives kelvra_core_llm_http) and holds every
# *.cpp in the folder and below it, except tests and subfolders that are modules of their own (they
# have a CMakeLists.txt). New files are picked up without editing any list.
#
# DEPS are the modules and libraries the module's code includes, each declared directly, as in
# Abseil's per-folder build files; TEST_DEPS what its tests use besides. scripts/check-layers reads
# both lists and the layer order in README.md, and fails on an include of a module that is not
# declared or that stands above.
#
# The tests do not get a binary per module (each would link most of the tree again): they join the
# library's one test binary, made by kelvra_module_library().
function(kelvra_module)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "kelvra_${path}")
  string(REGEX REPLACE "/.*" "" library "${path}")

  kelvra_folder_target(${name} DEPS ${ARG_DEPS} TESTS_OUT tests)
  set_property(GLOBAL APPEND PROPERTY kelvra_${library}_modules ${name})
  if(KELVRA_BUILD_TESTS)
    set_property(GLOBAL APPEND PROPERTY kelvra_${library}_tests ${tests})
    set_property(GLOBAL APPEND PROPERTY kelvra_${library}_test_deps ${ARG_TEST_DEPS})
  endif()
endfunction()

# kelvra_module_library(<name> [TEST_PROPERTIES <property> <value>...])
#
# Called from the CMakeLists.txt of a library made of modules (core/): adds every subfolder that
# holds a CMakeLists.txt as a module, fails when a folder with code has none (its files would
# silently stay out of the build), and makes <name> an INTERFACE target linking all the modules, for
# those that use the library whole (python/, testing/), and the one test binary <name>_test, whose
# tests get the TEST_PROPERTIES.
function(kelvra_module_library name)
  cmake_parse_arguments(ARG "" "" "TEST_PROPERTIES" ${ARGN})
  file(RELATIVE_PATH library "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE list_files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT list_files)
  foreach(list_file IN LISTS list_files)
    get_filename_component(dir "${list_file}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND NOT EXISTS "${child}/CMakeLists.txt")
      file(GLOB_RECURSE code "${child}/*.cpp" "${child}/*.hpp")
      if(code)
        file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${child}")
        message(FATAL_ERROR "${rel} holds code but no CMakeLists.txt: declare it as a module "
                            "(kelvra_module(DEPS ...)) and give it its place in README.md's Layers")
      endif()
    endif()
  endforeach()

  get_property(modules GLOBAL PROPERTY kelvra_${library}_modules)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${modules})

  get_property(tests GLOBAL PROPERTY kelvra_${library}_tests)
  get_property(test_deps GLOBAL PROPERTY kelvra_${library}_test_deps)
  if(KELVRA_BUILD_TESTS AND tests)
    list(REMOVE_DUPLICATES test_deps)
    kelvra_test_binary(${name}_test SOURCES ${tests} LIBS ${name} ${test_deps}
                       PROPERTIES ${ARG_TEST_PROPERTIES})
  endif()
endfunction()

# kelvra_folder_target(<name> DEPS <targets>... TESTS_OUT <variable>)
#
# The target of the calling folder: a static library of every *.cpp in the folder and below it,
# except tests and subfolders that have a CMakeLists.txt of their own (an INTERFACE target when no
# source is left); the *_test.cpp files found go to <variable> in the caller's scope.
function(kelvra_folder_target name)
  cmake_parse_arguments(ARG "" "TESTS_OUT" "DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB_RECURSE submodules CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  set(subdirs "")
  foreach(list_file IN LISTS submodules)
    get_filename_component(dir "${list_file}" DIRECTORY)
    list(APPEND subdirs "${dir}/")
  endforeach()
  set(sources "")
  set(tests "")
  foreach(src IN LISTS all_sources)
    set(own TRUE)
    foreach(dir IN LISTS subdirs)
      string(FIND "${src}" "${dir}" at)
      if(at EQUAL 0)
        set(own FALSE)
      endif()
    endforeach()
    if(NOT own)
      continue()
    endif()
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
  set(${ARG_TESTS_OUT} "${tests}" PARENT_SCOPE)
endfunction()

# kelvra_test_binary(<name> SOURCES <files>... LIBS <targets>... [PROPERTIES <property> <value>...]):
# a GoogleTest binary run by CTest, its tests with those properties.
function(kelvra_test_binary name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  kelvra_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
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
