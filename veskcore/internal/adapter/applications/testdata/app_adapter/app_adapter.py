#!/usr/bin/python3
# A local application adapter for the tests: reads the bootstrap record on stdin,
# serves /healthz and tool dispatches on a loopback port, and announces itself with one
# readiness line on stdout. Behaviour comes from adapter_config.json beside this file
# and from each dispatch's arguments ("mode").
import json
import os
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def load_config():
    try:
        with open(os.path.join(HERE, "adapter_config.json")) as f:
            return json.load(f)
    except OSError:
        return {}


CONFIG = load_config()
EXITING = threading.Event()
EXITING_DONE = threading.Event()
BOOT = json.loads(sys.stdin.readline())
STATE = BOOT["state_directory"]
with open(os.path.join(STATE, "bootstrap.json"), "w") as f:
    json.dump({"bootstrap": BOOT, "environ": sorted(os.environ.keys()), "pid": os.getpid()}, f)


def result_for(d, status="success", result=None):
    return {
        "protocol_version": "orvanta.ai_task_tool_result.v1",
        "user_id": d.get("user_id", ""),
        "enterprise_code": d.get("enterprise_code", ""),
        "application_code": d.get("application_code", ""),
        "instance_code": d.get("instance_code", ""),
        "domain_code": d.get("domain_code", ""),
        "task_id": d.get("task_id", ""),
        "dispatch_id": d.get("idempotency_key", ""),
        "task_code": d.get("task_code", ""),
        "tool_name": d.get("tool_name", ""),
        "status": status,
        "result": result or {},
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def authorized(self):
        return self.headers.get("Authorization", "") == "Bearer " + BOOT["token"]

    def send(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/healthz" or not self.authorized():
            return self.send(401, {"error": "unauthorized"})
        health = dict(READY)
        if CONFIG.get("health_tools_reversed"):
            health["supported_tools"] = list(reversed(health["supported_tools"]))
        if CONFIG.get("exit_after_health"):
            EXITING.set()  # no dispatch is answered any more, however soon it comes
        self.send(200, health)
        if CONFIG.get("exit_after_health"):
            self.wfile.flush()
            os._exit(0)

    def do_POST(self):
        if EXITING.is_set():
            EXITING_DONE.wait()  # never set: the process exits under this call
        length = int(self.headers.get("Content-Length", "0"))
        d = json.loads(self.rfile.read(length) or b"{}")
        if self.path != "/orvanta/v1/skills/invoke" or not self.authorized():
            return self.send(401, {"error": "unauthorized"})
        args = d.get("arguments") or {}
        mode = args.get("mode", "echo")
        if mode == "crash":
            os._exit(3)
        if mode == "slow":
            time.sleep(float(args.get("seconds", 1)))
        if mode == "hang":
            # Until the adapter gives up and kills the process group.
            open(os.path.join(STATE, "hanging"), "w").close()
            while True:
                time.sleep(1)
        if mode == "oversize":
            body = json.dumps(result_for(d, result={"pad": ""})).encode()
            pad = int(args.get("size", 4194304)) - len(body)
            return self.send(200, json.dumps(result_for(d, result={"pad": "x" * pad})).encode())
        if mode == "status":
            return self.send(int(args.get("code", 500)), {"error": "refused"})
        if mode == "foreign":
            r = result_for(d)
            r["task_id"] = "someone-else"
            return self.send(200, r)
        if mode == "failed":
            return self.send(200, result_for(d, status="failed", result={"why": "asked"}))
        if mode == "native":
            return self.native(d, args)
        self.send(200, result_for(d, result={"arguments": args, "policy": d.get("invocation_policy", {}),
                                             "executor_ref": d.get("executor_ref", ""),
                                             "pid": os.getpid()}))

    def native(self, d, args):
        # Native-resource calls under the dispatch's delegation: each of "native_requests"
        # ({"request_id", "operation", "scope", ...}, which may name another delegation) is
        # posted to the host's resource endpoint; "then": "hang" writes the delegation ref
        # to native_ref in the state directory and never answers.
        delegation = (d.get("invocation_policy") or {}).get("native_resource_delegation") or {}
        ref = delegation.get("delegation_ref", "")
        answers = []
        for rq in args.get("native_requests", []):
            body = {"schema": "veskcore.native_resource_request.v1", "delegation_ref": ref,
                    "run_id": delegation.get("run_id", "")}
            body.update(rq)
            req = urllib.request.Request(BOOT["resource_endpoint"] + "/invoke", data=json.dumps(body).encode(),
                                         method="POST", headers={"Content-Type": "application/json",
                                                                 "Authorization": "Bearer " + BOOT["token"]})
            try:
                with NO_PROXY.open(req, timeout=60) as rs:
                    answers.append(json.loads(rs.read() or b"{}"))
            except urllib.error.HTTPError as e:
                answers.append({"http_status": e.code})
        if args.get("then") == "hang":
            with open(os.path.join(STATE, "native_ref.tmp"), "w") as f:
                f.write(ref)
            os.replace(os.path.join(STATE, "native_ref.tmp"), os.path.join(STATE, "native_ref"))
            while True:
                time.sleep(1)
        self.send(200, result_for(d, result={"arguments": args, "delegation": delegation, "answers": answers}))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
tools = CONFIG.get("tools", [BOOT["tool_name"]])
READY = {
    "schema": "veskcore.application_adapter_readiness.v1",
    "application_id": BOOT["application_id"],
    "adapter_id": BOOT["adapter_id"],
    "version": BOOT["version"],
    "supported_tools": tools,
    "endpoint": "http://127.0.0.1:%d" % server.server_address[1] + CONFIG.get("endpoint_suffix", ""),
    "ready": True,
}
with open(os.path.join(STATE, "ready.json"), "w") as f:
    json.dump(READY, f)
if CONFIG.get("readiness_delay"):
    time.sleep(float(CONFIG["readiness_delay"]))
line = CONFIG.get("readiness_line")
sys.stdout.write((line if line is not None else json.dumps(READY)) + "\n")
sys.stdout.flush()
server.serve_forever()
