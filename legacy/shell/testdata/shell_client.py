# A desktop shell client for the tests, written from the frame format: AA 1B 1B 1B, a
# big-endian length (type byte + body), the type byte, a JSON body. It runs a script of
# steps against the shell channel and prints what it receives.
#   shell_client.py HOST PORT SCRIPT.json
# SCRIPT: {"steps": [{"type": 128, "body": {...}, "raw_hex": "...", "expect_type": 95,
#          "expect": "text in the body", "timeout": 20}, {"wait_file": PATH}], "wait_close": 60}
# A "wait_file" step holds the script (connection open) until PATH exists, up to its timeout.
# Output: "RECV <type> <body>" per frame, "STEP <i> ok|timeout", "CLOSED <seconds>" when
# the channel closed the connection. Exit status 0 when every expectation was met.
import json
import os
import socket
import struct
import sys
import time

MAGIC = b"\xaa\x1b\x1b\x1b"


def frame(kind, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return MAGIC + struct.pack(">I", len(data) + 1) + bytes([kind]) + data


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False

    def next(self, deadline):
        while True:
            at = self.buf.find(MAGIC)
            if at >= 0 and len(self.buf) >= at + 9:
                length = struct.unpack(">I", self.buf[at + 4:at + 8])[0]
                if len(self.buf) >= at + 8 + length:
                    kind = self.buf[at + 8]
                    body = self.buf[at + 9:at + 8 + length]
                    self.buf = self.buf[at + 8 + length:]
                    print("RECV %d %s" % (kind, body.decode("utf-8", "replace")), flush=True)
                    return kind, body
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return None
            self.buf += data


def main():
    host, port, script_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(script_path) as f:
        script = json.load(f)
    sock = socket.create_connection((host, port), timeout=30)
    reader = Reader(sock)
    ok = True
    for i, step in enumerate(script.get("steps", [])):
        if "wait_file" in step:
            deadline = time.monotonic() + step.get("timeout", 120)
            while not os.path.exists(step["wait_file"]) and time.monotonic() < deadline:
                time.sleep(0.02)
            met = os.path.exists(step["wait_file"])
            print("STEP %d %s" % (i, "ok" if met else "timeout"), flush=True)
            ok = ok and met
            continue
        if "raw_hex" in step:
            sock.sendall(bytes.fromhex(step["raw_hex"]))
        if "type" in step:
            sock.sendall(frame(step["type"], step.get("body", {})))
        if "expect" not in step and "expect_type" not in step:
            print("STEP %d ok" % i, flush=True)
            continue
        deadline = time.monotonic() + step.get("timeout", 30)
        met = False
        while not met:
            got = reader.next(deadline)
            if got is None:
                break
            kind, body = got
            met = ("expect_type" not in step or kind == step["expect_type"]) and \
                step.get("expect", "").encode() in body
        print("STEP %d %s" % (i, "ok" if met else "timeout"), flush=True)
        ok = ok and met
    if "wait_close" in script:
        start = time.monotonic()
        deadline = start + script["wait_close"]
        while not reader.closed and time.monotonic() < deadline:
            reader.next(deadline)
        if reader.closed:
            print("CLOSED %.1f" % (time.monotonic() - start), flush=True)
        else:
            ok = False
    sock.close()
    sys.exit(0 if ok else 1)


main()
