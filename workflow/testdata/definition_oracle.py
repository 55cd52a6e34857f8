#!/usr/bin/python3
"""Independent encoder for workflow definitions, used as an oracle by digest_oracle_test.

It generates random definitions, writes each as JSON text in a loose form (members in
random order, random white space, optional escapes, number literals in several
spellings) and, from its own model of the same definition, computes the record JSON
digest and the canonical (comparable) JSON. One JSON line per case on stdout:
  {"input": "<definition text>", "digest": "sha256:...", "comparable": "<canonical JSON>"}

Usage: definition_oracle.py SEED COUNT
"""
import decimal
import hashlib
import json
import math
import random
import sys

# ---------------------------------------------------------------------------
# model values

class Num:
    """A number as written in the input; free-form numbers are 64-bit floats."""
    def __init__(self, literal):
        self.literal = literal
        self.value = float(literal)


class Raw:
    """A raw JSON member: loose input text plus its compact record form."""
    def __init__(self, loose, compact):
        self.loose = loose
        self.compact = compact


class Lit:
    """A number literal read back from record JSON (canonical form keeps it)."""
    def __init__(self, text):
        self.text = text


# ---------------------------------------------------------------------------
# record JSON writer

HTML = {'<': '\\u003c', '>': '\\u003e', '&': '\\u0026', '\u2028': '\\u2028', '\u2029': '\\u2029'}
SHORT = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t'}


def enc_str(s):
    out = ['"']
    for ch in s:
        if ch in SHORT:
            out.append(SHORT[ch])
        elif ch in HTML:
            out.append(HTML[ch])
        elif ord(ch) < 0x20:
            out.append('\\u%04x' % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def shortest_digits(f):
    """Shortest round-trip digits and exponent: f == int(digits) * 10**exp."""
    d = decimal.Decimal(repr(abs(f)))
    _, digits, exp = d.as_tuple()
    digits = ''.join(map(str, digits)).lstrip('0') or '0'
    while len(digits) > 1 and digits.endswith('0'):
        digits = digits[:-1]
        exp += 1
    return digits, exp


def enc_float(f):
    if math.isnan(f) or math.isinf(f):
        raise ValueError('not finite')
    if f == 0:
        return '0'
    sign = '-' if f < 0 else ''
    digits, exp = shortest_digits(f)
    a = abs(f)
    if 1e-6 <= a < 1e21:
        if exp >= 0:
            return sign + digits + '0' * exp
        point = len(digits) + exp
        if point > 0:
            return sign + digits[:point] + '.' + digits[point:]
        return sign + '0.' + '0' * (-point) + digits
    e = len(digits) - 1 + exp
    mant = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '')
    return sign + mant + 'e' + ('+' if e >= 0 else '-') + str(abs(e))


def byte_key(k):
    return k.encode('utf-8')


def enc_any(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, Num):
        return enc_float(v.value)
    if isinstance(v, str):
        return enc_str(v)
    if isinstance(v, list):
        return '[' + ','.join(enc_any(x) for x in v) + ']'
    if isinstance(v, dict):
        return '{' + ','.join(enc_str(k) + ':' + enc_any(v[k]) for k in sorted(v, key=byte_key)) + '}'
    raise TypeError(type(v))


def empty(v):
    return v is None or v == '' or v == 0 and not isinstance(v, bool) or v is False or v == [] or v == {}


class Rec:
    """Fields in declared order: (key, value, kind, omit) with kind one of
    str, int, any, map, list, raw, rec."""
    def __init__(self):
        self.fields = []

    def add(self, key, value, kind, omit=False):
        self.fields.append((key, value, kind, omit))
        return self


def enc_field(value, kind):
    if kind == 'str':
        return enc_str(value)
    if kind == 'int':
        return str(value)
    if kind == 'float':
        return enc_float(value.value)
    if kind in ('any', 'map'):
        return enc_any(value)
    if kind == 'raw':
        return 'null' if value is None else value.compact
    if kind == 'rec':
        return enc_rec(value)
    if kind == 'list':
        return 'null' if value is None else '[' + ','.join(enc_rec(x) if isinstance(x, Rec) else enc_any(x) for x in value) + ']'
    raise TypeError(kind)


def enc_rec(rec):
    parts = []
    for key, value, kind, omit in rec.fields:
        if omit:
            if kind == 'raw':
                if value is None or value.compact == '':
                    continue
            elif kind == 'any':
                if value is None:
                    continue
            elif kind in ('list', 'map'):
                if not value:
                    continue
            elif empty(value):
                continue
        parts.append(enc_str(key) + ':' + enc_field(value, kind))
    return '{' + ','.join(parts) + '}'


# ---------------------------------------------------------------------------
# canonical JSON: read the record bytes back (number literals kept), sort keys

def canon(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, Lit):
        return v.text
    if isinstance(v, str):
        return enc_str(v)
    if isinstance(v, list):
        return '[' + ','.join(canon(x) for x in v) + ']'
    return '{' + ','.join(enc_str(k) + ':' + canon(v[k]) for k in sorted(v, key=byte_key)) + '}'


def canonical(record_text):
    value = json.loads(record_text, parse_int=Lit, parse_float=Lit)
    return canon(value)


# ---------------------------------------------------------------------------
# loose JSON text writer for the input side

class Loose:
    def __init__(self, rng):
        self.rng = rng

    def ws(self):
        return self.rng.choice(['', '', '', ' ', '\n', '\t', '  ', '\r\n '])

    def string(self, s):
        out = ['"']
        for ch in s:
            r = self.rng.random()
            if ch in SHORT:
                out.append(SHORT[ch] if r < 0.8 else '\\u%04x' % ord(ch))
            elif ord(ch) < 0x20:
                out.append('\\u%04x' % ord(ch) if r < 0.5 else '\\u%04X' % ord(ch))
            elif ch == '/' and r < 0.5:
                out.append('\\/')
            elif ord(ch) > 0x7f and r < 0.3:
                data = ch.encode('utf-16-be')
                for i in range(0, len(data), 2):
                    out.append('\\u%02x%02x' % (data[i], data[i + 1]))
            else:
                out.append(ch)
        out.append('"')
        return ''.join(out)

    def any(self, v):
        w = self.ws
        if v is None:
            return 'null'
        if v is True:
            return 'true'
        if v is False:
            return 'false'
        if isinstance(v, Num):
            return v.literal
        if isinstance(v, str):
            return self.string(v)
        if isinstance(v, list):
            return '[' + w() + (',' + w()).join(self.any(x) + w() for x in v) + ']'
        if isinstance(v, dict):
            keys = list(v)
            self.rng.shuffle(keys)
            return '{' + w() + (',' + w()).join(self.string(k) + w() + ':' + w() + self.any(v[k]) + w() for k in keys) + '}'
        raise TypeError(type(v))

    def field(self, value, kind):
        if kind == 'str':
            return self.string(value)
        if kind == 'int':
            return str(value)
        if kind == 'float':
            return value.literal
        if kind in ('any', 'map'):
            return self.any(value)
        if kind == 'raw':
            return 'null' if value is None else value.loose
        if kind == 'rec':
            return 'null' if value is None else self.rec(value)
        if kind == 'list':
            if value is None:
                return 'null'
            return '[' + self.ws() + (',' + self.ws()).join(
                (self.rec(x) if isinstance(x, Rec) else self.any(x)) for x in value) + ']'
        raise TypeError(kind)

    def rec(self, rec):
        items = []
        for key, value, kind, omit in rec.fields:
            # Leave out members whose absence reads back the same.
            absent_ok = (kind == 'str' and value == '') or (kind == 'int' and value == 0) or \
                (kind in ('map', 'any') and value is None) or (kind == 'list' and value is None) or \
                (kind in ('raw', 'rec') and value is None)
            # An absent raw member cannot be written: a JSON null is a raw "null".
            if kind == 'raw' and value is None:
                continue
            if absent_ok and self.rng.random() < 0.5:
                continue
            items.append(self.string(key) + self.ws() + ':' + self.ws() + self.field(value, kind))
        self.rng.shuffle(items)
        return '{' + self.ws() + (',' + self.ws()).join(items) + self.ws() + '}'


# ---------------------------------------------------------------------------
# random definitions

ALPHABET = list('abcxyz_-. 09AZ') + ['<', '>', '&', '"', '\\', '/', '\n', '\t', '\x01', '\x1f', '\x7f',
                                     'é', '€', '日', '😀', '\u2028', '\u2029', '\ufeff']
NODE_TYPES = ["start", "end", "condition", "parallel_split", "parallel_join", "delay", "retry_boundary",
              "skill", "capability", "harness_task", "transform", "user_input", "confirmation",
              "approval", "result", "bogus"]
OPS = ["eq", "ne", "gt", "gte", "lt", "lte", "contains", "exists", "and", "or", "xor"]
NUMBER_LITERALS = ['0', '1', '-1', '30', '30.0', '0.5', '1e21', '1E+21', '1e-7', '0.0000001', '123456',
                   '1000000', '1e6', '-2.50', '3.14159', '12345678901234567890', '9007199254740993',
                   '1.7976931348623157e308', '5e-324', '0.1', '100', '1e2', '-0.000001', '999999999999999999999']


class Gen:
    def __init__(self, rng):
        self.rng = rng

    def text(self, n=8):
        return ''.join(self.rng.choice(ALPHABET) for _ in range(self.rng.randint(0, n)))

    def ident(self):
        return ''.join(self.rng.choice('abcdefgh0123_-') for _ in range(self.rng.randint(1, 6)))

    def num(self):
        if self.rng.random() < 0.5:
            return Num(self.rng.choice(NUMBER_LITERALS))
        return Num(repr(self.rng.uniform(-1e6, 1e6)))

    def value(self, depth=0):
        r = self.rng.random()
        if depth > 3 or r < 0.55:
            return self.rng.choice([None, True, False, self.num(), self.num(), self.text(), '$node.' + self.ident() + '.result'])
        if r < 0.75:
            return [self.value(depth + 1) for _ in range(self.rng.randint(0, 3))]
        return self.obj(depth + 1)

    def obj(self, depth=0, n=4):
        out = {}
        for _ in range(self.rng.randint(0, n)):
            out[self.text(5)] = self.value(depth)
        return out

    def maybe_map(self):
        r = self.rng.random()
        if r < 0.3:
            return None
        if r < 0.4:
            return {}
        return self.obj()

    def raw(self):
        """A JSON schema text with loose and compact forms; None for absent."""
        r = self.rng.random()
        if r < 0.3:
            return None
        if r < 0.35:
            return Raw('null', 'null')
        loose, compact = self.raw_value(0)
        return Raw(loose, compact)

    def raw_string(self, s):
        loose = Loose(self.rng).string(s)
        compact = []
        i = 0
        # Compact form: escapes kept as written, HTML and line separators escaped.
        while i < len(loose):
            ch = loose[i]
            if ch == '\\':
                j = i + 6 if loose[i + 1] == 'u' else i + 2
                compact.append(loose[i:j])
                i = j
                continue
            compact.append(HTML.get(ch, ch))
            i += 1
        return loose, ''.join(compact)

    def raw_value(self, depth):
        r = self.rng.random()
        ws = Loose(self.rng).ws
        if depth > 2 or r < 0.4:
            c = self.rng.random()
            if c < 0.3:
                lit = self.rng.choice(NUMBER_LITERALS)
                return lit, lit
            if c < 0.4:
                lit = self.rng.choice(['true', 'false', 'null'])
                return lit, lit
            return self.raw_string(self.text())
        if r < 0.55:
            items = [self.raw_value(depth + 1) for _ in range(self.rng.randint(0, 3))]
            return ('[' + ws() + (',' + ws()).join(a + ws() for a, _ in items) + ']',
                    '[' + ','.join(b for _, b in items) + ']')
        keys = [self.rng.choice(['type', 'properties', 'required', 'default', 'title', self.text(4)])
                for _ in range(self.rng.randint(0, 4))]
        members = []
        for k in keys:
            kl, kc = self.raw_string(k)
            vl, vc = self.raw_value(depth + 1)
            members.append((kl + ws() + ':' + ws() + vl, kc + ':' + vc))
        return ('{' + ws() + (',' + ws()).join(a + ws() for a, _ in members) + '}',
                '{' + ','.join(b for _, b in members) + '}')

    def int64(self):
        return self.rng.choice([0, 0, 1, 7, -3, 2 ** 63 - 1, -2 ** 63, self.rng.randint(-10 ** 12, 10 ** 12)])

    def condition(self, depth=0):
        op = self.rng.choice(OPS)
        c = Rec().add('op', op, 'str')
        c.add('left', self.value(2) if self.rng.random() < 0.7 else None, 'any', True)
        c.add('right', self.value(2) if self.rng.random() < 0.5 else None, 'any', True)
        items = [self.condition(depth + 1) for _ in range(self.rng.randint(0, 2))] if depth < 2 else []
        c.add('items', items if items or self.rng.random() < 0.5 else None, 'list', True)
        return c

    def preparation(self):
        p = Rec()
        p.add('request_schema', self.raw(), 'raw', True)
        p.add('reference_kinds', [self.text(4) for _ in range(self.rng.randint(0, 2))], 'list', True)
        scopes = []
        for _ in range(self.rng.randint(0, 2)):
            s = Rec().add('capability_code', self.text(4), 'str').add('operation_code', self.text(4), 'str')
            s.add('values_schema', self.raw(), 'raw')
            refs = [Rec().add('field', self.text(3), 'str').add('capability_code', self.text(3), 'str')
                    .add('operation_code', self.text(3), 'str') for _ in range(self.rng.randint(0, 2))]
            s.add('provider_references', refs, 'list', True)
            scopes.append(s)
        p.add('preference_scopes', scopes, 'list', True)
        consents = [Rec().add('code', self.text(3), 'str').add('evidence_schema', self.raw(), 'raw')
                    for _ in range(self.rng.randint(0, 2))]
        p.add('consents', consents, 'list', True)
        p.add('code', self.text(4), 'str').add('version', self.text(3), 'str')
        p.add('state_schema', self.raw(), 'raw', True)
        return p

    def definition(self):
        d = Rec()
        d.add('application_preparation', self.preparation() if self.rng.random() < 0.2 else None, 'rec', True)
        d.add('schema', self.rng.choice(['tessiva.workflow_definition.v1', self.text()]), 'str')
        d.add('application_id', self.text(), 'str', True)
        d.add('workflow_id', self.text(), 'str')
        d.add('name', self.text(), 'str')
        d.add('description', self.text(), 'str', True)
        d.add('scope', self.rng.choice(['personal', 'enterprise_template', '']), 'str')
        d.add('revision', self.int64(), 'int')
        d.add('version', self.int64(), 'int', True)
        d.add('status', self.rng.choice(['draft', 'published', 'disabled', 'x']), 'str')
        d.add('entry_node_id', self.ident(), 'str')
        nodes = None
        if self.rng.random() < 0.9:
            nodes = []
            for _ in range(self.rng.randint(0, 6)):
                n = Rec().add('id', self.ident(), 'str').add('type', self.rng.choice(NODE_TYPES), 'str')
                n.add('name', self.text(), 'str')
                n.add('position', Rec().add('x', self.num(), 'float').add('y', self.num(), 'float'), 'rec')
                n.add('config', self.maybe_map(), 'map', True)
                n.add('input', self.maybe_map(), 'map', True)
                n.add('output_schema', self.raw(), 'raw', True)
                n.add('ui', self.maybe_map(), 'map', True)
                nodes.append(n)
        d.add('nodes', nodes, 'list')
        edges = None
        if self.rng.random() < 0.9:
            edges = []
            for _ in range(self.rng.randint(0, 6)):
                e = Rec().add('id', self.ident(), 'str').add('source', self.ident(), 'str')
                e.add('target', self.ident(), 'str')
                e.add('source_port', self.text(3), 'str', True).add('target_port', self.text(3), 'str', True)
                e.add('condition', self.condition() if self.rng.random() < 0.4 else None, 'rec', True)
                edges.append(e)
        d.add('edges', edges, 'list')
        d.add('input_schema', self.raw(), 'raw', True)
        d.add('output_schema', self.raw(), 'raw', True)
        rp = Rec().add('max_duration_seconds', self.int64(), 'int', True)
        rp.add('failure_strategy', self.text(4), 'str', True).add('max_parallelism', self.int64(), 'int', True)
        d.add('runtime_policy', rp, 'rec')
        md = self.maybe_map()
        if md is not None and self.rng.random() < 0.5:
            md['application_package_version'] = self.text(3)
        if md is not None and self.rng.random() < 0.5:
            md['application_installation_instance_code'] = self.value()
        d.add('metadata', md, 'map', True)
        return d


def without_local_metadata(d):
    out = Rec()
    for key, value, kind, omit in d.fields:
        if key == 'metadata' and value:
            value = {k: v for k, v in value.items()
                     if k not in ('application_package_version', 'application_installation_instance_code')}
        out.fields.append((key, value, kind, omit))
    return out


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    gen = Gen(rng)
    for _ in range(count):
        d = gen.definition()
        text = Loose(rng).rec(d)
        record = enc_rec(without_local_metadata(d))
        digest = 'sha256:' + hashlib.sha256(record.encode('utf-8')).hexdigest()
        comparable = canonical(enc_rec(d))
        print(json.dumps({'input': text, 'digest': digest, 'comparable': comparable}, ensure_ascii=True))


if __name__ == '__main__':
    main()
