#!/usr/bin/python3
# A minimal WebSocket client (standard library only) for the fake app-server's front end:
#   ws_client.py URL TOKEN CAFILE LINE...   sends each LINE as a text message and prints
# every text message received (one per line) until the server closes or sends as many
# messages as it was given lines; the HTTP status line is printed when the upgrade fails.
import base64, os, socket, ssl, struct, sys
from urllib.parse import urlparse

url, token, cafile, lines = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
u = urlparse(url)
sock = socket.create_connection((u.hostname, u.port), timeout=20)
if u.scheme == "wss":
    ctx = ssl.create_default_context(cafile=cafile)
    sock = ctx.wrap_socket(sock, server_hostname=u.hostname)
key = base64.b64encode(os.urandom(16)).decode()
req = f"GET / HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" \
      f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
if token:
    req += f"Authorization: Bearer {token}\r\n"
sock.sendall((req + "\r\n").encode())
head = b""
while b"\r\n\r\n" not in head:
    chunk = sock.recv(1)
    if not chunk:
        break
    head += chunk
status = head.split(b"\r\n", 1)[0].decode()
if " 101 " not in status + " ":
    print("STATUS " + status)
    sys.exit(0)

def send(text):
    data = text.encode()
    mask = os.urandom(4)
    hdr = bytes([0x81])
    n = len(data)
    if n < 126:
        hdr += bytes([0x80 | n])
    elif n < 65536:
        hdr += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        hdr += bytes([0x80 | 127]) + struct.pack(">Q", n)
    sock.sendall(hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

def recv_exact(n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf

for line in lines:
    send(line)
got = 0
try:
    while got < len(lines):
        b0, b1 = recv_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", recv_exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", recv_exact(8))[0]
        payload = recv_exact(n)
        op = b0 & 0x0F
        if op == 8:
            print("CLOSED")
            break
        if op == 1:
            print(payload.decode())
            got += 1
except EOFError:
    print("EOF")
