# tessiva_module(NAME name SOURCES a.cpp ... [PUBLIC_DEPS lib ...] [DEPS lib ...]
#                [TEST_DEPS lib ...] [TEST_NEEDS target ...] [TEST_LABELS label ...])
#
# One static library per directory. PUBLIC_DEPS are what the module's headers include
# (consumers get them too); DEPS are what only its sources use (PRIVATE: a consumer
# that needs them lists them itself). When the directory holds *_test.cpp files,
# they form one GoogleTest binary "<name>_test" registered with CTest; it links
# both kinds of dependencies, as the sources it tests see them.
# TEST_NEEDS names programs the tests start (they are built first); tests find
# them under TESSIVA_BIN_DIR. TEST_SEPARATE names test files that are compiled on
# their own rather than grouped, TEST_UNIT_SIZE caps how many share a unit (default
# 5; less where each file is heavy on its own), see tessiva_test_units.
function(tessiva_module)
  cmake_parse_arguments(M "" "NAME;TEST_UNIT_SIZE" "SOURCES;PUBLIC_DEPS;DEPS;TEST_DEPS;TEST_NEEDS;TEST_LABELS;TEST_SEPARATE" ${ARGN})
  if(NOT M_NAME)
    message(FATAL_ERROR "tessiva_module: NAME is required")
  endif()
  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_PUBLIC_DEPS} ${M_DEPS})
  endif()

  if(TESSIVA_FUZZ AND M_SOURCES)
    # The fuzz build compiles only what its targets link.
    set_target_properties(${M_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  if(TESSIVA_FUZZ OR NOT TESSIVA_BUILD_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  # The checkout's paths are compiled into one generated file (cmake/test_paths.h).
  set(_paths ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}_test_paths.cpp)
  file(CONFIGURE OUTPUT ${_paths} @ONLY CONTENT
"extern \"C\" const char tessiva_bin_dir[] = \"${CMAKE_BINARY_DIR}/bin\";
extern \"C\" const char tessiva_source_dir[] = \"${PROJECT_SOURCE_DIR}\";
extern \"C\" const char tessiva_testdata_dir[] = \"${CMAKE_CURRENT_SOURCE_DIR}/testdata\";
")
  if(NOT M_TEST_UNIT_SIZE)
    set(M_TEST_UNIT_SIZE 5)
  endif()
  tessiva_test_units(_units "${_tests}" "${M_TEST_SEPARATE}" ${M_TEST_UNIT_SIZE})
  add_executable(${M_NAME}_test ${_units} ${_paths})
  set_target_properties(${M_NAME}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_DEPS} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
  # Test units are compiled with less optimisation than the code they test: a third
  # less compile time, and the libraries under test keep the build's own level.
  target_compile_options(${M_NAME}_test PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/test_paths.h"
    $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  if(M_TEST_NEEDS)
    add_dependencies(${M_NAME}_test ${M_TEST_NEEDS})
  endif()
  gtest_discover_tests(${M_NAME}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${M_NAME};${M_TEST_LABELS}" TIMEOUT 300)
endfunction()

# A test file's compile time is almost all the headers it parses, and the files of one
# test binary parse the same ones: they are compiled a few to a unit, which halves the
# time of the test build. A generated unit includes its files by a path relative to
# itself, so it is the same text in every checkout and the compiler cache serves a
# fresh clone in another folder. Files whose local names clash with a neighbour's, or
# that are heavy on their own, are listed in TEST_SEPARATE and compiled alone.
# Where a unit ends depends on the file names alone (a unit ends before a file whose
# name hashes to one in four values, or when it is full), so adding or removing a
# test file changes only the unit it falls in, and the others stay cached.
option(TESSIVA_TEST_UNITS "Compile test files a few to a unit" ON)
macro(_tessiva_flush_test_unit)
  list(LENGTH group _size)
  if(_size EQUAL 1)
    list(APPEND units ${group})
  elseif(_size GREATER 1)
    set(_text "// Generated: test files compiled as one unit.\n")
    foreach(_g IN LISTS group)
      file(RELATIVE_PATH _rel ${CMAKE_CURRENT_BINARY_DIR} ${_g})
      string(APPEND _text "#include \"${_rel}\"\n")
    endforeach()
    # Named after its first file and written only when its text changes, so the
    # units a change does not touch keep their objects and their cache entries.
    list(GET group 0 _first)
    get_filename_component(_first ${_first} NAME_WE)
    set(_unit ${CMAKE_CURRENT_BINARY_DIR}/unit_${_first}.cpp)
    file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text}")
    list(APPEND units ${_unit})
  endif()
  set(group)
endmacro()
function(tessiva_test_units out tests separate cap)
  list(SORT tests)
  set(units)
  set(group)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME)
    if(base IN_LIST separate OR NOT TESSIVA_TEST_UNITS)
      list(APPEND units ${t})
      continue()
    endif()
    string(MD5 hash ${base})
    string(SUBSTRING ${hash} 0 1 first)
    list(LENGTH group size)
    if(size GREATER_EQUAL cap OR first MATCHES "[0-3]")
      _tessiva_flush_test_unit()
    endif()
    list(APPEND group ${t})
  endforeach()
  _tessiva_flush_test_unit()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# tessiva_program(NAME exe SOURCES main.cpp DEPS lib ...): one console program in bin/.
function(tessiva_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(TESSIVA_FUZZ)
    return()
  endif()
  add_executable(${P_NAME} ${P_SOURCES})
  target_include_directories(${P_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS})
endfunction()

# tessiva_fuzzer(NAME fuzz_x SOURCES x_fuzz.cpp DEPS lib ...): a libFuzzer target,
# built only in the clang fuzz build (TESSIVA_FUZZ=ON, see scripts/fuzz).
function(tessiva_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TESSIVA_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
endfunction()

# tessiva_bench(NAME bench_x SOURCES x_bench.cpp DEPS lib ...): a Google Benchmark program in bench/.
function(tessiva_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(TESSIVA_FUZZ OR NOT TESSIVA_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
