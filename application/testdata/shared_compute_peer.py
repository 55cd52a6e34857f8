#!/usr/bin/python3
"""The cloud's side of shared-compute artifacts, written apart from the C++ code.

seal:  reads a job {"node_public", "recipient", "key_id", "expires_at", "chunk_size",
       "sizes", "dir"} on stdin; for each size wraps a fresh data key for the node,
       encrypts that many random bytes into <dir>/stream_<size>.bin (plaintext in
       <dir>/plain_<size>.bin) and prints one JSON line {"size", "envelope", "chunks"}.
open:  reads {"items": [{"key", "chunks", "stream", "plain"}]} on stdin, opens each
       stream against its manifest and prints "ok" or "fail:<reason>" per item.
"""
import base64
import hashlib
import json
import os
import struct
import sys
from datetime import datetime, timezone

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL = b"tessiva.shared-compute.kek.x25519.v0001\x00"
assert len(LABEL) == 40


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def rfc3339_utc(text):
    t = datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(timezone.utc)
    out = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        out += ("." + "%06d" % t.microsecond).rstrip("0")
    return out + "Z"


def wrap(node_public, recipient, key_id, expires_at, data_key):
    eph = X25519PrivateKey.generate()
    secret = eph.exchange(X25519PublicKey.from_public_bytes(node_public))
    aad = recipient.encode() + b"\x00" + key_id.encode() + b"\x00" + rfc3339_utc(expires_at).encode()
    kek = hashlib.sha256(LABEL + secret + aad).digest()
    nonce = os.urandom(12)
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return eph_pub + nonce + AESGCM(kek).encrypt(nonce, data_key, aad)


def seal(job):
    node_public = unb64(job["node_public"])
    size_chunk = job["chunk_size"]
    for size in job["sizes"]:
        data_key = os.urandom(32)
        plain = os.urandom(size)
        with open(os.path.join(job["dir"], "plain_%d.bin" % size), "wb") as f:
            f.write(plain)
        chunks = []
        gcm = AESGCM(data_key)
        with open(os.path.join(job["dir"], "stream_%d.bin" % size), "wb") as f:
            for index, at in enumerate(range(0, len(plain), size_chunk)):
                nonce = os.urandom(12)
                ct = gcm.encrypt(nonce, plain[at:at + size_chunk], struct.pack(">Q", index))
                f.write(struct.pack(">I", len(ct)) + nonce + ct)
                chunks.append({"index": index, "nonce": b64(nonce),
                               "ciphertext_sha256": hashlib.sha256(ct).hexdigest(), "size_bytes": len(ct)})
        envelope = {"algorithm": "x25519-aes-256-gcm", "key_id": job["key_id"],
                    "wrapped_key": b64(wrap(node_public, job["recipient"], job["key_id"], job["expires_at"], data_key)),
                    "recipient_instance": job["recipient"], "expires_at": job["expires_at"]}
        print(json.dumps({"size": size, "envelope": envelope, "chunks": chunks}))


def open_one(item):
    gcm = AESGCM(bytes.fromhex(item["key"]))
    with open(item["stream"], "rb") as f:
        stream = f.read()
    with open(item["plain"], "rb") as f:
        want = f.read()
    at, got = 0, b""
    for i, chunk in enumerate(item["chunks"]):
        if chunk["index"] != i:
            return "fail:order"
        (length,) = struct.unpack(">I", stream[at:at + 4])
        nonce = stream[at + 4:at + 16]
        ct = stream[at + 16:at + 16 + length]
        at += 16 + length
        if length != chunk["size_bytes"] or len(ct) != length:
            return "fail:size"
        if b64(nonce) != chunk["nonce"] or hashlib.sha256(ct).hexdigest() != chunk["ciphertext_sha256"]:
            return "fail:manifest"
        got += gcm.decrypt(nonce, ct, struct.pack(">Q", i))
    if at != len(stream):
        return "fail:trailing"
    return "ok" if got == want else "fail:plaintext"


def main():
    job = json.load(sys.stdin)
    if sys.argv[1] == "seal":
        seal(job)
    else:
        for item in job["items"]:
            try:
                print(open_one(item))
            except Exception as e:  # an authentication failure, a short stream
                print("fail:" + type(e).__name__)


if __name__ == "__main__":
    main()
