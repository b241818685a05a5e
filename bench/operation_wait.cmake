# What the script's thread's wait costs an operation that ends at once, against starting and joining its
# worker alone, and how many of those waits ran out a poll.
if(TARGET bootstrapper_commands)
  add_benchmark(bench_operation_wait SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_operation_wait.cpp
                LIBS bootstrapper_commands bench_support)
endif()
