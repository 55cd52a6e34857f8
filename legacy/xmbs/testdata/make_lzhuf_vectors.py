#!/usr/bin/python3
"""Writes lzhuf_vectors.txt: name, input hex, coded hex, one vector a line."""
import sys
sys.path.insert(0, __file__.rsplit("/", 1)[0])
import xmbs_codec as x


def lcg(n, seed=12345):
    out = bytearray()
    for _ in range(n):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(b"abcdefgh  \0\1"[(seed >> 16) % 12])
    return bytes(out)


vectors = [
    ("empty", b""),
    ("one", b"a"),
    ("spaces", b" " * 70),
    ("run", b"a" * 200),
    ("words", b"the quick brown fox jumps over the lazy dog; the quick brown fox jumps again"),
    ("ramp", bytes(range(256)) * 3),
    ("frame", x.encode({"header": [239, 362, 365, 0, 0, 0x2D0001, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF],
                        "pairs": [{"key": 16, "type": 13, "count": 0, "value": b"scene one".hex()},
                                  {"key": 17, "type": 3, "count": 0, "value": 7}]})),
    ("mixed", lcg(6000)),
]
with open(sys.argv[1], "w") as f:
    for name, data in vectors:
        f.write("%s %s %s\n" % (name, data.hex() or "-", x.lz_encode(data).hex()))
