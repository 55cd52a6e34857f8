#!/usr/bin/python3
"""A git server over HTTPS and an HTTP CONNECT proxy in front of it, both on loopback.

    https_git_peer.py ROOT CERT KEY HOST

Serves the repositories under ROOT with git's smart HTTP protocol (git http-backend) over
TLS with CERT and KEY, and proxies CONNECT requests for HOST (any port) to that server;
any other target is refused with 403. HOST needs no name service: only the proxy resolves
it, so a client that reaches the server went through the proxy.

Prints "git PORT" and "proxy PORT" once both listen, then one line per event:
"CONNECT target", "REFUSED target", "SERVED method path status" and "FAILED reason"
(a TLS handshake the client gave up, say).
"""

import http.server
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading

ROOT, CERT, KEY, HOST = sys.argv[1:5]
print_lock = threading.Lock()


def say(line):
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class GitHandler(http.server.BaseHTTPRequestHandler):
    def setup(self):
        # In the handler's thread, so that a client that fails it holds up no other.
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def serve(self):
        path, _, query = self.path.partition("?")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": ROOT,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "REMOTE_ADDR": self.client_address[0],
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
        }
        for header, name in (("Content-Encoding", "HTTP_CONTENT_ENCODING"), ("Git-Protocol", "GIT_PROTOCOL")):
            if self.headers.get(header):
                env[name] = self.headers[header]
        data = self.body() if self.command == "POST" else b""
        env["CONTENT_LENGTH"] = str(len(data))
        out = subprocess.run(["git", "http-backend"], input=data, env=env, capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        say("SERVED %s %s %d" % (self.command, path, status))

    do_GET = serve
    do_POST = serve


class GitServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def get_request(self):
        conn, addr = super().get_request()
        return self.tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        say("FAILED %s" % sys.exc_info()[1])


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        words = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        target = words[1] if len(words) == 3 and words[0] == "CONNECT" else " ".join(words)
        host, _, port = target.rpartition(":")
        if host != HOST or not port.isdigit():
            say("REFUSED " + target)
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        say("CONNECT " + target)
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [self.request, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [])
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.request else self.request).sendall(data)
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        say("FAILED %s" % sys.exc_info()[1])


git = GitServer(("127.0.0.1", 0), GitHandler)
git.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
git.tls.load_cert_chain(CERT, KEY)
proxy = ProxyServer(("127.0.0.1", 0), ProxyHandler)
threading.Thread(target=git.serve_forever, daemon=True).start()
say("git %d" % git.server_address[1])
say("proxy %d" % proxy.server_address[1])
proxy.serve_forever()
