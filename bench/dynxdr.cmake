# Kxdr marshal and unmarshal of a nested structure, against libtirpc's xdr_* routines on the same data.
add_benchmark(bench_dynxdr SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_dynxdr.cpp LIBS util_dynxdr tirpc bench_support bench_hooks)
target_include_directories(bench_dynxdr PRIVATE /usr/include/tirpc)
