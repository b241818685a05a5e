/* The public header is a C header too: this file compiles it as C11. */
#include "platform/amqp/amqp.h"

int amqpCHeaderCheck(void) {
  AMQP_QueueDeclareArgs args = {0};
  amqp_bytes name = amqp_bytes_cstring("q");
  args.queue = name;
  return (int)args.queue.len + (AMQP_BASIC_DELIVER_METHOD == ((60 << 16) | 60));
}
