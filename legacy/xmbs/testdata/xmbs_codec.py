#!/usr/bin/python3
"""Independent XMBS frame and LZHUF codec, for cross-checking the C++ one.

Messages are dicts: {"header": [w0..w9], "pairs": [pair, ...]}; a pair is
{"key", "type", "count", "value"} with value by type: int (1-5 as unsigned 32-bit bit
patterns, 4 a byte), int (6, the 64-bit pattern), hex text (7), list of ints (8, 9, 11, 12),
list of hex texts (10), hex text (13), list of pairs (14), list of lists of pairs (15),
None for unknown types.

  xmbs_codec.py gen SEED COUNT FRAMES DESC   random messages -> frames file + description
  xmbs_codec.py check FRAMES DESC            decode frames, compare, re-encode byte-equal
  xmbs_codec.py lzhuf-encode IN OUT | lzhuf-decode IN OUT
Frames files hold frames back to back.
"""
import json
import random
import struct
import sys


# ---- frame codec -------------------------------------------------------------

def enc_value(t, count, v):
    if t in (1, 2, 3, 5):
        return struct.pack("<I", v & 0xFFFFFFFF)
    if t == 4:
        return bytes([v & 0xFF])
    if t == 6:
        return struct.pack("<Q", v)
    if t == 7:
        return bytes.fromhex(v)
    if t in (8, 9, 11):
        return b"".join(struct.pack("<I", x) for x in v)
    if t == 12:
        return b"".join(struct.pack("<Q", x) for x in v)
    if t == 10:
        return b"".join(bytes.fromhex(s) + b"\0" for s in v)
    if t == 13:
        return bytes.fromhex(v) + b"\0"
    if t == 14:
        return enc_set(v)
    if t == 15:
        return b"".join(enc_set(s) for s in v)
    return b""


def enc_pair(p):
    body = enc_value(p["type"], p["count"], p["value"])
    return struct.pack("<IIII", p["key"], p["count"], len(body), p["type"]) + body


def enc_set(pairs):
    return struct.pack("<I", len(pairs)) + b"".join(enc_pair(p) for p in pairs)


def encode(msg):
    body = b"".join(struct.pack("<I", w) for w in msg["header"]) + enc_set(msg["pairs"])
    total = 8 + len(body) + 4
    return b"FST\0" + struct.pack("<I", total) + body + b"FND\0"


class Bad(Exception):
    pass


def take_cstr(buf, at, end):
    nul = buf.find(b"\0", at, end)
    if nul < 0:
        raise Bad("string without NUL")
    return buf[at:nul].hex(), nul + 1


def dec_set(buf, at, end, depth):
    if depth > 16 or at + 4 > end:
        raise Bad("set")
    (n,) = struct.unpack_from("<I", buf, at)
    at += 4
    pairs = []
    for _ in range(n):
        p, at = dec_pair(buf, at, end, depth)
        pairs.append(p)
    return pairs, at


def dec_pair(buf, at, end, depth):
    if at + 16 > end:
        raise Bad("pair header")
    key, count, vlen, t = struct.unpack_from("<IIII", buf, at)
    v0 = at + 16
    v1 = v0 + vlen
    if v1 > end:
        raise Bad("value length")
    nxt = v1
    if t in (1, 2, 3, 5):
        if vlen < 4:
            raise Bad("cell")
        (val,) = struct.unpack_from("<I", buf, v0)
    elif t == 4:
        if vlen < 1:
            raise Bad("byte")
        val = buf[v0]
    elif t == 6:
        if vlen < 8:
            raise Bad("double")
        (val,) = struct.unpack_from("<Q", buf, v0)
    elif t == 7:
        if count > vlen:
            raise Bad("bytes")
        val = buf[v0:v0 + count].hex()
    elif t in (8, 9, 11):
        if 4 * count > vlen:
            raise Bad("array")
        val = list(struct.unpack_from("<%dI" % count, buf, v0))
    elif t == 12:
        if 8 * count > vlen:
            raise Bad("array64")
        val = list(struct.unpack_from("<%dQ" % count, buf, v0))
    elif t == 10:
        val, p = [], v0
        for _ in range(count):
            s, p = take_cstr(buf, p, v1)
            val.append(s)
    elif t == 13:
        val, _ = take_cstr(buf, v0, v1)
    elif t == 14:
        val, _ = dec_set(buf, v0, v1, depth + 1)
    elif t == 15:
        val, p = [], v0
        for _ in range(count):
            s, p = dec_set(buf, p, v1, depth + 1)
            val.append(s)
        if count:
            nxt = p
    else:
        val = None
    return {"key": key, "type": t, "count": count, "value": val}, nxt


def decode(buf, at=0):
    """Returns (message, frame length) for the frame starting at `at`."""
    if buf[at:at + 4] != b"FST\0":
        raise Bad("FST")
    (length,) = struct.unpack_from("<I", buf, at + 4)
    end = at + length
    if length < 56 or end > len(buf):
        raise Bad("length")
    header = list(struct.unpack_from("<10I", buf, at + 8))
    pairs, p = dec_set(buf, at + 48, end, 0)
    if buf[p:p + 4] != b"FND\0" or p + 4 != end:
        raise Bad("FND")
    return {"header": header, "pairs": pairs}, length


# ---- random messages ---------------------------------------------------------

def rand_pair(rng, depth):
    types = list(range(1, 16)) + [20]
    if depth >= 2:
        types = [t for t in types if t not in (14, 15)]
    t = rng.choice(types)
    key = rng.getrandbits(32)
    count = 0
    if t in (1, 2, 3, 5):
        v = rng.getrandbits(32)
    elif t == 4:
        v = rng.getrandbits(8)
    elif t == 6:
        v = rng.getrandbits(64)
    elif t == 7:
        count = rng.randint(0, 40)
        v = bytes(rng.getrandbits(8) for _ in range(count)).hex()
    elif t in (8, 9, 11):
        count = rng.randint(0, 8)
        v = [rng.getrandbits(32) for _ in range(count)]
    elif t == 12:
        count = rng.randint(0, 5)
        v = [rng.getrandbits(64) for _ in range(count)]
    elif t == 10:
        count = rng.randint(0, 4)
        v = [bytes(rng.randint(1, 255) for _ in range(rng.randint(0, 9))).hex() for _ in range(count)]
    elif t == 13:
        v = bytes(rng.randint(1, 255) for _ in range(rng.randint(0, 20))).hex()
    elif t == 14:
        v = [rand_pair(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    elif t == 15:
        count = rng.randint(0, 3)
        v = [[rand_pair(rng, depth + 1) for _ in range(rng.randint(0, 3))] for _ in range(count)]
    else:
        v = None
    return {"key": key, "type": t, "count": count, "value": v}


def rand_msg(rng):
    return {"header": [rng.getrandbits(32) for _ in range(10)],
            "pairs": [rand_pair(rng, 0) for _ in range(rng.randint(0, 12))]}


# ---- LZHUF ---------------------------------------------------------------------
# LZSS over a 4096-byte ring with a 60-byte look-ahead, literals and lengths coded with
# an adaptive Huffman tree of 314 symbols, positions with a fixed 6-bit prefix code.

RING, AHEAD, THRESH = 4096, 60, 2
NSYM = 256 - THRESH + AHEAD
NODES = 2 * NSYM - 1
ROOT = NODES - 1
P_LEN = [3] + [4] * 3 + [5] * 8 + [6] * 12 + [7] * 24 + [8] * 16


def p_codes():
    codes, c = [], 0
    for i, ln in enumerate(P_LEN):
        codes.append(c)
        c += 1 << (8 - ln)
    return codes


P_CODE = p_codes()


class Tree:
    def __init__(self):
        self.freq = [0] * (NODES + 1)
        self.son = [0] * NODES
        self.prnt = [0] * (NODES + NSYM)
        for i in range(NSYM):
            self.freq[i] = 1
            self.son[i] = i + NODES
            self.prnt[i + NODES] = i
        i, j = 0, NSYM
        while j <= ROOT:
            self.freq[j] = self.freq[i] + self.freq[i + 1]
            self.son[j] = i
            self.prnt[i] = self.prnt[i + 1] = j
            i += 2
            j += 1
        self.freq[NODES] = 0xFFFF
        self.prnt[ROOT] = 0

    def rebuild(self):
        f, s = self.freq, self.son
        leaves = [(f[i], s[i]) for i in range(NODES) if s[i] >= NODES]
        nf = [(q + 1) // 2 for q, _ in leaves]
        ns = [x for _, x in leaves]
        i = 0
        for j in range(NSYM, NODES):
            total = nf[i] + nf[i + 1]
            k = j - 1
            while total < nf[k]:
                k -= 1
            k += 1
            nf.insert(k, total)
            ns.insert(k, i)
            i += 2
        self.freq = nf + [0xFFFF]
        self.son = ns
        for i in range(NODES):
            k = self.son[i]
            if k >= NODES:
                self.prnt[k] = i
            else:
                self.prnt[k] = self.prnt[k + 1] = i

    def update(self, c):
        if self.freq[ROOT] == 0x8000:
            self.rebuild()
        f, s, p = self.freq, self.son, self.prnt
        c = p[c + NODES]
        while True:
            f[c] += 1
            k = f[c]
            if k > f[c + 1]:
                l = c + 1
                while k > f[l + 1]:
                    l += 1
                f[c], f[l] = f[l], k
                i = s[c]
                p[i] = l
                if i < NODES:
                    p[i + 1] = l
                j = s[l]
                s[l] = i
                p[j] = c
                if j < NODES:
                    p[j + 1] = c
                s[c] = j
                c = l
            c = p[c]
            if c == 0:
                break


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, n):
        self.acc = (self.acc << n) | (value & ((1 << n) - 1))
        self.n += n
        while self.n >= 8:
            self.n -= 8
            self.out.append((self.acc >> self.n) & 0xFF)
        self.acc &= (1 << self.n) - 1

    def flush(self):
        if self.n:
            self.out.append((self.acc << (8 - self.n)) & 0xFF)


def lz_encode(data):
    out = struct.pack("<I", len(data))
    if not data:
        return out
    tree, bits = Tree(), Bits()
    ring = bytearray(b" " * (RING - AHEAD)) + bytearray(AHEAD + AHEAD - 1)

    def emit_symbol(c):
        node = tree.prnt[c + NODES]
        path = []
        while node != ROOT:
            path.append(node & 1)
            node = tree.prnt[node]
        for b in reversed(path):
            bits.put(b, 1)
        tree.update(c)

    # Brute-force longest match, nearest-first ties broken as the tree search does: the
    # smallest (r - p - 1) among equal lengths. Same choice as the binary-tree search.
    import itertools  # noqa: F401
    r, s = RING - AHEAD, 0
    pos = 0
    n = min(AHEAD, len(data))
    ring[r:r + n] = data[:n]
    pos = n
    avail = n
    # Keep the tree-based matcher exact: emulate it directly.
    lson = [RING] * (RING + 1)
    rson = [RING] * (RING + 257)
    dad = [RING] * (RING + 1)
    state = {"mlen": 0, "mpos": 0}

    def insert(rr):
        cmp = 1
        p = RING + 1 + ring[rr]
        rson[rr] = lson[rr] = RING
        state["mlen"] = 0
        while True:
            if cmp >= 0:
                if rson[p] != RING:
                    p = rson[p]
                else:
                    rson[p] = rr
                    dad[rr] = p
                    return
            else:
                if lson[p] != RING:
                    p = lson[p]
                else:
                    lson[p] = rr
                    dad[rr] = p
                    return
            i = 1
            cmp = 0
            while i < AHEAD:
                cmp = ring[rr + i] - ring[p + i]
                if cmp != 0:
                    break
                i += 1
            if i > THRESH:
                d = ((rr - p) & (RING - 1)) - 1
                if i > state["mlen"]:
                    state["mpos"] = d
                    state["mlen"] = i
                    if i >= AHEAD:
                        break
                if i == state["mlen"] and d < state["mpos"]:
                    state["mpos"] = d
        dad[rr] = dad[p]
        lson[rr] = lson[p]
        rson[rr] = rson[p]
        dad[lson[p]] = rr
        dad[rson[p]] = rr
        if rson[dad[p]] == p:
            rson[dad[p]] = rr
        else:
            lson[dad[p]] = rr
        dad[p] = RING

    def delete(p):
        if dad[p] == RING:
            return
        if rson[p] == RING:
            q = lson[p]
        elif lson[p] == RING:
            q = rson[p]
        else:
            q = lson[p]
            if rson[q] != RING:
                while rson[q] != RING:
                    q = rson[q]
                rson[dad[q]] = lson[q]
                dad[lson[q]] = dad[q]
                lson[q] = lson[p]
                dad[lson[p]] = q
            rson[q] = rson[p]
            dad[rson[p]] = q
        dad[q] = dad[p]
        if rson[dad[p]] == p:
            rson[dad[p]] = q
        else:
            lson[dad[p]] = q
        dad[p] = RING

    for i in range(1, AHEAD + 1):
        insert(r - i)
    insert(r)
    while True:
        mlen = min(state["mlen"], avail)
        if mlen <= THRESH:
            mlen = 1
            emit_symbol(ring[r])
        else:
            emit_symbol(255 - THRESH + mlen)
            mp = state["mpos"]
            hi = mp >> 6
            bits.put(P_CODE[hi] >> (8 - P_LEN[hi]), P_LEN[hi])
            bits.put(mp & 0x3F, 6)
        i = 0
        while i < mlen and pos < len(data):
            c = data[pos]
            pos += 1
            delete(s)
            ring[s] = c
            if s < AHEAD - 1:
                ring[s + RING] = c
            s = (s + 1) & (RING - 1)
            r = (r + 1) & (RING - 1)
            insert(r)
            i += 1
        while i < mlen:
            i += 1
            delete(s)
            s = (s + 1) & (RING - 1)
            r = (r + 1) & (RING - 1)
            avail -= 1
            if avail:
                insert(r)
        if avail <= 0:
            break
    bits.flush()
    return out + bytes(bits.out)


def lz_decode(code):
    (count,) = struct.unpack_from("<I", code, 0)
    stream = code[4:]
    state = {"at": 0, "buf": 0, "n": 0}

    def bit():
        if state["n"] == 0:
            state["buf"] = stream[state["at"]] if state["at"] < len(stream) else 0
            state["at"] += 1
            state["n"] = 8
        state["n"] -= 1
        return (state["buf"] >> state["n"]) & 1

    def take(n):
        v = 0
        for _ in range(n):
            v = (v << 1) | bit()
        return v

    # prefix code of the upper position bits, read bit by bit
    table = {}
    for i, ln in enumerate(P_LEN):
        table[(ln, P_CODE[i] >> (8 - ln))] = i
    tree = Tree()
    ring = bytearray(b" " * (RING - AHEAD)) + bytearray(AHEAD)
    r = RING - AHEAD
    out = bytearray()
    while len(out) < count:
        node = tree.son[ROOT]
        while node < NODES:
            node = tree.son[node + bit()]
        c = node - NODES
        tree.update(c)
        if c < 256:
            out.append(c)
            ring[r] = c
            r = (r + 1) & (RING - 1)
            continue
        v, ln = 0, 0
        while (ln, v) not in table:
            v = (v << 1) | bit()
            ln += 1
        hi = table[(ln, v)]
        where = (hi << 6) | take(6)
        start = (r - where - 1) & (RING - 1)
        for k in range(c - 255 + THRESH):
            if len(out) >= count:
                break
            b = ring[(start + k) & (RING - 1)]
            out.append(b)
            ring[r] = b
            r = (r + 1) & (RING - 1)
    return bytes(out)


# ---- command line -------------------------------------------------------------

def main(argv):
    cmd = argv[1]
    if cmd == "gen":
        rng = random.Random(int(argv[2]))
        msgs = [rand_msg(rng) for _ in range(int(argv[3]))]
        with open(argv[4], "wb") as f:
            for m in msgs:
                f.write(encode(m))
        with open(argv[5], "w") as f:
            json.dump(msgs, f)
        return 0
    if cmd == "check":
        data = open(argv[2], "rb").read()
        want = json.load(open(argv[3]))
        at, i = 0, 0
        while at < len(data):
            msg, n = decode(data, at)
            if i >= len(want):
                print("more frames than described")
                return 1
            if msg != want[i]:
                print("frame %d differs:\n got %s\nwant %s" % (i, json.dumps(msg), json.dumps(want[i])))
                return 1
            if encode(msg) != data[at:at + n]:
                print("frame %d re-encodes differently" % i)
                return 1
            at += n
            i += 1
        if i != len(want):
            print("%d frames, %d described" % (i, len(want)))
            return 1
        print("ok %d" % i)
        return 0
    if cmd == "lzhuf-encode":
        open(argv[3], "wb").write(lz_encode(open(argv[2], "rb").read()))
        return 0
    if cmd == "lzhuf-decode":
        open(argv[3], "wb").write(lz_decode(open(argv[2], "rb").read()))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
