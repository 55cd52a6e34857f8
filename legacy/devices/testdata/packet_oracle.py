#!/usr/bin/env python3
"""Independent model of the device packet engine: cuts frames from byte streams by the
"packet_defs" of a protocols file, checks headers, lengths and checksums, and decodes
the fields. Prints one line per cut frame: "<stream> <id> <hex> <name>=<value>|...".

  packet_oracle.py protocols.json streams.txt          # decode every stream
  packet_oracle.py --make protocols.json > streams.txt  # write the frame table
"""
import json
import sys


def hexbytes(text):
    digits = "".join(c for c in text if c in "0123456789abcdefABCDEF")
    if len(digits) % 2:
        return None
    return bytes.fromhex(digits)


def crc16(data, poly, final_xor):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return crc ^ final_xor


class Def:
    def __init__(self, obj):
        self.id = obj["id"]
        self.priority = obj.get("priority", 0) & 0xFF
        self.down = obj.get("direction") == "down"
        sig = obj["signature"]
        self.mode = {"fixed": 1, "fixed_length": 1, "len_prefixed": 2}[sig["type"]]
        self.fixed_len = sig.get("fixed_len", 0)
        opt = sig.get("len_opt", {})
        self.len_offset = opt.get("offset", 0)
        self.len_size = opt.get("size", 0)
        self.len_le = opt.get("endianness") == "le"
        self.len_adjust = opt.get("len_adjust", 0)
        self.headers = []
        for h in sig.get("headers", []):
            b = hexbytes(h)
            if b and (not self.headers or len(b) == len(self.headers[0])):
                self.headers.append(b)
        self.header_len = len(self.headers[0]) if self.headers else 1
        self.crc = sig.get("crc", {})
        self.fields = obj.get("fields", [])

    def begins(self, buf):
        return any(buf[: self.header_len] == h for h in self.headers)


def read_uint(b, le):
    return int.from_bytes(b, "little" if le else "big")


def crc_ok(rule, f):
    kinds = {"crc16_modbus": 1, "modbus_rtu": 1, "crc16_x25": 2, "sum8": 3, "xor8": 4, "sum_16": 5}
    kind = kinds.get(rule.get("kind"), 0)
    if kind == 0:
        return True
    n = len(f)
    rng = rule.get("range", {})
    start = rng.get("from", 0)
    if start < 0:
        start += n
    end = rng.get("to", 0)
    if rng.get("to_expr_is_len"):
        end += n
    if end < 0:
        end += n
    if start < 0 or end < start or end >= n:
        return False
    size = rule.get("out_size", 0) or 2
    off = rule.get("out_offset", 0)
    if off + size > n:
        return False
    want = f[off] if size == 1 else read_uint(f[off:off + 2], rule.get("out_endianness") == "le") if size == 2 else 0
    data = f[start:end + 1]
    calc = {1: lambda: crc16(data, 0xA001, 0), 2: lambda: crc16(data, 0x8408, 0xFFFF),
            3: lambda: sum(data) & 0xFF, 4: lambda: xor(data), 5: lambda: sum(data) & 0xFFFF}[kind]()
    return calc & 0xFFFF == want & 0xFFFF


def xor(data):
    v = 0
    for b in data:
        v ^= b
    return v


def full_check(d, f):
    if d.down or not f:
        return False
    if d.headers and not d.begins(f):
        return False
    if d.mode == 1 and len(f) != d.fixed_len:
        return False
    if d.mode == 2:
        if d.len_offset + d.len_size > len(f):
            return False
        v = read_uint(f[d.len_offset:d.len_offset + d.len_size], d.len_le)
        if len(f) != v + d.len_adjust:
            return False
    return crc_ok(d.crc, f)


CAP = 16384


def cut(defs, buf):
    """Yields (def, frame) for every frame cut; an impossible length is no frame."""
    buf = bytearray(buf)
    while buf:
        found = None
        waiting = False
        for d in defs:
            if d.down:
                continue
            if d.headers and len(buf) >= d.header_len and not d.begins(buf):
                continue
            want = 0
            if d.mode == 1:
                want = d.fixed_len
            elif len(buf) >= d.len_offset + d.len_size:
                s = read_uint(buf[d.len_offset:d.len_offset + d.len_size], d.len_le) + d.len_adjust
                if s <= 0 or s > CAP or s < d.len_offset + d.len_size:
                    continue
                want = s
            if want == 0 or want > len(buf):
                waiting = True
                continue
            if full_check(d, bytes(buf[:want])):
                found = (d, bytes(buf[:want]))
                break
        if found:
            yield found
            del buf[:len(found[1])]
            continue
        if waiting:
            return
        del buf[0]


def g4(x):
    s = "%.4g" % x
    return s


def decode(d, f):
    out = []
    n = len(f)
    for fd in d.fields:
        t = fd.get("type", "bytes")
        off = fd.get("offset", 0)
        ln = fd.get("length", 0)
        size = {"u16": 2, "u32": 4}.get(t, 1)
        if t in ("bytes", "ascii") or t not in ("u8", "u16", "u32", "bcd_33", "i16", "i32", "bcd"):
            size = max(0, n - off) if ln in (0, 65535) else ln
        if t == "bcd_33":
            size = ln
        if off + size > n:
            continue
        b = f[off:off + size]
        scale = fd.get("scale_milli", 1)
        le = fd.get("endianness") == "le"
        if t == "u8":
            v = str(b[0])
        elif t in ("u16", "u32"):
            x = read_uint(b, le)
            v = g4(x / scale if scale > 1 else x) if scale not in (0, 1) else str(x)
        elif t == "ascii":
            v = b[:4095].split(b"\0")[0].decode("latin-1")
        elif t == "bcd_33":
            x = 0
            for byte in reversed(b):
                c = max(0, byte - 0x33)
                x = x * 100 + (c >> 4) * 10 + (c & 15)
            v = "%.2f" % (x / (scale if scale > 0 else 100))
        else:
            v = b[:2047].hex().upper()
        out.append("%s=%s" % (fd.get("name", ""), v))
    return "|".join(out)


def load(path):
    doc = json.load(open(path))
    defs = [Def(o) for o in doc["packet_defs"]]
    # Larger header first, then higher priority, then fixed before others; ties keep file order.
    defs.sort(key=lambda d: (-d.header_len, -d.priority, 0 if d.mode == 1 else 1))
    return defs


def make_frames():
    def modbus_le(body):
        c = crc16(body, 0xA001, 0)
        return body + bytes([c & 0xFF, c >> 8])

    sw = modbus_le(bytes([0xAA, 0x55, 0x0C, 0x01, 0x01, 0xF4]))
    sw_be = bytes(sw[:6]) + bytes([sw[7], sw[6]])
    payload = bytes([0x45, 0x33]) + b"OK"
    dl = bytes([0x68, len(payload), sum(payload) & 0xFF]) + payload
    body = bytes([0x78, 0x56, 0x34, 0x12, 0xE8, 0x03, 0x00])
    bx = bytes([0x7E]) + body + bytes([xor(body)]) + bytes([0x01])
    data = bytes([0x30, 0x39]) + b"\x01\x02\x03"
    frame_len = 6 + len(data)
    s16 = sum(data) & 0xFFFF
    le = bytes([0xA5, 0x5A, frame_len & 0xFF, frame_len >> 8, s16 >> 8, s16 & 0xFF]) + data
    xb = bytes([0xC0, 0x12, 0x34, 0x05, 0x00])
    c = crc16(xb, 0x8408, 0xFFFF)
    x25 = xb + bytes([c & 0xFF, c >> 8])
    huge = bytes([0xA5, 0x5A, 0xFF, 0xFF, 0, 0])  # claims 65535 bytes
    rows = [
        ("fixed", sw),
        ("garbage_prefix", bytes([0x01, 0x02, 0xAA]) + sw + bytes([0x99])),
        ("crc_wrong_order", sw_be),
        ("dl645", dl),
        ("xor", bx),
        ("sum16", le),
        ("x25", x25),
        ("merged", sw + dl + bx + le + x25),
        ("implausible_length", huge + sw),
        ("bad_crc_then_good", bytes(sw[:7]) + bytes([sw[7] ^ 1]) + dl),
        ("short_tail", sw + bytes(sw[:3])),
    ]
    for name, b in rows:
        print(name, b.hex().upper())


def main():
    if sys.argv[1] == "--make":
        make_frames()
        return
    defs = load(sys.argv[1])
    for line in open(sys.argv[2]):
        parts = line.split()
        if len(parts) != 2:
            continue
        name, stream = parts
        for d, f in cut(defs, bytes.fromhex(stream)):
            print(name, d.id, f.hex().upper(), decode(d, f))


if __name__ == "__main__":
    main()
