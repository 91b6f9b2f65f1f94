# Shared build settings and helpers for every Corvane library.

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS json url CONFIG)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

# Boost.Asio: coroutines, no deprecated interfaces, one io_context type everywhere.
add_library(corvane_asio INTERFACE)
target_link_libraries(corvane_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(corvane_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# Every test binary's cases are listed by CTest when it runs, not by the build, and the listing
# may take as long as a loaded machine needs: a slow listing must never fail a build.
include(GoogleTest)
function(corvane_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 ${ARGN})
endfunction()

set(CORVANE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string concatenation
# that cannot happen (a known false positive, fixed in GCC 13); it breaks the Release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CORVANE_WARNINGS -Wno-restrict)
endif()

set(CORVANE_SANITIZER_FLAGS "")
if(CORVANE_SANITIZE)
  # No vptr check: a program that loads WebKit also exports its copies of libstdc++'s shared
  # pointer functions, JavaScriptCore (built without RTTI) releases its own shared pointers
  # through them, and the check then calls every such object invalid.
  set(CORVANE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                              -fno-sanitize-recover=undefined)
elseif(CORVANE_TSAN)
  set(CORVANE_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # Asio uses atomic_thread_fence, which GCC warns TSan cannot see; its fences are redundant
  # with the atomics they guard.
  add_compile_options(-Wno-tsan)
endif()
if(CORVANE_SANITIZER_FLAGS)
  add_compile_options(${CORVANE_SANITIZER_FLAGS})
  add_link_options(${CORVANE_SANITIZER_FLAGS})
endif()

# Operating-system backends: a folder lists these itself, under its platform's condition.
set(CORVANE_BACKEND_SOURCE_REGEX "_(linux|x11|posix|windows|win32|macos)\\.cpp$")

# corvane_library(NAME DEPS...): one static library per folder, public headers from include/.
# Its portable sources are every src/**/*.cpp except the operating-system backends
# (*_linux.cpp, *_x11.cpp, *_windows.cpp, ...), which come from PLATFORM_SOURCES, listed
# by the folder under its platform's condition. Its tests (tests/*_test.cpp) become one
# gtest binary.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;PLATFORM_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "${CORVANE_BACKEND_SOURCE_REGEX}")
  foreach(source IN LISTS ARG_PLATFORM_SOURCES)
    if(NOT source MATCHES "${CORVANE_BACKEND_SOURCE_REGEX}")
      message(FATAL_ERROR "${name}: ${source} is listed as a platform source but is not named as one")
    endif()
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} corvane_test_support
                                                GTest::gmock GTest::gtest_main)
    # Parameter values would make every listed name hundreds of bytes long.
    corvane_discover_tests(${name}_tests NO_PRETTY_VALUES
                         PROPERTIES LABELS ${name} ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# Shared fixtures for tests (temporary folders, bounded waits, child processes).
file(GLOB corvane_test_support_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
add_library(corvane_test_support STATIC ${corvane_test_support_sources})
target_include_directories(corvane_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/support/include)
target_compile_options(corvane_test_support PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane_test_support PUBLIC GTest::gtest Threads::Threads)

# corvane_bench(NAME SOURCES... DEPS ...): a Google Benchmark program, built only with
# CORVANE_BENCH=ON and collected in <build>/bench/ where `make bench` runs them all. The
# target corvane-benchmarks builds every benchmark and what it runs, and nothing else.
if(CORVANE_BENCH)
  add_custom_target(corvane-benchmarks)
endif()
function(corvane_bench name)
  if(NOT CORVANE_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  # corvane_test/benchmark_main.hpp, which makes a failed benchmark fail the program
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(corvane-benchmarks ${name})
endfunction()

# The signalling server and the relay that the signalling and orchestration tests run
# against, in a library of their own so that only those tests link Beast and OpenSSL; and
# the server as a program, for tests that start it inside a network namespace.
find_package(OpenSSL 3.0 REQUIRED)
file(GLOB corvane_test_signaling_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/signaling/*.cpp)
list(FILTER corvane_test_signaling_sources EXCLUDE REGEX "_main\\.cpp$")
add_library(corvane_test_signaling STATIC ${corvane_test_signaling_sources})
target_include_directories(corvane_test_signaling PUBLIC ${PROJECT_SOURCE_DIR}/tests/support/include)
target_compile_options(corvane_test_signaling PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane_test_signaling PUBLIC corvane_asio Boost::json
                                             PRIVATE OpenSSL::SSL OpenSSL::Crypto)
add_executable(corvane-test-signaling-server ${PROJECT_SOURCE_DIR}/tests/support/signaling/signaling_server_main.cpp)
target_compile_options(corvane-test-signaling-server PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane-test-signaling-server PRIVATE corvane_test_signaling)

add_executable(corvane_test_support_tests ${PROJECT_SOURCE_DIR}/tests/support/tests/support_test.cpp)
target_link_libraries(corvane_test_support_tests PRIVATE corvane_test_support GTest::gtest_main)
corvane_discover_tests(corvane_test_support_tests PROPERTIES LABELS test-support)

# How a benchmark program ends when one of its benchmarks fails.
find_package(benchmark REQUIRED)
add_executable(corvane-test-benchmark-outcome ${PROJECT_SOURCE_DIR}/tests/support/tests/benchmark_outcome_main.cpp)
target_compile_options(corvane-test-benchmark-outcome PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane-test-benchmark-outcome PRIVATE benchmark::benchmark)
target_include_directories(corvane-test-benchmark-outcome PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
add_executable(corvane_benchmark_main_tests ${PROJECT_SOURCE_DIR}/tests/support/tests/benchmark_main_test.cpp)
target_compile_options(corvane_benchmark_main_tests PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane_benchmark_main_tests PRIVATE corvane_test_support GTest::gtest_main)
add_dependencies(corvane_benchmark_main_tests corvane-test-benchmark-outcome)
target_compile_definitions(corvane_benchmark_main_tests PRIVATE
  CORVANE_BENCHMARK_OUTCOME="$<TARGET_FILE:corvane-test-benchmark-outcome>")
corvane_discover_tests(corvane_benchmark_main_tests PROPERTIES LABELS test-support)

add_executable(corvane_test_signaling_tests ${PROJECT_SOURCE_DIR}/tests/support/tests/signaling_server_test.cpp
                                            ${PROJECT_SOURCE_DIR}/tests/support/tests/relay_test.cpp)
target_compile_options(corvane_test_signaling_tests PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane_test_signaling_tests PRIVATE corvane_test_signaling corvane_test_support corvane-runtime
                                                   OpenSSL::SSL OpenSSL::Crypto GTest::gtest_main)
add_dependencies(corvane_test_signaling_tests corvane-test-signaling-server)
target_compile_definitions(corvane_test_signaling_tests PRIVATE
  CORVANE_TEST_SIGNALING_SERVER="$<TARGET_FILE:corvane-test-signaling-server>")
corvane_discover_tests(corvane_test_signaling_tests PROPERTIES LABELS test-support)
