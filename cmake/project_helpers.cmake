# Helpers shared by every folder's CMakeLists.txt.

# add_subdirectories_if_present(<dir>...): add each listed sub-folder that has a CMakeLists.txt.
macro(add_subdirectories_if_present)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# add_test_suite(<name> SOURCES ... [LIBS ...] [LABELS unit|integration|gui] [ENV K=V ...]
#                [TIMEOUT s] [NO_MAIN])
# One GoogleTest program registered as one ctest test. The shared main (tests/support) gives every
# test program a private HOME, XDG folders and registry root.
function(add_test_suite name)
  cmake_parse_arguments(S "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${S_SOURCES})
  if(S_NO_MAIN)
    target_link_libraries(${name} PRIVATE test_support GTest::gtest GTest::gmock ${S_LIBS})
  else()
    target_link_libraries(${name} PRIVATE test_support_main ${S_LIBS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT S_LABELS)
    set(S_LABELS unit)
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 300)
  endif()
  # Sanitized builds: leaks are checked (third-party ones suppressed) and UBSan stops at its first report.
  set(sanitizer_env "")
  if(SANITIZE)
    set(sanitizer_env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer_leaks.supp:print_suppressions=0;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;")
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${S_LABELS}"
    TIMEOUT ${S_TIMEOUT}
    ENVIRONMENT "${sanitizer_env}QT_QPA_PLATFORM=offscreen;QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox --disable-gpu --disable-dev-shm-usage --disable-background-networking;TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};TEST_FIXTURES_DIR=${PROJECT_SOURCE_DIR}/tests/fixtures;${S_ENV}")
endfunction()

# add_benchmark(<name> SOURCES ... [LIBS ...])
function(add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS})
endfunction()
