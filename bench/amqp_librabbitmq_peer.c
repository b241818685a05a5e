/* The librabbitmq peer of the AMQP and zova benchmarks, in its own process, through the same broker.
 *
 *   PORT KEY COUNT                publishes COUNT messages of 64 bytes to "zvq.direct" under KEY, one-way;
 *   publish PORT KEY COUNT        prints the seconds its publishing took
 *   publish-calls PORT KEY COUNT  the same, each message shaped like a zova call on the wire: its own
 *                                 message id, a reply-to and the three "ZOVA_" headers
 *   consume PORT KEY COUNT        binds a queue under KEY, prints "ready", receives COUNT messages and prints
 *                                 "<received> <seconds from the first to the last>"
 *   respond PORT KEY COUNT        binds a queue under KEY, prints "ready", answers COUNT calls (the body back
 *                                 to their reply-to, with their correlation id)
 *   rpc PORT KEY COUNT            sends COUNT calls of 64 bytes to KEY one after another, each waiting for
 *                                 its answer; prints "<answered> <seconds> <p50 us> <p99 us>" */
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

/* A server-named exclusive queue, bound under key when one is given, consumed without acks. */
static amqp_bytes_t consume_queue(amqp_connection_state_t conn, const char* key) {
  amqp_queue_declare_ok_t* d = amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (!d) exit(6);
  amqp_bytes_t queue = amqp_bytes_malloc_dup(d->queue);
  if (key) {
    amqp_queue_bind(conn, 1, queue, amqp_cstring_bytes("zvq.direct"), amqp_cstring_bytes(key),
                    amqp_empty_table);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) exit(7);
  }
  amqp_basic_consume(conn, 1, queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) exit(8);
  return queue;
}

static int next_message(amqp_connection_state_t conn, amqp_envelope_t* envelope) {
  amqp_maybe_release_buffers(conn);
  struct timeval timeout = {30, 0};
  amqp_rpc_reply_t r = amqp_consume_message(conn, envelope, &timeout, 0);
  return r.reply_type == AMQP_RESPONSE_NORMAL;
}

static int publish(int port, const char* key, long count, int callShaped) {
  amqp_connection_state_t conn = open_connection(port);
  char body[64];
  memset(body, 'x', sizeof body);
  amqp_bytes_t bytes = {sizeof body, body};
  amqp_table_entry_t headers[3];
  const char* names[3] = {"ZOVA_Interface", "ZOVA_Method", "ZOVA_ObjectPath"};
  const char* values[3] = {"com.example.Bench", "Note", "/bench"};
  for (int h = 0; h < 3; ++h) {
    headers[h].key = amqp_cstring_bytes(names[h]);
    headers[h].value.kind = AMQP_FIELD_KIND_UTF8;
    headers[h].value.value.bytes = amqp_cstring_bytes(values[h]);
  }
  amqp_basic_properties_t p;
  memset(&p, 0, sizeof p);
  p._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_HEADERS_FLAG;
  p.reply_to = amqp_cstring_bytes("public.zova.1234abcd.5678ef01");
  p.headers.num_entries = 3;
  p.headers.entries = headers;
  char id[64];
  double start = now();
  for (long i = 0; i < count; ++i) {
    snprintf(id, sizeof id, "%ld.0123456789abcdef.fedcba9876543210", i);
    p.message_id = amqp_cstring_bytes(id);
    if (amqp_basic_publish(conn, 1, amqp_cstring_bytes("zvq.direct"), amqp_cstring_bytes(key), 0, 0,
                           callShaped ? &p : NULL, bytes) != AMQP_STATUS_OK) {
      return 6;
    }
  }
  printf("%f\n", now() - start);
  close_connection(conn);
  return 0;
}

static int consume(int port, const char* key, long count) {
  amqp_connection_state_t conn = open_connection(port);
  amqp_bytes_t queue = consume_queue(conn, key);
  printf("ready\n");
  fflush(stdout);
  long got = 0;
  double first = 0, last = 0;
  while (got < count) {
    amqp_envelope_t envelope;
    if (!next_message(conn, &envelope)) break;
    last = now();
    if (got++ == 0) first = last;
    amqp_destroy_envelope(&envelope);
  }
  printf("%ld %f\n", got, last - first);
  amqp_bytes_free(queue);
  close_connection(conn);
  return 0;
}

static int respond(int port, const char* key, long count) {
  amqp_connection_state_t conn = open_connection(port);
  amqp_bytes_t queue = consume_queue(conn, key);
  printf("ready\n");
  fflush(stdout);
  for (long i = 0; i < count; ++i) {
    amqp_envelope_t envelope;
    if (!next_message(conn, &envelope)) break;
    amqp_basic_properties_t* in = &envelope.message.properties;
    amqp_basic_properties_t out;
    memset(&out, 0, sizeof out);
    out._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    out.correlation_id = in->correlation_id;
    amqp_basic_publish(conn, 1, amqp_cstring_bytes("zvq.direct"), in->reply_to, 0, 0, &out,
                       envelope.message.body);
    amqp_destroy_envelope(&envelope);
  }
  amqp_bytes_free(queue);
  close_connection(conn);
  return 0;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int rpc(int port, const char* key, long count) {
  amqp_connection_state_t conn = open_connection(port);
  amqp_bytes_t queue = consume_queue(conn, NULL);
  char queueName[256];
  snprintf(queueName, sizeof queueName, "%.*s", (int)queue.len, (const char*)queue.bytes);
  /* Replies come through "zvq.direct" under the reply queue's own name. */
  amqp_queue_bind(conn, 1, queue, amqp_cstring_bytes("zvq.direct"), queue, amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return 7;
  double* latency = calloc((size_t)count, sizeof *latency);
  char body[64];
  memset(body, 'x', sizeof body);
  amqp_bytes_t bytes = {sizeof body, body};
  long answered = 0;
  double start = now();
  for (long i = 0; i < count; ++i) {
    char id[32];
    snprintf(id, sizeof id, "%ld", i);
    amqp_basic_properties_t p;
    memset(&p, 0, sizeof p);
    p._flags = AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
    p.correlation_id = amqp_cstring_bytes(id);
    p.message_id = amqp_cstring_bytes(id);
    p.reply_to = amqp_cstring_bytes(queueName);
    double sent = now();
    if (amqp_basic_publish(conn, 1, amqp_cstring_bytes("zvq.direct"), amqp_cstring_bytes(key), 0, 0, &p,
                           bytes) != AMQP_STATUS_OK) {
      break;
    }
    amqp_envelope_t envelope;
    if (!next_message(conn, &envelope)) break;
    int match = envelope.message.properties.correlation_id.len == strlen(id) &&
                memcmp(envelope.message.properties.correlation_id.bytes, id, strlen(id)) == 0;
    amqp_destroy_envelope(&envelope);
    if (!match) break;
    latency[answered++] = (now() - sent) * 1e6;
  }
  double seconds = now() - start;
  qsort(latency, (size_t)answered, sizeof *latency, compare);
  printf("%ld %f %f %f\n", answered, seconds, answered ? latency[answered / 2] : 0.0,
         answered ? latency[answered * 99 / 100] : 0.0);
  free(latency);
  amqp_bytes_free(queue);
  close_connection(conn);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4) return publish(atoi(argv[1]), argv[2], atol(argv[3]), 0);
  if (argc != 5) return 2;
  const char* mode = argv[1];
  int port = atoi(argv[2]);
  const char* key = argv[3];
  long count = atol(argv[4]);
  if (strcmp(mode, "publish") == 0) return publish(port, key, count, 0);
  if (strcmp(mode, "publish-calls") == 0) return publish(port, key, count, 1);
  if (strcmp(mode, "consume") == 0) return consume(port, key, count);
  if (strcmp(mode, "respond") == 0) return respond(port, key, count);
  if (strcmp(mode, "rpc") == 0) return rpc(port, key, count);
  return 2;
}
