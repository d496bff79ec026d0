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

# quorv_test(name SOURCES a_test.cpp ... DEPS target ... [LABELS l ...] [TIMEOUT s])
# One gtest binary; each test case is its own ctest entry.
function(quorv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  quorv_warnings(${name})
  set(props TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QUORV_BINARY_DIR=${PROJECT_BINARY_DIR};QUORV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()
