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
# 5, 10 in TESSIVA_LIGHT_TEST_MODULES; less where each file is heavy on its own), see
# tessiva_test_units. UNIT_SIZE does the same for the library's files in the main build
# (default 8, TESSIVA_LIBRARY_UNIT_SIZE below); the sanitizer builds keep their own.
function(tessiva_module)
  cmake_parse_arguments(M "" "NAME;TEST_UNIT_SIZE;UNIT_SIZE" "SOURCES;PUBLIC_DEPS;DEPS;TEST_DEPS;TEST_NEEDS;TEST_LABELS;TEST_SEPARATE" ${ARGN})
  if(NOT M_NAME)
    message(FATAL_ERROR "tessiva_module: NAME is required")
  endif()
  if(TESSIVA_FUZZ)
    # The fuzz targets of this folder test this module (tessiva_fuzzer).
    set_property(DIRECTORY PROPERTY TESSIVA_MODULE ${M_NAME})
    set(_name ${M_NAME})
    if(TESSIVA_FUZZ_LINK_BUILD)
      # The module itself is the main build's library; what the fuzz targets test of it
      # is compiled here as <name>_fuzzed (see TESSIVA_FUZZ_LINK_BUILD below).
      _tessiva_fuzz_link_module()
      set(M_NAME ${M_NAME}_fuzzed)
    endif()
    if(NOT TESSIVA_FUZZ_ALL_SOURCES AND DEFINED TESSIVA_FUZZ_SOURCES_${_name})
      # Only the files its targets pull in (cmake/fuzz_sources.cmake).
      _tessiva_fuzz_sources(M_SOURCES "${M_SOURCES}" "${TESSIVA_FUZZ_SOURCES_${_name}}")
    endif()
  endif()
  if(M_SOURCES)
    set(_sources ${M_SOURCES})
    file(RELATIVE_PATH _module_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(TESSIVA_LIBRARY_UNITS)
      set(_skip_units FALSE)
      if(TESSIVA_LIBRARY_UNITS_SKIP AND _module_dir MATCHES "${TESSIVA_LIBRARY_UNITS_SKIP}")
        set(_skip_units TRUE)
      endif()
      # Generated sources (in the build directory) stay alone. Record codec files hold
      # nothing but codec definitions, so they share units even in the modules that
      # otherwise compile file by file.
      set(_checked_in)
      set(_codecs)
      set(_generated)
      foreach(_s IN LISTS _sources)
        cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${_s} _in_build)
        _tessiva_is_codec(${_s} _codec)
        if(_in_build)
          list(APPEND _generated ${_s})
        elseif(_codec AND ((NOT TESSIVA_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Tsan") OR _skip_units))
          list(APPEND _codecs ${_s})
        else()
          list(APPEND _checked_in ${_s})
        endif()
      endforeach()
      set(_unit_size ${TESSIVA_LIBRARY_UNIT_SIZE})
      if(M_UNIT_SIZE AND NOT TESSIVA_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Tsan")
        set(_unit_size ${M_UNIT_SIZE})
      endif()
      if(NOT _skip_units)
        tessiva_units(_checked_in "${_checked_in}" "${TESSIVA_LIBRARY_SEPARATE}" ${_unit_size}
                      "${_library_boundary}" lib_unit_)
      endif()
      tessiva_units(_codecs "${_codecs}" "${TESSIVA_LIBRARY_SEPARATE}" ${TESSIVA_CODEC_UNIT_SIZE}
                    "${_codec_boundary}" lib_unit_)
      if(NOT TESSIVA_FUZZ)
        set_source_files_properties(${_codecs} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O1>")
      endif()
      set(_sources ${_checked_in} ${_codecs} ${_generated})
    elseif(NOT TESSIVA_FUZZ)
      foreach(_s IN LISTS _sources)
        _tessiva_is_codec(${_s} _codec)
        if(_codec)
          set_source_files_properties(${_s} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O1>")
        endif()
      endforeach()
    endif()
    add_library(${M_NAME} STATIC ${_sources})
    if(NOT TESSIVA_FUZZ AND TESSIVA_LIGHT_OPT_MODULES AND _module_dir MATCHES "${TESSIVA_LIGHT_OPT_MODULES}")
      target_compile_options(${M_NAME} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O1>")
    endif()
    if(TARGET tessiva_lib_pch)
      target_precompile_headers(${M_NAME} REUSE_FROM tessiva_lib_pch)
      target_compile_options(${M_NAME} PRIVATE -pthread)
      _tessiva_pch_launcher(${M_NAME})
    endif()
    if(TESSIVA_LIBRARY_UNITS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # In a unit, g++ takes each file for a header and warns of a class that holds a
      # type of the file's anonymous namespace, which is only an error across units.
      target_compile_options(${M_NAME} PRIVATE -Wno-subobject-linkage)
    endif()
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
  if(TESSIVA_FUZZ AND NOT TESSIVA_FUZZ_LINK_BUILD)
    add_library(${M_NAME}_fuzzed ALIAS ${M_NAME})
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
  set(_test_boundary "[0-3]")
  file(RELATIVE_PATH _test_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT M_TEST_UNIT_SIZE AND _test_dir MATCHES "${TESSIVA_LIGHT_TEST_MODULES}")
    set(M_TEST_UNIT_SIZE 10)
    set(_test_boundary "[0]")
  elseif(NOT M_TEST_UNIT_SIZE)
    set(M_TEST_UNIT_SIZE 5)
  endif()
  tessiva_units(_units "${_tests}" "${M_TEST_SEPARATE}" ${M_TEST_UNIT_SIZE} "${_test_boundary}" unit_)
  add_executable(${M_NAME}_test ${_units} ${_paths})
  set_target_properties(${M_NAME}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_DEPS} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
  _tessiva_link_allocator(${M_NAME}_test)
  # Test units are not optimised: a test file's code runs once per case, and the test
  # units took a quarter less compile time at -O0 than at -O1 (which had taken a third
  # less than -O2); the libraries under test keep the build's own level. Nor do they
  # carry line tables (4% of their time): an assertion names its own file and line, and
  # the libraries' frames in a backtrace keep theirs.
  if(TARGET tessiva_test_pch)
    # The shared precompiled header holds cmake/test_paths.h; its flags are the units'.
    target_precompile_headers(${M_NAME}_test REUSE_FROM tessiva_test_pch)
    target_compile_options(${M_NAME}_test PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O0;-g0>" -pthread)
    _tessiva_pch_launcher(${M_NAME}_test)
  else()
    target_compile_options(${M_NAME}_test PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/test_paths.h"
      "$<$<CONFIG:RelWithDebInfo,Release>:-O0;-g0>")
  endif()
  if(M_TEST_NEEDS)
    add_dependencies(${M_NAME}_test ${M_TEST_NEEDS})
  endif()
  gtest_discover_tests(${M_NAME}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${M_NAME};${M_TEST_LABELS}" TIMEOUT 300)
endfunction()

# The fuzz build compiles, of each module its targets link, only the library files that
# some target really pulls in from the module's static library (its code under test and
# what that reaches): scripts/fuzz-sources finds them from lld's --trace of every target
# linked against whole modules, and writes them to cmake/fuzz_sources.cmake. A module the
# list does not name is compiled whole (a new module, or one no target linked when the
# list was made). -DTESSIVA_FUZZ_ALL_SOURCES=ON compiles every module whole; scripts/fuzz
# falls back to it, and says the list is out of date, when a target fails to link with it.
option(TESSIVA_FUZZ_ALL_SOURCES "In the fuzz build, compile the modules whole rather than what the fuzz targets link" OFF)
if(TESSIVA_FUZZ AND NOT TESSIVA_FUZZ_ALL_SOURCES)
  include(${CMAKE_CURRENT_LIST_DIR}/fuzz_sources.cmake OPTIONAL)
endif()
# The fuzz targets link the main build's libraries (g++, uninstrumented) for everything
# but their code under test: the module of their folder and the modules their DEPS name.
# That code alone is compiled here with clang, AddressSanitizer and libFuzzer's coverage,
# as the library <name>_fuzzed, which a target links before the main build's; of it, only
# the files those targets pull in (cmake/fuzz_sources.cmake). scripts/fuzz sets
# TESSIVA_FUZZ_LINK_BUILD to the main build's folder and builds the libraries it links
# there first. Both compilers use libstdc++ and the same C++ ABI; an inline function both
# define is taken from the first object that has it, the target's own. Without
# TESSIVA_FUZZ_LINK_BUILD every library is compiled here (scripts/fuzz-sources).
set(TESSIVA_FUZZ_LINK_BUILD "" CACHE PATH "In the fuzz build, the main build whose libraries the fuzz targets link for code outside their code under test")
# The module as the main build's archive, with the same dependencies (a private one is
# the archive's to link, not its consumers' to compile with).
macro(_tessiva_fuzz_link_module)
  file(RELATIVE_PATH _link_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(M_SOURCES)
    add_library(${M_NAME} STATIC IMPORTED GLOBAL)
    set_target_properties(${M_NAME} PROPERTIES
      IMPORTED_LOCATION ${TESSIVA_FUZZ_LINK_BUILD}/${_link_dir}/lib${M_NAME}.a)
  else()
    add_library(${M_NAME} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${M_NAME} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR})
  set(_link_deps ${M_PUBLIC_DEPS})
  foreach(_d IN LISTS M_DEPS)
    list(APPEND _link_deps "$<LINK_ONLY:${_d}>")
  endforeach()
  target_link_libraries(${M_NAME} INTERFACE ${_link_deps})
endmacro()

# _tessiva_fuzz_sources(out sources kept): the `sources` of a module (as its CMakeLists
# names them) whose path under the module's folder, or under its build folder for a
# generated file, is in `kept`.
function(_tessiva_fuzz_sources out sources kept)
  set(_out)
  foreach(_s IN LISTS sources)
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _abs)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${_abs} _in_build)
    if(_in_build)
      file(RELATIVE_PATH _rel ${CMAKE_CURRENT_BINARY_DIR} ${_abs})
    else()
      file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} ${_abs})
    endif()
    if(_rel IN_LIST kept)
      list(APPEND _out ${_s})
    endif()
  endforeach()
  set(${out} ${_out} PARENT_SCOPE)
endfunction()

# One precompiled header for every test unit of the g++ build: the test paths, GoogleTest,
# the standard headers and the base headers nearly every test file includes. It took a
# fifth off the test units (29.0 to 23.6 CPU-minutes cold, for 6 s to build the header),
# as the parsing of those headers was. Every test target keeps this target's flags
# (-pthread too: g++ refuses a precompiled header under another definition of a macro it
# uses). ccache is told what it cannot see for itself: which macros the header defines
# and whether it uses __TIME__ (pch_defines, time_macros), and that a header built a
# moment before its users is not a file being edited (include_file_mtime/ctime).
# -DTESSIVA_TEST_PCH=OFF compiles the units with their own headers only.
option(TESSIVA_TEST_PCH "Compile the test units with one shared precompiled header (g++)" ON)
if(TESSIVA_TEST_PCH AND TESSIVA_BUILD_TESTS AND NOT TESSIVA_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND NOT TARGET tessiva_test_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tessiva_test_pch.cpp CONTENT "// The shared test header's own unit.\n")
  add_library(tessiva_test_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/tessiva_test_pch.cpp)
  target_include_directories(tessiva_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tessiva_test_pch PRIVATE GTest::gtest)
  target_compile_options(tessiva_test_pch PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O0;-g0>" -pthread)
  # Named by angle brackets, found through the checkout's include path: the generated
  # header reads the same in every checkout, so a fresh clone hits the cache.
  target_precompile_headers(tessiva_test_pch PRIVATE
    <cmake/test_paths.h>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>
    <gtest/gtest.h>
    <base/error.h> <base/context.h> <base/file.h> <base/timestamp.h> <base/json/value.h>
    <base/json/record.h> <base/json/reader.h> <base/json/writer.h> <base/testkit/temp_dir.h>)
endif()
function(_tessiva_pch_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(_l ${CMAKE_CXX_COMPILER_LAUNCHER})
    list(FIND _l env _env)
    if(_env EQUAL 0)
      list(INSERT _l 1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
    endif()
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${_l})
  endif()
endfunction()
if(TARGET tessiva_test_pch)
  _tessiva_pch_launcher(tessiva_test_pch)
endif()

# The clang sanitizer builds (fuzz, ThreadSanitizer) compile every library unit at -O0,
# where parsing the same standard and base headers is much of the time: one precompiled
# header serves all their libraries (cold, the fuzz build took 24.7 CPU-minutes without
# it and 15.2 with it, the ThreadSanitizer build 18.6 and 10.3). A longer list, with the
# JSON reader, writer and record headers, was slower: most units do not need them. The
# libraries take -pthread, as clang refuses a header made under other thread flags, and
# the header holds no build time (-fno-pch-timestamp), so ccache finds it again in a
# build directory of the same name. Only there: clang's header records the absolute
# paths of what it holds, and CMake names it after -Xclang, where ccache does not make
# a path relative, so a fresh clone in another folder compiles these builds again (a
# warm run from a new clone took 14 and 12 CPU-minutes for them, against 2 for the main
# build). The g++ build's libraries gained 5% from the same header at -O2, not worth a
# second way of compiling them.
if((TESSIVA_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Tsan") AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"
   AND NOT TARGET tessiva_lib_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tessiva_lib_pch.cpp CONTENT "// The shared library header's own unit.\n")
  add_library(tessiva_lib_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/tessiva_lib_pch.cpp)
  target_include_directories(tessiva_lib_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(tessiva_lib_pch PRIVATE -pthread "SHELL:-Xclang -fno-pch-timestamp")
  target_precompile_headers(tessiva_lib_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread>
    <unordered_map> <utility> <variant> <vector>
    <base/error.h> <base/context.h> <base/json/value.h>)
  _tessiva_pch_launcher(tessiva_lib_pch)
endif()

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
# Modules whose test files are light (a few seconds each, nearly all of it the headers
# they share) group up to ten to a unit, and a unit ends before one name in sixteen.
set(TESSIVA_LIGHT_TEST_MODULES "^(base|base/json|legacy/manager)$")

# Library files are grouped the same way: most of a library file's compile time is the
# headers it parses and the templates they instantiate (four fifths for a workflow host
# file at -O2, nine tenths at the fuzz build's -O0), and a module's files share them.
# A unit is one scope, as for tests; library files whose file-local names clash with a
# neighbour's are listed, by their path under the checkout, in TESSIVA_LIBRARY_SEPARATE
# below and compiled alone. -DTESSIVA_LIBRARY_UNITS=OFF compiles every library file
# alone, which shows whether a failure comes from the grouping.
# A record codec file (*_json.cpp) is mostly the codecs of the records it names and of
# every record inside them, instantiated again in each file: four of a module's codec
# files in one unit cost less than half of the four alone, since their nested records
# are shared. In the main build they form units of their own, compiled at -O1 (a fifth
# less than -O2 alone, the same grouped, and decoding stays far from any hot path); the
# sanitizer builds at -O0 group them with the other files.
# A codec file is x_json.cpp beside x.h, whose records it defines the codecs of; an
# x_json.cpp with an x_json.h of its own is an ordinary source.
function(_tessiva_is_codec path out)
  set(_is FALSE)
  if(path MATCHES "_json\\.cpp$")
    string(REGEX REPLACE "\\.cpp$" ".h" _own_header ${path})
    if(NOT EXISTS ${_own_header})
      set(_is TRUE)
    endif()
  endif()
  set(${out} ${_is} PARENT_SCOPE)
endfunction()
option(TESSIVA_LIBRARY_UNITS "Compile library files a few to a unit" ON)
# The main build's units hold up to eight files (a unit ends before one name in eight),
# and its codec units as many: cold, its libraries took an eighth less CPU time than with
# units of four, and its largest unit stayed at 820 MB. Eight files heavy at -O2 took a
# unit to twice the reference compile of CONTRIBUTING.md, so a module whose files are all
# heavy holds fewer (its UNIT_SIZE), and the heaviest files of the others compile alone
# (TESSIVA_LIBRARY_HEAVY below): then no unit of several library files took past 1.5
# times the reference (one file alone still does, base/testkit/fake_app_server_wss_io.cpp),
# for 4% more library CPU time cold. The unoptimised sanitizer builds (fuzz, thread
# sanitizer) spend still more of each file on the shared headers, so their units are
# twice as large (up to sixteen files, a unit ends before one name in sixteen): cold, the
# fuzz build took a fifth less than with units of eight, the ThreadSanitizer build an
# eighth less, and their largest units stayed about as long as the main build's.
# Files whose file-local names clash with a neighbour's only in those larger units are
# listed in TESSIVA_SANITIZER_LIBRARY_SEPARATE below, and in
# TESSIVA_TSAN_LIBRARY_SEPARATE those that meet a clashing neighbour only in the
# ThreadSanitizer build, which compiles whole modules where the fuzz build compiles the
# files its targets reach.
if(TESSIVA_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Tsan")
  set(TESSIVA_LIBRARY_UNIT_SIZE 16)
  set(_library_boundary "[0]")
else()
  set(TESSIVA_LIBRARY_UNIT_SIZE 8)
  set(_library_boundary "[01]")
endif()
set(TESSIVA_CODEC_UNIT_SIZE 8)
set(_codec_boundary "[0]")
# Files whose file-local names clash with a neighbour's in the same unit, files heavy
# enough on their own (Boost.Beast and Asio) to take a unit past 40 s, and files that
# configure a library's headers for themselves.
set(TESSIVA_LIBRARY_SEPARATE
  apps/marrowfin/domain/webautomation/devtools_connection.cpp
  base/testkit/fake_app_server_ws.cpp
  base/testkit/fake_app_server_ws_io.cpp
  base/testkit/fake_app_server_wss.cpp
  base/testkit/fake_app_server_wss_io.cpp
  application/coding_schema.cpp
  application/route_resolution.cpp
  application/video_mode_configuration.cpp
  apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.cpp
  apps/marrowfin/adapter/coreapplication/software_robot_orchestration.cpp
  apps/marrowfin/adapter/coreapplication/software_robot_run_grant.cpp
  apps/marrowfin/adapter/coreapplication/software_robot_sync.cpp
  apps/marrowfin/domain/localcapability/web_candidate.cpp
  apps/marrowfin/domain/localcapability/web_runtime.cpp
  apps/marrowfin/domain/webautomation/web_tools.cpp
  base/json/reader.cpp
  base/log.cpp
  legacy/cloudhttp/answer_scan.cpp
  legacy/manager/dumb_control.cpp
  legacy/manager/ir_commands.cpp
  legacy/manager/panel_commands.cpp
  legacy/manager/plc_uplinks.cpp
  legacy/startup/startup.cpp
  veskcore/internal/adapter/applications/managed_adapters.cpp
  veskcore/internal/adapter/applications/native_resources.cpp
  veskcore/internal/adapter/dispatch/invoke.cpp
  veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.cpp
  veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.cpp
  veskcore/platform/codexappserver/websocket.cpp
  veskcore/platform/codexappserver/websocket_plain.cpp
  veskcore/platform/codexappserver/websocket_plain_stream.cpp
  veskcore/platform/codexappserver/websocket_tls.cpp
  veskcore/platform/codexappserver/websocket_tls_link.cpp
  veskcore/platform/codexappserver/websocket_tls_read.cpp
  veskcore/platform/codexappserver/websocket_tls_stream.cpp
  workflow/runtimev1/service.cpp
  workflow/video/video_governance_runtime_binding.cpp
  workflow/video/video_production_input_baseline.cpp
  workflow/video/video_repair_plan.cpp
  workflow/video/video_shot_production_plan.cpp
  workflow/video/video_shot_requirements.cpp
  workflow/video/video_source_visual_analysis.cpp
  workflow/video/video_storyboard_plan.cpp
  workflow/video/video_storyboard_planning_context.cpp)
# In the sanitizer builds' larger units, files that clash with a neighbour there.
set(TESSIVA_SANITIZER_LIBRARY_SEPARATE
  apps/marrowfin/adapter/coreapplication/software_robot_templates.cpp
  apps/marrowfin/domain/software_robot_authoring/live_turn.cpp
  legacy/devices/receive_actions.cpp
  legacy/devices/wifi_info.cpp
  legacy/manager/relations.cpp
  veskcore/internal/adapter/workflowhost/workflow_v1_quality_review.cpp
  workflow/video/video_production_manifest.cpp)
# In the ThreadSanitizer build's units, files whose clashing neighbour the fuzz build
# does not compile.
set(TESSIVA_TSAN_LIBRARY_SEPARATE
  application/video_creation_request.cpp
  apps/marrowfin/adapter/coreapplication/software_robot_orchestration_sessions.cpp
  apps/marrowfin/adapter/coreapplication/software_robot_permission_probe.cpp
  veskcore/internal/adapter/workflowhost/workflow_node_recovery.cpp
  veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.cpp
  workflow/video/video_production_focus_contract.cpp
  workflow/video/video_production_parent_state.cpp
  workflow/video/video_quality_execution_binding.cpp
  workflow/video/video_quality_gate_compiler.cpp
  workflow/video/video_workflow_compatibility.cpp)
# Files heavy at -O2 whose unit, with its neighbours, took about 1.5 times the reference
# compile of CONTRIBUTING.md or more: compiled alone in the main build (the sanitizer
# builds, at -O0, keep them in their units). A module whose files are all heavy has a
# smaller UNIT_SIZE (tessiva_module) instead.
set(TESSIVA_LIBRARY_HEAVY
  apps/marrowfin/adapter/coreapplication/software_robot_template_watch_tick.cpp
  legacy/devices/data_file.cpp
  veskcore/internal/adapter/workflowhost/video_shot_sequence.cpp
  veskcore/internal/adapter/workflowhost/workflow_v1_host.cpp
  workflow/runtimev1/design_recovery.cpp
  workflow/runtimev1/memory_snapshot.cpp
  workflow/runtimev1/reexecution_approval.cpp
  workflow/runtimev1/start.cpp
  workflow/video/video_quality_gate_compiler.cpp
  workflow/video/video_quality_issue.cpp)
if(TESSIVA_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Tsan")
  list(APPEND TESSIVA_LIBRARY_SEPARATE ${TESSIVA_SANITIZER_LIBRARY_SEPARATE})
else()
  list(APPEND TESSIVA_LIBRARY_SEPARATE ${TESSIVA_LIBRARY_HEAVY})
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Tsan")
  list(APPEND TESSIVA_LIBRARY_SEPARATE ${TESSIVA_TSAN_LIBRARY_SEPARATE})
endif()
# A regular expression over module directories (paths under the checkout) whose files
# compile file by file, for a module in the middle of a reshuffle; empty, every module
# joins the units. Its record codec files are grouped all the same (see above).
set(TESSIVA_LIBRARY_UNITS_SKIP "")

# Library modules compiled at -O1 rather than the build's -O2: large planners, contracts
# and protocol clients far from any hot path (video production planning, the workflow
# host's routes, the coding agent's app-server link, software robot authoring and the
# browser's devtools link), where -O1 took a fifth less compile time. No headline
# benchmark runs through them; the modules that the benchmarks measure, and the test kit
# their peers are built from, keep -O2.
set(TESSIVA_LIGHT_OPT_MODULES
    "^(workflow/video|veskcore/internal/adapter/workflowhost|veskcore/platform/codexappserver|apps/marrowfin/domain/software_robot_authoring|apps/marrowfin/domain/webautomation|veskcore/internal/videoparent)$")

macro(_tessiva_flush_unit)
  list(LENGTH group _size)
  if(_size EQUAL 1)
    list(APPEND units ${group})
  elseif(_size GREATER 1)
    if(prefix STREQUAL "unit_")
      set(_text "// Generated: test files compiled as one unit.\n")
    else()
      set(_text "// Generated: library files compiled as one unit.\n")
    endif()
    foreach(_g IN LISTS group)
      file(RELATIVE_PATH _rel ${CMAKE_CURRENT_BINARY_DIR} ${_g})
      string(APPEND _text "#include \"${_rel}\"\n")
    endforeach()
    # Named after its first file and written only when its text changes, so the
    # units a change does not touch keep their objects and their cache entries.
    list(GET group 0 _first)
    get_filename_component(_first ${_first} NAME_WE)
    set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${prefix}${_first}.cpp)
    file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text}")
    list(APPEND units ${_unit})
  endif()
  set(group)
endmacro()
# tessiva_units(out files separate cap boundary prefix): `files` (absolute paths) grouped
# into generated units named <prefix><first file>.cpp of at most `cap` files; a unit
# also ends before a file whose name's MD5 starts with a digit `boundary` matches. A
# file named in `separate` (by its name, or its path under the checkout) stays alone.
function(tessiva_units out files separate cap boundary prefix)
  list(SORT files)
  set(units)
  set(group)
  foreach(t IN LISTS files)
    get_filename_component(base ${t} NAME)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${t})
    if(base IN_LIST separate OR rel IN_LIST separate
       OR (prefix STREQUAL "unit_" AND NOT TESSIVA_TEST_UNITS))
      list(APPEND units ${t})
      continue()
    endif()
    string(MD5 hash ${base})
    string(SUBSTRING ${hash} 0 1 first)
    list(LENGTH group size)
    if(size GREATER_EQUAL cap OR first MATCHES "${boundary}")
      _tessiva_flush_unit()
    endif()
    list(APPEND group ${t})
  endforeach()
  _tessiva_flush_unit()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# Executables take the allocator of cmake/dependencies.cmake where the build has one.
function(_tessiva_link_allocator target)
  if(TARGET tessiva::allocator)
    target_link_libraries(${target} PRIVATE tessiva::allocator)
  endif()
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
  _tessiva_link_allocator(${P_NAME})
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
  # The build's flags already instrument for libFuzzer (-fsanitize=fuzzer-no-link, what
  # -fsanitize=fuzzer means to the compiler); the link adds libFuzzer's main. Compiled
  # with the libraries' precompiled header, whose flags must be the same: a target's file
  # parses the same standard and base headers, and the 80 of them took a sixth of the
  # fuzz build without it.
  if(TARGET tessiva_lib_pch)
    target_precompile_headers(${F_NAME} REUSE_FROM tessiva_lib_pch)
    target_compile_options(${F_NAME} PRIVATE -pthread)
    _tessiva_pch_launcher(${F_NAME})
  endif()
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  # The code under test: the folder's module and the DEPS that are modules, each as its
  # fuzz build library, ahead of the libraries it stands for.
  get_directory_property(_own TESSIVA_MODULE)
  set(_under_test ${_own} ${F_DEPS})
  list(REMOVE_DUPLICATES _under_test)
  set(_fuzzed)
  foreach(_m IN LISTS _under_test)
    list(APPEND _fuzzed "$<TARGET_NAME_IF_EXISTS:${_m}_fuzzed>")
  endforeach()
  target_link_libraries(${F_NAME} PRIVATE ${_fuzzed} ${F_DEPS})
  # For scripts/fuzz-sources and scripts/fuzz: what the target tests, and (linked against
  # the main build) which archive members the link took and why.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-under-test/${F_NAME} "${_under_test}\n")
  if(TESSIVA_FUZZ_LINK_BUILD)
    target_link_options(${F_NAME} PRIVATE -Wl,--why-extract=${CMAKE_BINARY_DIR}/fuzz-extracted/${F_NAME})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-extracted)
  endif()
endfunction()

# tessiva_bench(NAME bench_x SOURCES x_bench.cpp DEPS lib ...): a Google Benchmark program in bench/.
# Built on request (by name, or all of them as the target `benchmarks`), not by a plain
# build: the suite never runs them, and compiling the sixty of them was a twentieth of a
# cold CI run.
# `benchmarks_compile` has the compiler check every benchmark's sources as its program
# sees them (its libraries' headers and the definitions its CMakeLists gives it), with
# -fsyntax-only: no object, no link. scripts/test builds it, so that no benchmark falls
# behind a change of what it uses; cold, that cost 3.1 CPU-minutes against 5.1 for the
# programs (4.2 for unoptimised objects). Nothing is written, so every build runs the
# checks again, and ccache answers them.
if(NOT TESSIVA_FUZZ AND TESSIVA_BUILD_BENCH AND NOT TARGET benchmarks)
  add_custom_target(benchmarks)
  add_custom_target(benchmarks_compile)
  # The checks parse the same standard, Google Benchmark and base headers for every
  # benchmark: one precompiled header of them took the checks from 3.4 to about 1.6
  # CPU-minutes cold. The programs themselves compile without it, so a benchmark that
  # leaves out an include it needs still fails there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tessiva_bench_pch.cpp CONTENT "// The benchmark checks' shared header's own unit.\n")
    add_library(tessiva_bench_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/tessiva_bench_pch.cpp)
    target_include_directories(tessiva_bench_pch PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(tessiva_bench_pch PRIVATE benchmark::benchmark base_http base_json base_testkit)
    target_compile_options(tessiva_bench_pch PRIVATE -pthread)
    target_precompile_headers(tessiva_bench_pch PRIVATE
      <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <filesystem> <fstream> <map> <memory> <optional>
      <string> <thread> <vector>
      <benchmark/benchmark.h>
      <base/error.h> <base/context.h> <base/file.h> <base/json/value.h> <base/json/reader.h>
      <base/json/writer.h> <base/json/record.h> <base/http/server.h> <base/http/client.h>
      <base/testkit/temp_dir.h>)
    _tessiva_pch_launcher(tessiva_bench_pch)
  endif()
endif()
function(tessiva_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(TESSIVA_FUZZ OR NOT TESSIVA_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} EXCLUDE_FROM_ALL ${B_SOURCES})
  add_dependencies(benchmarks ${B_NAME})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  _tessiva_link_allocator(${B_NAME})

  add_library(${B_NAME}_compile OBJECT EXCLUDE_FROM_ALL ${B_SOURCES})
  add_dependencies(benchmarks_compile ${B_NAME}_compile)
  target_include_directories(${B_NAME}_compile PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${B_NAME}_compile PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_options(${B_NAME}_compile PRIVATE -fsyntax-only)
  if(TARGET tessiva_bench_pch)
    target_precompile_headers(${B_NAME}_compile REUSE_FROM tessiva_bench_pch)
    target_compile_options(${B_NAME}_compile PRIVATE -pthread)
    _tessiva_pch_launcher(${B_NAME}_compile)
  endif()
  # The definitions a benchmark's CMakeLists gives its program after this call.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tessiva_bench_compile_like [[${B_NAME}]])")
endfunction()
function(_tessiva_bench_compile_like name)
  get_target_property(_defs ${name} COMPILE_DEFINITIONS)
  if(_defs)
    target_compile_definitions(${name}_compile PRIVATE ${_defs})
  endif()
endfunction()
