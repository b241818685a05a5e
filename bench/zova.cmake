# zova against librabbitmq through a private RabbitMQ broker, both in the benchmark's process, in
# alternating blocks: sequential remote calls, a service name answered by an object-path handler through
# dispatch, 8 client threads with a connection each or one shared event-loop connection (against 8
# librabbitmq connections, and against one shared by the 8 threads); then zova over a socket pair against its
# own broker path.
if(LIBRABBITMQ)
  add_library(librabbitmq_rpc STATIC ${CMAKE_CURRENT_LIST_DIR}/support/librabbitmq_rpc.c)
  target_include_directories(librabbitmq_rpc PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(librabbitmq_rpc PUBLIC ${LIBRABBITMQ} Threads::Threads)
  add_benchmark(bench_zova SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zova.cpp LIBS zova test_rabbitmq librabbitmq_rpc)
endif()
