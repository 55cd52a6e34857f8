#!/usr/bin/env python3
"""An independent reading of JSON documents for base/json's suite test.

For each file named on standard input (one path a line) it prints one line:
    <path> TAB <whole> TAB <first> TAB <value>
whole: "ok" when the file is exactly one JSON value, else "no"; first: "ok" when a whole
value stands first (after JSON white space), else "no"; value: that value written as
JSON with every number as a 64-bit float (the adapter's reading of numbers from text),
or "-" when there is none or it cannot be written (a number beyond the float range).
A file that is not UTF-8 is read by neither ("no", "no", "-"): python's reader takes
text only, where ours turns invalid bytes into U+FFFD.
"""
import json
import sys


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


DECODER = json.JSONDecoder(parse_int=float, parse_constant=refuse_constant)


def written(value):
    try:
        return json.dumps(value, ensure_ascii=True, allow_nan=False)
    except ValueError:
        return "-"


def judge(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return "no", "no", "-"
    whole = "no"
    value = "-"
    try:
        value = written(json.loads(text, parse_int=float, parse_constant=refuse_constant))
        whole = "ok"
    except (ValueError, RecursionError):  # RecursionError: nesting python does not follow
        pass
    first = "no"
    try:
        got, _ = DECODER.raw_decode(text.lstrip(" \t\n\r"))
        first = "ok"
        if whole == "no":
            value = written(got)
    except (ValueError, RecursionError):
        pass
    return whole, first, value


def main():
    for line in sys.stdin:
        path = line.rstrip("\n")
        if not path:
            continue
        with open(path, "rb") as f:
            data = f.read()
        whole, first, value = judge(data)
        print("\t".join((path, whole, first, value)))


if __name__ == "__main__":
    main()
