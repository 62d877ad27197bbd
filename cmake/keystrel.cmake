# Two helpers build every target of keystrel: one library per folder, and tests.

set(KEYSTREL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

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

# ks_test(NAME name SRCS a_test.cc DEPS lib ... [LABELS integration] [TIMEOUT seconds])
# Every test binary is registered with CTest as one test so ctest runs them all.
function(ks_test)
  cmake_parse_arguments(KS "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${KS_NAME} ${KS_SRCS})
  target_compile_options(${KS_NAME} PRIVATE ${KEYSTREL_WARNINGS})
  target_link_libraries(${KS_NAME} PRIVATE ${KS_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${KS_NAME} COMMAND ${KS_NAME})
  if(NOT KS_TIMEOUT)
    set(KS_TIMEOUT 300)
  endif()
  set_tests_properties(${KS_NAME} PROPERTIES TIMEOUT ${KS_TIMEOUT}
    ENVIRONMENT "KEYSTREL_BUILD_DIR=${PROJECT_BINARY_DIR};KEYSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(KS_LABELS)
    set_tests_properties(${KS_NAME} PROPERTIES LABELS "${KS_LABELS}")
  endif()
endfunction()

# ks_test_folder(PREFIX name DEPS lib ... [LABELS l])
# One test binary per *_test.cc file of the calling folder, named PREFIX_<file stem>, so that
# several people can add test files to one folder without touching its CMakeLists.txt.
function(ks_test_folder)
  cmake_parse_arguments(KS "" "PREFIX;TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *_test.cc)
  foreach(_t IN LISTS _tests)
    get_filename_component(_stem ${_t} NAME_WE)
    ks_test(NAME ${KS_PREFIX}_${_stem} SRCS ${_t} DEPS ${KS_DEPS} LABELS ${KS_LABELS}
            TIMEOUT ${KS_TIMEOUT})
  endforeach()
endfunction()
