# Loopback HTTP peer for the proxy tests. Writes its port to the file named by the first
# argument (through a rename, so the file appears whole) and serves until killed.
import http.server
import os
import sys
import time

BIG = b'"' * (3 * 1024 * 1024)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _send(self, code, body, extra=None):
        self.send_response(code)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/ok":
            self._send(200, b"hello " + self.headers.get("X-Probe", "").encode())
        elif self.path == "/redirect":
            self._send(301, b"moved", {"Location": "http://10.1.2.3/secret"})
        elif self.path == "/cut":
            # Promises more than it sends, then closes: the body ends mid-transfer.
            self.send_response(200)
            self.send_header("Content-Length", str(1024 * 1024))
            self.end_headers()
            self.wfile.write(b"partial " * 4096)
            self.wfile.flush()
            self.close_connection = True
        elif self.path == "/big":
            self._send(200, BIG)
        elif self.path.startswith("/slow"):
            # A marker per request tells the test the request arrived.
            marker = sys.argv[1] + "." + self.path.strip("/")
            open(marker, "w").close()
            time.sleep(600)
        else:
            self._send(404, b"not here")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
