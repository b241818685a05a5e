"""A pika peer of zova's tests. Writes the first message it received to OUT, one "key=value" a line
(headers as "header.NAME=TYPE:VALUE").

broker PORT ZOVA_ID OUT: through RabbitMQ, sends a call with headers to the zova connection ZOVA_ID and
    waits for its reply.
server PORT OUT: against a zova connection in server mode, declares, consumes under the tag "pika.tag",
    sends a call and waits for the reply the zova server delivers.
"""
import sys

import pika


def value(v):
    if isinstance(v, bytes):
        return v.decode("latin-1")
    return v


def run(channel, queue, exchange, key, reply_to, out_path, connection):
    got = []

    def on_message(ch, method, props, body):
        got.append({"body": body.decode("latin-1"), "routing_key": method.routing_key,
                    "consumer_tag": method.consumer_tag, "delivery_tag": method.delivery_tag,
                    "correlation_id": props.correlation_id, "content_type": props.content_type,
                    "headers": {k: value(v) for k, v in (props.headers or {}).items()}})

    channel.basic_consume(queue=queue, on_message_callback=on_message, auto_ack=True, consumer_tag="pika.tag")
    props = pika.BasicProperties(message_id="pika-1", reply_to=reply_to, content_type="text/plain",
                                 headers={"ZOVA_Interface": "com.example.Pika", "ZOVA_Method": "Hello",
                                          "ZOVA_ObjectPath": "/pika", "count": 7, "flag": True,
                                          "name": "text", "big": 2 ** 40})
    channel.basic_publish(exchange=exchange, routing_key=key, body=b"from pika", properties=props)
    for _ in range(200):
        if got:
            break
        connection.process_data_events(time_limit=0.05)
    with open(out_path, "w") as f:
        for m in got[:1]:
            for k, v in m.items():
                if k == "headers":
                    for name, hv in sorted(v.items()):
                        f.write("header.%s=%s:%s\n" % (name, type(hv).__name__, hv))
                else:
                    f.write("%s=%s\n" % (k, v))
    return 0 if got else 1


def main():
    mode = sys.argv[1]
    port = int(sys.argv[2])
    if mode == "broker":
        credentials = pika.PlainCredentials("guest", "guest")
    else:
        credentials = pika.PlainCredentials("pika", "not-checked")
    params = pika.ConnectionParameters(host="127.0.0.1", port=port, heartbeat=0, credentials=credentials,
                                       blocked_connection_timeout=None, socket_timeout=10)
    connection = pika.BlockingConnection(params)
    channel = connection.channel()
    queue = channel.queue_declare(queue="", exclusive=True).method.queue
    if mode == "broker":
        channel.queue_bind(queue=queue, exchange="zvq.direct", routing_key="pika.peer")
        rc = run(channel, queue, "zvq.direct", sys.argv[3], "pika.peer", sys.argv[4], connection)
    else:
        rc = run(channel, queue, "zvq.direct", "zova.service", queue, sys.argv[3], connection)
    connection.close()
    sys.exit(rc)


main()
