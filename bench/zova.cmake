# zova: one-way messages and sequential remote calls through a private RabbitMQ broker against a
# librabbitmq C program (bench/amqp_librabbitmq_peer.c) in the same run, remote calls over a socket
# pair without a broker, and a service name answered by an object-path handler through dispatch
# (sequential, from 8 client threads, and in server mode over a socket pair).
if(TARGET zova AND TARGET test_rabbitmq AND TARGET amqp_librabbitmq_peer)
  add_benchmark(bench_zova SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zova.cpp LIBS zova test_rabbitmq)
  add_dependencies(bench_zova amqp_librabbitmq_peer)
  target_compile_definitions(bench_zova PRIVATE LIBRABBITMQ_PEER="$<TARGET_FILE:amqp_librabbitmq_peer>")
endif()
