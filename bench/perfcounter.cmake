# Loading and unloading counter texts of 2,000 and 20,000 counters, and how the time grows between them.
add_benchmark(bench_perfcounter SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_perfcounter.cpp
  LIBS platform_perfcounter bench_support)
