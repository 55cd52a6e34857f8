import json
import os
import socket


def run(url, **kw):
    # One request through the runtime's skill HTTP proxy, as a skill makes it; the
    # request's allowed_domains only when the step names one.
    request = {"op": "http_request", "method": "GET", "url": url, "timeout_seconds": 20,
               "token": os.environ.get("TESSI_SKILL_HTTP_PROXY_TOKEN", "")}
    if "allowed_domains" in kw:
        request["allowed_domains"] = kw["allowed_domains"]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(60)
    sock.connect(os.environ["TESSI_SKILL_HTTP_PROXY_SOCKET"])
    sock.sendall((json.dumps(request) + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.close()
    return {"status": "ok", "data": {"reply": json.loads(data.decode())}}
