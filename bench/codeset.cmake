# Conversions by encoding name against glibc iconv by name.
add_benchmark(bench_codeset SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_codeset.cpp LIBS util_codeset bench_support bench_hooks)
