/* Remote calls through a RabbitMQ broker made with librabbitmq, in the benchmark's own process, so that
 * zova and librabbitmq are measured by the same clock and scheduler against the same broker. Each client
 * and each responder holds a connection of its own; librabbitmq connections are used by one thread only. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lr_responder lr_responder;
typedef struct lr_client lr_client;

/* A thread answering calls sent to `key` on "zvq.direct": the body back to their reply-to, correlated by
 * their message id, as a zova reply is. Returns once it consumes; null when it could not. */
lr_responder* lr_responder_start(int port, const char* key);
/* Stops the thread and closes its connection. */
void lr_responder_stop(lr_responder* r);

/* A client with its reply queue bound on "zvq.direct" under the queue's own name; null when it could not
 * connect. */
lr_client* lr_client_open(int port);
/* Sends `count` calls of `size` bytes to `key` one after another, each shaped as a zova call on the wire
 * (message id, reply-to, the three "ZOVA_" headers), each waiting for its answer. Returns the number of
 * answers whose correlation id and body match the call; stops at the first that does not. */
long lr_client_calls(lr_client* c, const char* key, long count, size_t size);
void lr_client_close(lr_client* c);

/* One connection shared by `callers` threads, as an application shares a connection that librabbitmq
 * lets only one thread use at a time: a reader thread polls the socket and, holding the connection's
 * lock, takes the replies that arrived and hands each to the caller waiting for it (matched by
 * correlation id, woken through a condition variable); callers publish holding the same lock. Null when
 * it could not connect. */
typedef struct lr_shared lr_shared;
lr_shared* lr_shared_open(int port, int callers);
/* As lr_client_calls, from caller number `caller` (0 to callers - 1), any number of callers at once. */
long lr_shared_calls(lr_shared* s, int caller, const char* key, long count, size_t size);
void lr_shared_close(lr_shared* s);

#ifdef __cplusplus
}
#endif
