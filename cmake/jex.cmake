# Helpers for the project's modules.
#
#   jex_module(NAME DEPS <targets...> [TEST_DEPS <targets...>])
#     A library jex_NAME from the folder's *.cpp files (not *_test.cpp, *_fuzz.cpp, *_main.cpp), public
#     include root src/, and, when the folder has *_test.cpp files, a test binary NAME_test linked with
#     GoogleTest and registered with CTest. Its tests carry the label "unit_NAME" (the target
#     jex_unit_tests builds these binaries), or NAME for a module under tests/ ("installed_e2e"), so
#     that a pass can pick them (`ctest -L '^unit_'`, `ctest -LE '^unit_'` for the end-to-end tests).
#   jex_program(NAME SOURCES <files...> DEPS <targets...>)
#     An executable.
#   jex_fuzz(NAME SOURCE <file> DEPS <targets...> [CORPUS <folder>])
#     A libFuzzer target, built only with JEX_FUZZ=ON and clang (scripts/fuzz runs it). With the
#     tests, also NAME_replay: the same entry point with tests/fuzz/replay_main.cpp, built by the
#     normal compiler, and the test NAME_corpus (label unit_fuzz) that replays the checked-in corpus
#     tests/fuzz/<CORPUS> (default: NAME without "_fuzz") through it.

if(JEX_TESTS AND NOT TARGET jex_unit_tests)
  add_custom_target(jex_unit_tests)
endif()

function(jex_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "(_fuzz|_main)\\.cpp$")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(target jex_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(JEX_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      JEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" JEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # One label a test (the discovered tests' properties take no lists): "unit_NAME" for the
    # tests beside the code, the module's name for the tests under tests/ ("installed_e2e").
    if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
      set(label ${name})
    else()
      set(label unit_${name})
      add_dependencies(jex_unit_tests ${name}_test)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${label})
  endif()
endfunction()

function(jex_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

function(jex_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  set(fuzzing OFF)
  if(JEX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(fuzzing ON)
  endif()
  if(fuzzing)
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
  if(JEX_TESTS)
    if(NOT ARG_CORPUS)
      string(REGEX REPLACE "_fuzz$" "" ARG_CORPUS ${name})
    endif()
    add_executable(${name}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    if(fuzzing)
      # The libraries carry the fuzzer's coverage instrumentation; the sanitizer runtimes serve it.
      target_link_options(${name}_replay PRIVATE -fsanitize=address,undefined)
    endif()
    add_test(NAME ${name}_corpus
      COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/tests/fuzz/${ARG_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES LABELS unit_fuzz)
    add_dependencies(jex_unit_tests ${name}_replay)
  endif()
endfunction()
