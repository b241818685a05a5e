#include "bench/support/librabbitmq_rpc.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const kExchange = "zvq.direct";

static amqp_connection_state_t open_connection(int port) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock || amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return NULL;
  }
  amqp_rpc_reply_t r = amqp_login(conn, "/", 1, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL || !amqp_channel_open(conn, 1) ||
      amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    return NULL;
  }
  return conn;
}

static void close_connection(amqp_connection_state_t conn) {
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

/* A server-named exclusive queue bound on the exchange under key (its own name when key is null),
 * consumed without acks; its name in *queue. */
static int consume_queue(amqp_connection_state_t conn, const char* key, amqp_bytes_t* queue) {
  amqp_queue_declare_ok_t* d = amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (!d) return 0;
  *queue = amqp_bytes_malloc_dup(d->queue);
  amqp_queue_bind(conn, 1, *queue, amqp_cstring_bytes(kExchange), key ? amqp_cstring_bytes(key) : *queue,
                  amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return 0;
  amqp_basic_consume(conn, 1, *queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
}

/* 0 for a message, 1 for a time-out, -1 for anything else. */
static int next_message(amqp_connection_state_t conn, amqp_envelope_t* envelope, long timeoutUs) {
  amqp_maybe_release_buffers(conn);
  struct timeval timeout = {timeoutUs / 1000000, timeoutUs % 1000000};
  amqp_rpc_reply_t r = amqp_consume_message(conn, envelope, &timeout, 0);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return 0;
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return 1;
  return -1;
}

/* ---- responder ---- */

struct lr_responder {
  amqp_connection_state_t conn;
  amqp_bytes_t queue;
  pthread_t thread;
  atomic_int stop;
};

static void* respond(void* arg) {
  struct lr_responder* r = arg;
  amqp_table_entry_t none;
  amqp_basic_properties_t out;
  memset(&out, 0, sizeof out);
  /* A zova reply carries its own message id, the call's id as correlation id and an empty header table. */
  out._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_HEADERS_FLAG;
  out.headers.num_entries = 0;
  out.headers.entries = &none;
  char id[64];
  unsigned long n = 0;
  while (!atomic_load(&r->stop)) {
    amqp_envelope_t envelope;
    int got = next_message(r->conn, &envelope, 100000);
    if (got == 1) continue;
    if (got < 0) break;
    snprintf(id, sizeof id, "%lu.0123456789abcdef.fedcba9876543210", n++);
    out.message_id = amqp_cstring_bytes(id);
    out.correlation_id = envelope.message.properties.message_id;
    amqp_basic_publish(r->conn, 1, amqp_cstring_bytes(kExchange), envelope.message.properties.reply_to, 0, 0,
                       &out, envelope.message.body);
    amqp_destroy_envelope(&envelope);
  }
  return NULL;
}

lr_responder* lr_responder_start(int port, const char* key) {
  struct lr_responder* r = calloc(1, sizeof *r);
  if (!r) return NULL;
  r->conn = open_connection(port);
  if (!r->conn) {
    free(r);
    return NULL;
  }
  if (!consume_queue(r->conn, key, &r->queue) || pthread_create(&r->thread, NULL, respond, r) != 0) {
    amqp_bytes_free(r->queue);
    close_connection(r->conn);
    free(r);
    return NULL;
  }
  return r;
}

void lr_responder_stop(lr_responder* r) {
  if (!r) return;
  atomic_store(&r->stop, 1);
  pthread_join(r->thread, NULL);
  amqp_bytes_free(r->queue);
  close_connection(r->conn);
  free(r);
}

/* ---- client ---- */

struct lr_client {
  amqp_connection_state_t conn;
  amqp_bytes_t queue;
  char queueName[256];
  unsigned long sequence;
  char* body;
  size_t capacity;
};

lr_client* lr_client_open(int port) {
  struct lr_client* c = calloc(1, sizeof *c);
  if (!c) return NULL;
  c->conn = open_connection(port);
  if (!c->conn) {
    free(c);
    return NULL;
  }
  /* Replies come through the exchange under the reply queue's own name. */
  if (!consume_queue(c->conn, NULL, &c->queue)) {
    lr_client_close(c);
    return NULL;
  }
  snprintf(c->queueName, sizeof c->queueName, "%.*s", (int)c->queue.len, (const char*)c->queue.bytes);
  return c;
}

long lr_client_calls(lr_client* c, const char* key, long count, size_t size) {
  if (size > c->capacity) {
    char* grown = realloc(c->body, size);
    if (!grown) return 0;
    c->body = grown;
    c->capacity = size;
  }
  amqp_table_entry_t headers[3];
  const char* names[3] = {"ZOVA_Interface", "ZOVA_Method", "ZOVA_ObjectPath"};
  const char* values[3] = {"com.example.Bench", "Echo", "/bench"};
  for (int h = 0; h < 3; ++h) {
    headers[h].key = amqp_cstring_bytes(names[h]);
    headers[h].value.kind = AMQP_FIELD_KIND_UTF8;
    headers[h].value.value.bytes = amqp_cstring_bytes(values[h]);
  }
  amqp_basic_properties_t p;
  memset(&p, 0, sizeof p);
  p._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_HEADERS_FLAG;
  p.reply_to = amqp_cstring_bytes(c->queueName);
  p.headers.num_entries = 3;
  p.headers.entries = headers;
  amqp_bytes_t body = {size, c->body};
  char id[64];
  long matched = 0;
  for (long i = 0; i < count; ++i) {
    unsigned long seq = c->sequence++;
    for (size_t b = 0; b < size; ++b) c->body[b] = (char)('a' + (seq + b) % 26);
    snprintf(id, sizeof id, "%lu.0123456789abcdef.fedcba9876543210", seq);
    p.message_id = amqp_cstring_bytes(id);
    if (amqp_basic_publish(c->conn, 1, amqp_cstring_bytes(kExchange), amqp_cstring_bytes(key), 0, 0, &p,
                           body) != AMQP_STATUS_OK) {
      break;
    }
    amqp_envelope_t envelope;
    if (next_message(c->conn, &envelope, 10000000) != 0) break;
    const amqp_bytes_t* corr = &envelope.message.properties.correlation_id;
    const amqp_bytes_t* got = &envelope.message.body;
    int match = (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) &&
                corr->len == strlen(id) && memcmp(corr->bytes, id, corr->len) == 0 && got->len == size &&
                (size == 0 || memcmp(got->bytes, c->body, size) == 0);
    amqp_destroy_envelope(&envelope);
    if (!match) break;
    ++matched;
  }
  return matched;
}

void lr_client_close(lr_client* c) {
  if (!c) return;
  amqp_bytes_free(c->queue);
  close_connection(c->conn);
  free(c->body);
  free(c);
}
