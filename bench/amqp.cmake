# AMQP: frame encode/decode throughput, and one-way publishing of 64-byte messages through a private
# RabbitMQ broker against a librabbitmq C program in the same run.
find_library(LIBRABBITMQ rabbitmq)
if(LIBRABBITMQ)
  # Not named bench_*: scripts/bench runs every bench_* program without arguments.
  add_executable(amqp_librabbitmq_peer ${CMAKE_CURRENT_LIST_DIR}/amqp_librabbitmq_peer.c)
  target_link_libraries(amqp_librabbitmq_peer PRIVATE ${LIBRABBITMQ})
  add_benchmark(bench_amqp SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_amqp.cpp LIBS platform_amqp test_rabbitmq)
  add_dependencies(bench_amqp amqp_librabbitmq_peer)
  target_compile_definitions(bench_amqp PRIVATE
    LIBRABBITMQ_PEER="$<TARGET_FILE:amqp_librabbitmq_peer>")
endif()
