# Conversions by encoding name against glibc iconv by name.
if(TARGET util_codeset)
  add_benchmark(bench_codeset SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_codeset.cpp LIBS util_codeset bench_support bench_hooks)
endif()
