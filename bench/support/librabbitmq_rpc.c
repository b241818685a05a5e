#include "bench/support/librabbitmq_rpc.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* const kExchange = "zvq.direct";

static amqp_connection_state_t open_connection(int port) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock || amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return NULL;
  }
  /* Logs in to vhost "/" as guest with channel_max 1, a frame_max of 131072 and no heartbeat.
     Every connection here uses only channel 1. On any failure the state is destroyed and NULL is
     returned, so callers only need to check for NULL. */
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
  /* An empty name lets the server choose it, with non-durable, exclusive and auto-delete set. */
  amqp_queue_declare_ok_t* d = amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (!d) return 0;
  *queue = amqp_bytes_malloc_dup(d->queue);
  amqp_queue_bind(conn, 1, *queue, amqp_cstring_bytes(kExchange), key ? amqp_cstring_bytes(key) : *queue,
                  amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return 0;
  /* no_ack is set, so the broker counts each message as delivered on sending, and exclusive keeps
     other consumers off the queue. */
  amqp_basic_consume(conn, 1, *queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
}

/* 0 for a message, 1 for a time-out, -1 for anything else. */
static int next_message(amqp_connection_state_t conn, amqp_envelope_t* envelope, long timeoutUs) {
  /* Frees the memory left by the previous read, so any earlier envelope must already be destroyed. */
  amqp_maybe_release_buffers(conn);
  /* For example, 100000 µs gives {0, 100000}. Zero does not wait, and returns 1 when no complete
     message is buffered. */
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
  /* Wakes at least every 100 ms to check stop, and ends on the first error. */
  struct lr_responder* r = arg;
  amqp_table_entry_t none;
  amqp_basic_properties_t out;
  memset(&out, 0, sizeof out);
  /* A zova reply carries its own message id, the call's id as correlation id and an empty header table. */
  out._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_HEADERS_FLAG;
  out.headers.num_entries = 0;
  /* No header entries, but entries still points at valid storage. */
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
    /* Refers to the envelope's bytes, so the publish must come before the envelope is destroyed.
       The body goes back unchanged. */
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
  /* On failure r->queue is either still zero from calloc or the copied name, and both are freed. */
  if (!consume_queue(r->conn, key, &r->queue) || pthread_create(&r->thread, NULL, respond, r) != 0) {
    amqp_bytes_free(r->queue);
    close_connection(r->conn);
    free(r);
    return NULL;
  }
  return r;
}

/* Sets the flag and joins. The thread sees the flag within one 100 ms time-out before its queue
   and connection are released. */
void lr_responder_stop(lr_responder* r) {
  if (!r) return;
  atomic_store(&r->stop, 1);
  pthread_join(r->thread, NULL);
  amqp_bytes_free(r->queue);
  close_connection(r->conn);
  free(r);
}

/* ---- client ---- */

/* A call shaped as zova's on the wire: message id, reply-to and the three "ZOVA_" headers. */
struct call_shape {
  amqp_table_entry_t headers[3];
  amqp_basic_properties_t properties;
  char id[64];
  char* body;
  size_t capacity;
};

static int shape_call(struct call_shape* call, const char* replyTo, size_t size) {
  /* The buffer only grows and is kept across calls. With size 0 it may stay NULL, which answers
     allows for. */
  if (size > call->capacity) {
    char* grown = realloc(call->body, size);
    if (!grown) return 0;
    call->body = grown;
    call->capacity = size;
  }
  const char* names[3] = {"ZOVA_Interface", "ZOVA_Method", "ZOVA_ObjectPath"};
  /* String literals, so the header bytes point to static storage for the life of the properties. */
  const char* values[3] = {"com.example.Bench", "Echo", "/bench"};
  for (int h = 0; h < 3; ++h) {
    call->headers[h].key = amqp_cstring_bytes(names[h]);
    call->headers[h].value.kind = AMQP_FIELD_KIND_UTF8;
    call->headers[h].value.value.bytes = amqp_cstring_bytes(values[h]);
  }
  amqp_basic_properties_t* p = &call->properties;
  memset(p, 0, sizeof *p);
  p->_flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_HEADERS_FLAG;
  p->reply_to = amqp_cstring_bytes(replyTo);
  p->headers.num_entries = 3;
  p->headers.entries = call->headers;
  return 1;
}

/* The next call's id and body, both from its sequence number. */
static void next_call(struct call_shape* call, unsigned long seq, size_t size) {
  /* The letters a to z are shifted by seq, so seq 3 with size 4 gives "defg". Each call therefore
     differs from the last, and a stale echo fails answers. */
  for (size_t b = 0; b < size; ++b) call->body[b] = (char)('a' + (seq + b) % 26);
  snprintf(call->id, sizeof call->id, "%lu.0123456789abcdef.fedcba9876543210", seq);
  call->properties.message_id = amqp_cstring_bytes(call->id);
}

static int publish_call(amqp_connection_state_t conn, const char* key, struct call_shape* call, size_t size) {
  amqp_bytes_t body = {size, call->body};
  return amqp_basic_publish(conn, 1, amqp_cstring_bytes(kExchange), amqp_cstring_bytes(key), 0, 0,
                            &call->properties, body) == AMQP_STATUS_OK;
}

/* The correlation-id flag must be set and the bytes must equal the NUL-terminated id exactly, with
   the length checked first. */
static int correlates(const amqp_envelope_t* envelope, const char* id) {
  const amqp_bytes_t* corr = &envelope->message.properties.correlation_id;
  return (envelope->message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) && corr->len == strlen(id) &&
         memcmp(corr->bytes, id, corr->len) == 0;
}

static int answers(const amqp_envelope_t* envelope, const struct call_shape* call, size_t size) {
  const amqp_bytes_t* got = &envelope->message.body;
  /* Skips memcmp for size 0, where the body pointer may be NULL. */
  return correlates(envelope, call->id) && got->len == size &&
         (size == 0 || memcmp(got->bytes, call->body, size) == 0);
}

struct lr_client {
  amqp_connection_state_t conn;
  amqp_bytes_t queue;
  /* A NUL-terminated copy of the queue name, so it can be used as reply_to through
     amqp_cstring_bytes. */
  char queueName[256];
  /* Kept across lr_client_calls, so ids keep rising for the life of the client. */
  unsigned long sequence;
  struct call_shape call;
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

/* Stops at the first failed publish, a reply missing after 10 s, or a reply that doesn't match,
   and returns how many round trips matched. For example, a count of 5 with a wrong third reply
   returns 2. */
long lr_client_calls(lr_client* c, const char* key, long count, size_t size) {
  if (!shape_call(&c->call, c->queueName, size)) return 0;
  long matched = 0;
  for (long i = 0; i < count; ++i) {
    next_call(&c->call, c->sequence++, size);
    if (!publish_call(c->conn, key, &c->call, size)) break;
    amqp_envelope_t envelope;
    if (next_message(c->conn, &envelope, 10000000) != 0) break;
    int match = answers(&envelope, &c->call, size);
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
  free(c->call.body);
  free(c);
}

/* ---- one connection shared by caller threads ---- */

struct lr_waiter {
  /* waiting and done change only under waitLock. envelope is written by the reader before done is
     set. */
  struct call_shape call;
  int waiting, done;
  amqp_envelope_t envelope;
  pthread_cond_t answered;
};

struct lr_shared {
  amqp_connection_state_t conn;
  amqp_bytes_t queue;
  char queueName[256];
  pthread_mutex_t connLock; /* the connection, one thread at a time */
  pthread_mutex_t waitLock; /* the waiters */
  /* The number of waiter slots; a caller index must lie in the range 0 to callers minus 1. */
  int callers;
  struct lr_waiter* waiters;
  /* Atomic so that ids stay unique across all callers. */
  atomic_ulong sequence;
  pthread_t reader;
  int reading; /* the reader thread was started */
  atomic_int stop;
  int failed; /* under waitLock */
};

/* Hands a reply to the caller whose call it answers; one nobody waits for is dropped. */
static void hand_over(struct lr_shared* s, amqp_envelope_t* envelope) {
  /* Takes ownership of the envelope. It is either moved into the waiter, which then destroys it,
     or destroyed here. The reader calls this while holding connLock. */
  pthread_mutex_lock(&s->waitLock);
  for (int i = 0; i < s->callers; ++i) {
    struct lr_waiter* w = &s->waiters[i];
    if (w->waiting && !w->done && correlates(envelope, w->call.id)) {
      w->envelope = *envelope;
      w->done = 1;
      pthread_cond_signal(&w->answered);
      pthread_mutex_unlock(&s->waitLock);
      return;
    }
  }
  pthread_mutex_unlock(&s->waitLock);
  amqp_destroy_envelope(envelope);
}

static void* read_replies(void* arg) {
  struct lr_shared* s = arg;
  /* Polls with a 100 ms limit so stop is checked even when no replies arrive. connLock is taken
     only when the socket is readable. */
  struct pollfd p = {amqp_get_sockfd(s->conn), POLLIN, 0};
  int failed = 0;
  while (!failed && !atomic_load(&s->stop)) {
    if (poll(&p, 1, 100) <= 0) continue;
    pthread_mutex_lock(&s->connLock);
    for (;;) {
      amqp_envelope_t envelope;
      /* A zero time-out drains what is buffered without blocking, while callers wait for connLock. */
      int got = next_message(s->conn, &envelope, 0);
      if (got != 0) {
        failed = got < 0;
        break;
      }
      hand_over(s, &envelope);
      /* All that was read is taken: the next poll tells when more comes, without a read that would only
       * be told to wait while callers wait for the lock. */
      if (!amqp_data_in_buffer(s->conn) && !amqp_frames_enqueued(s->conn)) break;
    }
    pthread_mutex_unlock(&s->connLock);
  }
  /* Reached on stop or on a read error. Every waiter is woken so that no caller waits out its full
     10 s. */
  pthread_mutex_lock(&s->waitLock);
  s->failed = 1;
  for (int i = 0; i < s->callers; ++i) pthread_cond_signal(&s->waiters[i].answered);
  pthread_mutex_unlock(&s->waitLock);
  return NULL;
}

lr_shared* lr_shared_open(int port, int callers) {
  struct lr_shared* s = calloc(1, sizeof *s);
  if (!s) return NULL;
  s->waiters = calloc((size_t)callers, sizeof *s->waiters);
  s->conn = s->waiters ? open_connection(port) : NULL;
  if (!s->conn) {
    free(s->waiters);
    free(s);
    return NULL;
  }
  s->callers = callers;
  pthread_mutex_init(&s->connLock, NULL);
  pthread_mutex_init(&s->waitLock, NULL);
  /* Set up before consume_queue, so that lr_shared_close can destroy them on any later failure. */
  for (int i = 0; i < callers; ++i) pthread_cond_init(&s->waiters[i].answered, NULL);
  if (!consume_queue(s->conn, NULL, &s->queue)) {
    lr_shared_close(s);
    return NULL;
  }
  snprintf(s->queueName, sizeof s->queueName, "%.*s", (int)s->queue.len, (const char*)s->queue.bytes);
  if (pthread_create(&s->reader, NULL, read_replies, s) != 0) {
    lr_shared_close(s);
    return NULL;
  }
  /* Tells lr_shared_close whether there is a reader to join. */
  s->reading = 1;
  return s;
}

long lr_shared_calls(lr_shared* s, int caller, const char* key, long count, size_t size) {
  /* Each thread needs its own caller index, because the slot's call buffer and envelope are not
     locked against other callers. */
  struct lr_waiter* w = &s->waiters[caller];
  if (!shape_call(&w->call, s->queueName, size)) return 0;
  long matched = 0;
  for (long i = 0; i < count; ++i) {
    /* Registered before it is sent, so that no reply can come first. */
    pthread_mutex_lock(&s->waitLock);
    /* The id is written under waitLock, so hand_over never compares against a half-written id. */
    next_call(&w->call, atomic_fetch_add(&s->sequence, 1), size);
    w->waiting = 1;
    w->done = 0;
    pthread_mutex_unlock(&s->waitLock);
    pthread_mutex_lock(&s->connLock);
    int sent = publish_call(s->conn, key, &w->call, size);
    pthread_mutex_unlock(&s->connLock);
    pthread_mutex_lock(&s->waitLock);
    struct timespec until;
    /* The absolute deadline is measured on CLOCK_REALTIME, the default clock of a condition
       variable. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    int timedOut = 0;
    /* The loop rechecks after spurious wake-ups. A nonzero return from the timed wait, such as a
       time-out, ends it. */
    while (sent && !w->done && !s->failed && !timedOut)
      timedOut = pthread_cond_timedwait(&w->answered, &s->waitLock, &until) != 0;
    int done = w->done;
    /* Once waiting is cleared, a reply that arrives late is dropped by hand_over rather than
       stored in this slot. */
    w->waiting = 0;
    w->done = 0;
    pthread_mutex_unlock(&s->waitLock);
    if (!done) break;
    int match = answers(&w->envelope, &w->call, size);
    amqp_destroy_envelope(&w->envelope);
    if (!match) break;
    ++matched;
  }
  return matched;
}

/* The reader is joined before the connection is closed, and callers must have returned from
   lr_shared_calls first. */
void lr_shared_close(lr_shared* s) {
  if (!s) return;
  if (s->reading) {
    atomic_store(&s->stop, 1);
    pthread_join(s->reader, NULL);
  }
  amqp_bytes_free(s->queue);
  close_connection(s->conn);
  for (int i = 0; i < s->callers; ++i) {
    pthread_cond_destroy(&s->waiters[i].answered);
    free(s->waiters[i].call.body);
  }
  pthread_mutex_destroy(&s->connLock);
  pthread_mutex_destroy(&s->waitLock);
  free(s->waiters);
  free(s);
}
