#!/usr/bin/python3
"""A scripted MQTT 3.1.1 broker on a raw loopback socket for one client connection.

Usage: fake_broker.py STEPS_JSON. Prints "port N", accepts one connection and runs the
steps in order; then prints "ok" or "fail: <why>". Expected packets are built by the
encoder below, written from the protocol tables independently of the client, and
compared byte for byte.
"""
import base64
import json
import re
import socket
import sys

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")
DEFAULT_CAPABILITIES = ["desktop.echo", "desktop.system.health", "desktop.workflow.run", "local_skill"]


def mqtt_string(b):
    return len(b).to_bytes(2, "big") + b


def remaining_length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        if n:
            byte |= 0x80
        out.append(byte)
        if not n:
            return bytes(out)


def packet(first, body):
    return bytes([first]) + remaining_length(len(body)) + body


def owner(cfg):
    return "platform" if cfg.get("service_worker") else cfg.get("enterprise", "").strip()


def will_topic(cfg):
    principal = cfg.get("username", "").strip()
    if not principal:
        raw = owner(cfg).encode() + b"\x00" + cfg["instance"].strip().encode()
        principal = "kvw-" + base64.urlsafe_b64encode(raw).decode().rstrip("=")
    return "veskshell/" + principal + "/presence"


def presence(cfg, reported_at):
    record = {
        "capabilities": cfg.get("capabilities") or DEFAULT_CAPABILITIES,
        "client_id": cfg.get("client_id", ""),
        "desktop_instance_code": cfg["instance"],
        "enterprise_code": owner(cfg),
        "mqtt_broker_code": "veskshell",
        "reported_at": reported_at,
        "schema": "veskcore.worker_presence.v1",
        "status": "offline",
    }
    return json.dumps(record, sort_keys=True, separators=(",", ":")).encode()


def encode_connect(cfg, reported_at):
    user = cfg.get("username", "").encode()
    password = cfg.get("password", "").encode()
    flags = 0x04 | 0x08 | 0x20
    if user:
        flags |= 0x80
        if password:
            flags |= 0x40
    client_id = cfg.get("client_id", "") or "veskcore-" + cfg["instance"]
    body = mqtt_string(b"MQTT") + bytes([4, flags]) + (30).to_bytes(2, "big")
    body += mqtt_string(client_id.encode()) + mqtt_string(will_topic(cfg).encode())
    body += mqtt_string(presence(cfg, reported_at))
    if user:
        body += mqtt_string(user)
        if password:
            body += mqtt_string(password)
    return packet(0x10, body)


def will_payload(received):
    """The will message of a received CONNECT (flags as this client sends them)."""
    i = 1
    while received[i] & 0x80:
        i += 1
    i += 1 + 6 + 1 + 1 + 2  # protocol name, level, flags, keep-alive
    for _ in range(2):  # client id, will topic
        i += 2 + int.from_bytes(received[i:i + 2], "big")
    n = int.from_bytes(received[i:i + 2], "big")
    return received[i + 2:i + 2 + n]


def encode_publish(topic, payload, qos=0, packet_id=0, retain=False):
    body = mqtt_string(topic.encode())
    if qos:
        body += packet_id.to_bytes(2, "big")
    return packet(0x30 | (qos << 1) | (1 if retain else 0), body + payload.encode())


class Fail(Exception):
    pass


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise Fail("connection ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_packet(conn):
    first = read_exact(conn, 1)
    length_bytes = b""
    n, shift = 0, 0
    while True:
        b = read_exact(conn, 1)
        length_bytes += b
        n += (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    return first + length_bytes + read_exact(conn, n)


def expect(conn, want, what):
    got = read_packet(conn)
    if got != want:
        raise Fail("%s: got %s want %s" % (what, got.hex(" "), want.hex(" ")))


def run(conn, steps):
    for step in steps:
        kind = step.get("expect")
        if kind == "connect":
            got = read_packet(conn)
            reported_at = json.loads(will_payload(got)).get("reported_at", "")
            if not RFC3339.match(reported_at):
                raise Fail("will reported_at %r" % reported_at)
            want = encode_connect(step["cfg"], reported_at)
            if got != want:
                raise Fail("connect: got %s want %s" % (got.hex(" "), want.hex(" ")))
        elif kind == "subscribe":
            body = step["id"].to_bytes(2, "big") + mqtt_string(step["filter"].encode()) + b"\x01"
            expect(conn, packet(0x82, body), "subscribe")
        elif kind == "publish":
            want = encode_publish(step["topic"], step["payload"], retain=step.get("retain", False))
            expect(conn, want, "publish")
        elif kind == "puback":
            expect(conn, b"\x40\x02" + step["id"].to_bytes(2, "big"), "puback")
        elif kind == "pingreq":
            expect(conn, b"\xc0\x00", "pingreq")
        elif kind == "disconnect":
            expect(conn, b"\xe0\x00", "disconnect")
        elif kind == "eof":
            extra = conn.recv(65536)
            if extra:
                raise Fail("data where the end was expected: %s" % extra[:32].hex(" "))
        elif "send" in step:
            conn.sendall(bytes.fromhex(step["send"]))
        elif "send_publish" in step:
            p = step["send_publish"]
            conn.sendall(encode_publish(p["topic"], p["payload"], p.get("qos", 0), p.get("id", 0)))
        elif "hold" in step:
            # Keeps the connection open until the client closes it.
            while conn.recv(65536):
                pass
        else:
            raise Fail("unknown step %r" % step)


def main():
    steps = json.loads(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(120)
    print("port %d" % listener.getsockname()[1], flush=True)
    try:
        conn, _ = listener.accept()
        conn.settimeout(120)
        run(conn, steps)
        print("ok", flush=True)
    except Fail as e:
        print("fail: %s" % e, flush=True)
    except Exception as e:  # a time-out or a reset is a failure of the exchange too
        print("fail: %s: %s" % (type(e).__name__, e), flush=True)


if __name__ == "__main__":
    main()
