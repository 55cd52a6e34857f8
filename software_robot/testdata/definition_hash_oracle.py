#!/usr/bin/python3
"""Independent content hash of robot definitions.

Reads a file of JSON lines {"case": ..., "definition": {...}} and prints, for each, one
JSON line {"case": ..., "hash": "sha256:...", "encoded": "..."}: the compact form of the
definition with its hash member left out, and the SHA-256 of those bytes. Written from
the record tables alone; shares nothing with the C++ encoder. Standard library only.
"""
import decimal
import hashlib
import json
import math
import sys

# Record tables: (key, kind, left out when empty). Kinds: "text", "int", "real",
# "bool", "object" (free-form), "any", a record name, or ("list", item kind).
RECORDS = {
    "Definition": [
        ("schema", "text", False), ("robot_id", "text", False), ("version", "int", False),
        ("content_hash", "text", True), ("application_binding", "ApplicationBinding", False),
        ("states", ("list", "State"), False), ("elements", ("list", "Element"), False),
        ("transitions", ("list", "Transition"), False), ("operations", ("list", "Operation"), False),
        ("metadata", "object", True)],
    "ApplicationBinding": [
        ("platform", "text", False), ("managed_app_ref", "text", False),
        ("process_names", ("list", "text"), True), ("origins", ("list", "text"), True),
        ("supported_version_range", "text", True)],
    "State": [("state_id", "text", False), ("name", "text", False), ("recognition", "Recognition", False)],
    "Recognition": [
        ("required_anchors", ("list", "WeightedAnchor"), False),
        ("optional_anchors", ("list", "WeightedAnchor"), True), ("minimum_score", "real", False)],
    "WeightedAnchor": [("element_ref", "text", False), ("weight", "real", False)],
    "Element": [
        ("element_id", "text", False), ("name", "text", False), ("semantic_role", "text", True),
        ("state_refs", ("list", "text"), False), ("locators", ("list", "Locator"), False)],
    "Locator": [
        ("locator_id", "text", False), ("type", "text", False), ("priority", "int", False),
        ("confidence", "real", False), ("properties", "object", True)],
    "Transition": [
        ("transition_id", "text", False), ("from_state", "text", False), ("to_state", "text", False),
        ("action", "RuntimeAction", False), ("postconditions", ("list", "ValidationRule"), False),
        ("recovery_policy_ref", "text", True), ("risk", "Risk", False)],
    "RuntimeAction": [("type", "text", False), ("target_element_ref", "text", True), ("arguments", "object", True)],
    "ValidationRule": [
        ("type", "text", False), ("element_ref", "text", True), ("state_ref", "text", True),
        ("value", "any", True), ("timeout_ms", "int", True)],
    "Risk": [("level", "text", False), ("confirmation_action", "text", True)],
    "Operation": [
        ("operation_id", "text", False), ("name", "text", False), ("entry_states", ("list", "text"), False),
        ("steps", ("list", "Step"), False)],
    "Step": [("transition_ref", "text", False)],
}

SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def text(s):
    out = ['"']
    for ch in s:
        cp = ord(ch)
        if 0xD800 <= cp <= 0xDFFF:  # an unpaired surrogate escape reads as U+FFFD
            ch, cp = "\ufffd", 0xFFFD
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif cp < 0x20 or ch in "<>&" or cp in (0x2028, 0x2029):
            out.append("\\u%04x" % cp)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def real(x):
    x = float(x)
    if math.isnan(x) or math.isinf(x):
        raise ValueError("not finite")
    if x == 0:
        return "-0" if math.copysign(1, x) < 0 else "0"
    d = decimal.Decimal(repr(x))  # repr is the shortest text that reads back
    sign, digits, exp = d.as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    s = "-" if sign else ""
    if 1e-6 <= abs(x) < 1e21:
        ds = "".join(map(str, digits))
        if exp >= 0:
            return s + ds + "0" * exp
        point = len(ds) + exp
        if point > 0:
            return s + ds[:point] + "." + ds[point:]
        return s + "0." + "0" * (-point) + ds
    e = exp + len(digits) - 1
    mant = str(digits[0]) + ("." + "".join(map(str, digits[1:])) if len(digits) > 1 else "")
    return "%s%se%s%d" % (s, mant, "-" if e < 0 else "+", abs(e))


def any_value(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, (int, float)):
        return real(v)  # numbers in free-form values are held as reals
    if isinstance(v, str):
        return text(v)
    if isinstance(v, list):
        return "[" + ",".join(any_value(i) for i in v) + "]"
    keys = sorted(v, key=lambda k: k.encode("utf-8", "surrogatepass"))
    return "{" + ",".join(text(k) + ":" + any_value(v[k]) for k in keys) + "}"


def empty(kind, v):
    if v is None:
        return True
    if kind == "any":
        return False  # any present value is written, false and 0 included
    return v in ("", 0, False, [], {})


def value(kind, v):
    if isinstance(kind, tuple):
        if v is None:
            return "null"
        return "[" + ",".join(value(kind[1], i) for i in v) + "]"
    if kind == "text":
        return text(v if v is not None else "")
    if kind == "int":
        return str(int(v if v is not None else 0))
    if kind == "real":
        return real(v if v is not None else 0)
    if kind == "bool":
        return "true" if v else "false"
    if kind == "object":
        return "null" if v is None else any_value(v)
    if kind == "any":
        return any_value(v)
    return record(kind, v or {})


def record(name, obj):
    parts = []
    for key, kind, omit in RECORDS[name]:
        v = obj.get(key)
        if omit and empty(kind, v):
            continue
        parts.append(text(key) + ":" + value(kind, v))
    return "{" + ",".join(parts) + "}"


def content_hash(definition):
    d = dict(definition)
    d["content_hash"] = ""
    encoded = record("Definition", d)
    return "sha256:" + hashlib.sha256(encoded.encode("utf-8")).hexdigest(), encoded


def main():
    with open(sys.argv[1], "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", errors="replace").strip()
            if not line:
                continue
            case = json.loads(line)
            h, encoded = content_hash(case["definition"])
            print(json.dumps({"case": case["case"], "hash": h, "encoded": encoded}, ensure_ascii=True))


if __name__ == "__main__":
    main()
