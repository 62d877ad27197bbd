# Two helpers build every target of keystrel: one library per folder, and tests.

# Off by default, so that a user's or a packager's flags (-O3, a newer compiler) cannot fail the
# build over a warning in a system header; scripts/test.sh, and so CI, turns it on.
option(KEYSTREL_WERROR "Treat compiler warnings as errors" OFF)

set(KEYSTREL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(KEYSTREL_WERROR)
  list(APPEND KEYSTREL_WARNINGS -Werror)
endif()

if(KEYSTREL_SANITIZE)
  # g++ 12's flow analysis under ASan reports std::regex and std::function members as maybe
  # uninitialized where they are not; that warning would fail the build for nothing.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KEYSTREL_SANITIZED=1)
endif()

# ks_library(NAME name SRCS a.cc b.cc DEPS other_lib ...)
function(ks_library)
  cmake_parse_arguments(KS "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${KS_NAME} STATIC ${KS_SRCS})
  target_compile_options(${KS_NAME} PRIVATE ${KEYSTREL_WARNINGS})
  target_link_libraries(${KS_NAME} PUBLIC ${KS_DEPS})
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
  target_compile_options(${KS_NAME} PRIVATE ${KEYSTREL_WARNINGS})
  target_link_libraries(${KS_NAME} PRIVATE ${KS_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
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
