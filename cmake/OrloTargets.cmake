# Small functions that give a target the project's compiler settings.

# Platform twins are files named <concept>_posix.cpp or <concept>_win32.cpp.
if(WIN32)
  set(ORLO_PLATFORM_SUFFIX win32)
else()
  set(ORLO_PLATFORM_SUFFIX posix)
endif()

function(orlo_target_defaults target)
  if(MSVC)
    # The Windows release build of the desktop application.
    target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8 /Zc:__cplusplus)
    if(ORLO_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang's -Wconversion also takes in sign changes, which g++'s (the project's compiler)
      # leaves out; the code holds to g++'s set.
      target_compile_options(${target} PRIVATE -Wno-sign-conversion)
    endif()
    if(ORLO_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  if(ORLO_SANITIZERS)
    list(JOIN ORLO_SANITIZERS "," sanitizer_list)
    target_compile_options(${target} PRIVATE -fsanitize=${sanitizer_list} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${sanitizer_list})
  endif()
endfunction()

# orlo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [REQUIRES concept...]
#               [RESOURCE_LOCK lock [LOCKED_CASES gtest-filter]])
# One GoogleTest program, registered case by case with CTest. RESOURCE_LOCK keeps its cases
# (or only those LOCKED_CASES matches) from running beside other cases holding the same lock.
# The program of a platform concept, <concept>_test, and a program that REQUIRES concepts
# are left out of a build that lacks one of those concepts' twins (src/platform/CMakeLists.txt).
function(orlo_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK;LOCKED_CASES" "SOURCES;LIBS;LABELS;REQUIRES"
                        ${ARGN})
  get_property(concepts_without_twin GLOBAL PROPERTY ORLO_CONCEPTS_WITHOUT_TWIN)
  string(REGEX REPLACE "_test$" "" own_concept ${name})
  foreach(concept IN LISTS own_concept ARG_REQUIRES)
    if(concept IN_LIST concepts_without_twin)
      return()
    endif()
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  # LABELS comes last: an empty list there would take the next property's name as its value.
  add_executable(${name} ${ARG_SOURCES})
  orlo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  if(NOT ARG_RESOURCE_LOCK)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  elseif(NOT ARG_LOCKED_CASES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${ARG_RESOURCE_LOCK}
                                    LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "-${ARG_LOCKED_CASES}"
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "${ARG_LOCKED_CASES}"
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${ARG_RESOURCE_LOCK}
                                    LABELS "${ARG_LABELS}")
  endif()
endfunction()
