# Extraction by the extract command of 10,000 small files against the same bytes as one file: time ratio
# and log size.
if(TARGET bootstrapper_commands)
  add_benchmark(bench_package_extract SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_package_extract.cpp
                LIBS bootstrapper_commands bench_support)
endif()
