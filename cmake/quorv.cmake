# Helpers shared by every module's CMakeLists.txt.
include(GoogleTest)

# Warnings in our own code only; third-party headers come in as system headers. They are
# errors with QUORV_WERROR (scripts/test and CI), and stay warnings in an operator's build,
# where another compiler release may warn about something new.
function(quorv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(QUORV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quorv_library(name SOURCES a.cpp ... DEPS target ...)
function(quorv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  quorv_warnings(${name})
endfunction()

# quorv_test(name SOURCES a_test.cpp ... DEPS target ... [LABELS l ...] [TIMEOUT s] [OWN_MAIN])
# One gtest binary. Each test case is its own ctest entry, in a process of its own, and is
# entered twice more to run under a zone east of UTC and under one west of it with a
# half-hour offset, neither with summer time (`Suite.Case@TZ=CST-8`, `Suite.Case@TZ=NST+3:30`,
# label `tz`): a test that assumes UTC without setting it fails there. One more entry,
# `<name>.shuffle` (label `shuffle`), runs the whole binary in one process in a random order
# (see cmake/shuffled_run.sh): a test that has to run first, or leans on what another left
# behind, fails there though it passes alone.
# OWN_MAIN: the binary brings its own main() (linked without gtest_main).
function(quorv_test name)
  cmake_parse_arguments(A "OWN_MAIN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  if(A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  endif()
  quorv_warnings(${name})
  set(env "QUORV_BINARY_DIR=${PROJECT_BINARY_DIR};QUORV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

  # gtest_discover_tests flattens list values among its PROPERTIES (an ENVIRONMENT of two
  # variables arrives as the first alone, and LABELS after it as a property name), so the
  # list-valued properties are set by a file ctest reads after the discovered tests.
  set(list_props "")
  foreach(zone "" "CST-8" "NST+3:30")
    if(zone)
      set(suffix "@TZ=${zone}")
      set(list_var "${name}_TESTS_TZ_${zone}")
      set(zone_env "${env};TZ=${zone}")
      set(labels ${A_LABELS} tz)
    else()
      set(suffix "")
      set(list_var "${name}_TESTS")
      set(zone_env "${env}")
      set(labels ${A_LABELS})
    endif()
    string(MAKE_C_IDENTIFIER "${list_var}" list_var)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      TEST_SUFFIX "${suffix}"
      TEST_LIST ${list_var}
      PROPERTIES TIMEOUT ${A_TIMEOUT})
    string(APPEND list_props "if(${list_var})\n"
      "  set_tests_properties(\${${list_var}} PROPERTIES ENVIRONMENT [==[${zone_env}]==]")
    if(labels)
      string(APPEND list_props " LABELS [==[${labels}]==]")
    endif()
    string(APPEND list_props ")\nendif()\n")
  endforeach()
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_list_properties.cmake")
  file(WRITE "${props_file}" "${list_props}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")

  # A shuffled run takes seconds to half a minute here; a hang that only shows there should
  # not hold CI for long.
  math(EXPR shuffle_timeout "${A_TIMEOUT} * 2")
  add_test(NAME ${name}.shuffle
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/shuffled_run.sh $<TARGET_FILE:${name}>
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set(labels ${A_LABELS} shuffle)
  set_tests_properties(${name}.shuffle PROPERTIES
    TIMEOUT ${shuffle_timeout} ENVIRONMENT "${env}" LABELS "${labels}")
endfunction()
