# Hash-table insert and lookup at the sizes the libraries use, against std::unordered_map.
add_benchmark(bench_hashtable SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_hashtable.cpp LIBS util_misc bench_support bench_hooks)
