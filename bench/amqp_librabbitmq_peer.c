/* The librabbitmq peer of the AMQP benchmark, in its own process, through the same broker.
 *
 *   PORT KEY COUNT  publishes COUNT messages of 64 bytes to "zvq.direct" under KEY, one-way, and prints the
 *                   seconds its publishing took */
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static amqp_connection_state_t open_connection(int port) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock || amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) exit(3);
  amqp_rpc_reply_t r = amqp_login(conn, "/", 1, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) exit(4);
  amqp_channel_open(conn, 1);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) exit(5);
  return conn;
}

static void close_connection(amqp_connection_state_t conn) {
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

static int publish(int port, const char* key, long count) {
  amqp_connection_state_t conn = open_connection(port);
  char body[64];
  memset(body, 'x', sizeof body);
  amqp_bytes_t bytes = {sizeof body, body};
  double start = now();
  for (long i = 0; i < count; ++i) {
    if (amqp_basic_publish(conn, 1, amqp_cstring_bytes("zvq.direct"), amqp_cstring_bytes(key), 0, 0, NULL,
                           bytes) != AMQP_STATUS_OK) {
      return 6;
    }
  }
  printf("%f\n", now() - start);
  close_connection(conn);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  return publish(atoi(argv[1]), argv[2], atol(argv[3]));
}
