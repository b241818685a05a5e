# Report engine: layout and PDF pages per second of a 10,000-row banded report, peak memory at 1,000 and
# 10,000 rows, against Qt's QTextDocument printing the same rows to PDF.
add_benchmark(bench_report SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_report.cpp LIBS platform_report bench_support)
