"""Third-party client for the server-role test: declares, binds, consumes, publishes one message and
waits for it to come back through the server under test. Writes what it received as JSON."""
import json
import sys

import pika

port, out_path = int(sys.argv[1]), sys.argv[2]
params = pika.ConnectionParameters(host="127.0.0.1", port=port, heartbeat=0,
                                   credentials=pika.PlainCredentials("zova", "not-checked"),
                                   blocked_connection_timeout=None, socket_timeout=10)
conn = pika.BlockingConnection(params)
ch = conn.channel()
declared = ch.queue_declare(queue="", exclusive=True)
queue = declared.method.queue
ch.queue_bind(queue=queue, exchange="zvq.direct", routing_key="pika.key", arguments={"x-exclusive": True})
got = []


def on_message(channel, method, props, body):
    got.append({"body": body.decode("latin-1"), "exchange": method.exchange, "routing_key": method.routing_key,
                "consumer_tag": method.consumer_tag, "delivery_tag": method.delivery_tag,
                "content_type": props.content_type, "message_id": props.message_id,
                "reply_to": props.reply_to, "headers": props.headers})


tag = ch.basic_consume(queue=queue, on_message_callback=on_message, auto_ack=True)
props = pika.BasicProperties(content_type="text/plain", message_id="m-1", reply_to="public.zova.a.b",
                             correlation_id="c-9",
                             headers={"ZOVA_Method": "Ping", "count": 7, "big": 70000, "flag": True,
                                      "nested": {"x": "y"}, "list": [1, "two"]})
ch.basic_publish(exchange="zvq.direct", routing_key="pika.key", body=b"hello \x00\xff server" * 1000,
                 properties=props, mandatory=True)
deadline = 100
while not got and deadline > 0:
    conn.process_data_events(time_limit=0.1)
    deadline -= 1
with open(out_path, "w") as f:
    json.dump({"queue": queue, "consumer_tag": tag, "messages": got}, f)
ch.close()
conn.close()
sys.exit(0 if got else 1)
