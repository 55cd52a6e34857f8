#!/usr/bin/env python3
"""A small WebSocket app-server peer and an HTTP CONNECT proxy for the transport tests.

ws_peer.py server HOST LOG [CERT KEY]  serves one JSON-RPC exchange per request with
    framing faults (see answer()); logs each upgrade's headers as JSON lines to LOG.
    An upgrade to "/deaf" is accepted and then never read from; "STALLED" is printed
    once the client's data waits unread.
ws_peer.py proxy TARGET_PORT LOG       tunnels every CONNECT to 127.0.0.1:TARGET_PORT
    and logs the CONNECT line.
Both print "PORT <n>" on standard output once listening.
"""
import base64, hashlib, json, select, socket, ssl, struct, sys, threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_http_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def recv_exact(conn, n, pending):
    while len(pending[0]) < n:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        pending[0] += chunk
    out, pending[0] = pending[0][:n], pending[0][n:]
    return out


def read_frame(conn, pending):
    b0, b1 = recv_exact(conn, 2, pending)
    opcode, masked, n = b0 & 0x0F, b1 & 0x80, b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(conn, 2, pending))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(conn, 8, pending))[0]
    mask = recv_exact(conn, 4, pending) if masked else b"\0\0\0\0"
    payload = bytearray(recv_exact(conn, n, pending))
    for i in range(n):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def answer(conn, request):
    rid = json.dumps(request.get("id"))
    method = request.get("method")
    if method == "initialize":
        # A binary message, a blank one, then a notification and the answer in one message.
        conn.sendall(frame(2, b'{"id":' + rid.encode() + b',"result":{"wrong":true}}'))
        conn.sendall(frame(1, b"   \n "))
        conn.sendall(frame(1, (' {"method":"x/y","params":{}}\n{"id":%s,"result":{"userAgent":"ws_peer"}}\n' % rid).encode()))
    elif method == "thread/start" and request.get("params", {}).get("model") != "huge":
        conn.sendall(frame(1, ('{"id":%s,"result":{"thread":{"id":"t-1"},"model":"m","modelProvider":"p"}}' % rid).encode()))
    elif method == "thread/start" and request.get("params", {}).get("model") == "huge":
        conn.sendall(frame(1, b'"' + b"x" * (16 * 1024 * 1024 + 10) + b'"'))


def serve_ws(conn, log):
    head, rest = read_http_head(conn)
    if head is None:
        return
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    with open(log, "a") as f:
        f.write(json.dumps({"request": head[0], "headers": headers}) + "\n")
    accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest()).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
    if head[0].startswith("GET /deaf "):
        select.select([conn], [], [])
        print("STALLED", flush=True)
        threading.Event().wait()
    pending = [rest]
    while True:
        opcode, payload = read_frame(conn, pending)
        if opcode == 8:
            return
        if opcode == 1:
            with open(log, "a") as f:
                f.write(json.dumps({"message": payload.decode()}) + "\n")
            for line in payload.decode().splitlines():
                if line.strip():
                    answer(conn, json.loads(line))


def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_proxy(conn, target_port, log):
    head, rest = read_http_head(conn)
    if head is None:
        return
    with open(log, "a") as f:
        f.write(json.dumps({"request": head[0]}) + "\n")
    upstream = socket.create_connection(("127.0.0.1", target_port))
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        upstream.sendall(rest)
    t = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
    t.start()
    pump(conn, upstream)
    t.join()


def main():
    mode = sys.argv[1]
    if mode == "server":
        host, log = sys.argv[2], sys.argv[3]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        tls = None
        if len(sys.argv) > 5:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(sys.argv[4], sys.argv[5])
        handler = lambda c: serve_ws(c, log)
    else:
        host, family, tls = "127.0.0.1", socket.AF_INET, None
        target_port, log = int(sys.argv[2]), sys.argv[3]
        handler = lambda c: serve_proxy(c, target_port, log)
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def run(conn):
        try:
            if tls:
                conn = tls.wrap_socket(conn, server_side=True)
            handler(conn)
        except (OSError, EOFError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


main()
