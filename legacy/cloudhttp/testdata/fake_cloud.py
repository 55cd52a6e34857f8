# A fake legacy device cloud for the tests, on http.server over loopback. Every request
# is recorded byte for byte; the answers come from a script keyed by path.
#   fake_cloud.py SCRIPT.json PORT_FILE RECORD_FILE
# SCRIPT: {"paths": {"/brivex/getServerConn": ANSWER, ...}, "default": ANSWER}
# ANSWER: {"status": 200, "body": "text" or JSON value}       a plain answer
#         {"chunked": ["part", ...], "blank": true}            chunked; "blank": false
#                                                              writes the header as
#                                                              "Transfer-Encoding:chunked"
#         {"raw": "bytes as text"}                             exactly these bytes
#         {"keep_open": true, ...}                             answer, then hold the connection
#         {"silent": true}                                     read the request, never answer
#         [ANSWER, ANSWER, ...]                                one per request, the last repeats
# The script file is read again for every request, so a test may change it between
# requests. RECORD_FILE gets one JSON line per request: {"path", "raw"} with raw as
# latin-1 text of the request bytes. PORT_FILE gets the port once the server listens.
import http.server
import json
import os
import socketserver
import sys
import threading
import time

SCRIPT, PORT_FILE, RECORD = sys.argv[1], sys.argv[2], sys.argv[3]
record_lock = threading.Lock()
counts = {}


class RecordingReader:
    def __init__(self, inner):
        self.inner = inner
        self.data = bytearray()

    def readline(self, *args):
        line = self.inner.readline(*args)
        self.data += line
        return line

    def read(self, n=-1):
        chunk = self.inner.read(n)
        self.data += chunk
        return chunk

    def __getattr__(self, name):
        return getattr(self.inner, name)


def answer_for(path):
    with open(SCRIPT) as f:
        script = json.load(f)
    answer = script.get("paths", {}).get(path, script.get("default", {"status": 404, "body": ""}))
    if isinstance(answer, list):
        with record_lock:
            n = counts.get(path, 0)
            counts[path] = n + 1
        answer = answer[min(n, len(answer) - 1)]
    return answer


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length > 0:
            self.rfile.read(length)
        with record_lock:
            with open(RECORD, "a") as f:
                f.write(json.dumps({"path": self.path, "raw": bytes(self.rfile.data).decode("latin-1")}) + "\n")
        self.rfile.data = bytearray()
        answer = answer_for(self.path)
        if answer.get("silent"):
            time.sleep(answer.get("seconds", 60))
            self.close_connection = True
            return
        if "raw" in answer:
            self.wfile.write(answer["raw"].encode("latin-1"))
        elif "chunked" in answer:
            head = "HTTP/1.1 %d OK\r\nContent-Type: application/json\r\nTransfer-Encoding:%schunked\r\n" % (
                answer.get("status", 200), " " if answer.get("blank", True) else "")
            out = head + "\r\n"
            for part in answer["chunked"]:
                out += "%x\r\n%s\r\n" % (len(part.encode()), part)
            out += "0\r\n\r\n"
            self.wfile.write(out.encode())
        else:
            body = answer.get("body", "")
            if not isinstance(body, str):
                body = json.dumps(body, separators=(",", ":"))
            data = body.encode()
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            if not answer.get("keep_open"):
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
        self.wfile.flush()
        if answer.get("keep_open"):
            # Hold the connection until the client gives up on it.
            self.close_connection = False
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
        self.close_connection = True


    # A GET (a remote entry script fetched through the skill proxy) is answered the same way.
    do_GET = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
tmp = PORT_FILE + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.replace(tmp, PORT_FILE)
server.serve_forever()
