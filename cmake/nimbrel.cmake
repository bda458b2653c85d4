# Helpers shared by every module's CMakeLists.txt.

# A test program's own sources are compiled unoptimised in every build type:
# they run briefly, while optimising them took half of the build's time. The
# code under test, in the module libraries, keeps the build type's flags.
function(nimbrel_test_sources_unoptimised target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
endfunction()

# nimbrel_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=value...>])
# Builds one GoogleTest program and registers it with CTest under its module's label.
function(nimbrel_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  nimbrel_test_sources_unoptimised(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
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

# nimbrel_secret_service_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=value...>])
# A nimbrel_test whose program runs inside a D-Bus session of its own with a
# throw-away unlocked keyring (scripts/with-secret-service), so it can use the
# real Secret Service on a machine without a desktop session.
function(nimbrel_secret_service_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  nimbrel_test_sources_unoptimised(${name})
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

# nimbrel_session_bus_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=value...>])
# A nimbrel_test whose program runs inside a D-Bus session bus of its own,
# with HOME and the XDG folders thrown away afterwards
# (scripts/with-session-bus): for what the app offers on the session bus.
function(nimbrel_session_bus_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  nimbrel_test_sources_unoptimised(${name})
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
