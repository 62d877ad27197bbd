# The helpers that build every target of keystrel: one library per folder (and an interface
# target for a header that only carries an interface), tests, and the test code's libraries.

# Off by default, so that a user's or a packager's flags (-O3, a newer compiler) cannot fail the
# build over a warning in a system header; scripts/test.sh, and so CI, turns it on.
option(KEYSTREL_WERROR "Treat compiler warnings as errors" OFF)
# Off by default, so that every test file compiles on its own includes as a user's build
# compiles it; scripts/test.sh turns it on for the sanitizer build, which CI builds as well.
option(KEYSTREL_PCH "Precompile the large third-party headers the test programs share" OFF)

set(KEYSTREL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(KEYSTREL_WERROR)
  list(APPEND KEYSTREL_WARNINGS -Werror)
  # g++ 12 at -O3 (Release) warns of an overlapping memcpy of exabytes inside libstdc++'s string
  # concatenation ("a" + std::string(...)), where there is none (GCC bug 105329): with g++ 12
  # that one warning stays a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND KEYSTREL_WARNINGS -Wno-error=restrict)
  endif()
endif()

if(KEYSTREL_SANITIZE)
  # g++ 12's flow analysis under ASan reports std::regex and std::function members as maybe
  # uninitialized where they are not; that warning would fail the build for nothing.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KEYSTREL_SANITIZED=1)
endif()

# The test code (the test programs and the libraries only they link) is compiled with less
# optimisation and debug information than the build type gives keystrel's own code: optimising
# and describing the many large test functions (gtest's macros, JSON built in place) is most of
# the compile time of the suite, and a test needs neither. -O1 keeps the flow analysis behind
# warnings such as -Wmaybe-uninitialized; under the sanitizers, which report as well without
# optimisation (and whose build leaves that warning out), -O0. -g1 keeps the line tables that
# backtraces and sanitizer reports print. Debug builds keep their own flags.
if(KEYSTREL_SANITIZE)
  set(_ks_test_flags -O0 -g1)
else()
  set(_ks_test_flags -O1 -g1)
endif()
set(KEYSTREL_TEST_FLAGS "")
foreach(_flag IN LISTS _ks_test_flags)
  list(APPEND KEYSTREL_TEST_FLAGS "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${_flag}>")
endforeach()

# ccache does not cache a compile that uses a precompiled header unless its sloppiness allows
# pch_defines and time_macros; there the cache saves more than the header would.
set(_ks_pch ${KEYSTREL_PCH})
if(_ks_pch AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 _ks_ccache)
  execute_process(COMMAND ${_ks_ccache} -k sloppiness OUTPUT_VARIABLE _ks_sloppiness ERROR_QUIET)
  if(NOT _ks_sloppiness MATCHES "pch_defines" OR NOT _ks_sloppiness MATCHES "time_macros")
    message(STATUS "KEYSTREL_PCH: not used, ccache would not cache the compiles that use it")
    set(_ks_pch OFF)
  endif()
endif()

# The test programs share one precompiled header of the third-party and standard headers most
# of them include (gtest, gmock, nlohmann/json, fmt), which each would parse again. It is
# compiled with the test code's flags and the definitions of what it includes, which every test
# links; a test that differs gets -Winvalid-pch (an error with KEYSTREL_WERROR).
set(_ks_test_pch_deps GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
function(_ks_test_pch target)
  if(NOT _ks_pch)
    return()
  endif()
  if(NOT TARGET ks_test_pch)
    add_library(ks_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
    target_compile_options(ks_test_pch PRIVATE ${KEYSTREL_WARNINGS} ${KEYSTREL_TEST_FLAGS})
    target_link_libraries(ks_test_pch PRIVATE ${_ks_test_pch_deps})
    target_precompile_headers(ks_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
      <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring>
      <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <regex>
      <set> <sstream> <string> <string_view> <thread> <utility> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ks_test_pch)
endfunction()

# The layering, held by the include paths. A library offers exactly the headers it names (HDRS):
# the build links each into a folder of the library's own under build/include, at its path in
# the sources, and that folder alone is the library's include path. So keystrel's code can
# include a header of another folder only when its target links the library that offers it, and
# the folders depend on each other as the targets' DEPS say, no other way. Test code (the tests
# and the libraries only they link) sees the whole source tree instead.
function(_ks_offer_headers target scope)
  set(_dir "${PROJECT_BINARY_DIR}/include/${target}")
  file(REMOVE_RECURSE "${_dir}")
  foreach(_header IN LISTS ARGN)
    set(_source "${CMAKE_CURRENT_SOURCE_DIR}/${_header}")
    if(NOT EXISTS "${_source}")
      message(FATAL_ERROR "${target}: no header ${_header} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    file(RELATIVE_PATH _path "${PROJECT_SOURCE_DIR}" "${_source}")
    get_filename_component(_parent "${_dir}/${_path}" DIRECTORY)
    file(MAKE_DIRECTORY "${_parent}")
    file(CREATE_LINK "${_source}" "${_dir}/${_path}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "${_dir}")
endfunction()

# ks_library(NAME name SRCS a.cc b.cc HDRS a.h b.h DEPS other_lib ...): a static library that
# offers the headers HDRS to the targets that link it, and links DEPS for its own code and for
# theirs (the libraries whose headers its own headers or sources include).
function(ks_library)
  cmake_parse_arguments(KS "" "NAME" "SRCS;HDRS;DEPS" ${ARGN})
  add_library(${KS_NAME} STATIC ${KS_SRCS})
  target_compile_options(${KS_NAME} PRIVATE ${KEYSTREL_WARNINGS})
  target_link_libraries(${KS_NAME} PUBLIC ${KS_DEPS})
  _ks_offer_headers(${KS_NAME} PUBLIC ${KS_HDRS})
endfunction()

# ks_interface(NAME name HDRS a.h DEPS lib ...): headers that carry an interface and nothing to
# compile (an abstract class, the types it passes), as a target of their own: code that only
# calls through the interface links this, not the library that implements it.
function(ks_interface)
  cmake_parse_arguments(KS "" "NAME" "HDRS;DEPS" ${ARGN})
  add_library(${KS_NAME} INTERFACE)
  target_link_libraries(${KS_NAME} INTERFACE ${KS_DEPS})
  _ks_offer_headers(${KS_NAME} INTERFACE ${KS_HDRS})
endfunction()

# ks_test_library(NAME name SRCS a.cc DEPS lib ... [BENCHMARKED]): a library of test code, which
# only tests and test tools link, compiled with the test code's flags. BENCHMARKED: a benchmark
# runs it too (the Vault stand-in, the collector fake), so it keeps the build type's flags, and
# the benchmark's figures their meaning, except in sanitizer builds, which run no benchmark.
function(ks_test_library)
  cmake_parse_arguments(KS "BENCHMARKED" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${KS_NAME} STATIC ${KS_SRCS})
  target_compile_options(${KS_NAME} PRIVATE ${KEYSTREL_WARNINGS})
  target_link_libraries(${KS_NAME} PUBLIC ${KS_DEPS})
  target_include_directories(${KS_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  if(NOT KS_BENCHMARKED OR KEYSTREL_SANITIZE)
    target_compile_options(${KS_NAME} PRIVATE ${KEYSTREL_TEST_FLAGS})
  endif()
endfunction()

# The time-out of a test, in seconds, by its labels: the one place time-outs are set (ctest's
# --timeout does not apply to a test that has one). A test that runs longer has hung. The
# sanitizer build runs everything a few times slower and gets twice the time.
function(_ks_test_timeout labels out)
  if("e2e" IN_LIST labels)
    set(_t 600)
  elseif("reliability" IN_LIST labels)
    set(_t 180)
  else()
    set(_t 300)
  endif()
  if(KEYSTREL_SANITIZE)
    math(EXPR _t "${_t} * 2")
  endif()
  set(${out} ${_t} PARENT_SCOPE)
endfunction()

# ks_test(NAME name SRCS a_test.cc DEPS lib ... [LABELS integration] [DEPENDS target ...])
# Every test binary is registered with CTest as one test so ctest runs them all. A test without
# labels is labelled "unit" (scripts/test.sh --unit runs those). Each label L has a build target
# L_tests that builds its tests (unit_tests, image_tests, ...). DEPENDS names targets the test
# runs but does not link, such as build/keystrel, so that ctest never runs a stale one.
function(ks_test)
  cmake_parse_arguments(KS "" "NAME" "SRCS;DEPS;LABELS;DEPENDS" ${ARGN})
  if(KS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ks_test(${KS_NAME}): unknown arguments ${KS_UNPARSED_ARGUMENTS} "
                        "(time-outs are set by label in cmake/keystrel.cmake)")
  endif()
  if(NOT KS_LABELS)
    set(KS_LABELS unit)
  endif()
  add_executable(${KS_NAME} ${KS_SRCS})
  target_compile_options(${KS_NAME} PRIVATE ${KEYSTREL_WARNINGS} ${KEYSTREL_TEST_FLAGS})
  target_include_directories(${KS_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${KS_NAME} PRIVATE ${KS_DEPS} ${_ks_test_pch_deps} GTest::gtest_main)
  _ks_test_pch(${KS_NAME})
  if(KS_DEPENDS)
    add_dependencies(${KS_NAME} ${KS_DEPENDS})
  endif()
  add_test(NAME ${KS_NAME} COMMAND ${KS_NAME})
  _ks_test_timeout("${KS_LABELS}" _timeout)
  set_tests_properties(${KS_NAME} PROPERTIES TIMEOUT ${_timeout} LABELS "${KS_LABELS}"
    ENVIRONMENT "KEYSTREL_BUILD_DIR=${PROJECT_BINARY_DIR};KEYSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  foreach(_label IN LISTS KS_LABELS)
    if(NOT TARGET ${_label}_tests)
      add_custom_target(${_label}_tests)
    endif()
    add_dependencies(${_label}_tests ${KS_NAME})
  endforeach()
endfunction()

# ks_test_folder(PREFIX name DEPS lib ... [LABELS l] [DEPENDS target ...])
# One test binary per *_test.cc file of the calling folder, named PREFIX_<file stem>, so that
# several people can add test files to one folder without touching its CMakeLists.txt.
function(ks_test_folder)
  cmake_parse_arguments(KS "" "PREFIX" "DEPS;LABELS;DEPENDS" ${ARGN})
  if(KS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ks_test_folder(${KS_PREFIX}): unknown arguments ${KS_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *_test.cc)
  foreach(_t IN LISTS _tests)
    get_filename_component(_stem ${_t} NAME_WE)
    ks_test(NAME ${KS_PREFIX}_${_stem} SRCS ${_t} DEPS ${KS_DEPS} LABELS ${KS_LABELS}
            DEPENDS ${KS_DEPENDS})
  endforeach()
endfunction()
