# Helpers shared by every folder's CMakeLists.txt.

# add_test_suite(<name> SOURCES ... [LIBS ...] [LABELS unit|integration|gui] [ENV K=V ...]
#                [TIMEOUT s] [NO_MAIN] [ASAN_OPTIONS opt=value ...] [OWN_ENTRY Suite.Case ...])
# One GoogleTest program registered as one ctest test. The shared main (tests/support) gives every
# test program a private HOME, XDG folders and registry root. Each OWN_ENTRY case (one that starts the
# program under test many times, and so takes most of the suite's time) runs as a ctest test of its own,
# "<name>.<Case>", with the same settings: the parts share the cores, and none nears its time-out in the
# sanitized build, where every start of a program costs two to four times as much. ASAN_OPTIONS adds
# options for this suite's sanitized runs (say why where it is used).
function(add_test_suite name)
  cmake_parse_arguments(S "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;ASAN_OPTIONS;OWN_ENTRY" ${ARGN})
  add_executable(${name} ${S_SOURCES})
  if(S_NO_MAIN)
    target_link_libraries(${name} PRIVATE test_support GTest::gtest GTest::gmock ${S_LIBS})
  else()
    target_link_libraries(${name} PRIVATE test_support_main ${S_LIBS})
  endif()
  set(entries ${name})
  if(S_OWN_ENTRY)
    list(JOIN S_OWN_ENTRY ":" separate)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${separate})
    foreach(test_case IN LISTS S_OWN_ENTRY)
      string(REGEX REPLACE "^.*\\." "" case_name "${test_case}")
      add_test(NAME ${name}.${case_name} COMMAND ${name} --gtest_filter=${test_case})
      list(APPEND entries ${name}.${case_name})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT S_LABELS)
    set(S_LABELS unit)
  endif()
  # Time-outs only end a suite that hangs: they leave room for a machine running the suite 16 at a time
  # beside sanitizer builds, where the broker and session-bus suites took four to five minutes.
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 600)
  endif()
  if(SANITIZE OR SANITIZE_THREAD)
    # Sanitized programs run two to four times slower (their start alone, relocating the sanitizers'
    # descriptors, takes twice as long); the time-outs keep the margin they have in the plain build.
    math(EXPR S_TIMEOUT "${S_TIMEOUT} * 3")
  endif()
  # Sanitized builds: leaks are checked (third-party ones suppressed) and UBSan stops at its first report.
  set(sanitizer_env "")
  if(SANITIZE)
    list(JOIN S_ASAN_OPTIONS ":" extra_asan)
    if(extra_asan)
      set(extra_asan ":${extra_asan}")
    endif()
    set(sanitizer_env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0${extra_asan};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer_leaks.supp:print_suppressions=0;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;")
  elseif(SANITIZE_THREAD)
    # A report fails the program (exit code 66) after it ran to its end, so one run shows every race.
    set(sanitizer_env "TSAN_OPTIONS=second_deadlock_stack=1;")
  endif()
  set_tests_properties(${entries} PROPERTIES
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

# A libFuzzer program (-DFUZZ=ON, clang) over a library: add_fuzz_target(name SOURCE file OVER library
# [LIBS more...]). The library's own sources are compiled in, so the fuzzer sees their coverage, and it links
# what the library links, so it follows the library as that changes. The caller finds the library's imported
# packages first: imported targets belong to the folder that found them.
function(add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;OVER" "LIBS" ${ARGN})
  get_target_property(sources ${ARG_OVER} SOURCES)
  get_target_property(dir ${ARG_OVER} SOURCE_DIR)
  get_target_property(libs ${ARG_OVER} LINK_LIBRARIES)
  list(TRANSFORM sources PREPEND ${dir}/)
  add_executable(${name} ${ARG_SOURCE} ${sources})
  set(link ${ARG_LIBS})
  if(libs)
    list(PREPEND link ${libs})
  endif()
  if(link)
    target_link_libraries(${name} PRIVATE ${link})
  endif()
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# install_configured_file(TEMPLATE DESTINATION NAME): installs TEMPLATE as DESTINATION/NAME (DESTINATION
# relative to the prefix), configured when it is installed, so that the paths in it are those of the prefix
# that `cmake --install --prefix P` installs into, not the one configured: @INSTALL_PREFIX@ and
# @INSTALL_FULL_BINDIR@, @INSTALL_FULL_LIBDIR@, @INSTALL_FULL_INCLUDEDIR@. DESTDIR only stages the file; it
# is never part of what the file says.
function(install_configured_file template destination name)
  include(GNUInstallDirs)
  install(CODE "
    set(INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    foreach(pair \"BINDIR;${CMAKE_INSTALL_BINDIR}\" \"LIBDIR;${CMAKE_INSTALL_LIBDIR}\"
                 \"INCLUDEDIR;${CMAKE_INSTALL_INCLUDEDIR}\")
      list(GET pair 0 kind)
      list(GET pair 1 dir)
      if(IS_ABSOLUTE \"\${dir}\")
        set(INSTALL_FULL_\${kind} \"\${dir}\")
      else()
        set(INSTALL_FULL_\${kind} \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
      endif()
    endforeach()
    # Written where it goes, not through the build tree: two installs at once each write their own.
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \${target}\")
    configure_file(\"${template}\" \"\${target}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${target}\")
  ")
endfunction()
