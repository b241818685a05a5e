# Extraction by the extract command and packing by the pack command of 10,000 small files against the same
# bytes as one file: time ratios and log size.
add_benchmark(bench_package_extract SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_package_extract.cpp
              LIBS bootstrapper_commands bench_support)
