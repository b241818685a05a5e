# Catalogue notes: rptNotes over 2,000 catalogues with 2,000 and 20,000 notes across the five notes sections,
# time and peak memory, against the report engine's banded report (bench/support/banded_report.h) over as many
# rows in the same run.
add_benchmark(bench_notes SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_notes.cpp
              LIBS print_reports_notes platform_printing bench_support)
