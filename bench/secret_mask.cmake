# Masking the run's secret values in log lines, with many values and long lines, against a find per value.
if(TARGET bootstrapper_foundation)
  add_benchmark(bench_secret_mask SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_secret_mask.cpp
                LIBS bootstrapper_foundation bench_support)
endif()
