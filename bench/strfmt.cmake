# The formatting engine against glibc's snprintf on the formats the libraries use.
add_benchmark(bench_strfmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_strfmt.cpp LIBS util_string bench_support bench_hooks)
