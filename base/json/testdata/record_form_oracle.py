#!/usr/bin/python3
"""Independent encoder of the record JSON form, used as an oracle by the C++ tests.

Usage: record_form_oracle.py SEED COUNT [values|texts]

"values" (the default) prints COUNT lines "<description>\t<expected record form as hex>". A description is a
tagged tree (transport only; python's json module carries it as ASCII):
  ["z"] null            ["b", bool]          ["i", "decimal"] integer built in memory
  ["d", "hexfloat"] double built in memory    ["t", "literal"] number read from JSON text
  ["s", "hexbytes"] string (any bytes)        ["a", [...]]   ["o", [["hexkey", item], ...]]
The expected bytes come from this file's own encoder below, not from json.dumps.

"texts" prints COUNT lines "<JSON text as hex>\t<canonical form as hex>\t<compacted raw
form as hex>" for random JSON texts with random white space, escapes, literals and
repeated keys.
"""
import json
import math
import random
import struct
import sys


# --- the encoder under comparison --------------------------------------------------

def shortest_digits(x):
    """(digits, point) with x == 0.digits * 10**point, from repr's shortest round trip."""
    r = repr(abs(x))
    if 'e' in r:
        mant, exp = r.split('e')
        exp = int(exp)
    else:
        mant, exp = r, 0
    ip, _, fp = mant.partition('.')
    digits = ip + fp
    point = len(ip) + exp
    stripped = digits.lstrip('0')
    point -= len(digits) - len(stripped)
    return stripped.rstrip('0'), point


def encode_float(x):
    if math.isnan(x) or math.isinf(x):
        raise ValueError('not finite')
    if x == 0:
        return '-0' if math.copysign(1.0, x) < 0 else '0'
    sign = '-' if x < 0 else ''
    digits, point = shortest_digits(x)
    a = abs(x)
    if 1e-6 <= a < 1e21:
        if point <= 0:
            body = '0.' + '0' * (-point) + digits
        elif point >= len(digits):
            body = digits + '0' * (point - len(digits))
        else:
            body = digits[:point] + '.' + digits[point:]
    else:
        e = point - 1
        body = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '')
        body += 'e' + ('-' if e < 0 else '+') + str(abs(e))
    return sign + body


def encode_string(b, canonical=False):
    out = ['"']
    for ch in b.decode('utf-8', errors='surrogateescape'):
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch in '\b\f\n\r\t':
            out.append({'\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t'}[ch])
        elif c < 0x20:
            out.append('\\u%04x' % c)
        elif ch in '<>&':
            out.append('\\u%04x' % c)
        elif c in (0x2028, 0x2029):
            out.append('\\u%04x' % c)
        elif 0xDC80 <= c <= 0xDCFF:  # a byte that is not part of valid UTF-8
            # Read-back text holds U+FFFD itself in its place.
            out.append('\ufffd' if canonical else '\\ufffd')
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out).encode('utf-8')


def encode(d):
    tag = d[0]
    if tag == 'z':
        return b'null'
    if tag == 'b':
        return b'true' if d[1] else b'false'
    if tag == 'i':
        return str(int(d[1])).encode()
    if tag == 'd':
        return encode_float(float.fromhex(d[1])).encode()
    if tag == 't':
        return encode_float(float(d[1])).encode()
    if tag == 's':
        return encode_string(bytes.fromhex(d[1]))
    if tag == 'a':
        return b'[' + b','.join(encode(e) for e in d[1]) + b']'
    if tag == 'o':
        members = sorted(((bytes.fromhex(k), v) for k, v in d[1]), key=lambda kv: kv[0])
        return b'{' + b','.join(encode_string(k) + b':' + encode(v) for k, v in members) + b'}'
    raise ValueError(tag)


# --- random values -----------------------------------------------------------------

PIECES = [b'a', b'Z', b'0', b' ', b'"', b'\\', b'/', b'<', b'>', b'&', b'\x00', b'\x01', b'\x08', b'\x0c',
          b'\n', b'\r', b'\t', b'\x1f', b'\x7f', '\u2028'.encode(), '\u2029'.encode(), '\u00e9'.encode(),
          '\u4e2d'.encode(), '\U0001f600'.encode(), '\ufffd'.encode(), b'\xff', b'\xfe', b'\xe4\xb8',
          b'\xc3', b'\x80', b'\xed\xa0\x80', b'\xf4\x90\x80\x80', b'\xc0\xaf', b'\xe2\x80', b'\xef\xbb\xbf']

EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-6, 1e-7, 1.5e-7, 9.999999999999999e-7, 1e21, 1e20, 9.999999999999999e20,
         1e22, 123456789.125, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 0.1, 1 / 3,
         12345678901234567890.0, 2 ** 53, 2 ** 53 + 2, 1e15, 1e16, 1e17, 123e-20]


def rand_double(rng):
    k = rng.random()
    if k < 0.2:
        return float(rng.choice(EDGES) * rng.choice([1, -1]))
    if k < 0.5:
        while True:
            x = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
            if not (math.isnan(x) or math.isinf(x)):
                return x
    if k < 0.7:
        return float(rng.randint(-10 ** 18, 10 ** 18))
    if k < 0.85:
        return rng.randint(-10 ** 6, 10 ** 6) / rng.choice([1, 10, 100, 1000, 3, 7])
    return rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30)


def rand_literal(rng):
    k = rng.random()
    if k < 0.3:
        return repr(rand_double(rng)).replace('inf', '1')
    if k < 0.5:
        return str(rng.randint(-10 ** rng.randint(1, 25), 10 ** rng.randint(1, 25)))
    if k < 0.7:
        return '%d.%s' % (rng.randint(-1000, 1000), '0' * rng.randint(1, 3))
    if k < 0.85:
        return '%se%s%d' % (rng.choice(['1', '-1', '1.5', '25', '0.001']), rng.choice(['', '+', '-']),
                            rng.randint(0, 30))
    return rng.choice(['0', '-0', '0.0', '-0.0', '1e21', '1E21', '0.0000001', '1e-7', '0.000001',
                       '12345678901234567890', '1.0', '100', '1e0'])


def rand_bytes(rng):
    return b''.join(rng.choice(PIECES) for _ in range(rng.randint(0, 8)))


def rand_value(rng, depth):
    k = rng.random()
    if depth > 0 and k < 0.15:
        return ['a', [rand_value(rng, depth - 1) for _ in range(rng.randint(0, 4))]]
    if depth > 0 and k < 0.35:
        keys = {}
        for _ in range(rng.randint(0, 6)):
            keys[rand_bytes(rng)] = rand_value(rng, depth - 1)
        items = [[kb.hex(), v] for kb, v in keys.items()]
        rng.shuffle(items)
        return ['o', items]
    k = rng.random()
    if k < 0.05:
        return ['z']
    if k < 0.1:
        return ['b', rng.random() < 0.5]
    if k < 0.2:
        return ['i', str(rng.randint(-2 ** 63, 2 ** 63 - 1))]
    if k < 0.45:
        x = rand_double(rng)
        return ['d', x.hex()]
    if k < 0.65:
        while True:
            lit = rand_literal(rng)
            if not math.isinf(float(lit)):
                return ['t', lit]
    return ['s', rand_bytes(rng).hex()]


# --- canonical form and raw compaction of JSON text ---------------------------------

class Literal(str):
    """A number kept as its literal text."""


def canonical(v):
    if v is None:
        return b'null'
    if v is True:
        return b'true'
    if v is False:
        return b'false'
    if isinstance(v, Literal):
        return str(v).encode()
    if isinstance(v, str):
        return encode_string(v.encode('utf-8', errors='surrogateescape'), canonical=True)
    if isinstance(v, list):
        return b'[' + b','.join(canonical(e) for e in v) + b']'
    members = sorted(((k.encode('utf-8', errors='surrogateescape'), e) for k, e in v.items()), key=lambda kv: kv[0])
    return b'{' + b','.join(encode_string(k, canonical=True) + b':' + canonical(e) for k, e in members) + b'}'


def fix_invalid(k):
    return ''.join('\ufffd' if 0xDC80 <= ord(c) <= 0xDCFF else c for c in k)


def canonicalize(text):
    # Invalid bytes read as U+FFFD, so keys that differ only there are one key.
    v = json.loads(text.decode('utf-8', errors='surrogateescape'), parse_float=Literal, parse_int=Literal,
                   object_pairs_hook=lambda pairs: dict((fix_invalid(k), e) for k, e in pairs))
    return canonical(v)


def compact(text):
    out, i, n = bytearray(), 0, len(text)
    while i < n:
        c = text[i:i + 1]
        if c in b' \t\r\n':
            i += 1
        elif c == b'"':
            i += 1
            out += b'"'
            while text[i:i + 1] != b'"':
                if text[i:i + 1] == b'\\':
                    out += text[i:i + 2]
                    i += 2
                    continue
                three = text[i:i + 3]
                if three in ('\u2028'.encode(), '\u2029'.encode()):
                    out += b'\\u%04x' % ord(three.decode())
                    i += 3
                    continue
                ch = text[i:i + 1]
                out += {b'<': b'\\u003c', b'>': b'\\u003e', b'&': b'\\u0026'}.get(ch, ch)
                i += 1
            out += b'"'
            i += 1
        else:
            out += c
            i += 1
    return bytes(out)


WS = [b'', b'', b' ', b'\n', b'\t ', b'\r\n  ']
ESCAPES = [b'\\u00e9', b'\\u003c', b'\\/', b'\\n', b'\\"', b'\\\\', b'\\ud83d\\ude00', b'\\u2028', b'\\u0041',
           b'\\b', b'\\u001f']


def rand_text_string(rng):
    parts = []
    for _ in range(rng.randint(0, 6)):
        k = rng.random()
        if k < 0.4:
            parts.append(rng.choice(ESCAPES))
        else:
            p = rng.choice(PIECES)
            if p[:1] in (b'"', b'\\') or (len(p) == 1 and p[0] < 0x20):
                p = b'x'
            parts.append(p)
    return b'"' + b''.join(parts) + b'"'


def rand_text(rng, depth):
    w = lambda: rng.choice(WS)
    k = rng.random()
    if depth > 0 and k < 0.25:
        items = [rand_text(rng, depth - 1) for _ in range(rng.randint(0, 4))]
        return b'[' + w() + (w() + b',' + w()).join(items) + w() + b']'
    if depth > 0 and k < 0.5:
        keys = [rand_text_string(rng) for _ in range(rng.randint(0, 5))]
        if keys and rng.random() < 0.3:
            keys.append(rng.choice(keys))  # a repeated key
        members = [key + w() + b':' + w() + rand_text(rng, depth - 1) for key in keys]
        return b'{' + w() + (w() + b',' + w()).join(members) + w() + b'}'
    k = rng.random()
    if k < 0.1:
        return rng.choice([b'null', b'true', b'false'])
    if k < 0.5:
        return rand_literal(rng).encode()
    return rand_text_string(rng)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    mode = sys.argv[3] if len(sys.argv) > 3 else 'values'
    rng = random.Random(seed)
    out = sys.stdout
    if mode == 'texts':
        for _ in range(count):
            text = rng.choice(WS) + rand_text(rng, 4) + rng.choice(WS)
            out.write(text.hex() + '\t' + canonicalize(text).hex() + '\t' + compact(text).hex() + '\n')
        return
    for _ in range(count):
        d = rand_value(rng, 4)
        out.write(json.dumps(d, separators=(',', ':')) + '\t' + encode(d).hex() + '\n')


if __name__ == '__main__':
    main()
