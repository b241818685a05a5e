# Catalogue lists: rptSuper over 20,000 SUPERRECORDS lines read from the line store, layout and PDF pages/s and
# peak memory, against the report engine's banded report (bench/support/banded_report.h) in the same run.
add_benchmark(bench_catalogue_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_catalogue_list.cpp
              LIBS print_reports_vehicle platform_printing bench_support)
