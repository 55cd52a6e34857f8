#!/usr/bin/python3
"""The cloud's side of a shared-compute task, written apart from the C++ code.

  shared_compute_cloud.py      prints "listening PORT SIGNING_PUBLIC_KEY" (base64url)

POST /test/dispatch  {"node_public", "instance", "task_id", "sequence", "skill_code",
                      "arguments", "inputs": [{"artifact_id", "text"}], "task_expires_in",
                      "download_status"}
                     answers a dispatch signed with Ed25519, its inputs encrypted and
                     their data keys wrapped for the node; the output key is kept.
POST /test/mode      {"transition"|"lease"|"usage"|"upload": "ok"|"refuse"|"nonzero"|"empty"}
GET  /test/log       every request seen: {"path", "authorization", "body", ...}; an upload
                     also has "manifest", "result_json", "entries", "compress_type",
                     "date_time" read from the decrypted bundle with zipfile.
GET  /artifacts/ID   an encrypted input.
POST /api/v1/core/shared-compute/{task-transition,lease,usage}, POST /upload/TASK.
"""
import base64
import hashlib
import io
import json
import os
import struct
import sys
import threading
import zipfile
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL = b"tessiva.shared-compute.kek.x25519.v0001\x00"
CHUNK = 4194304
SIGNER = Ed25519PrivateKey.generate()
LOCK = threading.Lock()
LOG = []
MODES = {}
ARTIFACTS = {}
OUTPUT_KEYS = {}
STATUS = {}


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def wrap(node_public, recipient, key_id, expires_at, data_key):
    eph = X25519PrivateKey.generate()
    secret = eph.exchange(X25519PublicKey.from_public_bytes(node_public))
    aad = recipient.encode() + b"\x00" + key_id.encode() + b"\x00" + expires_at.encode()
    kek = hashlib.sha256(LABEL + secret + aad).digest()
    nonce = os.urandom(12)
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return eph_pub + nonce + AESGCM(kek).encrypt(nonce, data_key, aad)


def envelope(node_public, recipient, expires_at, data_key):
    key_id = "cloud-key-1"
    return {"algorithm": "x25519-aes-256-gcm", "key_id": key_id,
            "wrapped_key": b64(wrap(node_public, recipient, key_id, expires_at, data_key)),
            "recipient_instance": recipient, "expires_at": expires_at}


def encrypt(data_key, plain):
    gcm = AESGCM(data_key)
    stream, chunks = b"", []
    for index, at in enumerate(range(0, len(plain), CHUNK)):
        nonce = os.urandom(12)
        ct = gcm.encrypt(nonce, plain[at:at + CHUNK], struct.pack(">Q", index))
        stream += struct.pack(">I", len(ct)) + nonce + ct
        chunks.append({"index": index, "nonce": b64(nonce),
                       "ciphertext_sha256": hashlib.sha256(ct).hexdigest(), "size_bytes": len(ct)})
    return stream, chunks


def decrypt(data_key, stream, chunks):
    gcm = AESGCM(data_key)
    at, plain = 0, b""
    for chunk in chunks:
        (length,) = struct.unpack(">I", stream[at:at + 4])
        nonce, ct = stream[at + 4:at + 16], stream[at + 16:at + 16 + length]
        at += 16 + length
        assert hashlib.sha256(ct).hexdigest() == chunk["ciphertext_sha256"]
        plain += gcm.decrypt(nonce, ct, struct.pack(">Q", chunk["index"]))
    assert at == len(stream)
    return plain


def sorted_value(v):
    if isinstance(v, dict):
        return {k: sorted_value(v[k]) for k in sorted(v)}
    if isinstance(v, list):
        return [sorted_value(x) for x in v]
    return v


def make_dispatch(job, base):
    node_public = unb64(job["node_public"])
    instance = job["instance"]
    now = datetime.now(timezone.utc).replace(microsecond=0)
    expires = stamp(now + timedelta(hours=1))
    task = job["task_id"]
    inputs = []
    for item in job.get("inputs", []):
        data_key = os.urandom(32)
        stream, chunks = encrypt(data_key, item["text"].encode())
        ARTIFACTS[item["artifact_id"]] = stream
        STATUS[item["artifact_id"]] = job.get("download_status", 200)
        inputs.append({"schema": "orvanta.shared_compute_artifact.v1", "artifact_id": item["artifact_id"],
                       "role": "input", "media_type": "text/plain", "encryption": "aes-256-gcm-chunked",
                       "chunk_size_bytes": CHUNK, "chunks": chunks,
                       "download_url": base + "/artifacts/" + item["artifact_id"],
                       "key_envelope": envelope(node_public, instance, expires, data_key)})
    out_key = os.urandom(32)
    OUTPUT_KEYS[task] = out_key
    task_expires = now + timedelta(seconds=job.get("task_expires_in", 3600))
    d = {
        "schema": "orvanta.shared_compute_dispatch.v1",
        "context": {"task_id": task, "attempt_id": "att-1", "idempotency_key": "idem-" + task,
                    "enterprise_code": "ent", "user_id": "requester-1", "application_id": "app.video",
                    "workflow_id": "wf-1", "workflow_version": 1, "capability_code": "video.face_swap",
                    "provider_id": "provider-gpu", "adapter_ref": "adapter://local",
                    "skill_code": job["skill_code"], "skill_version": "1.0.0",
                    "target_instance_code": instance},
        "consent": {"notice_version": "tessiva.shared_compute_notice.2026-07-23", "accepted": True,
                    "accepted_by": "requester-1", "accepted_at": stamp(now - timedelta(hours=1)),
                    "risk_class": "standard"},
        "arguments": sorted_value(job.get("arguments", {})),
        "input_artifacts": inputs,
        "output_key_envelope": envelope(node_public, instance, expires, out_key),
        "output_upload_url": job.get("upload_url", base + "/upload/" + task),
        "max_runtime_seconds": 600, "max_price_minor": 100, "currency": "CNY",
        "lease_expires_at": stamp(task_expires - timedelta(seconds=1)),
        "task_expires_at": stamp(task_expires),
        "sequence": job.get("sequence", 7),
        "cloud_signature": "",
    }
    if not d["arguments"]:
        del d["arguments"]
    payload = json.dumps(d, separators=(",", ":"), ensure_ascii=False).encode()
    d["cloud_signature"] = b64(SIGNER.sign(payload))
    return d


def reply(mode, data=None):
    if mode == "refuse":
        return 503, json.dumps({"code": 503, "msg": "busy"}).encode()
    if mode == "nonzero":
        return 200, json.dumps({"code": 42, "msg": "task gone"}).encode()
    if mode == "empty":
        return 200, b""
    return 200, json.dumps({"code": 0, "msg": "ok", "data": data}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def do_GET(self):
        if self.path == "/test/log":
            with LOCK:
                return self.answer(200, json.dumps(LOG).encode())
        if self.path.startswith("/artifacts/"):
            aid = self.path[len("/artifacts/"):]
            with LOCK:
                LOG.append({"path": self.path, "authorization": self.headers.get("Authorization", "")})
            if aid not in ARTIFACTS:
                return self.answer(404, b"{}")
            status = STATUS.get(aid, 200)
            return self.answer(status, ARTIFACTS[aid] if status == 200 else b"no",
                               "application/octet-stream")
        self.answer(404, b"{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if self.path == "/test/dispatch":
            d = make_dispatch(json.loads(raw), self.base())
            return self.answer(200, json.dumps(d, separators=(",", ":")).encode())
        if self.path == "/test/mode":
            with LOCK:
                MODES.update(json.loads(raw))
            return self.answer(200, b"{}")
        entry = {"path": self.path, "authorization": self.headers.get("Authorization", "")}
        if self.path.startswith("/upload/"):
            task = self.path[len("/upload/"):]
            manifest = json.loads(unb64(self.headers.get("X-Shared-Artifact-Manifest", "")))
            entry["manifest"] = manifest
            entry["content_type"] = self.headers.get("Content-Type", "")
            try:
                bundle = decrypt(OUTPUT_KEYS[task], raw, manifest["chunks"])
                with zipfile.ZipFile(io.BytesIO(bundle)) as z:
                    info = z.infolist()
                    entry["entries"] = [i.filename for i in info]
                    entry["compress_type"] = info[0].compress_type
                    entry["date_time"] = list(info[0].date_time)
                    entry["extra"] = info[0].extra.hex()
                    entry["result_json"] = z.read("result.json").decode()
            except Exception as e:  # reported to the test through the log
                entry["error"] = repr(e)
            with LOCK:
                LOG.append(entry)
                mode = MODES.get("upload", "ok")
            status, body = reply(mode, {"state": "succeeded", "result": {"accepted": True}})
            return self.answer(status, body)
        entry["body"] = json.loads(raw) if raw else None
        kind = {"/api/v1/core/shared-compute/task-transition": "transition",
                "/api/v1/core/shared-compute/lease": "lease",
                "/api/v1/core/shared-compute/usage": "usage"}.get(self.path)
        with LOCK:
            LOG.append(entry)
            mode = MODES.get(kind, "ok")
        if kind is None:
            return self.answer(404, b"{}")
        status, body = reply(mode)
        self.answer(status, body)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    pub = SIGNER.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print("listening %d %s" % (server.server_address[1], b64(pub)), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
