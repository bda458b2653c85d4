# Helpers shared by every module's CMakeLists.txt.

# A test program's own sources are compiled unoptimised in every build type:
# they run briefly, while optimising them took half of the build's time. The
# code under test, in the module libraries, keeps the build type's flags.
# Test-support libraries (fakes, harnesses, kits) are compiled the same way.
function(nimbrel_test_sources_unoptimised target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
endfunction()

# --- Precompiled headers ------------------------------------------------------
# Most sources spent a third to a half of their compile time parsing the same
# outside headers again: the standard library, GoogleTest, nlohmann::json and
# Qt. A few sets of them are precompiled once each, by a host target of their
# own, and reused by every target of their kind (nimbrel_use_pch); the helpers
# that make tests (nimbrel_test and those built on it) and the interface's
# modules (nimbrel_ui_module) use them, so a new test or module gets its set
# without a line of its own. A precompiled header serves only consumers
# compiled with the flags that shaped it (optimisation, -fPIC or -fPIE, the
# standard, macros the headers read): each host is compiled as its consumers
# are. Where they differ, GCC falls back to reading the headers (slower but
# correct; -Winvalid-pch says so) and clang stops with an error.
#
# Every source still includes what it uses: a build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON (or -DNIMBREL_PCH=OFF) must pass too.
option(NIMBREL_PCH "Precompile the outside headers most sources include" ON)

# nimbrel_pch_host(<kind> HEADERS <headers...> [LIBS <targets...>] [EXECUTABLE] [UNOPTIMISED])
# Defines the set <kind>: its host target nimbrel_pch_<kind> (an object
# library, or with EXECUTABLE a program, for consumers compiled with -fPIE),
# compiled with LIBS' usage requirements and, with UNOPTIMISED, as test
# sources are; and nimbrel_pch_<kind>_deps, the usage requirements every
# consumer links so that it can read the headers itself when it must.
function(nimbrel_pch_host kind)
  cmake_parse_arguments(H "EXECUTABLE;UNOPTIMISED" "" "HEADERS;LIBS" ${ARGN})
  add_library(nimbrel_pch_${kind}_deps INTERFACE)
  target_link_libraries(nimbrel_pch_${kind}_deps INTERFACE ${H_LIBS})
  if(NOT NIMBREL_PCH)
    return()
  endif()
  set(host nimbrel_pch_${kind})
  if(H_EXECUTABLE)
    add_executable(${host} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/pch_host_main.cpp)
  else()
    add_library(${host} OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/pch_host.cpp)
  endif()
  target_link_libraries(${host} PRIVATE nimbrel_pch_${kind}_deps)
  set_target_properties(${host} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  if(H_UNOPTIMISED)
    nimbrel_test_sources_unoptimised(${host})
  endif()
  target_precompile_headers(${host} PRIVATE ${H_HEADERS})
endfunction()

# nimbrel_use_pch(<target> <kind> [MOCS]): <target> reuses the precompiled
# headers of the set <kind>, when that set exists (the interface's sets exist
# only in builds with the interface). AUTOMOC's mocs_compilation.cpp takes
# them only with MOCS: it is empty unless the target's headers declare
# Q_OBJECT classes (the interface's modules; tests include their moc files
# from their sources), and loading a precompiled header for an empty file
# costs a second where reading it costs nothing.
function(nimbrel_use_pch target kind)
  cmake_parse_arguments(U "MOCS" "" "" ${ARGN})
  if(NOT TARGET nimbrel_pch_${kind}_deps)
    return()
  endif()
  target_link_libraries(${target} PRIVATE nimbrel_pch_${kind}_deps)
  if(NIMBREL_PCH)
    target_precompile_headers(${target} REUSE_FROM nimbrel_pch_${kind})
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc AND NOT U_MOCS)
      get_target_property(dir ${target} BINARY_DIR)
      set_source_files_properties(${dir}/${target}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endif()
endfunction()

# The core's libraries: the standard library and nlohmann::json (core); its
# test programs: the same with GoogleTest and its mocks (test). Test programs
# are compiled with -fPIE, so their host is a program too.
set(nimbrel_core_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <vector> <nlohmann/json.hpp>)
nimbrel_pch_host(core HEADERS ${nimbrel_core_headers} LIBS nlohmann_json::nlohmann_json Threads::Threads)
nimbrel_pch_host(test EXECUTABLE UNOPTIMISED HEADERS ${nimbrel_core_headers} <gtest/gtest.h> <gmock/gmock.h>
  LIBS nlohmann_json::nlohmann_json GTest::gtest GTest::gmock Threads::Threads)

# nimbrel_use_core_pch(<dir>...): every library of those folders that has no
# set of its own, is not test support and is compiled as the project's
# standard reuses the core's set.
function(nimbrel_use_core_pch)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(support ${target} NIMBREL_TEST_SUPPORT)
      get_target_property(pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      get_target_property(standard ${target} CXX_STANDARD)
      if(NOT standard OR standard STREQUAL CMAKE_CXX_STANDARD)
        set(standard "")
      endif()
      if(type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$" AND NOT support AND NOT pch AND NOT standard)
        nimbrel_use_pch(${target} core)
      endif()
    endforeach()
  endforeach()
endfunction()

# nimbrel_test_support(<targets...> [PCH <kind>]): libraries and helper
# programs that only tests use (fakes, harnesses, kits) are compiled as test
# sources are, reusing the precompiled headers of the set PCH if given.
function(nimbrel_test_support)
  cmake_parse_arguments(S "" "PCH" "" ${ARGN})
  foreach(target IN LISTS S_UNPARSED_ARGUMENTS)
    set_target_properties(${target} PROPERTIES NIMBREL_TEST_SUPPORT ON)
    nimbrel_test_sources_unoptimised(${target})
    if(S_PCH)
      nimbrel_use_pch(${target} ${S_PCH})
    endif()
  endforeach()
endfunction()

# nimbrel_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=value...>]
#              [PCH <kind>])
# Builds one GoogleTest program and registers it with CTest under its module's
# label. It reuses the precompiled headers of the set PCH (by default test).
function(nimbrel_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;PCH" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  nimbrel_test_sources_unoptimised(${name})
  if(NOT T_PCH)
    set(T_PCH test)
  endif()
  nimbrel_use_pch(${name} ${T_PCH})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The limits catch a test that hangs; they are set for the plain build. The
  # sanitizers run a test two to four times slower, and on two busy cores the
  # service client's test passed every case and still ran past its 240 s.
  if(NIMBREL_SANITIZE OR NIMBREL_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# nimbrel_bench(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>])
# Builds one benchmark program into build/bin/bench/; `make bench` runs them all.
# The test suite runs its quick form (CTest <name>, label bench): one short
# sample of each figure ($NIMBREL_BENCH_QUICK) on the small fixture the test
# bench-fixture makes, in a folder of its own under build/bench-quick/; it
# fails when the program fails or records no row, so a benchmark that no
# longer runs fails `make test`.
function(nimbrel_bench name)
  cmake_parse_arguments(B "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} nimbrel_benchkit Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/bench)
  set_property(GLOBAL APPEND PROPERTY NIMBREL_BENCH_TARGETS ${name})
  if(NOT B_TIMEOUT)
    set(B_TIMEOUT 120)
  endif()
  set(dir ${CMAKE_BINARY_DIR}/bench-quick/${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/bench-quick ${dir} $<TARGET_FILE:nimbrel-bench-summary>
                   $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT ${B_TIMEOUT} FIXTURES_REQUIRED nimbrel_bench_fixture
    ENVIRONMENT "${NIMBREL_BENCH_QUICK_ENV};NIMBREL_BENCH_DIR=${dir};NIMBREL_BENCH_ROWS=${dir}/rows.jsonl")
endfunction()

# nimbrel_secret_service_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=value...>]
#                             [PCH <kind>])
# A nimbrel_test whose program runs inside a D-Bus session of its own with a
# throw-away unlocked keyring (scripts/with-secret-service), so it can use the
# real Secret Service on a machine without a desktop session.
function(nimbrel_secret_service_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;PCH" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  nimbrel_test_sources_unoptimised(${name})
  if(NOT T_PCH)
    set(T_PCH test)
  endif()
  nimbrel_use_pch(${name} ${T_PCH})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The wrapper's own limit comes first, so a hung keyring still ends with
  # its daemon and bus stopped.
  math(EXPR inner "${T_TIMEOUT} - 10")
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-secret-service
                   ${CMAKE_BINARY_DIR}/secret-service/${name} $<TARGET_FILE:${name}>)
  set(env "NIMBREL_SECRET_SERVICE_TIMEOUT=${inner}" ${T_ENV})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# nimbrel_session_bus_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=value...>]
#                          [PCH <kind>])
# A nimbrel_test whose program runs inside a D-Bus session bus of its own,
# with HOME and the XDG folders thrown away afterwards
# (scripts/with-session-bus): for what the app offers on the session bus.
function(nimbrel_session_bus_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;PCH" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  nimbrel_test_sources_unoptimised(${name})
  if(NOT T_PCH)
    set(T_PCH test)
  endif()
  nimbrel_use_pch(${name} ${T_PCH})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR inner "${T_TIMEOUT} - 10")
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-session-bus
                   ${CMAKE_BINARY_DIR}/session-bus/${name} $<TARGET_FILE:${name}>)
  set(env "NIMBREL_SESSION_BUS_TIMEOUT=${inner}" ${T_ENV})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# nimbrel_fuzz(<name> SOURCES <files...> [LIBS <targets...>])
# A libFuzzer target, built only in the fuzzing build (-DNIMBREL_FUZZ=ON, clang;
# `make fuzz`) as build-fuzz/fuzz/<name>. Its seed corpus is the folder
# fuzz/<name>/ beside its sources; `make fuzz` runs every target on a copy of it.
function(nimbrel_fuzz name)
  if(NOT NIMBREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY NIMBREL_FUZZ_TARGETS fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY NIMBREL_FUZZ_LIST "${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}")
endfunction()
