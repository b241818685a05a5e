# Package pack and extract throughput on a generated mixed corpus, against bzip2 -9 / bzip2 -d and lbzip2.
add_benchmark(bench_package SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_package.cpp LIBS bootstrapper_package)
