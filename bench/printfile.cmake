# Print-file parsing into record sets at the line store's limit, against `wc -l` on the same file.
add_benchmark(bench_printfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_printfile.cpp LIBS print_printfile)
