"""Reference frames from pamqp for the codec test.

  pamqp_frames.py encode OUT   every method, header and body frame pamqp makes, by the rule the C++
                               test uses for values (field i: octet i+1, short 1000+i, long 100000+i,
                               longlong 10000000000+i, shortstr "s<i>", longstr "L<i>", bit i even,
                               table TABLE; reserved fields as pamqp's defaults), one "<kind> <key> <hex>" line each
  pamqp_frames.py decode IN OUT  pamqp unmarshals each "<name> <hex>" line of IN and writes
                               "<name> <hex of pamqp's own marshal> <repr of the frame>"
"""
import datetime
import decimal
import sys

from pamqp import body, commands, frame, header, heartbeat

TABLE = {
    "arr": [1, "x", True], "bool": True, "bytes": bytearray(b"\x00\x01"), "dec": decimal.Decimal("3.14"),
    "f": 1.5, "i16": -300, "i32": -70000, "i64": -5000000000, "i8": 5, "nested": {"a": 1}, "str": "text",
    "ts": datetime.datetime.fromtimestamp(1700000000, datetime.timezone.utc), "u16": 40000,
    "u32": 3000000000, "void": None,
}

PROPERTIES = {
    "content_type": "text/plain", "content_encoding": "gzip", "headers": TABLE, "delivery_mode": 2,
    "priority": 5, "correlation_id": "corr", "reply_to": "reply", "expiration": "1000", "message_id": "mid",
    "timestamp": datetime.datetime.fromtimestamp(1700000000, datetime.timezone.utc), "message_type": "type",
    "user_id": "guest", "app_id": "app",
}


# Reserved fields keep pamqp's defaults ("0" for out_of_band and channel_id, else empty or zero); the
# C++ side uses the same values.
RESERVED = {"capabilities", "insist", "internal", "known_hosts", "out_of_band", "channel_id", "ticket", "cluster_id"}


def value_for(kind, i):
    return {
        "octet": i + 1, "short": 1000 + i, "long": 100000 + i, "longlong": 10000000000 + i,
        "shortstr": "s%d" % i, "longstr": "L%d" % i, "bit": i % 2 == 0, "table": TABLE,
    }[kind]


def methods():
    for cls_name in ("Connection", "Channel", "Exchange", "Queue", "Basic", "Confirm", "Tx"):
        cls = getattr(commands, cls_name)
        for name in dir(cls):
            m = getattr(cls, name)
            if isinstance(m, type) and hasattr(m, "index") and name != "Properties":
                yield m


def encode(out_path):
    lines = []
    for m in methods():
        fields = [k for k in m.__annotations__ if not k.startswith("__")]
        kwargs = {k: value_for(getattr(m, "_" + k), i) for i, k in enumerate(fields) if k not in RESERVED}
        channel = 0 if m.index >> 16 == 10 else 3
        lines.append("M %d %s" % (m.index, frame.marshal(m(**kwargs), channel).hex()))
    props = commands.Basic.Properties(**PROPERTIES)
    lines.append("H all %s" % frame.marshal(header.ContentHeader(0, 12345, props), 3).hex())
    for key in PROPERTIES:
        one = commands.Basic.Properties(**{key: PROPERTIES[key]})
        lines.append("H %s %s" % (key, frame.marshal(header.ContentHeader(0, 7, one), 3).hex()))
    lines.append("B body %s" % frame.marshal(body.ContentBody(b"\x00body\xff"), 3).hex())
    lines.append("T heartbeat %s" % frame.marshal(heartbeat.Heartbeat(), 0).hex())
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


def decode(in_path, out_path):
    out = []
    for line in open(in_path):
        name, hexdata = line.split()
        data = bytes.fromhex(hexdata)
        consumed, channel, value = frame.unmarshal(data)
        if consumed != len(data):
            raise SystemExit("%s: consumed %d of %d" % (name, consumed, len(data)))
        again = frame.marshal(value, channel).hex()
        shown_of = value.properties if isinstance(value, header.ContentHeader) else value
        fields = getattr(shown_of, "__annotations__", {})
        shown = repr({k: getattr(shown_of, k) for k in fields if not k.startswith("__")})
        out.append("%s %s %s" % (name, again, shown.replace("\n", " ")))
    with open(out_path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "encode":
        encode(sys.argv[2])
    else:
        decode(sys.argv[2], sys.argv[3])
