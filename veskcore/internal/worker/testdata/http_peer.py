#!/usr/bin/python3
"""The credential service and the desktop shell's runtime for the worker tests.

  http_peer.py BROKER_PORT USER PASSWORD COMMAND_TOPIC [SIGNING_KEY]

Listens on 127.0.0.1 (a free port) and prints "listening PORT". POST routes:

  /cred/good          200, broker credentials for 127.0.0.1:BROKER_PORT (and the
                      shared-compute signing key when one is given)
  /cred/no-topic      the same without command_topic
  /cred/unauthorized  401 with a blank msg
  /cred/broken        500 with a body that is not JSON
  /cred/incomplete    200 without a password
  /cred/silent        never answers
  /shell-ok/api/core/events      204
  /shell-fail/api/core/events    500
  /shell-silent/api/core/events  never answers

GET /requests answers every POST so far as a JSON list of
{"path", "authorization", "body"}.
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BROKER_PORT, USER, PASSWORD, TOPIC = sys.argv[1:5]
SIGNING_KEY = sys.argv[5] if len(sys.argv) > 5 else ""
SEEN = []
LOCK = threading.Lock()
NEVER = threading.Event()


def credentials(with_topic=True, with_password=True):
    data = {"broker_addr": "127.0.0.1:" + BROKER_PORT, "username": USER, "client_id": "cid-py"}
    if with_password:
        data["password"] = PASSWORD
    if with_topic:
        data["command_topic"] = TOPIC
    if SIGNING_KEY:
        data["shared_compute_signing_public_key"] = SIGNING_KEY
    return {"code": 0, "msg": "ok", "data": data}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        if self.path != "/requests":
            return self.answer(404, b"{}")
        with LOCK:
            body = json.dumps(SEEN).encode()
        self.answer(200, body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        with LOCK:
            SEEN.append({"path": self.path, "authorization": self.headers.get("Authorization", ""),
                         "body": body})
        route = self.path
        if route.endswith("/silent") or route.startswith("/shell-silent/"):
            NEVER.wait()
            return
        if route == "/cred/good":
            return self.answer(200, json.dumps(credentials()).encode())
        if route == "/cred/no-topic":
            return self.answer(200, json.dumps(credentials(with_topic=False)).encode())
        if route == "/cred/unauthorized":
            return self.answer(401, json.dumps({"code": 401, "msg": "  "}).encode())
        if route == "/cred/broken":
            return self.answer(500, b"<html>upstream broke</html>", "text/html")
        if route == "/cred/incomplete":
            return self.answer(200, json.dumps(credentials(with_password=False)).encode())
        if route.startswith("/shell-ok/"):
            return self.answer(204)
        if route.startswith("/shell-fail/"):
            return self.answer(500, b'{"error":"shell down"}')
        self.answer(404, b"{}")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
