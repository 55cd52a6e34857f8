#!/usr/bin/python3
"""Independent JSON Schema verdicts (python3-jsonschema, draft 2020-12).

Reads {"schemas": {name: schema}, "cases": [[name, instance], ...]} on stdin and prints
"valid" or "invalid" for each case, one a line.
"""
import json
import sys

from jsonschema import Draft202012Validator


def main():
    job = json.load(sys.stdin)
    validators = {}
    for name, schema in job["schemas"].items():
        Draft202012Validator.check_schema(schema)
        validators[name] = Draft202012Validator(schema)
    for name, instance in job["cases"]:
        print("valid" if validators[name].is_valid(instance) else "invalid")


if __name__ == "__main__":
    main()
