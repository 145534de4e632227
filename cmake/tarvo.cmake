# Build helpers shared by every module.
#
#   tarvo_module(NAME <target> [SOURCES ...] [DEPS ...] [INCLUDE_DIR <dir>])
#       A library with its public headers in <module>/include. Header-only when SOURCES is empty.
#   tarvo_test(NAME <target> LABELS <label>... SOURCES ... [DEPS ...] [TSAN] [SERIAL] [TIMEOUT s]
#              [LABEL_MATCHING <label> <regex> ...])
#       A GoogleTest executable registered with CTest. TSAN also builds and runs it in the
#       thread-sanitizer build; SERIAL keeps it from running beside other tests (namespaces,
#       fixed ports, heavy peers). LABEL_MATCHING gives the tests whose "Suite.Name" matches
#       the regex one more label (pairs of label and regex).
#   tarvo_fuzzer(NAME <target> SOURCES ... [DEPS ...] [SECONDS n])
#       A libFuzzer target, built only when TARVO_FUZZ is on; CTest runs it for SECONDS.
#   tarvo_bench(NAME <target> SOURCES ... [DEPS ...])
#       A Google Benchmark executable; built by default, never run by CTest.
#   tarvo_add_subdirectories()
#       In a module folder: adds each library folder below it.

set(TARVO_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TARVO_WARNINGS -Wshadow=local)
endif()

if(TARVO_SANITIZE STREQUAL "address")
  set(TARVO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TARVO_SANITIZE STREQUAL "thread")
  set(TARVO_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(TARVO_SANITIZE STREQUAL "")
  set(TARVO_SAN_FLAGS)
else()
  message(FATAL_ERROR "TARVO_SANITIZE must be empty, address or thread")
endif()
if(TARVO_FUZZ)
  list(APPEND TARVO_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined)
  # libstdc++ 12 offers std::expected only when the compiler announces the C++20 concepts
  # level; clang 16 implements what <expected> needs but still announces the older level.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
  endif()
endif()
add_compile_options(${TARVO_SAN_FLAGS})
add_link_options(${TARVO_SAN_FLAGS})

# Checked builds with RelWithDebInfo: a sanitizer or fuzzer report needs file:line, not a
# debugger's view of locals, so line tables only. The ASan and TSan trees build the code
# under test at -Og (most of -O1's passes, so the checked code runs at a sound speed) and the
# test programs' own files at -O0: against -O2 -g each file then takes a third to a quarter
# of the compile time. Fuzzers keep -O2: their coverage grows with executions per second.
set(TARVO_TEST_OPTIONS -pthread)  # as GTK's and GLib's flags have it, so one PCH fits all tests
if(TARVO_SANITIZE OR TARVO_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(tarvo_checked_options -gline-tables-only)
  else()
    set(tarvo_checked_options -g1)
  endif()
  if(NOT TARVO_FUZZ)
    list(APPEND tarvo_checked_options -Og)
    list(APPEND TARVO_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
  foreach(flag IN LISTS tarvo_checked_options)
    add_compile_options($<$<CONFIG:RelWithDebInfo>:${flag}>)
  endforeach()
endif()

# lld links the sanitized test programs several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TARVO_HAVE_LLD)
if(TARVO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

option(TARVO_UNITY "Compile each test program's files, and in the checked trees each library's, as one unit" ON)
if(TARVO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity build includes each source file into one; GCC then takes a file's own types in
  # its unnamed namespace for a header's, and warns of every type (coroutine frames too) that
  # holds one.
  list(APPEND TARVO_WARNINGS -Wno-subobject-linkage)
endif()

# Targets the TSan run needs: only the tests marked TSAN and what they link.
add_custom_target(tsan-tests)
add_custom_target(fuzzers)

function(tarvo_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    target_compile_options(${M_NAME} PRIVATE ${TARVO_WARNINGS})
    # In the checked trees only: a library compiled as one object takes all of its files
    # into every program that uses one of them, with their shared libraries (the engine
    # would load libcurl and its TLS stack for nothing, 4 MB more at idle).
    if(TARVO_UNITY AND (TARVO_SANITIZE OR TARVO_FUZZ))
      set_target_properties(${M_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    endif()
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
endfunction()

# GoogleTest and GoogleMock are the heaviest headers every test file parses: one tree-wide
# precompiled header holds them, built by a stub program with the tests' flags and reused by
# every test target. Off under a compiler launcher: ccache cannot cache a file built against
# a precompiled header without loosening its checks.
function(tarvo_use_test_pch target)
  if(CMAKE_CXX_COMPILER_LAUNCHER OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  if(NOT TARGET tarvo_test_pch)
    set(stub ${PROJECT_BINARY_DIR}/tarvo_test_pch.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "int main() { return 0; }\n")
    add_executable(tarvo_test_pch EXCLUDE_FROM_ALL ${stub})
    target_link_libraries(tarvo_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(tarvo_test_pch PRIVATE ${TARVO_WARNINGS} ${TARVO_TEST_OPTIONS})
    target_precompile_headers(tarvo_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <chrono> <expected> <filesystem> <functional> <memory> <optional> <string> <string_view>
      <variant> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM tarvo_test_pch)
endfunction()

function(tarvo_test)
  cmake_parse_arguments(T "TSAN;SERIAL" "NAME;TIMEOUT" "LABELS;SOURCES;DEPS;LABEL_MATCHING" ${ARGN})
  if(TARVO_FUZZ)
    return()
  endif()
  if(TARVO_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${TARVO_WARNINGS} ${TARVO_TEST_OPTIONS})
  tarvo_use_test_pch(${T_NAME})
  # A test program's files share most of their headers (the fixtures, the module under test,
  # its dependencies' headers) and instantiate the same templates: compiled together, the
  # shared part is parsed and code-generated once per program instead of once per file.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ${TARVO_UNITY} UNITY_BUILD_BATCH_SIZE 0)
  target_compile_definitions(${T_NAME} PRIVATE
    TARVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TARVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # The discovery's PROPERTIES flatten a list value (several labels would become property
  # names), so the labels are set by a file CTest reads after the discovered tests.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  set(labels_script
    "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n")
  if(T_LABEL_MATCHING)
    list(LENGTH T_LABEL_MATCHING count)
    math(EXPR odd "${count} % 2")
    if(odd)
      message(FATAL_ERROR "tarvo_test(${T_NAME}): LABEL_MATCHING takes pairs of label and regex")
    endif()
    string(APPEND labels_script
      "  foreach(test IN LISTS ${T_NAME}_TESTS)\n    set(labels \"${T_LABELS}\")\n")
    while(T_LABEL_MATCHING)
      list(POP_FRONT T_LABEL_MATCHING label regex)
      string(APPEND labels_script
        "    if(test MATCHES [==[${regex}]==])\n      list(APPEND labels ${label})\n    endif()\n")
    endwhile()
    string(APPEND labels_script
      "    set_tests_properties(\${test} PROPERTIES LABELS \"\${labels}\")\n  endforeach()\n")
  endif()
  string(APPEND labels_script "endif()\n")
  file(WRITE ${labels_file} "${labels_script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  if(T_TSAN)
    add_dependencies(tsan-tests ${T_NAME})
  endif()
endfunction()

function(tarvo_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT TARVO_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${F_NAME})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus)
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${F_NAME}> -max_total_time=${F_SECONDS} -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
  file(MAKE_DIRECTORY ${corpus})
endfunction()

function(tarvo_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TARVO_BENCH OR TARVO_FUZZ OR TARVO_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_options(${B_NAME} PRIVATE ${TARVO_WARNINGS})
endfunction()

# A module folder holds one folder per library; each child folder with a CMakeLists.txt is
# added, in name order.
function(tarvo_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(child_dir ${child} DIRECTORY)
    add_subdirectory(${child_dir})
  endforeach()
endfunction()
