# Posts bodies the way python's http.client does: the whole body is written before the
# answer is read. Prints one JSON line per case: its name, the status and Connection
# header of the answer, the first bytes of its body, or the error that ended the call.
import http.client
import json
import sys

addr, token = sys.argv[1], sys.argv[2]
host, port = addr.rsplit(":", 1)

deep = b"[" * 200000 + b"]" * 200000
cases = [
    ("deep_invoke", "/orvanta/v1/skills/invoke", deep, token),
    ("invoke_over_cap", "/orvanta/v1/skills/invoke", b" " * (40 << 20), token),
    ("wrong_token", "/orvanta/v1/skills/invoke", b" " * (8 << 20), "wrong"),
    ("mcp_batch_over_cap", "/mcp", b"[" + b" " * (9 << 20), token),
    ("deployment_over_cap", "/orvanta/v1/applications/deployment", b"{" + b" " * (5 << 20), token),
]
for name, path, body, tok in cases:
    out = {"case": name}
    conn = http.client.HTTPConnection(host, int(port), timeout=120)
    try:
        conn.request("POST", path, body=body,
                     headers={"Content-Type": "application/json", "X-Vesk-Token": tok})
        rs = conn.getresponse()
        out["status"] = rs.status
        out["connection"] = rs.getheader("Connection") or ""
        out["body"] = rs.read()[:200].decode("utf-8", "replace")
    except Exception as e:  # the case's verdict, not the script's
        out["error"] = type(e).__name__ + ": " + str(e)
    finally:
        conn.close()
    print(json.dumps(out), flush=True)
